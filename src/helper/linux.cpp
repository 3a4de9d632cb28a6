// Linux's steps: the block is the nftables table of block.hpp, bound to the fwmark that the
// helper picks for the tunnel's socket before anything changes; the tunnel is seen in
// /sys/class/net; a server's name is looked up with getent; a switch between tunnels that route
// alike is made in place (in_place.hpp).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>

#include "contract/paths.hpp"
#include "helper/block.hpp"
#include "helper/in_place.hpp"
#include "helper/platform.hpp"
#include "helper/resolved_bus.hpp"
#include "helper/resolver.hpp"
#include "helper/routing.hpp"
#include "helper/tools.hpp"
#include "helper/wg_quick.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

using contract::address_family;

const std::string kTunnel(text::kTunnelName);

bool tunnel_present(const Paths& paths) {
  struct stat info {};
  return ::lstat((paths.interfaces / kTunnel).c_str(), &info) == 0 || errno != ENOENT;
}

Result<Destination> resolve_endpoint(const contract::Endpoint& endpoint, const Paths& paths) {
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

// systemd-resolved's own user, which Debian's package makes; none when there is no such user.
std::optional<std::uint32_t> resolved_user(const Paths& paths) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(paths.resolver_user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->pw_uid);
}

bool has_lan_gate(const Paths& paths) {
  return !paths.lan_gate.empty() && ::access(paths.lan_gate.c_str(), X_OK) == 0;
}

BlockSettings block_for(const Tunnel& tunnel, unsigned mark, const Paths& paths) {
  const bool resolved = tunnel.dns.method == DnsMethod::resolved;
  const auto user = resolved ? resolved_user(paths) : std::nullopt;
  return {.endpoint = tunnel.endpoint,
          .mark = mark,
          .dns = tunnel.config.dns,
          .carried = tunnel.config.allowed_ips,
          .tunnel_networks = tunnel.config.addresses,
          .tunnel_interface = kTunnel,
          .link_bound_resolver_user = user,
          .lan_gate = user && has_lan_gate(paths)};
}

// The running gate, as the run folder notes it: "PID START", START being the process's start
// time in the kernel's clock ticks, which a later process with the same number does not share.
constexpr const char* kLanGateName = "lan-gate";

