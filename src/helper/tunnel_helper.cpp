#include "helper/tunnel_helper.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "helper/config_check.hpp"
#include "os/process.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kCopyName(text::kTunnelFileName);
const std::string kTunnel(text::kTunnelName);
// wg-quick's routing table (and fwmark) of a full tunnel, noted after up for a down that finds
// the interface gone.
constexpr const char* kFwmarkName = "fwmark";
// The system's resolver configuration as it was before the first up.
constexpr const char* kSavedResolverName = "resolv.conf.before";
// Our routing rule for the service exception: ahead of wg-quick's, which take the numbers just
// below the main table's 32766.
constexpr const char* kServiceRulePriority = "32000";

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

std::string seconds_of(milliseconds limit) { return std::to_string((limit.count() + 999) / 1000) + " s"; }

// A folder of ours that is root's and a real directory, never a link; made with `mode` when
// missing, and given that mode when it has another.
Result<Fd> open_own_dir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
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
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return io_failure("Couldn't set the mode of the folder " + dir.string(), errno);
  }
  return fd;
}

// The run folder, locked for the whole request so that two requests never interleave. The wait
// is bounded: a request stuck behind another must end with a message, not hang its caller.
Result<Fd> open_run_dir(const Paths& paths) {
  auto fd = open_own_dir(paths.run_dir, 0700);
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + paths.lock_limit;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return io_failure("Couldn't lock the folder " + paths.run_dir.string(), errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("Another request to bring the tunnel up or down is still running; gave up waiting after " +
                     seconds_of(paths.lock_limit) + ".");
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return fd;
}

bool has_file(const Fd& dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

Result<void> remove_file(const Fd& dir, const std::string& name) {
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return io_failure("Couldn't remove " + name, errno);
  }
  return {};
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh file each time, with `mode` from its first byte, never through a link: written beside
// and renamed over, so a reader sees the old content or the new.
Result<void> write_file(const Fd& dir, const std::string& name, std::string_view content, mode_t mode) {
  const std::string temporary = "." + name + ".new";
  (void)remove_file(dir, temporary);
  Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return io_failure("Couldn't write " + name, errno);
  if (::fchmod(file.get(), mode) != 0 || !write_all(file.get(), content) ||
      ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    const int error_number = errno;
    (void)remove_file(dir, temporary);
    return io_failure("Couldn't write " + name, error_number);
  }
  return {};
}

// A small regular file, never through a link; none when it is not there or not a regular file.
std::optional<std::string> read_regular(int dir, const char* name) {
  Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t n = 0;
  while (content.size() < 65536 && (n = ::read(file.get(), buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// A file of our run folder; empty when it is not there.
std::string read_small(const Fd& dir, const std::string& name) { return read_regular(dir.get(), name.c_str()).value_or(""); }

bool interface_exists(const Paths& paths) {
  struct stat info {};
  // Unsure is treated as present: wg-quick down then says what is wrong.
  return ::lstat((paths.interfaces / kTunnel).c_str(), &info) == 0 || errno != ENOENT;
}

// A tool's standard error without wg-quick's echo of each command ("[#] ..."), on one line.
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

// Runs a tool with the fixed PATH and nothing else of any environment, in a process group of
// its own (wireguard-go stays behind wg-quick, and must not be hung up with the terminal that
// the client was started from), within the time limit. `what` names the run in messages.
Result<os::Output> run_tool(const Paths& paths, std::string program, std::vector<std::string> args,
                            std::string_view input = {}) {
  const std::string what = program + (args.empty() ? "" : " " + args.front());
  os::Command command{.program = std::move(program),
                      .args = std::move(args),
                      .path = paths.tool_path,
                      .env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}},
                      .base = os::EnvBase::cleared,
                      .own_process_group = true,
                      .time_limit = paths.tool_limit};
  if (!input.empty()) command.input = os::Input::piped;
  auto ran = os::run(command, input);
  if (!ran) return failure("Couldn't run " + what + ": " + ran.error().text());
  if (ran->timed_out) return failure(what + " did not finish within " + seconds_of(paths.tool_limit) + " and was stopped.");
  return ran;
}

// The run must have succeeded; else its own words on one line.
Result<void> tool(const Paths& paths, std::string program, std::vector<std::string> args, std::string_view input = {}) {
  const std::string what = program + (args.empty() ? "" : " " + args.front());
  auto ran = run_tool(paths, std::move(program), std::move(args), input);
  if (!ran) return std::unexpected(ran.error());
  if (ran->success()) return {};
  std::string message = tool_message(ran->err);
  if (message.empty()) {
    const auto code = ran->exit_code();
    message = code ? "exit status " + std::to_string(*code) : "ended by a signal";
  }
  return failure(what + " failed: " + message);
}

std::string copy_path(const Paths& paths) { return (paths.run_dir / kCopyName).string(); }

Result<void> wg_quick(std::string_view verb, const Paths& paths) {
  return tool(paths, "wg-quick", {std::string(verb), copy_path(paths)});
}

// ----- the resolver -------------------------------------------------------------------------

std::vector<std::string> nameservers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  while (!resolv_conf.empty()) {
    const std::size_t end = resolv_conf.find('\n');
    std::string_view line = text::trim(resolv_conf.substr(0, end));
    resolv_conf.remove_prefix(end == std::string_view::npos ? resolv_conf.size() : end + 1);
    if (!line.starts_with("nameserver")) continue;
    line.remove_prefix(10);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') continue;
    servers.emplace_back(text::trim(line));
  }
  return servers;
}

// The system's resolver configuration when it is a regular file that we may replace in place;
// none when it is a link (to a resolver daemon's file, which that daemon keeps itself).
std::optional<std::string> read_resolver(const Paths& paths) { return read_regular(AT_FDCWD, paths.resolv_conf.c_str()); }

void save_resolver(const Fd& dir, const Paths& paths) {
  if (const auto content = read_resolver(paths)) (void)write_file(dir, kSavedResolverName, *content, 0600);
}

// A resolvconf that never knew the nameservers from before (openresolv with a resolv.conf that a
// DHCP client wrote itself) leaves none, or only the tunnel's, when the tunnel's entry goes.
// Then the file from before comes back; a nameserver that appeared meanwhile is left alone.
void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns) {
  const std::string saved = read_small(dir, kSavedResolverName);
  const auto current = read_resolver(paths);
  if (saved.empty() || !current || nameservers(saved).empty()) return;
  for (const auto& server : nameservers(*current)) {
    if (std::ranges::find(tunnel_dns, server) == tunnel_dns.end()) return;
  }
  // In place: the file may be a mount point, and readers look at it by name.
  Fd file(::open(paths.resolv_conf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() >= 0) (void)write_all(file.get(), saved);
}

// wg-quick's name for the tunnel in resolvconf: with Debian's resolvconf an interface-order
// pattern such as "tun*" gives it the prefix "tun.".
std::string resolvconf_name(const Paths& paths) {
  const std::string order =
      read_regular(AT_FDCWD, (paths.resolv_conf.parent_path() / "resolvconf/interface-order").c_str()).value_or("");
  std::string_view rest = order;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() < 2 || line.back() != '*') continue;
    const std::string_view stem = line.substr(0, line.size() - 1);
    const bool plain = std::ranges::all_of(stem, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) return std::string(stem) + "." + kTunnel;
  }
  return kTunnel;
}

// ----- routing rules ------------------------------------------------------------------------

constexpr std::array<const char*, 2> kFamilies = {"-4", "-6"};

// Deletes rules matching `selector` while `ip rule show` lists one containing `listed`.
void delete_rules(const Paths& paths, const char* family, std::string_view listed, std::vector<std::string> selector) {
  for (int tries = 0; tries < 16; ++tries) {
    const auto shown = run_tool(paths, "ip", {family, "rule", "show"});
    if (!shown || !shown->success() || shown->out.find(listed) == std::string::npos) return;
    std::vector<std::string> args{family, "rule", "delete"};
    args.insert(args.end(), selector.begin(), selector.end());
    if (!tool(paths, "ip", std::move(args))) return;
  }
}

void remove_service_rules(const Paths& paths) {
  for (const char* family : kFamilies) {
    delete_rules(paths, family, std::string(kServiceRulePriority) + ":", {"priority", kServiceRulePriority});
  }
}

Result<void> add_service_rule(const Destination& service, const Paths& paths) {
  return tool(paths, "ip",
              {service.family == Family::v6 ? "-6" : "-4", "rule", "add", "to", service.address, "ipproto", "tcp",
               "dport", std::to_string(service.port), "lookup", "main", "priority", kServiceRulePriority});
}

std::optional<unsigned> read_fwmark(const Fd& dir) {
  const std::string text(text::trim(read_small(dir, kFwmarkName)));
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// What `wg show` says the tunnel's fwmark is, for a down that may find the interface gone.
void note_fwmark(const Fd& dir, const Paths& paths) {
  const auto shown = run_tool(paths, "wg", {"show", kTunnel, "fwmark"});
  if (!shown || !shown->success()) return;
  const std::string mark(text::trim(shown->out));
  unsigned value = 0;
  const int base = mark.starts_with("0x") ? 16 : 10;
  const char* begin = mark.data() + (base == 16 ? 2 : 0);
  const auto [end, error] = std::from_chars(begin, mark.data() + mark.size(), value, base);
  if (error == std::errc() && end == mark.data() + mark.size() && value != 0) {
    (void)write_file(dir, kFwmarkName, std::to_string(value) + "\n", 0600);
  } else {
    (void)remove_file(dir, kFwmarkName);
  }
}

// What wg-quick down would have undone, had the interface still been there: its routing rules,
// its nftables table and its resolver entry.
void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths) {
  if (const auto table = read_fwmark(dir)) {
    const std::string number = std::to_string(*table);
    for (const char* family : kFamilies) {
      const auto shown = run_tool(paths, "ip", {family, "rule", "show"});
      if (!shown || !shown->success() || shown->out.find("lookup " + number) == std::string::npos) continue;
      delete_rules(paths, family, "lookup " + number, {"table", number});
      // One suppressing rule of the two that each full tunnel adds; another tunnel's stays.
      if (shown->out.find("suppress_prefixlength 0") != std::string::npos) {
        (void)tool(paths, "ip", {family, "rule", "delete", "table", "main", "suppress_prefixlength", "0"});
      }
    }
  }
  const auto tables = run_tool(paths, "nft", {"list", "tables"});
  if (tables && tables->success()) {
    std::string script;
    for (const char* family : {"ip", "ip6"}) {
      const std::string table = std::string("table ") + family + " wg-quick-" + kTunnel;
      if (tables->out.find(table + "\n") != std::string::npos) script += "delete " + table + "\n";
    }
    if (!script.empty()) (void)tool(paths, "nft", {"-f", "-"}, script);
  }
  (void)tool(paths, "resolvconf", {"-d", resolvconf_name(paths), "-f"});
  // A wireguard-go that was killed leaves its control socket behind.
  const fs::path socket = paths.wireguard_run / (kTunnel + ".sock");
  struct stat info {};
  if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());
}

