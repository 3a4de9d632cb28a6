#include "helper/tunnel_helper.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "helper/config_check.hpp"
#include "os/process.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;

const std::string kConfigName = std::string(kTunnelName) + ".conf";

// What wg-quick down needs when the copy of a running tunnel is gone: it takes the interface
// name from the file name, and a DNS line makes it withdraw the tunnel's resolver entry (with
// -f, so a tunnel that set none is no failure).
constexpr std::string_view kStandInConfig = "[Interface]\nDNS = 127.0.0.1\n";

std::unexpected<AppError> failure(std::string text) { return std::unexpected(AppError(std::move(text))); }

std::unexpected<AppError> io_failure(std::string_view what, int error_number) {
  return failure(std::string(what) + ": " + std::strerror(error_number));
}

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

// The run folder, opened and locked for the whole call so that two requests never interleave.
// It must be a real directory of our own user (root), since wg-quick reads the copy by name.
Result<Fd> open_run_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return io_failure("Couldn't make the folder " + dir.string(), errno);
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return failure("Refused the folder " + dir.string() + ": it is not a real directory.");
    }
    return io_failure("Couldn't open the folder " + dir.string(), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_failure("Couldn't inspect the folder " + dir.string(), errno);
  if (info.st_uid != ::geteuid()) {
    return failure("Refused the folder " + dir.string() + ": it is not owned by root.");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return io_failure("Couldn't restrict the folder " + dir.string(), errno);
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_failure("Couldn't lock the folder " + dir.string(), errno);
  }
  return fd;
}

bool has_copy(const Fd& dir) {
  struct stat info {};
  return ::fstatat(dir.get(), kConfigName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

Result<void> remove_copy(const Fd& dir) {
  if (::unlinkat(dir.get(), kConfigName.c_str(), 0) != 0 && errno != ENOENT) {
    return io_failure("Couldn't remove the tunnel configuration copy", errno);
  }
  return {};
}

// A fresh file each time, owner-only from its first byte, never through a link.
Result<void> write_copy(const Fd& dir, std::string_view content) {
  if (auto removed = remove_copy(dir); !removed) return removed;
  Fd file(::openat(dir.get(), kConfigName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return io_failure("Couldn't write the tunnel configuration copy", errno);
  while (!content.empty()) {
    const ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("Couldn't write the tunnel configuration copy", errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool interface_exists(const Paths& paths) {
  struct stat info {};
  // Unsure is treated as present: wg-quick down then says what is wrong.
  return ::lstat((paths.interfaces / kTunnelName).c_str(), &info) == 0 || errno != ENOENT;
}

// wg-quick's standard error without its echo of each command ("[#] ..."), on one line.
std::string tool_message(std::string_view error_output) {
  const std::string text = text::lossy_utf8(error_output);
  std::string message;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.starts_with("[#]")) continue;
    if (!message.empty()) message += "; ";
    message += line;
  }
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return message;
}

// Runs wg-quick with a fixed PATH and nothing else of any environment, from an empty input. In
// a process group of its own: wireguard-go stays behind it, and must not be hung up with the
// terminal that the client was started from.
Result<void> wg_quick(std::string_view verb, const Paths& paths) {
  os::Command command{.program = "wg-quick",
                      .args = {std::string(verb), (paths.run_dir / kConfigName).string()},
                      .path = paths.tool_path,
                      .env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}},
                      .base = os::EnvBase::cleared,
                      .own_process_group = true};
  auto ran = os::run(command);
  if (!ran) return failure("Couldn't run wg-quick " + std::string(verb) + ": " + ran.error().text());
  if (ran->success()) return {};
  std::string message = tool_message(ran->err);
  if (message.empty()) {
    const auto code = ran->exit_code();
    message = code ? "exit status " + std::to_string(*code) : "ended by a signal";
  }
  return failure("wg-quick " + std::string(verb) + " failed: " + message);
}

// Takes the running tunnel down; with no copy of its configuration, through the stand-in.
Result<void> take_down(const Fd& dir, const Paths& paths) {
  if (!has_copy(dir)) {
    if (auto written = write_copy(dir, kStandInConfig); !written) return written;
  }
  if (auto done = wg_quick("down", paths); !done) return done;
  return remove_copy(dir);
}

Result<std::string> read_bounded(int input) {
  std::string bytes;
  char buffer[1024];
  // One byte past the bound is enough to refuse.
  while (bytes.size() <= kMaxConfigBytes) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("Couldn't read the tunnel configuration", errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Paths system_paths() {
  return {.tool_path = "/usr/sbin:/usr/bin:/sbin:/bin", .run_dir = "/run/vpn-orvane", .interfaces = "/sys/class/net"};
}

Result<void> up(std::string_view config, const Paths& paths) {
  if (auto checked = check_config(config); !checked) return checked;
  auto dir = open_run_dir(paths.run_dir);
  if (!dir) return std::unexpected(dir.error());
  if (interface_exists(paths)) (void)take_down(*dir, paths);
  if (auto written = write_copy(*dir, config); !written) return written;
  auto started = wg_quick("up", paths);
  // wg-quick removes a half-made interface itself; the key need not stay behind either.
  if (!started) (void)remove_copy(*dir);
  return started;
}

Result<void> down(const Paths& paths) {
  auto dir = open_run_dir(paths.run_dir);
  if (!dir) return std::unexpected(dir.error());
  if (!interface_exists(paths)) return remove_copy(*dir);
  return take_down(*dir, paths);
}

Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths) {
  if (args.size() != 1 || (args[0] != "up" && args[0] != "down")) {
    return failure("Usage: vpn-orvane-tunnel up|down (up reads the tunnel configuration on standard input).");
  }
  if (euid != 0) return failure("vpn-orvane-tunnel must run as root.");
  if (args[0] == "down") return down(paths);
  auto config = read_bounded(input);
  if (!config) return std::unexpected(config.error());
  return up(*config, paths);
}

}  // namespace orvane::helper