std::optional<std::string> start_time(pid_t pid) {
  const auto stat = read_regular(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return std::nullopt;
  // The command's name, in parentheses, may hold anything; the fields after it do not.
  std::string_view rest = *stat;
  const std::size_t name_end = rest.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(name_end + 1);
  // Field 22 is the start time; the name's closing parenthesis ends field 2.
  for (int field = 2; field < 22; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

std::optional<pid_t> running_lan_gate(const Fd& dir) {
  const std::string noted = read_small(dir, kLanGateName);
  const std::size_t space = noted.find(' ');
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(noted.data(), noted.data() + std::min(space, noted.size()), pid);
  if (ec != std::errc() || pid <= 1 || space == std::string::npos) return std::nullopt;
  const std::string start(text::trim(std::string_view(noted).substr(space + 1)));
  const auto now = start_time(pid);
  if (!now || *now != start) return std::nullopt;
  return pid;
}

void stop_lan_gate(const Fd& dir) {
  if (const auto pid = running_lan_gate(dir)) ::kill(*pid, SIGTERM);
  (void)remove_file(dir, kLanGateName);
}

// Started in a session of its own, with nothing of the helper's: no descriptor, no blocked
// signal, no environment. It runs until down stops it.
Result<void> start_lan_gate(const Fd& dir, const Paths& paths) {
  if (running_lan_gate(dir)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = paths.lan_gate.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return failure("Couldn't start " + program + ": " + std::generic_category().message(spawned));
  const auto start = start_time(pid);
  return write_file(dir, kLanGateName, std::to_string(pid) + " " + start.value_or("") + "\n", 0600);
}

// The new configuration given to the running interface, under the block that is already bound
// to its mark.
Result<void> switch_in_place(const Tunnel& tunnel, const DnsRecord& dns, const Fd& dir, const Paths& paths,
                             const Before& before, unsigned mark) {
  if (auto noted = write_file(dir, kDnsRecordName, dns_record_line(tunnel.dns.method, tunnel.dns.dns), 0600); !noted) return noted;
  if (auto written = write_file(dir, copy_name(), wg_quick_copy(tunnel.config, tunnel.endpoint, mark), 0600);
      !written) {
    return written;
  }
  if (auto switched = give_running_interface(*before.running, tunnel.config, tunnel.endpoint, mark, paths);
      !switched) {
    return switched;
  }
  // The link stays, and with it whatever DNS it was given.
  if (before.dns.method != tunnel.dns.method || before.dns.dns != tunnel.dns.dns) {
    revert_tunnel_dns(before.dns, paths);
    return set_tunnel_dns(dns, paths);
  }
  return {};
}

Result<void> bring_up(const Tunnel& tunnel, const Fd& dir, const Paths& paths, const Before& before) {
  // A switch between tunnels that route alike keeps the running interface, and its mark.
  const auto kept = before.interface_was_there && before.running &&
                            before.running->allowed_ips == tunnel.config.allowed_ips
                        ? noted_fwmark(dir)
                        : std::nullopt;
  // Known before anything changes: the block holds the endpoint to the tunnel's own socket from
  // its first load on, and wg-quick's copy gives the socket that mark.
  const auto mark = kept ? Result<unsigned>(*kept) : choose_fwmark(paths, tunnel.config.full_tunnel());
  if (!mark) return std::unexpected(mark.error());
  BlockSettings block = block_for(tunnel, *mark, paths);
  auto blocked = nft(paths, nft_rules(block));
  // A kernel without nftables' queue (nft_queue) takes the block without the gate.
  if (!blocked && block.lan_gate) {
    block.lan_gate = false;
    blocked = nft(paths, nft_rules(block));
  }
  if (!blocked) {
    return failure("Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: " +
                   blocked.error().text());
  }
  // The gate before any query can reach its queue; a gate that the block no longer uses goes.
  if (block.lan_gate) {
    if (auto gated = start_lan_gate(dir, paths); !gated) return gated;
  } else {
    stop_lan_gate(dir);
  }
  // Should the switch in place fail half-way, the old interface goes the usual way below.
  DnsRecord dns = tunnel.dns;
  dns.lan_gate = block.lan_gate;
  if (kept && switch_in_place(tunnel, dns, dir, paths, before, *mark)) return {};

  // A switch that keeps resolvconf's servers keeps its entry: it names the interface, which
  // keeps its name, and every change runs resolvconf's update hooks.
  bool keep_dns = before.interface_was_there && before.running && before.dns.method == DnsMethod::resolvconf &&
                  tunnel.dns.method == DnsMethod::resolvconf && before.dns.dns == tunnel.dns.dns;
  // The old tunnel goes under the block; what it left, had it vanished, goes too.
  if (before.interface_was_there) {
    if (!keep_dns) revert_tunnel_dns(before.dns, paths);
    if (!wg_quick_down(dir, paths)) {
      clear_wg_quick_leftovers(dir, paths);  // which withdraws resolvconf's entry too
      keep_dns = false;
    }
  } else if (before.had_marker) {
    revert_tunnel_dns(before.dns, paths);
    clear_wg_quick_leftovers(dir, paths);
  }

  // Noted before wg-quick runs, so that whatever moment a crash picks, down finds it all.
  if (auto noted = write_file(dir, kDnsRecordName, dns_record_line(tunnel.dns.method, tunnel.dns.dns), 0600); !noted) return noted;
  if (auto noted = note_fwmark(dir, *mark); !noted) return noted;
  if (auto written = write_file(dir, copy_name(), wg_quick_copy(tunnel.config, tunnel.endpoint, *mark), 0600);
      !written) {
    return written;
  }
  if (auto started = wg_quick("up", paths); !started) return started;
  if (keep_dns) return {};
  return set_tunnel_dns(dns, paths);
}

Result<void> clear(const Fd& dir, const Paths& paths, bool interface_vanished, const DnsRecord& dns) {
  if (interface_vanished) {
    revert_tunnel_dns(dns, paths);
    clear_wg_quick_leftovers(dir, paths);
  }
  if (auto unblocked = nft(paths, nft_unblock_rules()); !unblocked) {
    // A block that is there must go before the marker does; one that never loaded (nft refused
    // it, or is missing) is no reason to keep saying that something is left.
    const auto tables = nft(paths, "list tables\n");
    if (tables && tables->find("table inet " + std::string(kBlockTable) + "\n") != std::string::npos) {
      return std::unexpected(unblocked.error());
    }
  }
  stop_lan_gate(dir);
  return remove_file(dir, kFwmarkName);
}

// Installed with the helper, in its root-owned folder.
std::filesystem::path beside_helper(const char* name) {
  std::error_code failed;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::filesystem::path() : self.parent_path() / name;
}

}  // namespace

Paths linux_system_paths() {
  return {.tool_path = "/usr/sbin:/usr/bin:/sbin:/bin",
          .run_dir = "/run/vpn-orvane",
          .state_dir = contract::kStateDir,
          .interfaces = contract::kInterfaceDir,
          .resolv_conf = "/etc/resolv.conf",
          .wireguard_run = "/run/wireguard",
          .nft = NftRunner::library,
          .keep_dir = "/var/lib/vpn-orvane",
          .resolved_bus = system_resolved_bus(Paths{}.tool_limit),
          .lan_gate = beside_helper("vpn-orvane-lan-gate")};
}

const PlatformSteps kLinuxSteps{.tunnel_present = tunnel_present,
                                .resolve_endpoint = resolve_endpoint,
                                .bring_up = bring_up,
                                .clear = clear};

}  // namespace orvane::helper
