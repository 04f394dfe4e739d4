#include "core/clipboard_files.h"

#include "core/diag.h"

namespace quenlaris::core::clipboard_files {

namespace {

// Finished-file notices wait for room beyond this many.
constexpr std::size_t kNoticeCapacity = 1024;

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::clipboard_files"); }

}  // namespace

struct SendJob::State {};

std::pair<FileClipboard, runtime::Receiver<Notice>> FileClipboard::create(const runtime::Executor& executor) {
    auto [sender, receiver] = runtime::channel<Notice>(executor, kNoticeCapacity);
    return {FileClipboard(std::move(sender)), std::move(receiver)};
}

asio::awaitable<std::optional<ClipboardData>> FileClipboard::local_changed(ClipboardContent content) {
    // The result is built in a named local: GCC 12 mishandles aggregate temporaries in co_return.
    std::optional<ClipboardData> offer;
    if (last_written_ && content == *last_written_) co_return offer;
    last_written_.reset();
    if (auto* text = std::get_if<ClipboardContent::Text>(&content)) {
        offer.emplace(ClipboardData::Text{std::move(text->text)});
    } else if (auto* image = std::get_if<ClipboardContent::Image>(&content)) {
        offer.emplace(ClipboardData::Image{std::move(image->png)});
    } else {
        log()->info("portapapeles: compartir archivos copiados aún no está disponible; no se ofrecen");
    }
    co_return offer;
}

FileClipboard::RemoteChange FileClipboard::remote_changed(const ClipboardData& data) {
    RemoteChange change;
    incoming_.reset();
    if (const auto* text = std::get_if<ClipboardData::Text>(&data)) {
        change.write = ClipboardContent(ClipboardContent::Text{text->text});
    } else if (const auto* image = std::get_if<ClipboardData::Image>(&data)) {
        change.write = ClipboardContent(ClipboardContent::Image{image->png});
    } else {
        log()->info("portapapeles: el otro extremo ofrece archivos copiados; compartirlos aún no está disponible");
    }
    last_written_ = change.write;
    return change;
}

asio::awaitable<std::optional<ClipboardData>> FileClipboard::offer_dropped(std::vector<std::filesystem::path> paths) {
    std::optional<ClipboardData> offer;
    if (!paths.empty()) log()->info("portapapeles: soltar archivos aún no está disponible; no se ofrecen");
    co_return offer;
}

std::optional<SendJob> FileClipboard::fetch_requested(std::uint32_t, std::uint32_t, const transport::link::LinkHandle&,
                                                      std::optional<Notifier>) {
    // This side never offers a set, so no fetch names one.
    return std::nullopt;
}

std::optional<ClipboardContent> FileClipboard::file_done(std::uint32_t, bool) { return std::nullopt; }

asio::awaitable<void> send_files(SendJob) { co_return; }

}  // namespace quenlaris::core::clipboard_files
