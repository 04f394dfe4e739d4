#pragma once
// Where a received file lands and under which name, and opening and creating local files off the
// runtime's workers.
//
// A name that arrives from the peer is never used as a path: `sanitize_name` cuts it down to one
// harmless file name. An existing file is never replaced: a taken name gets the numbered
// alternative "stem (n).ext", and the free name is claimed by exclusive creation inside the
// destination folder's descriptor, so concurrent placements of one name always end as distinct
// files and a link planted under a name is never followed.

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fileio.h"

namespace quenlaris::core::transfer {

// Longest file name the placement produces, in bytes (NAME_MAX), numbered alternative included.
inline constexpr std::size_t kMaxNameBytes = 255;
// The numbered alternatives run from "stem (1).ext" to "stem (9999).ext".
inline constexpr unsigned kMaxAlternative = 9999;

// One harmless file name from a peer's name: what follows the last "/" or "\"; without ":",
// control characters (U+0000..U+001F, U+007F..U+009F) and bidirectional controls; invalid UTF-8
// as U+FFFD; trimmed of Unicode white space; "archivo" when that leaves "", "." or "..". A long
// name is cut at a character boundary (keeping a short extension) so that even its last numbered
// alternative fits kMaxNameBytes.
std::string sanitize_name(std::string_view name);

// `name` split at its last "." into stem and extension: no extension when there is no "." or the
// only one is the first character; a name ending in "." has an empty extension.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
NameParts split_name(std::string_view name);

// The n-th alternative of a name: "stem (n).ext", or "stem (n)" without an extension; n = 0 is
// the name itself.
std::string numbered_name(std::string_view name, unsigned n);

// The first of folder/name, folder/"stem (1).ext", ... folder/"stem (9999).ext" that nothing
// answers to. Any existing entry counts as taken, a dangling link included. Creates nothing, so
// the answer may be stale at once: placements claim names with `claim_name` instead. EEXIST when
// every alternative is taken. Blocking (one lstat per candidate).
std::expected<std::filesystem::path, std::error_code> unique_path(const std::filesystem::path& folder,
                                                                  std::string_view name);

// Claims the first free name of the same sequence: calls `attempt` with each candidate in order
// until it returns 0 (claimed: the candidate is the result) or an errno other than EEXIST (that
// error). `attempt` must create exclusively (O_EXCL, linkat, renameat2 with RENAME_NOREPLACE) so
// that claiming and creating are one step. EEXIST when all are taken. Blocking.
std::expected<std::string, std::error_code> claim_name(std::string_view name,
                                                       const std::function<int(const std::string&)>& attempt);

// Creates `folder` with its missing parents (0777 less the umask) and opens it as a directory:
// the descriptor placements create files relative to. The folder itself may be reached through
// links (it is the user's own choice). Blocking.
std::expected<fileio::UniqueFd, std::error_code> open_destination(const std::filesystem::path& folder);

// A newly created, empty file: its final path and the descriptor that created it, open for
// writing. The content goes through the descriptor; the path is never reopened.
struct Placed {
    std::filesystem::path path;
    fileio::UniqueFd file;
};

// The blocking part of `create_as_user`: `name` must be one file name (as `sanitize_name` gives);
// anything else is EINVAL before anything is created.
std::expected<Placed, std::error_code> create_in_folder(const std::filesystem::path& folder, std::string_view name);

// Creates a new empty file (0666 less the umask) under `name` or its first free numbered
// alternative in `folder`, creating the folder first, as one job on the blocking pool. A folder
// that cannot be created fails before any file exists. Never replaces anything.
asio::awaitable<std::expected<Placed, std::error_code>> create_as_user(asio::thread_pool& blocking,
                                                                       std::filesystem::path folder, std::string name);

// A received file being written: under a short hidden name of its own (".quenlaris-" and 16 hex
// digits, created exclusively) inside its destination folder until every byte has arrived, so
// that no partial file is ever seen under a final name. Dropped without `publish`, it leaves
// nothing.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(PendingFile&&) noexcept = default;
    PendingFile& operator=(PendingFile&&) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { discard(); }

    // The descriptor the content is written through.
    int fd() const { return file_.get(); }
    const std::filesystem::path& folder() const { return folder_; }

    // Gives the file `name` or its first free numbered alternative, never replacing anything
    // (EEXIST when all are taken); the final path. Blocking.
    std::expected<std::filesystem::path, std::error_code> publish(std::string_view name);
    // Removes the file. Blocking.
    void discard();

    PendingFile(std::filesystem::path folder, fileio::UniqueFd dir, fileio::UniqueFd file,
                std::optional<std::string> hidden)
        : folder_(std::move(folder)), dir_(std::move(dir)), file_(std::move(file)), hidden_(std::move(hidden)) {}

private:
    std::filesystem::path folder_;
    fileio::UniqueFd dir_;
    fileio::UniqueFd file_;
    std::optional<std::string> hidden_;  // the hidden name while the file has no final one
};

// Opens (creating with its missing parents) `folder` and starts a file of `size` bytes there:
// ENOSPC before anything is created when the folder's file system has less room than that.
// Blocking.
std::expected<PendingFile, std::error_code> begin_file(const std::filesystem::path& folder, std::uint64_t size);
// The same in a folder already opened (`dir`, its descriptor; `folder`, its path for the final
// name): nothing is looked up by path. Blocking.
std::expected<PendingFile, std::error_code> begin_file_in(fileio::UniqueFd dir, const std::filesystem::path& folder,
                                                          std::uint64_t size);

// Opens an existing regular file for reading. A folder is EISDIR; a FIFO, device or socket is
// refused without waiting on it (`not_regular_file`). Blocking.
std::expected<fileio::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path);

// Opens an existing regular file for reading, on the blocking pool. A folder is EISDIR; a FIFO,
// device or socket is refused without waiting on it (`not_regular_file`).
asio::awaitable<std::expected<fileio::UniqueFd, std::error_code>> open_as_user(asio::thread_pool& blocking,
                                                                               std::filesystem::path path);

// The placement's own failures, beside the system's errors.
enum class PlacementErrc {
    not_regular_file = 1,  // open_as_user of something that is not a plain file
    job_failed,            // the blocking job itself failed
};
const std::error_category& placement_category() noexcept;
std::error_code make_error_code(PlacementErrc e) noexcept;

}  // namespace quenlaris::core::transfer

template <>
struct std::is_error_code_enum<quenlaris::core::transfer::PlacementErrc> : std::true_type {};
