#include "core/transfer.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/diag.h"
#include "proto/codec.h"
#include "runtime/runtime.h"

namespace quenlaris::core::transfer {

namespace {

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted value, "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& home_dir) {
    std::filesystem::path config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
        config = c;
    } else {
        config = home_dir / ".config";
    }
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/")) return home_dir / value.substr(6);
        if (value.starts_with("/")) return std::filesystem::path(value);
    }
    return std::nullopt;
}

// Whether received files may go to `folder`: no one else can create, replace or take it. The
// nearest part of the path that exists must be a directory others cannot write to (a shared
// folder such as /tmp lets anyone create the folder first), and the folder itself, when it
// exists, must be this user's own.
bool private_enough(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return false;
    std::filesystem::path p = folder;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0) return false;
            return p != folder || st.st_uid == ::geteuid();
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

}  // namespace

std::optional<std::filesystem::path> default_download_dir() {
    const auto home_dir = config::home_dir();
    // A home that is not known (relative: the current folder) offers no folder of the user's own.
    if (!home_dir.is_absolute()) return std::nullopt;
    if (auto xdg = xdg_download_dir(home_dir)) {
        if (auto folder = *xdg / "Quenlaris"; private_enough(folder)) return folder;
    }
    if (auto folder = home_dir / "Downloads" / "Quenlaris"; private_enough(folder)) return folder;
    return std::nullopt;
}


// ---- header and errors

TransferError TransferError::disk(std::error_code ec) { return {Kind::Disk, ec.message(), ec}; }

TransferError TransferError::transport(const transport::TransportError& e) {
    return {Kind::Transport, transport::to_string(e), {}};
}

proto::control::FileFailure failure_cause(const TransferError& e) {
    using proto::control::FileFailure;
    const auto& category = e.code.category();
    if (e.kind != TransferError::Kind::Disk ||
        (category != std::generic_category() && category != std::system_category()))
        return FileFailure::Other;
    switch (e.code.value()) {
        case ENOENT:
        case ENOTDIR: return FileFailure::NotFound;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return FileFailure::NoSpace;
        case EACCES:
        case EPERM:
        case EROFS: return FileFailure::NotAllowed;
        default: return FileFailure::Other;
    }
}

std::string to_string(const TransferError& e) {
    switch (e.kind) {
        case TransferError::Kind::Disk:
            return "error de disco: " + e.detail;
        case TransferError::Kind::Transport:
            return "error de transporte: " + e.detail;
        case TransferError::Kind::BadHeader:
            return "cabecera de archivo ilegible";
        case TransferError::Kind::SizeMismatch:
            return "el contenido no coincide con el tamaño anunciado";
        case TransferError::Kind::Truncated:
            return "el stream terminó antes de tiempo";
    }
    return "error de transferencia";
}

std::expected<transport::file::Bytes, TransferError> encode_header(const FileHeader& header) {
    namespace codec = proto::codec;
    codec::Writer w;
    codec::put(w, header.id);
    codec::put(w, header.name);
    codec::put(w, header.size);
    codec::put(w, header.folder);
    if (w.fault()) return std::unexpected(TransferError::bad_header());
    return w.take();
}

std::expected<FileHeader, TransferError> decode_header(std::span<const std::uint8_t> chunk) {
    namespace codec = proto::codec;
    codec::Reader r(chunk);
    FileHeader h;
    if (!codec::get(r, h.id) || !codec::get(r, h.name) || !codec::get(r, h.size) || !codec::get(r, h.folder)) {
        return std::unexpected(TransferError::bad_header());
    }
    return h;
}

// ---- sending

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// The last component of a path as UTF-8; "archivo" when there is none.
std::string header_name(const std::filesystem::path& path) {
    auto leaf = path.filename().native();
    if (leaf.empty()) leaf = path.parent_path().filename().native();  // "carpeta/" names "carpeta"
    if (leaf.empty() || leaf == "." || leaf == "..") return "archivo";
    return diag::lossy_utf8(leaf);
}

