#include "core/placement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "proto/unicode.h"
#include "runtime/runtime.h"

namespace quenlaris::core::transfer {

namespace {

constexpr std::string_view kFallbackName = "archivo";
constexpr std::string_view kLongestSuffix = " (9999)";
// A name is cut to this many bytes, so that its last numbered alternative still fits.
constexpr std::size_t kMaxSanitizedBytes = kMaxNameBytes - kLongestSuffix.size();
// A long name keeps its extension (dot included) when it is at most this long.
constexpr std::size_t kMaxKeptExtension = 32;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Bidirectional controls reorder what is shown around them: "factura" U+202E "fdp.exe" is shown
// as a PDF name.
bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The longest prefix of valid UTF-8 `text` of at most `limit` bytes that ends between characters.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view trim_end_white_space(std::string_view text) {
    auto trimmed = proto::unicode::trim_white_space(text);
    // `text` starts with no white space here, so trimming only removed its end.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string bounded(std::string name) {
    if (name.size() <= kMaxSanitizedBytes) return name;
    const auto parts = split_name(name);
    if (parts.extension && parts.extension->size() + 1 <= kMaxKeptExtension) {
        const auto stem = cut_at_boundary(parts.stem, kMaxSanitizedBytes - parts.extension->size() - 1);
        std::string out(stem);
        out += '.';
        out += *parts.extension;
        return out;
    }
    return std::string(trim_end_white_space(cut_at_boundary(name, kMaxSanitizedBytes)));
}

bool is_single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::error_code errno_code(int e) { return {e, std::system_category()}; }

class PlacementCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quenlaris.placement"; }
    std::string message(int value) const override {
        switch (static_cast<PlacementErrc>(value)) {
            case PlacementErrc::not_regular_file:
                return "no es un archivo normal";
            case PlacementErrc::job_failed:
                return "falló el trabajo de archivos en segundo plano";
        }
        return "error de colocación de archivos";
    }
};

}  // namespace

const std::error_category& placement_category() noexcept {
    static const PlacementCategory category;
    return category;
}

std::error_code make_error_code(PlacementErrc e) noexcept { return {static_cast<int>(e), placement_category()}; }

std::string sanitize_name(std::string_view name) {
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    std::string kept;
    kept.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        auto decoded = proto::unicode::decode_at(name, pos);
        if (!decoded) {
            // Not UTF-8: the name must still be one, so the byte is shown as a replacement.
            proto::unicode::append_utf8(kept, U'\uFFFD');
            ++pos;
            continue;
        }
        const char32_t cp = decoded->cp;
        if (cp != U':' && !is_control(cp) && !is_bidi_control(cp)) kept.append(name.substr(pos, decoded->len));
        pos += decoded->len;
    }
    const auto trimmed = proto::unicode::trim_white_space(kept);
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::string(kFallbackName);
    return bounded(std::string(trimmed));
}

NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const auto parts = split_name(name);
    std::string out(parts.stem);
    out += " (";
    out += std::to_string(n);
    out += ')';
    if (parts.extension) {
        out += '.';
        out += *parts.extension;
    }
    return out;
}

std::expected<std::filesystem::path, std::error_code> unique_path(const std::filesystem::path& folder,
                                                                  std::string_view name) {
    for (unsigned n = 0; n <= kMaxAlternative; ++n) {
        auto candidate = folder / numbered_name(name, n);
        struct stat st{};
        // lstat, not stat: a dangling link answers too, and is never a free name.
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
    return std::unexpected(errno_code(EEXIST));
}

std::expected<std::string, std::error_code> claim_name(std::string_view name,
                                                       const std::function<int(const std::string&)>& attempt) {
    for (unsigned n = 0; n <= kMaxAlternative; ++n) {
        auto candidate = numbered_name(name, n);
        const int rc = attempt(candidate);
        if (rc == 0) return candidate;
        if (rc != EEXIST) return std::unexpected(errno_code(rc));
    }
    return std::unexpected(errno_code(EEXIST));
}

std::expected<fileio::UniqueFd, std::error_code> open_destination(const std::filesystem::path& folder) {
    if (auto ec = fileio::make_dirs(folder, 0777)) return std::unexpected(ec);
    fileio::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(fileio::last_error());
    return dir;
}

std::expected<Placed, std::error_code> create_in_folder(const std::filesystem::path& folder, std::string_view name) {
    if (!is_single_component(name)) return std::unexpected(errno_code(EINVAL));
    auto dir = open_destination(folder);
    if (!dir) return std::unexpected(dir.error());
    fileio::UniqueFd file;
    auto create = [&](const std::string& candidate) {
        for (;;) {
            // O_EXCL: an existing entry of any kind, a dangling link included, is never opened.
            int fd = ::openat(dir->get(), candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                file = fileio::UniqueFd(fd);
                return 0;
            }
            if (errno != EINTR) return errno;
        }
    };
    auto chosen = claim_name(name, create);
    if (!chosen) return std::unexpected(chosen.error());
    return Placed{folder / *chosen, std::move(file)};
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        folder_ = std::move(other.folder_);
        dir_ = std::move(other.dir_);
        file_ = std::move(other.file_);
        hidden_ = std::move(other.hidden_);
        other.hidden_.reset();
    }
    return *this;
}

