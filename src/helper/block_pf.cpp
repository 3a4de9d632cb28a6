// The block's plan as the rules of our pf anchor (block.cpp says what each rule is for). Every
// rule is `quick` and filters what goes out, the machine's own and forwarded alike.

#include <optional>
#include <string>
#include <vector>

#include "helper/block.hpp"

namespace orvane::helper {
namespace {

// pf's ranges with ':' include both ends.
std::string ports_text(const std::vector<PortRange>& ports) {
  std::vector<std::string> items;
  for (const auto& range : ports) {
    items.push_back(std::to_string(range.first) +
                    (range.last == range.first ? std::string() : ":" + std::to_string(range.last)));
  }
  return set_text(items);
}

// None when the rule cannot apply yet: it goes through a tunnel whose interface is not known.
std::optional<std::string> rule_text(const BlockRule& rule, const BlockSettings& settings) {
  const Match& m = rule.match;
  std::string text;
  switch (rule.verdict) {
    case Verdict::pass: text = "pass"; break;
    case Verdict::refuse: text = "block return"; break;
    default: text = "block drop"; break;
  }
  text += " out quick";
  if (m.interface == Interface::loopback) text += " on lo0";
  if (m.interface == Interface::tunnel) {
    if (!settings.tunnel_interface) return std::nullopt;
    text += " on " + *settings.tunnel_interface;
  }
  if (m.family != Family::none) text += m.family == Family::v6 ? " inet6" : " inet";
  switch (m.protocol) {
    case Protocol::any: break;
    case Protocol::udp: text += " proto udp"; break;
    case Protocol::tcp: text += " proto tcp"; break;
    case Protocol::tcp_udp: text += " proto { tcp, udp }"; break;
    case Protocol::neighbour_discovery: text += " proto icmp6"; break;
  }
  if (!m.from_port && m.to.empty() && m.ports.empty()) {
    text += " all";
  } else {
    text += " from any";
    if (m.from_port) text += " port " + std::to_string(*m.from_port);
    text += " to " + (m.to.empty() ? std::string("any") : set_text(m.to));
    if (!m.ports.empty()) text += " port " + ports_text(m.ports);
  }
  if (m.protocol == Protocol::neighbour_discovery) {
    text += " icmp6-type { routersol, routeradv, neighbrsol, neighbradv, redir }";
  }
  if (m.tunnel_socket) text += " user root";
  // Without state: pf's default for `pass` (flags S/SA keep state) passes only a connection's
  // first SYN out, so a server on this machine could not answer a connection from loopback or
  // the local network (its SYN-ACK would be dropped). The anchor filters only what goes out, so
  // state would gain nothing.
  if (rule.verdict == Verdict::pass) text += " no state";
  return text;
}

}  // namespace

std::string pf_rules(const BlockSettings& settings) {
  std::string rules;
  for (const auto& rule : block_plan(settings).rules) {
    if (rule.renderer == Renderer::nft) continue;
    if (const auto text = rule_text(rule, settings)) rules += *text + "\n";
  }
  return rules;
}

}  // namespace orvane::helper
