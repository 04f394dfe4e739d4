#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/diag.h"
#include "core/fileio.h"
#include "proto/unicode.h"
#include "transport/link.h"

namespace quenlaris::core::fs {

namespace {

using proto::control::FsEntry;

std::error_code last_error() { return {errno, std::system_category()}; }

FsError invalid_name() { return FsError::Other{std::string(kInvalidName)}; }

std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

std::size_t text_len(const std::string& s) { return varint_len(s.size()) + s.size(); }

// Bytes an entry adds to the encoded answer.
std::size_t entry_len(const FsEntry& e) { return text_len(e.name) + 1 + varint_len(e.size) + varint_len(e.modified); }

// Everything of the answer but its entries, at most: message and answer tags, id, result tag,
// entry count.
constexpr std::size_t kEnvelope = 32;

// The folder of a request: the home folder for the empty path, else the path as given.
std::string folder_of(const std::string& path) { return path.empty() ? config::home_dir().native() : path; }

// A directory's entries through its descriptor; closes it.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Removes everything inside the directory open as `top`, then nothing else: entries are looked
// at without following links, a link is removed as a link, and a folder is entered only through
// a descriptor opened without following one, so a link swapped in meanwhile is never crossed.
std::expected<void, std::error_code> empty_tree(int top) {
    struct Level {
        DirPtr dir;
        std::string name;      // in the level above
        bool changed = false;  // something removed in this pass over the folder
    };
    std::vector<Level> stack;
    {
        DIR* d = ::fdopendir(top);
        if (d == nullptr) {
            ::close(top);
            return std::unexpected(last_error());
        }
        stack.push_back({DirPtr(d), {}});
    }
    while (!stack.empty()) {
        DIR* d = stack.back().dir.get();
        const int fd = ::dirfd(d);
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            // Entries removed while the folder is read may hide others from the same pass.
            if (stack.back().changed) {
                stack.back().changed = false;
                ::rewinddir(d);
                continue;
            }
            auto name = std::move(stack.back().name);
            stack.pop_back();
            if (stack.empty()) break;
            const int parent = ::dirfd(stack.back().dir.get());
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(last_error());
        }
        stack.back().changed = true;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
            continue;
        }
        const int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            // Replaced by a link or a file since it was looked at: removed as what it is now.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
                continue;
            }
            return std::unexpected(last_error());
        }
        DIR* cd = ::fdopendir(child);
        if (cd == nullptr) {
            ::close(child);
            return std::unexpected(last_error());
        }
        stack.push_back({DirPtr(cd), std::string(name)});
    }
    return {};
}

}  // namespace

std::size_t max_listing_bytes() { return transport::link::kMaxControlMessage; }

FsError map_error(std::error_code ec) {
    if (ec == std::errc::no_such_file_or_directory) return FsError::NotFound{};
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        return FsError::PermissionDenied{};
    }
    if (ec == std::errc::file_exists) return FsError::AlreadyExists{};
    return FsError::Other{ec.message()};
}

std::expected<std::string, std::string> single_component(std::string_view name) {
    const auto trimmed = proto::unicode::trim_white_space(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find_first_of("/\\") != std::string_view::npos ||
        trimmed.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(kInvalidName));
    }
    return std::string(trimmed);
}

std::expected<FsListing, FsError> list(const std::string& path) { return list(path, max_listing_bytes()); }

std::expected<FsListing, FsError> list(const std::string& path, std::size_t max_bytes) {
    const std::string folder = folder_of(path);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(map_error(last_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::NotADirectory{});
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(map_error(last_error()));
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::unexpected(map_error(last_error()));
    }

    FsListing listing;
    std::string canonical = folder;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        canonical = real;
        std::free(real);
    }
    listing.path = diag::lossy_utf8(canonical);
    const std::filesystem::path as_path(canonical);
    if (as_path.has_relative_path() && as_path.has_parent_path()) {
        listing.parent = diag::lossy_utf8(as_path.parent_path().native());
    }
    std::size_t used = kEnvelope + text_len(listing.path) + (listing.parent ? text_len(*listing.parent) : 0);

    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) break;  // an entry that cannot be read ends the listing as the system does
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat es{};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FsEntry entry;
        entry.name = diag::lossy_utf8(name);
        entry.is_dir = S_ISDIR(es.st_mode);
        entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(es.st_size);
        entry.modified = es.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(es.st_mtim.tv_sec) : 0;
        used += entry_len(entry);
        if (used > max_bytes) return std::unexpected(FsError::Other{std::string(kTooManyEntries)});
        listing.entries.push_back(std::move(entry));
    }
    proto::control::sort_listing(listing.entries);
    return listing;
}

std::expected<void, FsError> make_dir(const std::string& parent, const std::string& name) {
    auto checked = single_component(name);
    if (!checked) return std::unexpected(invalid_name());
    const std::string folder = folder_of(parent);
    fileio::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(map_error(last_error()));
    if (::mkdirat(dir.get(), checked->c_str(), 0777) != 0) return std::unexpected(map_error(last_error()));
    return {};
}

std::expected<void, FsError> remove(const std::string& path) {
    if (path.empty()) return std::unexpected(FsError::NotFound{});
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(map_error(last_error()));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(map_error(last_error()));
        return {};
    }
    const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        // Swapped for a link or a file since it was looked at: removed as what it is now.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlink(path.c_str()) == 0) return {};
        return std::unexpected(map_error(last_error()));
    }
    if (auto emptied = empty_tree(top); !emptied) return std::unexpected(map_error(emptied.error()));
    if (::rmdir(path.c_str()) != 0) return std::unexpected(map_error(last_error()));
    return {};
}

std::expected<void, FsError> rename(const std::string& path, const std::string& new_name) {
    auto checked = single_component(new_name);
    if (!checked) return std::unexpected(invalid_name());
    std::filesystem::path from(path);
    while (from.has_relative_path() && !from.has_filename()) from = from.parent_path();  // "a/b/" names "a/b"
    if (!from.has_relative_path() || !from.has_parent_path()) return std::unexpected(FsError::NotFound{});
    const auto to = from.parent_path() / *checked;
    if (to == from) {
        struct stat st{};
        if (::lstat(from.c_str(), &st) != 0) return std::unexpected(map_error(last_error()));
        return {};
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(map_error(last_error()));
    // A file system without the no-replace rename: a file gets a second link (which never
    // replaces), then loses the old one; a folder is checked first.
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(map_error(last_error()));
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(map_error(last_error()));
        if (::unlink(from.c_str()) != 0) return std::unexpected(map_error(last_error()));
        return {};
    }
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(FsError::AlreadyExists{});
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(map_error(last_error()));
    return {};
}

proto::control::FsReply serve(const proto::control::FsRequest& request) {
    using proto::control::FsReply;
    using proto::control::FsRequest;
    if (const auto* r = std::get_if<FsRequest::List>(&request)) return FsReply::Listing{r->id, list(r->path)};
    if (const auto* r = std::get_if<FsRequest::MakeDir>(&request)) {
        return FsReply::Done{r->id, make_dir(r->parent, r->name)};
    }
    if (const auto* r = std::get_if<FsRequest::Delete>(&request)) return FsReply::Done{r->id, remove(r->path)};
    if (const auto* r = std::get_if<FsRequest::Rename>(&request)) {
        return FsReply::Done{r->id, rename(r->path, r->new_name)};
    }
    // A download is a file transfer, not an answer; the caller never passes one.
    return FsReply::Done{request.id(), std::unexpected(FsError::Other{"petición no admitida"})};
}

}  // namespace quenlaris::core::fs
