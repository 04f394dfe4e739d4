#include "core/transfer_tasks.h"

#include <sys/stat.h>

#include "core/diag.h"
#include "core/session_text.h"
#include "runtime/runtime.h"

namespace quenlaris::core::transfer {

namespace {

using proto::control::FileAbort;
using proto::control::FileFailure;
using proto::control::FileMsg;
using proto::control::HostMsg;
using viewer::ViewerEvent;

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::transfer"); }

// Coroutine arguments are named values moved in: GCC 12 mishandles temporaries made inside a
// co_await expression.
asio::awaitable<void> tell_viewer(runtime::Sender<HostMsg> outbox, HostMsg message) {
    // A closed queue means the session ended: nobody is left to tell.
    (void)co_await outbox.send(std::move(message));
}

// Why the transfer failed here, just before its Abort (which older viewers go by alone); a
// cause with nothing more to say than the Abort is not told.
asio::awaitable<void> tell_cause(runtime::Sender<HostMsg> outbox, std::uint32_t id, FileFailure cause) {
    if (cause == FileFailure::Other) co_return;
    HostMsg message = HostMsg::File{FileMsg::Failed{id, cause}};
    co_await tell_viewer(std::move(outbox), std::move(message));
}

asio::awaitable<void> emit(runtime::Sender<ViewerEvent> events, ViewerEvent event) {
    (void)co_await events.send(std::move(event));
}

// Reports the outcome of transfer `id` unless it has been reported. Closing the entry and holding
// the outcome are one step: a task stopped at the session's end right after closing it (the
// next co_await throws then) still has its outcome reported by the end.
asio::awaitable<void> report(ViewerContext& context, std::uint32_t id, ViewerEvent outcome) {
    if (!context.transfers->settle(id, outcome)) co_return;
    auto events = context.events;
    const bool sent = co_await events.send(std::move(outcome));
    if (sent) context.transfers->delivered(id);
}

asio::awaitable<void> notice(runtime::Sender<clipboard_files::Notice> notices, clipboard_files::Notice n) {
    (void)co_await notices.send(n);
}

// The header's folder when it names an existing directory (links followed); run on the pool.
std::optional<std::filesystem::path> existing_folder(const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return std::nullopt;
    struct stat st{};
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::filesystem::path(*folder);
}

}  // namespace

// ---- host

// GCC 12 reads the moves of these file notices as copying the unset alternatives' strings
// (-Wmaybe-uninitialized in release builds): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
asio::awaitable<void> host_receive(transport::file::FileRecvStream stream, HostReceive context) {
    auto header = co_await read_incoming_header(stream);
    if (!header) {
        log()->warn("cabecera de archivo entrante inválida: {}", to_string(header.error()));
        co_return;
    }
    const std::uint32_t id = header->id;
    std::optional<Destination> folder;
    const bool clipboard = (id & kClipboardIdBit) != 0;
    if (clipboard) {
        // Only a file of the set being fetched lands: a stream of a set given up, or one nobody
        // asked for, is refused unread.
        if (context.expected) folder = context.expected->take(id);
        if (!folder) {
            stream.stop();
            log()->warn("portapapeles: llegó un archivo de una copia que ya no se espera ({}); se rechaza",
                        session_text::escape_for_log(header->name));
            co_return;
        }
    } else {
        if (context.download_dir) folder.emplace(*context.download_dir);
        auto asked = header->folder;
        auto look = [asked = std::move(asked)] { return existing_folder(asked); };
        auto chosen = co_await runtime::spawn_blocking(*context.blocking, std::move(look));
        if (chosen) folder.emplace(std::move(*chosen));
    }

    std::expected<std::filesystem::path, TransferError> result;
    const bool no_folder = !folder;
    if (!folder) {
        stream.stop();
        result = std::unexpected(TransferError::disk(std::make_error_code(std::errc::no_such_file_or_directory)));
    } else {
        ProgressFn progress;
        if (!clipboard) {
            // Progress is offered without waiting: a later one replaces a lost one.
            progress = [outbox = context.outbox, id](std::uint64_t received) {
                (void)outbox.try_send(HostMsg::File{FileMsg::Progress{id, received}});
            };
        }
        auto into = std::move(*folder);
        result = co_await receive_into(*context.blocking, stream, *header, std::move(into), std::move(progress));
    }

    if (clipboard) {
        if (!result) log()->warn("portapapeles: fallo al recibir un archivo: {}", to_string(result.error()));
        clipboard_files::Notice done{id, result.has_value()};
        co_await notice(context.notices, done);
        co_return;
    }
    HostMsg outcome = HostMsg::File{FileMsg::Done{id}};
    if (result) {
        log()->info("archivo recibido: {}", session_text::escape_for_log(result->native()));
    } else {
        log()->warn("fallo al recibir archivo: {}", to_string(result.error()));
        co_await tell_cause(context.outbox, id, no_folder ? FileFailure::NoFolder : failure_cause(result.error()));
        outcome = HostMsg::File{FileMsg::Abort{id, FileAbort::WriteFailed}};
    }
    co_await tell_viewer(context.outbox, std::move(outcome));
}

asio::awaitable<void> host_send(std::uint32_t id, std::string path, HostSend context) {
    auto progress = [outbox = context.outbox, id](std::uint64_t sent) {
        (void)outbox.try_send(HostMsg::File{FileMsg::Progress{id, sent}});
    };
    std::filesystem::path local(std::move(path));
    std::optional<std::string> no_folder;
    auto sent = co_await send_file(*context.blocking, context.link, id, std::move(local), std::move(no_folder),
                                   std::move(progress));
    HostMsg outcome = HostMsg::File{FileMsg::Done{id}};
    if (!sent) {
        log()->warn("fallo al enviar archivo al visor: {}", to_string(sent.error()));
        co_await tell_cause(context.outbox, id, failure_cause(sent.error()));
        outcome = HostMsg::File{FileMsg::Abort{id, FileAbort::WriteFailed}};
    }
    co_await tell_viewer(context.outbox, std::move(outcome));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- viewer

void ViewerTransfers::open(std::uint32_t id, bool sending) {
    std::lock_guard lock(mutex_);
    open_.insert_or_assign(id, sending);
}

bool ViewerTransfers::close(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return open_.erase(id) != 0;
}

std::optional<bool> ViewerTransfers::sending(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return std::nullopt;
    return it->second;
}

bool ViewerTransfers::settle(std::uint32_t id, ViewerEvent outcome) {
    std::lock_guard lock(mutex_);
    if (open_.erase(id) == 0) return false;
    held_.insert_or_assign(id, std::move(outcome));
    return true;
}

void ViewerTransfers::delivered(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    held_.erase(id);
}

std::vector<ViewerEvent> ViewerTransfers::close_all(std::string_view reason) {
    std::lock_guard lock(mutex_);
    std::vector<ViewerEvent> outcomes;
    for (auto& [id, outcome] : held_) outcomes.push_back(std::move(outcome));
    held_.clear();
    for (const auto& [id, sending] : open_) outcomes.push_back(ViewerEvent::FileFailed{std::string(reason), id});
    open_.clear();
    return outcomes;
}

asio::awaitable<void> viewer_send(std::uint32_t id, std::filesystem::path path, std::optional<std::string> folder,
                                  ViewerContext context) {
    auto opened = co_await open_outgoing(*context.blocking, std::move(path));
    if (!opened) {
        ViewerEvent failed = ViewerEvent::FileFailed{to_string(opened.error()), id};
        co_await report(context, id, std::move(failed));
        co_return;
    }
    const std::uint64_t size = opened->size;
    ViewerEvent announced = ViewerEvent::FileOutgoing{opened->name, id, size};
    co_await emit(context.events, std::move(announced));
    // Only progress may be lost when the app falls behind; a later report replaces it.
    auto progress = [events = context.events, id, size](std::uint64_t sent) {
        (void)events.try_send(ViewerEvent::FileProgress{sent, size, id, true});
    };
    auto file = std::move(*opened);
    auto sent = co_await send_opened(*context.blocking, context.link, id, std::move(file), std::move(folder),
                                     std::move(progress));
    // Success is reported when the host's Done says the file is on its disk.
    if (!sent) {
        ViewerEvent failed = ViewerEvent::FileFailed{to_string(sent.error()), id};
        co_await report(context, id, std::move(failed));
    }
}

asio::awaitable<void> viewer_receive(transport::file::FileRecvStream stream, ViewerContext context) {
    auto header = co_await read_incoming_header(stream);
    if (!header) {
        log()->warn("cabecera de archivo entrante inválida: {}", to_string(header.error()));
        co_return;
    }
    const std::uint32_t id = header->id;
    std::optional<Destination> folder;
    std::optional<clipboard_files::Conjunto> set;
    bool clipboard = false;
    if (context.expected) {
        folder = context.expected->take(id);
        clipboard = folder.has_value();
        if (clipboard && context.sets) set = context.sets->take(id);
    }
    if (!folder && (id & kClipboardIdBit) != 0) {
        // A file of a copied-files set given up (or never offered): nothing of it is written.
        stream.stop();
        log()->warn("portapapeles: llegó un archivo de una copia que ya no se espera ({}); se rechaza",
                    session_text::escape_for_log(header->name));
        co_return;
    }
    if (!folder) folder = context.transfers->download_folders.take(id);
    if (!folder) {
        // The host cannot push files: a stream nobody asked for is refused unread.
        stream.stop();
        log()->warn("archivos: el anfitrión envió un archivo que no se pidió ({}); se rechaza",
                    session_text::escape_for_log(header->name));
        co_return;
    }

    ProgressFn progress;
    if (set) {
        if (set->anuncia()) {
            ViewerEvent announced = ViewerEvent::FileIncoming{set->nombre, set->id, set->total};
            co_await emit(context.events, std::move(announced));
        }
        progress = [events = context.events, set = *set, id](std::uint64_t received) {
            (void)events.try_send(ViewerEvent::FileProgress{set.avanza(id, received), set.total, set.id, false});
        };
    } else {
        ViewerEvent announced = ViewerEvent::FileIncoming{header->name, id, header->size};
        co_await emit(context.events, std::move(announced));
        progress = [events = context.events, id, size = header->size](std::uint64_t received) {
            (void)events.try_send(ViewerEvent::FileProgress{received, size, id, false});
        };
    }
    auto into = std::move(*folder);
    auto result = co_await receive_into(*context.blocking, stream, *header, std::move(into), std::move(progress));

    if (clipboard) {
        clipboard_files::Notice done{id, result.has_value()};
        co_await notice(context.notices, done);
    }
    if (set) {
        if (!result) log()->warn("portapapeles: fallo al recibir un archivo: {}", to_string(result.error()));
        co_return;
    }
    // A copied file without its set's record is reported as an ordinary one.
    ViewerEvent outcome = result ? ViewerEvent(ViewerEvent::FileComplete{diag::lossy_utf8(result->native()), id})
                                 : ViewerEvent(ViewerEvent::FileFailed{to_string(result.error()), id});
    if (clipboard) co_await emit(context.events, std::move(outcome));
    else co_await report(context, id, std::move(outcome));
}

}  // namespace quenlaris::core::transfer
