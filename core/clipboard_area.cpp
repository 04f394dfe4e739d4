#include "core/clipboard_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/config.h"
#include "core/diag.h"

namespace quenlaris::core::clipboard_files {

namespace {

using fileio::UniqueFd;

constexpr mode_t kPrivateDir = 0700;
// Folders inside a set folder: what the copied folders get when pasted; privacy comes from the
// set folder and the area above them.
constexpr mode_t kEntryDir = 0777;
// A set folder name already taken is skipped for the next millisecond, this many times at most.
constexpr int kNameTries = 1000;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::clipboard_files"); }

std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// One harmless folder name: what may be created or opened relative to a descriptor.
bool single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Opens the folder `name` under `dir`, never through a link; with `create`, makes it first when
// missing. ELOOP for a link, ENOTDIR for anything else that is not a folder.
std::expected<UniqueFd, std::error_code> open_child(int dir, const std::string& name, bool create, mode_t mode) {
    if (!single_name(name)) return std::unexpected(errno_code(EINVAL));
    if (create && ::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(fileio::last_error());
    }
    UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
    if (!fd) {
        // O_DIRECTORY answers a link with ENOTDIR; say what it is.
        const int e = errno;
        struct stat st{};
        if (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(errno_code(ELOOP));
        }
        return std::unexpected(errno_code(e));
    }
    return fd;
}

std::expected<UniqueFd, std::error_code> walk(int start, const std::vector<std::string>& pieces, bool create) {
    // One descriptor at a time, whatever the depth.
    UniqueFd cur(::openat(start, ".", kDirFlags));
    if (!cur) return std::unexpected(fileio::last_error());
    for (const auto& piece : pieces) {
        auto next = open_child(cur.get(), piece, create, kEntryDir);
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    return cur;
}

// A set folder's name "{millis}-{set id}" read back: both parts plain decimal digits that fit.
struct SetName {
    std::uint64_t millis = 0;
    std::uint32_t id = 0;
    std::string name;
};

std::optional<SetName> parse_set_name(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto left = name.substr(0, dash);
    const auto right = name.substr(dash + 1);
    if (!digits(left) || !digits(right)) return std::nullopt;
    SetName out;
    if (std::from_chars(left.data(), left.data() + left.size(), out.millis).ec != std::errc{}) return std::nullopt;
    if (std::from_chars(right.data(), right.data() + right.size(), out.id).ec != std::errc{}) return std::nullopt;
    out.name = std::string(name);
    return out;
}

// The names in the folder `dir` (its descriptor stays open and untouched), "." and ".." left out.
std::expected<std::vector<std::string>, std::error_code> list_names(int dir) {
    int copy = ::openat(dir, ".", kDirFlags);
    if (copy < 0) return std::unexpected(fileio::last_error());
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        auto ec = fileio::last_error();
        ::close(copy);
        return std::unexpected(ec);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(stream);
    if (read_error != 0) return std::unexpected(errno_code(read_error));
    return names;
}

// Removes `name` under `dir` and everything inside it without following a link: a link, or any
// other entry that is not a folder, is unlinked itself. The descent keeps one descriptor open
// whatever the depth: it climbs back through "..", checked against the folder it came from.
// Failures are logged and the rest is still removed; false when something stayed.
bool remove_tree(int dir, const std::string& name, const std::filesystem::path& shown) {
    const auto warn = [&](const std::filesystem::path& what, std::error_code ec) {
        log()->warn("portapapeles: no se pudo borrar {}: {}", what.string(), ec.message());
    };
    struct Frame {
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<std::string> folders;  // still to descend into
        bool kept = false;                 // something inside could not be removed
    };

    // Not a folder (a link included): unlinked as it is.
    const auto unlink_entry = [&](int parent, const std::string& entry, const std::filesystem::path& path) {
        if (::unlinkat(parent, entry.c_str(), 0) == 0 || errno == ENOENT) return true;
        warn(path, fileio::last_error());
        return false;
    };
    // Opens a folder to empty it, listing its contents: the files and links go at once, the
    // folders are kept for the descent. Nothing when `entry` is not a folder (then unlinked).
    const auto enter = [&](int parent, const std::string& entry, const std::filesystem::path& path,
                           bool& removed) -> std::optional<std::pair<UniqueFd, Frame>> {
        UniqueFd fd(::openat(parent, entry.c_str(), kDirFlags));
        if (!fd) {
            if (errno == ELOOP || errno == ENOTDIR) {
                removed = unlink_entry(parent, entry, path);
            } else {
                removed = errno == ENOENT;
                if (!removed) warn(path, fileio::last_error());
            }
            return std::nullopt;
        }
        Frame frame{entry, 0, 0, {}, false};
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) {
            warn(path, fileio::last_error());
            removed = false;
            return std::nullopt;
        }
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        auto names = list_names(fd.get());
        if (!names) {
            warn(path, names.error());
            frame.kept = true;
            return std::pair{std::move(fd), std::move(frame)};
        }
        for (const auto& child : *names) {
            struct stat cs{};
            if (::fstatat(fd.get(), child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cs.st_mode)) {
                frame.folders.push_back(child);
            } else if (!unlink_entry(fd.get(), child, path / child)) {
                frame.kept = true;
            }
        }
        return std::pair{std::move(fd), std::move(frame)};
    };

    bool removed = true;
    auto top = enter(dir, name, shown, removed);
    if (!top) return removed;
    UniqueFd cur = std::move(top->first);
    std::vector<Frame> stack;
    stack.push_back(std::move(top->second));
    std::filesystem::path here = shown;

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.folders.empty()) {
            const std::string child = std::move(frame.folders.back());
            frame.folders.pop_back();
            bool child_removed = true;
            auto next = enter(cur.get(), child, here / child, child_removed);
            if (!next) {
                if (!child_removed) frame.kept = true;
                continue;
            }
            cur = std::move(next->first);
            here /= child;
            stack.push_back(std::move(next->second));
            continue;
        }
        // Everything inside is handled: climb to the parent and remove this folder from it.
        const Frame done = std::move(frame);
        stack.pop_back();
        if (stack.empty()) {
            cur = UniqueFd();
            if (done.kept) return false;
            if (::unlinkat(dir, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                warn(shown, fileio::last_error());
                return false;
            }
            return true;
        }
        UniqueFd parent(::openat(cur.get(), "..", kDirFlags));
        struct stat ps{};
        if (!parent || ::fstat(parent.get(), &ps) != 0 || ps.st_dev != stack.back().dev ||
            ps.st_ino != stack.back().ino) {
            // The tree moved under us: stop rather than remove anything elsewhere.
            log()->warn("portapapeles: {} cambió mientras se borraba; se deja", shown.string());
            return false;
        }
        cur = std::move(parent);
        here = here.parent_path();
        if (done.kept) {
            stack.back().kept = true;
        } else if (::unlinkat(cur.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            warn(here / done.name, fileio::last_error());
            stack.back().kept = true;
        }
    }
    return false;
}

std::string refusal(const std::filesystem::path& root, std::string_view why) {
    return fmt::format("{}: {}", root.string(), why);
}

}  // namespace

int SetFolder::fd() const { return fd_ ? fd_->get() : -1; }

std::expected<fileio::UniqueFd, std::error_code> SetFolder::make_dirs(const std::vector<std::string>& pieces) const {
    return walk(fd(), pieces, true);
}

std::expected<fileio::UniqueFd, std::error_code> SetFolder::open_dir(const std::vector<std::string>& pieces) const {
    return walk(fd(), pieces, false);
}

std::filesystem::path ClipboardArea::default_root() {
    std::filesystem::path base;
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    if (cache_home != nullptr && cache_home[0] == '/') {
        base = cache_home;
    } else {
        base = config::home_dir() / ".cache";
    }
    return base / "quenlaris" / "portapapeles";
}

std::expected<ClipboardArea, std::string> ClipboardArea::open(const std::filesystem::path& requested) {
    auto root = requested.lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    if (!root.is_absolute() || !root.has_relative_path()) {
        return std::unexpected(refusal(requested, "no es una ruta absoluta de carpeta"));
    }
    const auto parent_path = root.parent_path();
    const std::string name = root.filename().string();

    // The folders above are the user's own choice and may be links; the ones missing are made
    // private too, since nobody else needs to look inside.
    if (auto ec = fileio::make_dirs(parent_path, kPrivateDir)) {
        return std::unexpected(refusal(parent_path, ec.message()));
    }
    UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::unexpected(refusal(parent_path, fileio::last_error().message()));

    if (::mkdirat(parent.get(), name.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
        return std::unexpected(refusal(root, fileio::last_error().message()));
    }
    UniqueFd fd(::openat(parent.get(), name.c_str(), kDirFlags));
    if (!fd) {
        const int e = errno;
        struct stat st{};
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                return std::unexpected(refusal(root, "es un enlace simbólico, no una carpeta propia; no se usa"));
            }
            if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(root, "no es una carpeta; no se usa"));
        }
        return std::unexpected(refusal(root, errno_code(e).message()));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(refusal(root, fileio::last_error().message()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(root, "no es una carpeta; no se usa"));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(refusal(
            root, fmt::format("pertenece a otro usuario (uid {}), no a este (uid {}); no se usa",
                              static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(::geteuid()))));
    }
    if ((st.st_mode & 07777) != kPrivateDir && ::fchmod(fd.get(), kPrivateDir) != 0) {
        return std::unexpected(refusal(root, fmt::format("no se pudo hacer privada: {}", fileio::last_error().message())));
    }
    return ClipboardArea(root, std::make_shared<UniqueFd>(std::move(fd)));
}

