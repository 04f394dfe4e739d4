#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/secret.h"

namespace quenlaris::core::fileio {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::error_code make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = make_dirs(parent, mode)) return ec;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return last_error();
  // Another process may have made it in the meantime; it must still be a directory.
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::error_code fsync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A fresh inode, so that a leftover temporary file with other permissions or another owner
  // never receives the content.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_error();
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return last_error();
  // The umask may have taken bits away; the mode is exactly what the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  if (::close(fd.release()) != 0) return last_error();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  return fsync_dir(path.parent_path());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return read_fd(fd.get(), max_bytes);
}

std::expected<UniqueFd, std::error_code> open_own_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Reads of a regular file ignore O_NONBLOCK; clear it anyway so that nothing else is surprised.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  std::error_code error;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      error = std::make_error_code(std::errc::file_too_large);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Some of the files read here are secrets; no copy stays behind on the stack.
  crypto::secret::wipe(buffer, sizeof buffer);
  if (error) {
    crypto::secret::wipe(text.data(), text.size());
    return std::unexpected(error);
  }
  return text;
}

std::error_code make_private(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_error();
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(fd, st.st_mode & 0700) != 0) return last_error();
  return {};
}

std::error_code make_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return last_error();
  return {};
}

}  // namespace quenlaris::core::fileio
