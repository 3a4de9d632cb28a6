// Linux's steps: the block is the nftables table of block.hpp, bound to the fwmark that the
// helper picks for the tunnel's socket before anything changes; the tunnel is seen in
// /sys/class/net; a server's name is looked up with getent; a switch between tunnels that route
// alike is made in place (in_place.hpp).
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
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
std::optional<std::uint32_t> resolved_user() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r("systemd-resolve", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->pw_uid);
}

BlockSettings block_for(const Tunnel& tunnel, unsigned mark) {
  return {.endpoint = tunnel.endpoint,
          .mark = mark,
          .dns = tunnel.config.dns,
          .carried = tunnel.config.allowed_ips,
          .tunnel_networks = tunnel.config.addresses,
          .tunnel_interface = kTunnel,
          .link_bound_resolver_user = tunnel.dns.method == DnsMethod::resolved ? resolved_user() : std::nullopt};
}

// The new configuration given to the running interface, under the block that is already bound
// to its mark.
Result<void> switch_in_place(const Tunnel& tunnel, const Fd& dir, const Paths& paths, const Before& before,
                             unsigned mark) {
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
    return set_tunnel_dns(tunnel.dns, paths);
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
  if (auto blocked = nft(paths, nft_rules(block_for(tunnel, *mark))); !blocked) {
    return failure("Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: " +
                   blocked.error().text());
  }
  // Should the switch in place fail half-way, the old interface goes the usual way below.
  if (kept && switch_in_place(tunnel, dir, paths, before, *mark)) return {};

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
  return set_tunnel_dns(tunnel.dns, paths);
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
  return remove_file(dir, kFwmarkName);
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
          .resolved_bus = system_resolved_bus(Paths{}.tool_limit)};
}

const PlatformSteps kLinuxSteps{.tunnel_present = tunnel_present,
                                .resolve_endpoint = resolve_endpoint,
                                .bring_up = bring_up,
                                .clear = clear};

}  // namespace orvane::helper
