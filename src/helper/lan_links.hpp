#pragma once

// The local networks' links in systemd-resolved while the tunnel is up. resolved asks a link's
// servers for every name under that link's search or routing domains, and such a domain comes
// from the network's DHCP server. A link keeps its local domains (lan_names.hpp), so names there
// are still asked of the network's own resolver; its public ones move to the tunnel's link, and
// are given back at down when nothing else changed them meanwhile.

#include <string>
#include <string_view>
#include <vector>

#include "helper/lan_names.hpp"
#include "helper/resolved_bus.hpp"

namespace orvane::helper {

struct LanLinkChange {
  int ifindex = 0;
  std::vector<LinkDomain> before;  // as resolved had them
  std::vector<LinkDomain> after;   // the local ones alone, as the helper set them
  bool operator==(const LanLinkChange&) const = default;
};

struct LanLinkPlan {
  // The other links' public domains, as plain names, each once, at most kMaxRoutedDomains: routing
  // domains of the tunnel's link beside "~.", so that resolved's search list still expands into
  // them, through the tunnel.
  std::vector<std::string> tunnel_routed;
  std::vector<LanLinkChange> changes;  // the links that hold any public domain ("~." too)
};

// With `keep_local` false (no gate lets queries out to local networks), every domain of the other
// links is routed to the tunnel as well, and no link changes.
LanLinkPlan plan_lan_links(const std::vector<LinkDomain>& listed, int tunnel_ifindex, const PublicSuffixes& suffixes,
                           bool keep_local = true);

// The run folder's record of the changes, one domain a line: "IFINDEX before|after search|routing NAME".
inline constexpr const char* kLanLinksName = "lan-links";
std::string render_lan_links(const std::vector<LanLinkChange>& changes);
std::vector<LanLinkChange> parse_lan_links(std::string_view text);

// The links whose domains are still what the helper set, with what they had before; a link that
// DHCP or its owner changed since keeps what it has now.
std::vector<LanLinkChange> links_to_give_back(const std::vector<LanLinkChange>& changes,
                                              const std::vector<LinkDomain>& listed);

}  // namespace orvane::helper
