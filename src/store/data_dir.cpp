/*
 * Opens the data folder as a descriptor, checks its owner and permission bits, and for Use::change
 * first creates it when missing and then takes an exclusive flock on the lock file inside. read
 * and replace reach files only relative to that descriptor. A DataDir owns both descriptors: a
 * move hands them over and leaves -1 behind, and destruction closes them, which ends the hold.
 * replace writes through os::replace_file_at and then removes leftover temporaries named after the
 * same file.
 */
#include "store/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/file_write.hpp"

namespace orvane::store {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> io_failure(int error_number) {
  return std::unexpected(AppError::from_errno(error_number));
}

std::unexpected<AppError> unsafe(const fs::path& path, std::string_view why) {
  return std::unexpected(
      AppError("The data folder " + path.string() + " is not safe to use: " + std::string(why) + "."));
}

int open_folder(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link; open() below tells
  // that case apart with lstat.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the folder, private from the start, with its missing ancestors; one that appeared
// meanwhile is no failure, the checks that follow judge it.
Result<void> make_folder(const fs::path& path) {
  std::error_code failure;
  // Missing ancestors get the library's default permissions; only the folder itself is made 0700
  // below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), failure);
  if (failure) return std::unexpected(AppError::from_io(failure));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_failure(errno);
  return {};
}

// An earlier version left "<.name>.XXXXXX" files (mkstemp's) behind when it was stopped in the
// middle of a save; they hold secrets.
bool is_old_temporary(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  // For "state.json" the prefix is ".state.json.", so ".state.json.a1B2c3" matches and
  // ".state.json.tmp" does not.
  return entry.size() == prefix.size() + 6 && entry.starts_with(prefix);
}

void remove_old_temporaries(int folder, std::string_view name) {
  // The listing gets a descriptor of its own because closedir closes the one fdopendir took, while
  // `folder` must stay open.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The sweep is best effort: a failure to list, like a failed unlinkat, is ignored.
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (is_old_temporary(entry->d_name, name)) ::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

Result<DataDir> DataDir::open(const fs::path& path, Use use) {
  int fd = open_folder(path);
  // Only Use::change creates a missing folder; Use::read reports the ENOENT.
  if (fd < 0 && errno == ENOENT && use == Use::change) {
    if (auto made = make_folder(path); !made) return std::unexpected(made.error());
    fd = open_folder(path);
  }
  if (fd < 0) {
    // errno is saved first, because lstat may overwrite it.
    const int failure = errno;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return unsafe(path, "it is a symbolic link");
    return io_failure(failure);
  }
  // Built before the checks, so every early return below closes the descriptor through the
  // destructor.
  DataDir dir(path, fd);

  struct stat info {};
  if (::fstat(fd, &info) != 0) return io_failure(errno);
  // Compared with the effective user ID.
  if (info.st_uid != ::geteuid()) return unsafe(path, "it belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe(path, "other users can change it");
  // Others may not even look in: what they can open, they can hold a lock on.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, info.st_mode & S_IRWXU) != 0) return io_failure(errno);

  if (use == Use::change) {
    // The hold is on a file of our own inside, which no other user can open.
    dir.lock_fd_ = ::openat(fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dir.lock_fd_ < 0) return io_failure(errno);
    // flock blocks until every other holder has let go. If it fails, the lock descriptor is still
    // owned by `dir` and closed with it.
    while (::flock(dir.lock_fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return io_failure(errno);
    }
  }
  return dir;
}

DataDir::DataDir(DataDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

DataDir& DataDir::operator=(DataDir&& other) noexcept {
  if (this != &other) {
    // The object's own descriptors are closed first, which releases any hold it had before it
    // takes over the other's.
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

// Closing the lock file also lets go of the hold.
DataDir::~DataDir() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::string> DataDir::read(std::string_view name, std::size_t limit) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO placed here; such a file then fails the
  // regular-file check.
  const int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_failure(errno);
  struct stat info {};
  int failure = ::fstat(fd, &info) == 0 ? 0 : errno;
  if (failure == 0 && !S_ISREG(info.st_mode)) failure = EINVAL;
  // The size is checked at once, and checked again while reading, since the file may grow after
  // fstat.
  if (failure == 0 && static_cast<std::size_t>(info.st_size) > limit) failure = EFBIG;
  std::string content;
  // `failure` also ends the loop, so the descriptor is closed once on every path.
  while (failure == 0) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // EINTR leaves `failure` at zero and retries the read; any other error stops the loop.
      if (errno != EINTR) failure = errno;
      continue;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // With a limit of 10 and a file that has grown to 12 bytes, the content reaches 12 and the
    // read fails with EFBIG.
    if (content.size() > limit) failure = EFBIG;
  }
  ::close(fd);
  if (failure != 0) return io_failure(failure);
  return content;
}

Result<void> DataDir::replace(std::string_view name, std::string_view bytes, mode_t mode) const {
  if (auto replaced = os::replace_file_at(fd_, name, bytes, mode); !replaced) return replaced;
  // The sweep runs only after a successful replace.
  remove_old_temporaries(fd_, name);
  return {};
}

}  // namespace orvane::store
