#pragma once

// The tunnel's DNS, set by one of three roads chosen from what the system runs, and taken away
// exactly:
//   resolved    systemd-resolved (resolv.conf names its stub, or it answers on the system bus):
//               the tunnel link gets the servers, the routing domain "~." (and the other links'
//               domains, so their names are asked through the tunnel too) and the default route
//               through resolvectl; `resolvectl revert` takes them away.
//   resolvconf  openresolv or Debian's resolvconf: the helper hands the servers to it, as
//               wg-quick would (on macOS wg-quick itself sets them, with networksetup).
//   file        no resolver service at all: the helper writes /etc/resolv.conf itself and puts
//               the one from before back, unless someone changed it meanwhile.
// On Linux wg-quick's copy of the configuration has no DNS line: the helper sets DNS itself, so
// that a switch of location that keeps the servers keeps resolvconf's entry as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

enum class Road { none, resolved, resolvconf, file };

// The road for a tunnel with `dns` servers (none without any); refused with one line before
// anything changes when the system's resolv.conf is nothing the helper may replace.
[[nodiscard]] Result<Road> choose_road(const Paths& paths, const std::vector<std::string>& dns);

// The road and the servers, as the run folder keeps them for down: "ROAD SERVER...".
std::string road_line(Road road, const std::vector<std::string>& dns);
struct RoadRecord {
  Road road = Road::none;
  std::vector<std::string> dns;
};
std::optional<RoadRecord> parse_road(std::string_view line);
inline constexpr const char* kRoadName = "resolver";

// The search and routing domains that `resolvectl domain` lists for every link but the tunnel's
// (and globally), as plain DNS names without "~", each once; anything else is left out.
std::vector<std::string> other_links_domains(std::string_view listing);

// Gives the running tunnel its DNS (on macOS wg-quick does it).
[[nodiscard]] Result<void> set_tunnel_dns(const RoadRecord& record, const Paths& paths);

// Before the tunnel goes: resolved forgets the link's settings, resolvconf the tunnel's entry. No
// failure: a link that vanished took resolved's along.
void revert_tunnel_dns(const RoadRecord& record, const Paths& paths);

// The nameserver lines of a resolv.conf, in order.
std::vector<std::string> nameservers(std::string_view resolv_conf);

// Keeps the system's resolver configuration from before the first up in the run folder.
void save_resolver(const Fd& dir, const Paths& paths);

// After the tunnel went, the file from before comes back when what is there now names nothing
// but the tunnel's servers: the file road's own, or what a resolvconf that never knew the
// nameservers from before (openresolv with a resolv.conf that a DHCP client wrote itself) leaves.
// A nameserver that appeared meanwhile is left alone.
void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns);

// The resolv.conf that the file road writes.
std::string tunnel_resolv_conf(const std::vector<std::string>& dns);

// resolvconf on the tools' PATH, as wg-quick would find it.
bool has_resolvconf(const Paths& paths);

// wg-quick's name for the tunnel in resolvconf.
std::string resolvconf_name(const Paths& paths);

// The saved configuration's name in the run folder.
inline constexpr const char* kSavedResolverName = "resolv.conf.before";

}  // namespace orvane::helper
