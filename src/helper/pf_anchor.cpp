/*
 * Builds the text of the macOS block's pf anchor, one rule per line, from the block settings.
 * Every rule is quick, so the order of the rule calls is the order pf decides in. The tunnel-only
 * rules appear only when the settings name the tunnel's interface.
 */
#include "helper/pf_anchor.hpp"

#include <algorithm>
#include <vector>

namespace orvane::helper {
namespace {

// Any family other than v6 is written as inet.
std::string af_keyword(Family family) { return family == Family::v6 ? "inet6" : "inet"; }

std::string list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return items.size() == 1 ? text : "{ " + text + " }";
}

}  // namespace

std::string pf_rules(const BlockSettings& settings) {
  const auto& tunnel = settings.tunnel_interface;
  std::string rules;
  const auto rule = [&rules](const std::string& line) { rules += line + "\n"; };
  // The client's probe of the block: while the block holds, a datagram to this loopback address
  // and port is refused, and the client learns so from its send.
  rule("block drop out quick on lo0 inet proto udp from any to " + std::string(kBlockProbeAddress) + " port " +
       std::to_string(kBlockProbePort));
  // Comes after the probe's drop, so only the probe's datagram on loopback is stopped.
  rule("pass out quick on lo0 all");
  rule("pass out quick " + af_keyword(settings.endpoint.family) + " proto udp from any to " +
       settings.endpoint.address + " port " + std::to_string(settings.endpoint.port) + " user root");
  rule("block return out quick proto udp from any to any port { 137, 5355 }");
  // Without a tunnel interface no DNS rule passes, so the refusal below catches every query.
  if (tunnel) {
    rule("pass out quick on " + *tunnel + " proto { tcp, udp } from any to " +
         (settings.dns.empty() ? "any" : list(settings.dns)) + " port 53");
  }
  rule("block return out quick proto { tcp, udp } from any to any port 53");
  if (tunnel) rule("pass out quick on " + *tunnel + " all");
  rule("pass out quick inet proto udp from any port 68 to "
       "{ 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67");
  rule("pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10, fc00::/7 } port 547");
  rule("pass out quick inet6 proto icmp6 all icmp6-type { routersol, routeradv, neighbrsol, neighbradv, redir }");
  rule("pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 }");
  rule("pass out quick inet6 from any to { fc00::/7, fe80::/10, ff00::/8 }");
  // The catch-all: anything no earlier rule passed is dropped.
  rule("block drop out quick all");
  return rules;
}

}  // namespace orvane::helper