// ----- the marker ---------------------------------------------------------------------------

Result<Fd> open_state_dir(const Paths& paths) { return open_own_dir(paths.state_dir, 0755); }

bool has_marker(const Paths& paths) {
  struct stat info {};
  return ::lstat((paths.state_dir / kMarkerName).c_str(), &info) == 0;
}

Result<void> write_marker(const Paths& paths, const std::optional<Destination>& service) {
  auto dir = open_state_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const std::string content = service ? "service " + service->address + " " + std::to_string(service->port) + "\n" : "";
  return write_file(*dir, std::string(kMarkerName), content, 0644);
}

void remove_marker(const Paths& paths) {
  if (auto dir = open_state_dir(paths)) (void)remove_file(*dir, std::string(kMarkerName));
}

// ----- putting it together ------------------------------------------------------------------

// Takes the running tunnel down; with no copy of its configuration, through the stand-in.
Result<void> take_down(const Fd& dir, const Paths& paths) {
  if (!has_file(dir, kCopyName)) {
    if (auto written = write_file(dir, kCopyName, kStandInConfig, 0600); !written) return written;
  }
  if (auto done = wg_quick("down", paths); !done) return done;
  return remove_file(dir, kCopyName);
}

std::vector<std::string> dns_of(const text::TunnelSettings& settings) {
  std::vector<std::string> servers;
  if (!settings.dns.empty()) {
    for (const auto server : list_items(settings.dns)) servers.emplace_back(server);
  }
  return servers;
}

