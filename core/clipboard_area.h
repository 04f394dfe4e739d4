#pragma once
// The private area where copied-files sets fetched from the peer land until they are pasted.
//
// It lives in the user's cache ($XDG_CACHE_HOME/quenlaris/portapapeles), never in a shared
// temporary folder: another local user must not be able to pre-create, read or redirect it. Each
// set gets a folder of its own, created exclusively and never reused; everything inside a set
// folder is created relative to its descriptor without following links, and the cleanup works
// through descriptors too, so a link planted anywhere in the area is removed as a link, never
// followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fileio.h"

namespace quenlaris::core::clipboard_files {

// One set's folder inside the area: "{millis}-{set id}".
class SetFolder {
public:
    // The folder's absolute path, for the roots put on the clipboard.
    const std::filesystem::path& path() const { return path_; }
    // The folder's own name inside the area.
    const std::string& name() const { return name_; }
    // The folder's descriptor, shared by copies.
    int fd() const;

    // Creates the folders named by `pieces` (each one a single safe name, as `sanitize_name`
    // gives) one inside the other, relative to the set folder's descriptor; an existing real
    // folder is reused, a link or any other kind of entry in the way is an error (ELOOP /
    // ENOTDIR). The descriptor of the innermost folder (the set folder itself for no pieces).
    // Blocking.
    std::expected<fileio::UniqueFd, std::error_code> make_dirs(const std::vector<std::string>& pieces) const;

    // Opens the existing folder named by `pieces` the same way, creating nothing. Blocking.
    std::expected<fileio::UniqueFd, std::error_code> open_dir(const std::vector<std::string>& pieces) const;

    SetFolder(std::filesystem::path path, std::string name, std::shared_ptr<fileio::UniqueFd> fd)
        : path_(std::move(path)), name_(std::move(name)), fd_(std::move(fd)) {}

private:
    std::filesystem::path path_;
    std::string name_;
    std::shared_ptr<fileio::UniqueFd> fd_;
};

class ClipboardArea {
public:
    // $XDG_CACHE_HOME/quenlaris/portapapeles when XDG_CACHE_HOME is an absolute path, else
    // ~/.cache/quenlaris/portapapeles.
    static std::filesystem::path default_root();

    // Creates the area (and its missing parents) with mode 0700, or checks an existing one: it
    // must be a real folder, not a link, owned by this user; its mode is tightened to 0700. A
    // refusal is a text for the log saying why; no files are shared then. Blocking.
    static std::expected<ClipboardArea, std::string> open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // A new set folder "{millis}-{set id}", mode 0700, created exclusively: a name already taken
    // is never reused (the next free millisecond is tried instead). Blocking.
    std::expected<SetFolder, std::error_code> new_set(std::uint32_t set_id) const;

    // Removes every set folder of the area except `keep` (a set folder's name) and the newest of
    // the others, recursively and through descriptors, never following a link; a link in the area
    // is removed as a link. Entries whose names are not of the set-folder form are left alone, and
    // so are sets made after `keep` (still arriving for another session of this process). Errors
    // are logged, never thrown. Blocking.
    void limpiar_anteriores(std::string_view keep) const;

    // Bytes an unprivileged user may still write on the area's file system. Blocking.
    std::expected<std::uint64_t, std::error_code> free_bytes() const;

    ClipboardArea(std::filesystem::path root, std::shared_ptr<fileio::UniqueFd> fd)
        : root_(std::move(root)), fd_(std::move(fd)) {}

private:
    std::filesystem::path root_;
    std::shared_ptr<fileio::UniqueFd> fd_;  // the area's folder, opened once it was checked
};

}  // namespace quenlaris::core::clipboard_files