void PendingFile::discard() {
    if (hidden_ && dir_) (void)::unlinkat(dir_.get(), hidden_->c_str(), 0);
    hidden_.reset();
    file_ = fileio::UniqueFd();
    dir_ = fileio::UniqueFd();
}

std::expected<std::filesystem::path, std::error_code> PendingFile::publish(std::string_view name) {
    if (!file_ || !dir_) return std::unexpected(errno_code(EBADF));
    if (!is_single_component(name)) return std::unexpected(errno_code(EINVAL));
    if (!hidden_) return std::unexpected(errno_code(EBADF));
    auto attempt = [&](const std::string& candidate) {
        if (::renameat2(dir_.get(), hidden_->c_str(), dir_.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the no-replace rename: a second link (which never replaces),
        // then the hidden one goes.
        if (::linkat(dir_.get(), hidden_->c_str(), dir_.get(), candidate.c_str(), 0) != 0) return errno;
        (void)::unlinkat(dir_.get(), hidden_->c_str(), 0);
        return 0;
    };
    auto chosen = claim_name(name, attempt);
    if (!chosen) return std::unexpected(chosen.error());
    hidden_.reset();
    file_ = fileio::UniqueFd();
    dir_ = fileio::UniqueFd();
    return folder_ / *chosen;
}

std::expected<PendingFile, std::error_code> begin_file(const std::filesystem::path& folder, std::uint64_t size) {
    auto dir = open_destination(folder);
    if (!dir) return std::unexpected(dir.error());
    return begin_file_in(std::move(*dir), folder, size);
}

std::expected<PendingFile, std::error_code> begin_file_in(fileio::UniqueFd dir, const std::filesystem::path& folder,
                                                          std::uint64_t size) {
    if (!dir) return std::unexpected(errno_code(EBADF));
    struct statvfs vfs{};
    if (::fstatvfs(dir.get(), &vfs) == 0) {
        const auto room = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
        if (size > room) return std::unexpected(errno_code(ENOSPC));
    }
    // A short hidden name of our own, never derived from the peer's. (A nameless O_TMPFILE file
    // would need /proc or a capability to be given its name, which not every system allows.)
    int fd = -1;
    for (int tries = 0; tries < 100; ++tries) {
        std::uint64_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != sizeof r) return std::unexpected(fileio::last_error());
        char hidden[32];
        std::snprintf(hidden, sizeof hidden, ".quenlaris-%016llx", static_cast<unsigned long long>(r));
        fd = ::openat(dir.get(), hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return PendingFile(folder, std::move(dir), fileio::UniqueFd(fd), std::string(hidden));
        if (errno != EEXIST) return std::unexpected(fileio::last_error());
    }
    return std::unexpected(errno_code(EEXIST));
}

asio::awaitable<std::expected<Placed, std::error_code>> create_as_user(asio::thread_pool& blocking,
                                                                       std::filesystem::path folder, std::string name) {
    auto job = [folder = std::move(folder), name = std::move(name)]() -> std::expected<Placed, std::error_code> {
        try {
            return create_in_folder(folder, name);
        } catch (const std::exception&) {
            return std::unexpected(make_error_code(PlacementErrc::job_failed));
        }
    };
    co_return co_await runtime::spawn_blocking(blocking, std::move(job));
}

std::expected<fileio::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer on a pool thread.
    fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(fileio::last_error());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fileio::last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(PlacementErrc::not_regular_file));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(fileio::last_error());
    }
    return fd;
}

asio::awaitable<std::expected<fileio::UniqueFd, std::error_code>> open_as_user(asio::thread_pool& blocking,
                                                                               std::filesystem::path path) {
    auto job = [path = std::move(path)] { return open_regular(path); };
    co_return co_await runtime::spawn_blocking(blocking, std::move(job));
}

}  // namespace quenlaris::core::transfer