// The resolvers of the tunnel whose copy is in the run folder; none without one.
std::vector<std::string> copy_dns(const Fd& dir) {
  const auto copy = text::parse_tunnel(read_small(dir, kCopyName));
  return copy ? dns_of(*copy) : std::vector<std::string>{};
}

// Everything of the tunnel but its interface: what wg-quick left, our routing rule, the block,
// the resolver, our files and the marker, in that order, so that a failure half-way leaves the
// marker saying that something is still there.
Result<void> clear_everything(const Fd& dir, const Paths& paths, bool interface_vanished,
                              const std::vector<std::string>& tunnel_dns) {
  if (interface_vanished) clear_wg_quick_leftovers(dir, paths);
  remove_service_rules(paths);
  if (auto unblocked = tool(paths, "nft", {"-f", "-"}, unblock_rules()); !unblocked) {
    // A block that is there must go before the marker does; one that never loaded (nft refused
    // it, or is missing) is no reason to keep saying that something is left.
    const auto tables = run_tool(paths, "nft", {"list", "tables"});
    if (tables && tables->success() && tables->out.find("table inet " + std::string(kBlockTable) + "\n") != std::string::npos) {
      return unblocked;
    }
  }
  restore_resolver(dir, paths, tunnel_dns);
  for (const char* name : {kCopyName.c_str(), kFwmarkName, kSavedResolverName}) {
    if (auto removed = remove_file(dir, name); !removed) return removed;
  }
  remove_marker(paths);
  return {};
}

