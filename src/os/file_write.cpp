#include "os/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::os {
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  const std::string target(name);
  const std::string temporary = "." + target + ".new";
  ::unlinkat(dir, temporary.c_str(), 0);  // one a crash left behind
  // Owner-only until fchmod: the bytes may be a secret, whatever mode was asked for.
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));

  int failure = 0;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure == 0 && ::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(AppError::from_errno(failure));
  }
  ::fsync(dir);  // the rename itself reaches the disk too
  return {};
}

}  // namespace orvane::os
