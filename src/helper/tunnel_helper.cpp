#include "helper/tunnel_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "contract/paths.hpp"
#include "contract/tunnel_check.hpp"
#include "helper/in_place.hpp"
#include "helper/macos.hpp"
#include "helper/resolved_bus.hpp"
#include "helper/resolver.hpp"
#include "helper/routing.hpp"
#include "helper/run_dir.hpp"
#include "helper/tools.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {

using contract::address_family;
using contract::check_config;
using contract::Endpoint;
using contract::endpoint_of;
using contract::kMaxConfigBytes;
using contract::list_items;
using contract::parse_port;
using contract::routes_through;

namespace {

namespace fs = std::filesystem;

const std::string kCopyName(text::kTunnelFileName);
const std::string kTunnel(text::kTunnelName);


// What wg-quick down needs when the copy of a running tunnel is gone: it takes the interface
// name from the file name, and a DNS line makes it withdraw the tunnel's resolvconf entry (with
// -f, so a tunnel that set none is no failure). Without resolvconf, that line would fail it.
constexpr std::string_view kStandInConfig = "[Interface]\n";
constexpr std::string_view kStandInDns = "DNS = 127.0.0.1\n";

bool interface_exists(const Paths& paths) {
  if (paths.platform == Platform::on_macos) return tunnel_name_file_exists(paths);
  struct stat info {};
  // Unsure is treated as present: wg-quick down then says what is wrong.
  return ::lstat((paths.interfaces / kTunnel).c_str(), &info) == 0 || errno != ENOENT;
}

std::string copy_path(const Paths& paths) { return (paths.run_dir / kCopyName).string(); }

Result<void> wg_quick(std::string_view verb, const Paths& paths) {
  return tool(paths, "wg-quick", {std::string(verb), copy_path(paths)});
}

// ----- putting it together ------------------------------------------------------------------

std::vector<std::string> dns_of(const text::TunnelSettings& settings) {
  std::vector<std::string> servers;
  if (!settings.dns.empty()) {
    for (const auto server : list_items(settings.dns)) servers.emplace_back(server);
  }
  return servers;
}

// The road the run folder records. A copy from before roads were recorded went by resolvconf.
RoadRecord recorded_road(const Fd& dir) {
  if (auto record = parse_road(read_small(dir, kRoadName))) return *record;
  const auto copy = text::parse_tunnel(read_small(dir, kCopyName));
  auto dns = copy ? dns_of(*copy) : std::vector<std::string>{};
  const Road road = dns.empty() ? Road::none : Road::resolvconf;
  return {road, std::move(dns)};
}

// Takes the running tunnel down; with no copy of its configuration, through the stand-in.
Result<void> take_down(const Fd& dir, const Paths& paths, const RoadRecord& road, bool keep_dns = false) {
  if (!keep_dns) revert_tunnel_dns(road, paths);
  if (!has_file(dir, kCopyName)) {
    const bool withdraw = road.road == Road::resolvconf || (road.road == Road::none && has_resolvconf(paths));
    const std::string stand_in = std::string(kStandInConfig) + (withdraw ? std::string(kStandInDns) : "");
    if (auto written = write_file(dir, kCopyName, stand_in, 0600); !written) return written;
  }
  if (auto done = wg_quick("down", paths); !done) return done;
  return remove_file(dir, kCopyName);
}

// Everything of the tunnel but its interface: what wg-quick left, our routing rule, the block,
// the resolver, our files and the marker, in that order, so that a failure half-way leaves the
// marker saying that something is still there.
Result<void> clear_everything(const Fd& dir, const Paths& paths, bool interface_vanished, const RoadRecord& road) {
  if (paths.platform == Platform::on_macos) {
    if (interface_vanished) clear_wireguard_go_leftovers(paths);
    if (auto unblocked = pf_unblock(dir, paths); !unblocked) return unblocked;
  } else {
    if (interface_vanished) {
      revert_tunnel_dns(road, paths);
      clear_wg_quick_leftovers(dir, paths);
    }
    if (const auto service = marker_service(paths)) remove_service_rule(*service, paths);
    if (auto unblocked = tool(paths, "nft", {"-f", "-"}, unblock_rules()); !unblocked) {
      // A block that is there must go before the marker does; one that never loaded (nft refused
      // it, or is missing) is no reason to keep saying that something is left.
      const auto tables = run_tool(paths, "nft", {"list", "tables"});
      if (tables && tables->success() &&
          tables->out.find("table inet " + std::string(kBlockTable) + "\n") != std::string::npos) {
        return unblocked;
      }
    }
  }
  restore_resolver(dir, paths, road.dns);
  for (const char* name : {kCopyName.c_str(), kFwmarkName, kSavedResolverName, kRoadName}) {
    if (auto removed = remove_file(dir, name); !removed) return removed;
  }
  remove_marker(paths);
  return {};
}

// A numeric endpoint: a DNS name is resolved once, here, while the old tunnel (if any) still
// carries DNS; wg-quick later gets the address, and the block allows exactly that.
Result<Destination> resolve_endpoint(const Endpoint& endpoint, const Paths& paths) {
  if (endpoint.family != Family::none) return Destination{endpoint.host, endpoint.port, endpoint.family};
  if (paths.platform == Platform::on_macos) {
    const auto asked = run_tool(paths, "dscacheutil", {"-q", "host", "-a", "name", endpoint.host});
    if (!asked) return std::unexpected(asked.error());
    const auto address = dscacheutil_address(asked->out);
    const Family family = address ? address_family(*address) : Family::none;
    if (!asked->success() || family == Family::none) {
      return failure("Couldn't find the address of the VPN server " + endpoint.host + ".");
    }
    return Destination{*address, endpoint.port, family};
  }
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

// wg-quick's copy on Linux: the socket's fwmark set, and no DNS line (the helper sets DNS itself).
std::string copy_text(const text::TunnelSettings& settings, unsigned mark) {
  std::string copy = without_key(text::render_tunnel(settings), "DNS");
  copy.insert(copy.find("\n\n[Peer]\n") + 1, "FwMark = " + std::to_string(mark) + "\n");
  return copy;
}

// A full tunnel routes everything; wg-quick then picks a table and marks its socket.
bool full_tunnel(const text::TunnelSettings& settings) {
  for (const auto range : list_items(settings.allowed_ips)) {
    if (range == "0.0.0.0/0" || range == "::/0") return true;
  }
  return false;
}

struct Before {
  bool had_marker = false;
  RoadRecord road;                    // the old tunnel's
  std::optional<Destination> service;  // the old tunnel's exception
};

// The Linux road of a switch between two tunnels that route alike: the running interface takes
// the new configuration in place, under the block that is already bound to its mark.
Result<void> switch_linux_in_place(const text::TunnelSettings& settings, const std::optional<Destination>& service,
                                   const Fd& dir, const Paths& paths, const Before& before, const RoadRecord& road,
                                   unsigned mark, const std::string& running_copy) {
  if (before.service) remove_service_rule(*before.service, paths);
  const std::string copy = copy_text(settings, mark);
  if (auto noted = write_file(dir, kRoadName, road_line(road.road, road.dns), 0600); !noted) return noted;
  if (auto written = write_file(dir, kCopyName, copy, 0600); !written) return written;
  if (auto switched = switch_in_place(running_copy, copy, paths); !switched) return switched;
  // The link stays, and with it whatever DNS it was given.
  if (before.road.road != road.road || before.road.dns != road.dns) {
    revert_tunnel_dns(before.road, paths);
    if (auto named = set_tunnel_dns(road, paths); !named) return named;
  }
  if (service) return add_service_rule(*service, paths);
  return {};
}

Result<void> bring_up(text::TunnelSettings settings, const std::optional<Destination>& service,
                      std::optional<uid_t> service_user, const Fd& dir, const Paths& paths, const Before& before,
                      const RoadRecord& road) {
  const bool interface_was_there = interface_exists(paths);
  const auto endpoint = resolve_endpoint(endpoint_of(settings), paths);
  if (!endpoint) return std::unexpected(endpoint.error());
  settings.endpoint = endpoint_text(*endpoint);

  BlockSettings block{.endpoint = *endpoint, .dns = road.dns, .service = service};
  if (service_user) block.service_user = *service_user;
  const bool on_linux = paths.platform != Platform::on_macos;
  // A switch between tunnels that route alike keeps the running interface, and its mark.
  const std::string running_copy = on_linux && interface_was_there ? read_small(dir, kCopyName) : std::string();
  bool in_place = false;
  if (on_linux) {
    // Known before anything changes: the block holds the endpoint to the tunnel's own socket
    // from its first load on, and wg-quick's copy gives the socket that mark.
    const auto kept = interface_was_there ? in_place_mark(running_copy, settings) : std::nullopt;
    in_place = kept.has_value();
    const auto mark = in_place ? Result<unsigned>(kept.value_or(0)) : choose_fwmark(paths, full_tunnel(settings));
    if (!mark) return std::unexpected(mark.error());
    block.mark = *mark;
  }
  const auto load_block = [&] {
    return on_linux ? tool(paths, "nft", {"-f", "-"}, block_rules(block)) : pf_block(block, dir, paths);
  };
  if (auto blocked = load_block(); !blocked) {
    return failure("Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: " +
                   blocked.error().text());
  }
  // Should the switch in place fail half-way, the old interface goes the usual way below.
  if (in_place && switch_linux_in_place(settings, service, dir, paths, before, road, *block.mark, running_copy)) {
    return {};
  }

  // The old tunnel goes under the block; what it left, had it vanished, goes too.
  const auto clear_leftovers = [&] {
    if (!on_linux) return clear_wireguard_go_leftovers(paths);
    clear_wg_quick_leftovers(dir, paths);
  };
  // A switch that keeps resolvconf's servers keeps its entry: it names the interface, which
  // keeps its name, and every change runs resolvconf's update hooks.
  // (A copy with a DNS line, from an older helper, has wg-quick down remove the entry.)
  bool keep_dns = interface_was_there && on_linux && before.road.road == Road::resolvconf &&
                  road.road == Road::resolvconf && before.road.dns == road.dns && !copy_value(running_copy, "DNS");
  if (interface_was_there) {
    if (!take_down(dir, paths, before.road, keep_dns)) {
      clear_leftovers();  // which withdraws resolvconf's entry too
      keep_dns = false;
    }
  } else if (before.had_marker) {
    revert_tunnel_dns(before.road, paths);
    clear_leftovers();
  }
  if (!on_linux) {
    if (auto written = write_file(dir, kCopyName, text::render_tunnel(settings), 0600); !written) return written;
    if (auto started = wg_quick("up", paths); !started) return started;
    // pf learns the tunnel's utun interface only now; the anchor is loaded again with it.
    if (auto bound = pf_block(block, dir, paths); !bound) return bound;
    return {};
  }
  if (before.service) remove_service_rule(*before.service, paths);

  // Noted before wg-quick runs, so that whatever moment a crash picks, down finds it all.
  if (auto noted = write_file(dir, kRoadName, road_line(road.road, road.dns), 0600); !noted) return noted;
  if (auto noted = note_fwmark(dir, *block.mark); !noted) return noted;
  if (auto written = write_file(dir, kCopyName, copy_text(settings, *block.mark), 0600); !written) {
    return written;
  }
  if (auto started = wg_quick("up", paths); !started) return started;
  if (!keep_dns) {
    if (auto named = set_tunnel_dns(road, paths); !named) return named;
  }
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

// The real user of the process that ran the helper: pkexec hands over to the helper in its own
// process, so that is the client (or whoever ran it as root). None when it cannot be read.
std::optional<uid_t> caller_user() {
  const std::string status = read_regular(AT_FDCWD, ("/proc/" + std::to_string(::getppid()) + "/status").c_str()).value_or("");
  const std::size_t at = status.find("\nUid:\t");
  if (at == std::string::npos) return std::nullopt;
  uid_t uid = 0;
  const char* begin = status.data() + at + 6;
  const auto [end, error] = std::from_chars(begin, status.data() + status.size(), uid);
  if (error != std::errc() || end == begin) return std::nullopt;
  return uid;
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
#ifdef __APPLE__
  // Only root-owned tools: wg-quick and the Bash 4 it needs come with the helper, never from a
  // Homebrew folder that the user owns.
  return {.tool_path = std::string(kMacToolDir) + ":/usr/bin:/bin:/usr/sbin:/sbin",
          .run_dir = "/var/run/vpn-orvane",
          .state_dir = contract::kStateDir,
          .interfaces = "/var/run/wireguard",
          .resolv_conf = "/etc/resolv.conf",
          .wireguard_run = "/var/run/wireguard",
          .platform = Platform::on_macos,
          .keep_dir = "/Library/Application Support/vpn-orvane"};
#endif
  return {.tool_path = "/usr/sbin:/usr/bin:/sbin:/bin",
          .run_dir = "/run/vpn-orvane",
          .state_dir = contract::kStateDir,
          .interfaces = "/sys/class/net",
          .resolv_conf = "/etc/resolv.conf",
          .wireguard_run = "/run/wireguard",
          .keep_dir = "/var/lib/vpn-orvane",
          .resolved_bus = system_resolved_bus(Paths{}.tool_limit)};
}

Result<void> up(std::string_view config, const std::optional<Destination>& asked_service, const Paths& paths,
               std::optional<uid_t> service_user) {
  auto settings = check_config(config);
  if (!settings) return std::unexpected(settings.error());
  // A tunnel that carries the service's address needs no way around itself: the client reaches
  // the service through it, in a switch of location too (it registers the new device through
  // the old tunnel and removes the old devices through the new one).
  const bool carried = asked_service && routes_through(settings->allowed_ips, asked_service->address);
  const std::optional<Destination> service = carried ? std::nullopt : asked_service;
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const auto tunnel_dns = dns_of(*settings);
  // Before anything changes: a system whose resolver the helper cannot serve is told so now.
  const auto road = choose_road(paths, tunnel_dns);
  if (!road) return std::unexpected(road.error());

  const Before before{.had_marker = has_marker(paths), .road = recorded_road(*dir), .service = marker_service(paths)};
  // Before anything changes, so that whatever a failure or a crash leaves is found again.
  if (auto marked = write_marker(paths, service); !marked) return marked;
  if (!before.had_marker) save_resolver(*dir, paths);

  const RoadRecord record{*road, tunnel_dns};
  auto brought_up = bring_up(*std::move(settings), service, service_user, *dir, paths, before, record);
  if (!brought_up) {
    // A tunnel that was up stays blocked, as one that vanishes does; one that was not leaves
    // nothing behind: wg-quick removes a half-made interface itself, and one it made goes here.
    if (!before.had_marker) {
      if (interface_exists(paths)) (void)take_down(*dir, paths, record);
      (void)clear_everything(*dir, paths, /*interface_vanished=*/false, record);
    }
    (void)remove_file(*dir, kCopyName);
  }
  return brought_up;
}

Result<void> down(const Paths& paths) {
  const bool interface_was_there = interface_exists(paths);
  if (!interface_was_there && !has_marker(paths)) return {};
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const auto road = recorded_road(*dir);
  if (interface_exists(paths)) {
    // A tunnel that stays up keeps its block.
    if (auto taken_down = take_down(*dir, paths, road); !taken_down) return taken_down;
    return clear_everything(*dir, paths, /*interface_vanished=*/false, road);
  }
  return clear_everything(*dir, paths, /*interface_vanished=*/true, road);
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
  if (paths.platform == Platform::on_macos) {
    if (auto piped = require_pipe(input); !piped) return piped;
  }
  auto config = read_bounded(input);
  if (!config) return std::unexpected(config.error());
  // The exception holds for the client's own user only; unknown, it holds for root alone.
  return up(*config, service, paths, service ? std::optional<uid_t>(caller_user().value_or(0)) : std::nullopt);
}

}  // namespace orvane::helper