// A numeric endpoint: a DNS name is resolved once, here, while the old tunnel (if any) still
// carries DNS; wg-quick later gets the address, and the block allows exactly that.
Result<Destination> resolve_endpoint(const Endpoint& endpoint, const Paths& paths) {
  if (endpoint.family != Family::none) return Destination{endpoint.host, endpoint.port, endpoint.family};
  const auto looked_up = run_tool(paths, "getent", {"ahosts", endpoint.host});
  if (!looked_up) return std::unexpected(looked_up.error());
  // Lines of "ADDRESS TYPE [NAME]"; the first address is the one getaddrinfo prefers.
  std::string_view out = looked_up->out;
  const std::string_view first = out.substr(0, out.find_first_of(" \t\n"));
  const Family family = address_family(first);
  if (!looked_up->success() || family == Family::none) {
    return failure("Couldn't find the address of the VPN server " + endpoint.host + ".");
  }
  return Destination{std::string(first), endpoint.port, family};
}

std::string endpoint_text(const Destination& endpoint) {
  const std::string host = endpoint.family == Family::v6 ? "[" + endpoint.address + "]" : endpoint.address;
  return host + ":" + std::to_string(endpoint.port);
}

Result<void> bring_up(text::TunnelSettings settings, const std::optional<Destination>& service, const Fd& dir,
                      const Paths& paths, bool had_marker) {
  const bool interface_was_there = interface_exists(paths);
  const auto endpoint = resolve_endpoint(endpoint_of(settings), paths);
  if (!endpoint) return std::unexpected(endpoint.error());
  settings.endpoint = endpoint_text(*endpoint);

  const BlockSettings block{.endpoint = *endpoint, .dns = dns_of(settings), .service = service};
  if (auto blocked = tool(paths, "nft", {"-f", "-"}, block_rules(block)); !blocked) {
    return failure("Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: " +
                   blocked.error().text());
  }

  // The old tunnel goes under the block; what it left, had it vanished, goes too.
  if (interface_was_there) {
    if (!take_down(dir, paths)) clear_wg_quick_leftovers(dir, paths);
  } else if (had_marker) {
    clear_wg_quick_leftovers(dir, paths);
  }
  remove_service_rules(paths);

  if (auto written = write_file(dir, kCopyName, text::render_tunnel(settings), 0600); !written) return written;
  if (auto started = wg_quick("up", paths); !started) return started;
  note_fwmark(dir, paths);
  if (service) {
    if (auto routed = add_service_rule(*service, paths); !routed) return routed;
  }
  return {};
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

// The service exception as the client passes it: a numeric address and a port, each whole.
std::optional<Destination> parse_service(std::string_view address, std::string_view port) {
  const Family family = address_family(address);
  const auto number = parse_port(port);
  if (family == Family::none || !number) return std::nullopt;
  return Destination{std::string(address), *number, family};
}

}  // namespace

