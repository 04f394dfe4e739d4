#pragma once
// Small POSIX file helpers for the files the program owns: private directories, durable atomic
// replacement, bounded reads.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quenlaris::core::fileio {

// An open file descriptor, closed when the value goes away.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// The error of the last failed system call.
std::error_code last_error() noexcept;

// Creates `dir` and every missing ancestor with `mode` (before the umask, as mkdir does). An
// existing directory is fine and keeps its mode; an existing non-directory is an error.
std::error_code make_dirs(const std::filesystem::path& dir, mode_t mode);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions. A single call writes
// the whole buffer at once whenever the kernel allows it.
std::error_code write_all(int fd, std::string_view bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new content: the
// bytes go to `<path>.tmp` (a fresh file with exactly `mode`), which is flushed to disk, renamed
// over `path`, and then the directory is flushed too. On failure `path` is untouched (a partial
// temporary file may remain; the next replacement starts it afresh).
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Reads a whole file of at most `max_bytes` (a larger one is EFBIG, without reading it all).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// Opens one of the program's own files for reading without following a symbolic link in its
// last component (ELOOP for a link, whatever it points to) and refuses anything but a regular
// file (a FIFO never blocks the caller), so that what is read, and any mode set through the
// descriptor, is that file and nothing outside.
std::expected<UniqueFd, std::error_code> open_own_file(const std::filesystem::path& path);

// Whether `path` itself is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

// The rest of an open file, at most `max_bytes` (a larger file is EFBIG); the read buffer is
// wiped, as is the text on failure.
std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes);

// Removes the group and other permission bits of an open file.
std::error_code make_private(int fd);
// The same for a directory given by path (a link to a directory is followed: the folder the
// user chose to keep it in is made private).
std::error_code make_private_dir(const std::filesystem::path& dir);

}  // namespace quenlaris::core::fileio
