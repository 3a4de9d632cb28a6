#include "helper/in_place.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "helper/tools.hpp"
#include "helper/wg_quick.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {
namespace {

using contract::Family;

const std::string kTunnel(text::kTunnelName);

const char* family_flag(Family family) { return family == Family::v6 ? "-6" : "-4"; }

}  // namespace

Result<void> give_running_interface(const contract::TunnelConfig& running, const contract::TunnelConfig& next,
                                    const Destination& endpoint, unsigned mark, const Paths& paths) {
  if (auto set = tool(paths, "wg", {"setconf", kTunnel, "/dev/stdin"}, wg_setconf_text(next, endpoint, mark)); !set) {
    return set;
  }
  for (const auto& address : next.addresses) {
    if (auto added = tool(paths, "ip", {family_flag(address.family), "address", "replace", address.text(), "dev", kTunnel});
        !added) {
      return added;
    }
  }
  // Only once the new ones are there: an interface that loses its last address loses its routes.
  for (const auto& address : running.addresses) {
    if (std::ranges::find(next.addresses, address) != next.addresses.end()) continue;
    (void)tool(paths, "ip", {family_flag(address.family), "address", "del", address.text(), "dev", kTunnel});
  }

  // A full tunnel's wg-quick table drops packets for the tunnel's addresses that arrive from
  // outside it; it names the addresses, so it is written anew for the new ones.
  const auto tables = nft(paths, "list tables\n");
  if (!tables) return std::unexpected(tables.error());
  std::string script;
  for (const auto& [family, name] : {std::pair{Family::v4, "ip"}, std::pair{Family::v6, "ip6"}}) {
    const std::string table = std::string(name) + " wg-quick-" + kTunnel;
    if (tables->find("table " + table + "\n") == std::string::npos) continue;
    script += "flush chain " + table + " preraw\n";
    for (const auto& address : next.addresses) {
      if (address.family != family) continue;
      script += "add rule " + table + " preraw iifname != \"" + kTunnel + "\" " + name + " daddr " + address.address +
                " fib saddr type != local drop\n";
    }
  }
  if (script.empty()) return {};
  const auto loaded = nft(paths, script);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace orvane::helper
