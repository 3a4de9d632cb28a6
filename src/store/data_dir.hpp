#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::store {

// What a command does with the data folder: only reads it, or changes the state or the tunnel.
enum class Use {
  read,    // the folder as it is: not created, not held
  change,  // created when missing, and held against every other changing command, of this
           // process or another, until the DataDir goes away
};

// The client's data folder, opened and checked once per command. It holds the secrets of the
// account, so it must be a real folder (not a symbolic link), belong to the user who runs the
// client, and be writable by no one else; a folder that another user made first in a shared
// place is refused, and one that others may read or enter is closed to them (0700). Its files are reached
// through the open folder only, never through a symbolic link.
class DataDir {
 public:
  [[nodiscard]] static Result<DataDir> open(const std::filesystem::path& path, Use use);

  DataDir(DataDir&& other) noexcept;
  DataDir& operator=(DataDir&& other) noexcept;
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  ~DataDir();

  const std::filesystem::path& path() const { return path_; }

  // The whole content of a regular file of the folder, up to `limit` bytes; fails for a missing
  // file, a link, anything but a regular file, or a larger one.
  [[nodiscard]] Result<std::string> read(std::string_view name, std::size_t limit) const;

  // Replaces a file of the folder whole, with `mode` from its first byte: the bytes go to a
  // temporary file of a fixed name beside it, reach the disk, and are renamed over the file, so
  // a crash leaves the old file or the new one. A temporary file that a crash left behind goes
  // at the next replace.
  [[nodiscard]] Result<void> replace(std::string_view name, std::string_view bytes, mode_t mode) const;

 private:
  DataDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;  // the held lock file, while Use::change
};

// The file inside the data folder that a changing command holds.
inline constexpr const char* kLockName = ".lock";

}  // namespace orvane::store