Paths system_paths() {
  return {.tool_path = "/usr/sbin:/usr/bin:/sbin:/bin",
          .run_dir = "/run/vpn-orvane",
          .state_dir = text::kTunnelStateDir,
          .interfaces = "/sys/class/net",
          .resolv_conf = "/etc/resolv.conf",
          .wireguard_run = "/run/wireguard"};
}

Result<void> up(std::string_view config, const std::optional<Destination>& service, const Paths& paths) {
  auto settings = check_config(config);
  if (!settings) return std::unexpected(settings.error());
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());

  const bool had_marker = has_marker(paths);
  // Before anything changes, so that whatever a failure or a crash leaves is found again.
  if (auto marked = write_marker(paths, service); !marked) return marked;
  if (!had_marker) save_resolver(*dir, paths);

  const auto tunnel_dns = dns_of(*settings);
  auto brought_up = bring_up(*std::move(settings), service, *dir, paths, had_marker);
  if (!brought_up) {
    // wg-quick removes a half-made interface itself. A tunnel that was up stays blocked, as one
    // that vanishes does; one that was not leaves nothing behind.
    (void)remove_file(*dir, kCopyName);
    if (!had_marker) (void)clear_everything(*dir, paths, /*interface_vanished=*/false, tunnel_dns);
  }
  return brought_up;
}

Result<void> down(const Paths& paths) {
  const bool interface_was_there = interface_exists(paths);
  if (!interface_was_there && !has_marker(paths)) return {};
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const auto tunnel_dns = copy_dns(*dir);
  if (interface_exists(paths)) {
    // A tunnel that stays up keeps its block.
    if (auto taken_down = take_down(*dir, paths); !taken_down) return taken_down;
    return clear_everything(*dir, paths, /*interface_vanished=*/false, tunnel_dns);
  }
  return clear_everything(*dir, paths, /*interface_vanished=*/true, tunnel_dns);
}

Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths) {
  const auto usage = [] {
    return failure(
        "Usage: vpn-orvane-tunnel up [SERVICE_ADDRESS SERVICE_PORT] | down (up reads the tunnel configuration on "
        "standard input).");
  };
  if (args.empty()) return usage();
  const bool is_up = args[0] == "up" && (args.size() == 1 || args.size() == 3);
  const bool is_down = args[0] == "down" && args.size() == 1;
  if (!is_up && !is_down) return usage();
  std::optional<Destination> service;
  if (args.size() == 3) {
    service = parse_service(args[1], args[2]);
    if (!service) return failure("Refused the service address: it must be a numeric IP address and a port.");
  }
  if (euid != 0) return failure("vpn-orvane-tunnel must run as root.");
  if (is_down) return down(paths);
  auto config = read_bounded(input);
  if (!config) return std::unexpected(config.error());
  return up(*config, service, paths);
}

}  // namespace orvane::helper
