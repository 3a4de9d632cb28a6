#pragma once

// The helper's own folders: the root-only run folder, locked for the whole request, with the
// configuration copy and what down needs; and the state folder that every user may read, with
// the marker that says something of the tunnel may be in place.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"
#include "contract/paths.hpp"
#include "helper/paths.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {

// The marker in `state_dir` (contract/marker.hpp): written before up changes anything, removed
// when down has cleared everything.
using contract::kMarkerName;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder of ours that is root's and a real directory, never a link; made with `mode` when
// missing, and given that mode when it has another.
[[nodiscard]] Result<Fd> open_own_dir(const std::filesystem::path& dir, mode_t mode);

// The run folder, locked for the whole request so that two requests never interleave. The wait
// is bounded: a request stuck behind another must end with a message, not hang its caller.
[[nodiscard]] Result<Fd> open_run_dir(const Paths& paths);

bool has_file(const Fd& dir, const std::string& name);
[[nodiscard]] Result<void> remove_file(const Fd& dir, const std::string& name);

// A fresh file each time, with `mode` from its first byte, never through a link, synced and
// renamed over the old one, so a reader sees the old content or the new.
[[nodiscard]] Result<void> write_file(const Fd& dir, const std::string& name, std::string_view content, mode_t mode);

// A small regular file, never through a link; none when it is not there or not a regular file.
std::optional<std::string> read_regular(int dir, const char* name);

// A file of our run folder; empty when it is not there.
std::string read_small(const Fd& dir, const std::string& name);

bool has_marker(const Paths& paths);
// The marker; with `interface` where the tunnel's interface has a name of its own (macOS's utun),
// so that the client sees the tunnel by that interface.
[[nodiscard]] Result<void> write_marker(const Paths& paths, const std::optional<std::string>& interface = std::nullopt);
void remove_marker(const Paths& paths);

}  // namespace orvane::helper
