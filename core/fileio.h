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

// Removes the group and other permission bits of an existing file (nothing when it is missing).
std::error_code make_private(const std::filesystem::path& path);

}  // namespace quenlaris::core::fileio
