/*
 * Opens the helper's run and state folders by descriptor, refusing links and folders whose owner
 * is not the effective user, and does each file step relative to that descriptor with calls that
 * never follow a link. open_run_dir takes an exclusive flock on the run folder, polling every 20
 * ms until paths.lock_limit passes; the lock lasts as long as the returned Fd, so a caller holds
 * it for the whole request. The marker lives in the state folder, which is opened afresh for each
 * write or removal.
 */
#include "helper/run_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "contract/marker.hpp"
#include "helper/tools.hpp"
#include "os/file_write.hpp"

namespace orvane::helper {

namespace fs = std::filesystem;

Result<Fd> open_own_dir(const fs::path& dir, mode_t mode) {
  // EEXIST is accepted so that an existing folder is reused; its kind, owner and mode are checked
  // after opening, not here.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return io_failure("Couldn't make the folder " + dir.string(), errno);
  }
  // With O_NOFOLLOW and O_DIRECTORY a link fails with ELOOP and a non-directory with ENOTDIR; both
  // are refused below rather than reported as I/O errors.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return failure("Refused the folder " + dir.string() + ": it is not a real directory.");
    }
    return io_failure("Couldn't open the folder " + dir.string(), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_failure("Couldn't inspect the folder " + dir.string(), errno);
  // Compared with the effective user; run refuses any euid but 0, hence the message names root.
  if (info.st_uid != ::geteuid()) {
    return failure("Refused the folder " + dir.string() + ": it is not owned by root.");
  }
  // Only the permission bits are compared, and fchmod runs only when they differ: a run folder
  // found at 0755 is set to 0700.
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return io_failure("Couldn't set the mode of the folder " + dir.string(), errno);
  }
  return fd;
}

Result<Fd> open_run_dir(const Paths& paths) {
  auto fd = open_own_dir(paths.run_dir, 0700);
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + paths.lock_limit;
  // LOCK_NB with polling instead of a blocking flock, so that the wait can stop at the deadline;
  // EINTR just tries again.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return io_failure("Couldn't lock the folder " + paths.run_dir.string(), errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("Another request to bring the tunnel up or down is still running; gave up waiting after " +
                     seconds_of(paths.lock_limit) + ".");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

bool has_file(const Fd& dir, const std::string& name) {
  struct stat info {};
  // Only a regular file counts; a link or directory of that name reads as absent.
  return ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

Result<void> remove_file(const Fd& dir, const std::string& name) {
  // ENOENT counts as success, so removing an absent file is no failure and a cleanup can run
  // again.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return io_failure("Couldn't remove " + name, errno);
  }
  return {};
}

Result<void> write_file(const Fd& dir, const std::string& name, std::string_view content, mode_t mode) {
  if (auto written = os::replace_file_at(dir.get(), name, content, mode); !written) {
    return failure("Couldn't write " + name + ": " + written.error().text());
  }
  return {};
}

std::optional<std::string> read_regular(int dir, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
  Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t n = 0;
  // The size is checked before each read, so the result can pass 65536 by up to 4095 bytes; a read
  // error ends the loop and keeps what was read.
  while (content.size() < 65536 && (n = ::read(file.get(), buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// A file of our run folder; empty when it is not there.
std::string read_small(const Fd& dir, const std::string& name) { return read_regular(dir.get(), name.c_str()).value_or(""); }

namespace {

// 0755 so that every user can read the marker inside.
Result<Fd> open_state_dir(const Paths& paths) { return open_own_dir(paths.state_dir, 0755); }

}  // namespace

bool has_marker(const Paths& paths) {
  struct stat info {};
  // lstat counts an entry of any kind, a link included, as the marker.
  return ::lstat((paths.state_dir / kMarkerName).c_str(), &info) == 0;
}

Result<void> write_marker(const Paths& paths, const std::optional<std::string>& interface) {
  auto dir = open_state_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  // Without an interface the marker is an empty file.
  const std::string content = interface ? contract::render_marker_interface(*interface) : std::string();
  return write_file(*dir, std::string(kMarkerName), content, 0644);
}

void remove_marker(const Paths& paths) {
  if (auto dir = open_state_dir(paths)) (void)remove_file(*dir, std::string(kMarkerName));
}

}  // namespace orvane::helper