std::expected<SetFolder, std::error_code> ClipboardArea::new_set(std::uint32_t set_id) const {
    const std::uint64_t millis = now_millis();
    for (int i = 0; i < kNameTries; ++i) {
        std::string name = fmt::format("{}-{}", millis + static_cast<std::uint64_t>(i), set_id);
        if (::mkdirat(fd_->get(), name.c_str(), kPrivateDir) != 0) {
            if (errno == EEXIST) continue;  // never reuse a name: whatever is there is not ours
            return std::unexpected(fileio::last_error());
        }
        UniqueFd fd(::openat(fd_->get(), name.c_str(), kDirFlags));
        if (!fd) return std::unexpected(fileio::last_error());
        // The umask may have taken bits the owner needs.
        if (::fchmod(fd.get(), kPrivateDir) != 0) return std::unexpected(fileio::last_error());
        auto path = root_ / name;
        return SetFolder(std::move(path), std::move(name), std::make_shared<UniqueFd>(std::move(fd)));
    }
    return std::unexpected(errno_code(EEXIST));
}

void ClipboardArea::limpiar_anteriores(std::string_view keep) const {
    auto names = list_names(fd_->get());
    if (!names) {
        log()->warn("portapapeles: no se pudo leer {}: {}", root_.string(), names.error().message());
        return;
    }
    const auto newer = [](const SetName& a, const SetName& b) {
        return a.millis != b.millis ? a.millis > b.millis : a.id > b.id;
    };
    const auto kept = parse_set_name(keep);
    std::vector<SetName> sets;
    bool arriving = false;
    for (const auto& name : *names) {
        if (name == keep) continue;
        auto set = parse_set_name(name);
        if (!set) continue;
        // Made after the completed set: still arriving, for another session of this process.
        if (kept && newer(*set, *kept)) {
            arriving = true;
            continue;
        }
        sets.push_back(std::move(*set));
    }
    std::sort(sets.begin(), sets.end(), newer);
    // The newest other set stays; a set still arriving is that one.
    for (std::size_t i = arriving ? 0 : 1; i < sets.size(); ++i) {
        remove_tree(fd_->get(), sets[i].name, root_ / sets[i].name);
    }
}

std::expected<std::uint64_t, std::error_code> ClipboardArea::free_bytes() const {
    struct statvfs vfs{};
    if (::fstatvfs(fd_->get(), &vfs) != 0) return std::unexpected(fileio::last_error());
    const auto room = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    return room > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(room);
}

}  // namespace quenlaris::core::clipboard_files