// Reads up to `out.size()` bytes; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out) {
    for (;;) {
        const auto n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(fileio::last_error());
    }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> in) {
    while (!in.empty()) {
        const auto n = ::write(fd, in.data(), in.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fileio::last_error());
        }
        // A write that takes nothing would never end.
        if (n == 0) return std::unexpected(errno_code(ENOSPC));
        in = in.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<OutgoingFile, TransferError> open_outgoing_now(const std::filesystem::path& path) {
    try {
        auto opened = open_regular(path);
        if (!opened) return std::unexpected(TransferError::disk(opened.error()));
        struct stat st{};
        if (::fstat(opened->get(), &st) != 0) return std::unexpected(TransferError::disk(fileio::last_error()));
        OutgoingFile file{std::move(*opened), header_name(path), static_cast<std::uint64_t>(st.st_size), {}};
        if (file.size <= kSmallFile) {
            // One byte more than announced is enough to tell a file that grew.
            std::vector<std::uint8_t> bytes(file.size + 1);
            std::size_t got = 0;
            while (got < bytes.size()) {
                auto n = read_some(file.file.get(), std::span(bytes).subspan(got));
                if (!n) return std::unexpected(TransferError::disk(n.error()));
                if (*n == 0) break;
                got += *n;
            }
            bytes.resize(got);
            file.content = std::move(bytes);
            file.file = fileio::UniqueFd();  // read whole: its descriptor is not needed any more
        }
        return file;
    } catch (const std::exception&) {
        return std::unexpected(TransferError::disk(make_error_code(PlacementErrc::job_failed)));
    }
}

asio::awaitable<std::expected<OutgoingFile, TransferError>> open_outgoing(asio::thread_pool& blocking,
                                                                          std::filesystem::path path) {
    auto job = [path = std::move(path)] { return open_outgoing_now(path); };
    co_return co_await runtime::spawn_blocking(blocking, std::move(job));
}

asio::awaitable<std::expected<void, TransferError>> send_opened(asio::thread_pool& blocking,
                                                                transport::link::LinkHandle link, std::uint32_t id,
                                                                OutgoingFile file, std::optional<std::string> folder,
                                                                ProgressFn progress) {
    FileHeader header{id, std::move(file.name), file.size, std::move(folder)};
    auto encoded = encode_header(header);
    if (!encoded) co_return std::unexpected(encoded.error());
    auto stream = co_await link.open_file();
    if (!stream) co_return std::unexpected(TransferError::transport(stream.error()));
    // Every early return below drops the stream unfinished, which abandons it.
    if (file.content) {
        // Read whole when it was opened: header, body and end leave together.
        const std::array<std::span<const std::uint8_t>, 2> chunks{*encoded, *file.content};
        const std::size_t count = file.content->empty() ? 1 : 2;
        if (auto w = co_await std::move(*stream).write_last(std::span(chunks).first(count)); !w) {
            co_return std::unexpected(TransferError::transport(w.error()));
        }
        if (progress && !file.content->empty()) progress(file.content->size());
        co_return std::expected<void, TransferError>{};
    }
    if (auto w = co_await stream->write_chunk(*encoded); !w) co_return std::unexpected(TransferError::transport(w.error()));
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t sent = 0;
    const int fd = file.file.get();
    for (;;) {
        auto* data = &buffer;
        auto job = [fd, data] { return read_some(fd, *data); };
        auto n = co_await runtime::spawn_blocking(blocking, std::move(job));
        if (!n) co_return std::unexpected(TransferError::disk(n.error()));
        if (*n == 0) break;
        const std::span<const std::uint8_t> piece(buffer.data(), *n);
        if (auto w = co_await stream->write_chunk(piece); !w) {
            co_return std::unexpected(TransferError::transport(w.error()));
        }
        sent += *n;
        if (progress) progress(sent);
    }
    if (auto f = std::move(*stream).finish(); !f) co_return std::unexpected(TransferError::transport(f.error()));
    co_return std::expected<void, TransferError>{};
}

asio::awaitable<std::expected<void, TransferError>> send_file(asio::thread_pool& blocking,
                                                              transport::link::LinkHandle link, std::uint32_t id,
                                                              std::filesystem::path path,
                                                              std::optional<std::string> folder, ProgressFn progress) {
    auto opened = co_await open_outgoing(blocking, std::move(path));
    if (!opened) co_return std::unexpected(opened.error());
    auto file = std::move(*opened);
    co_return co_await send_opened(blocking, std::move(link), id, std::move(file), std::move(folder),
                                   std::move(progress));
}

// ---- receiving

asio::awaitable<std::expected<FileHeader, TransferError>> read_incoming_header(transport::file::FileRecvStream& stream) {
    auto chunk = co_await stream.read_chunk();
    if (!chunk) co_return std::unexpected(TransferError::transport(chunk.error()));
    if (!*chunk) co_return std::unexpected(TransferError::truncated());
    co_return decode_header(**chunk);
}

asio::awaitable<std::expected<void, TransferError>> receive_body(asio::thread_pool& blocking,
                                                                 transport::file::FileRecvStream& stream,
                                                                 PendingFile& file, std::uint64_t size,
                                                                 ProgressFn progress, bool durable) {
    std::uint64_t received = 0;
    const int fd = file.fd();
    for (;;) {
        auto chunk = co_await stream.read_chunk();
        if (!chunk) co_return std::unexpected(TransferError::transport(chunk.error()));
        if (!*chunk) {
            if (received != size) co_return std::unexpected(TransferError::size_mismatch());
            if (!durable) co_return std::expected<void, TransferError>{};
            auto job = [fd]() -> std::expected<void, std::error_code> {
                if (::fdatasync(fd) != 0 && errno != EINVAL) return std::unexpected(fileio::last_error());
                return {};
            };
            auto synced = co_await runtime::spawn_blocking(blocking, std::move(job));
            if (!synced) co_return std::unexpected(TransferError::disk(synced.error()));
            co_return std::expected<void, TransferError>{};
        }
        const auto& bytes = **chunk;
        if (bytes.size() > size - received) {
            stream.stop();
            co_return std::unexpected(TransferError::size_mismatch());
        }
        const auto* data = &bytes;
        auto job = [fd, data] { return write_all(fd, *data); };
        auto written = co_await runtime::spawn_blocking(blocking, std::move(job));
        if (!written) {
            stream.stop();
            co_return std::unexpected(TransferError::disk(written.error()));
        }
        received += bytes.size();
        if (progress) progress(received);
    }
}

namespace {

// Opens (or makes) the destination folder and starts a file of `size` bytes there. Blocking.
std::expected<PendingFile, std::error_code> begin_in(const Destination& folder, std::uint64_t size) {
    if (!folder.open) return begin_file(folder.folder, size);
    auto dir = folder.open();
    if (!dir) return std::unexpected(dir.error());
    return begin_file_in(std::move(*dir), folder.folder, size);
}

// A small file's whole body, gathered before anything is created: SizeMismatch as soon as more
// than `size` arrive or when the stream ends with fewer; Transport.
asio::awaitable<std::expected<std::vector<std::uint8_t>, TransferError>> gather_body(
    transport::file::FileRecvStream& stream, std::uint64_t size, const ProgressFn& progress) {
    std::vector<std::uint8_t> body;
    body.reserve(static_cast<std::size_t>(size));
    for (;;) {
        auto chunk = co_await stream.read_chunk();
        if (!chunk) co_return std::unexpected(TransferError::transport(chunk.error()));
        if (!*chunk) break;
        const auto& bytes = **chunk;
        if (bytes.size() > size - body.size()) {
            stream.stop();
            co_return std::unexpected(TransferError::size_mismatch());
        }
        body.insert(body.end(), bytes.begin(), bytes.end());
        if (progress) progress(body.size());
    }
    if (body.size() != size) co_return std::unexpected(TransferError::size_mismatch());
    co_return body;
}

// A small received file: created, written, flushed when durable and named in one blocking job.
asio::awaitable<std::expected<std::filesystem::path, TransferError>> receive_small(
    asio::thread_pool& blocking, transport::file::FileRecvStream& stream, const FileHeader& header,
    Destination folder, const ProgressFn& progress) {
    auto body = co_await gather_body(stream, header.size, progress);
    if (!body) co_return std::unexpected(body.error());
    auto job = [folder = std::move(folder), body = std::move(*body),
                name = sanitize_name(header.name)]() -> std::expected<std::filesystem::path, std::error_code> {
        try {
            auto pending = begin_in(folder, body.size());
            if (!pending) return std::unexpected(pending.error());
            // Dropped on any failure below, it leaves nothing.
            if (auto w = write_all(pending->fd(), body); !w) return std::unexpected(w.error());
            if (folder.durable && ::fdatasync(pending->fd()) != 0 && errno != EINVAL) {
                return std::unexpected(fileio::last_error());
            }
            return pending->publish(name);
        } catch (const std::exception&) {
            return std::unexpected(make_error_code(PlacementErrc::job_failed));
        }
    };
    auto path = co_await runtime::spawn_blocking(blocking, std::move(job));
    if (!path) co_return std::unexpected(TransferError::disk(path.error()));
    co_return std::move(*path);
}

}  // namespace

asio::awaitable<std::expected<std::filesystem::path, TransferError>> receive_into(
    asio::thread_pool& blocking, transport::file::FileRecvStream& stream, const FileHeader& header,
    Destination folder, ProgressFn progress) {
    if (header.size <= kSmallFile) {
        co_return co_await receive_small(blocking, stream, header, std::move(folder), progress);
    }
    const std::uint64_t size = header.size;
    const bool durable = folder.durable;
    auto begin = [folder = std::move(folder), size]() -> std::expected<PendingFile, std::error_code> {
        try {
            return begin_in(folder, size);
        } catch (const std::exception&) {
            return std::unexpected(make_error_code(PlacementErrc::job_failed));
        }
    };
    auto pending = co_await runtime::spawn_blocking(blocking, std::move(begin));
    if (!pending) {
        stream.stop();
        co_return std::unexpected(TransferError::disk(pending.error()));
    }
    auto body = co_await receive_body(blocking, stream, *pending, header.size, std::move(progress), durable);
    auto* file = &*pending;
    if (!body) {
        auto discard = [file] { file->discard(); };
        co_await runtime::spawn_blocking(blocking, std::move(discard));
        co_return std::unexpected(body.error());
    }
    auto publish = [file, name = sanitize_name(header.name)] {
        auto path = file->publish(name);
        if (!path) file->discard();
        return path;
    };
    auto path = co_await runtime::spawn_blocking(blocking, std::move(publish));
    if (!path) co_return std::unexpected(TransferError::disk(path.error()));
    co_return std::move(*path);
}

// ---- destination tables

void Destinations::put(std::uint32_t id, Destination destination) {
    std::lock_guard lock(mutex_);
    folders_.insert_or_assign(id, std::move(destination));
}

std::optional<Destination> Destinations::take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return std::nullopt;
    auto folder = std::move(it->second);
    folders_.erase(it);
    return folder;
}

bool Destinations::contains(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return folders_.contains(id);
}

void Destinations::remove(const std::vector<std::uint32_t>& ids) {
    std::lock_guard lock(mutex_);
    for (auto id : ids) folders_.erase(id);
}

std::size_t Destinations::size() {
    std::lock_guard lock(mutex_);
    return folders_.size();
}

void IncomingSets::put(std::uint32_t id, clipboard_files::Conjunto set) {
    std::lock_guard lock(mutex_);
    sets_.insert_or_assign(id, std::move(set));
}

std::optional<clipboard_files::Conjunto> IncomingSets::take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = sets_.find(id);
    if (it == sets_.end()) return std::nullopt;
    auto set = std::move(it->second);
    sets_.erase(it);
    return set;
}

void IncomingSets::clear() {
    std::lock_guard lock(mutex_);
    sets_.clear();
}

std::size_t IncomingSets::size() {
    std::lock_guard lock(mutex_);
    return sets_.size();
}

}  // namespace quenlaris::core::transfer
