#include "helper/block.hpp"

#include "text/tunnel_format.hpp"

namespace orvane::helper {
namespace {

using contract::address_family;

std::string ip_keyword(Family family) { return family == Family::v6 ? "ip6" : "ip"; }

// Adding the table first makes the delete succeed whether or not a block was there.
std::string replace_table() {
  const std::string table = "table inet " + std::string(kBlockTable);
  return "add " + table + "\ndelete " + table + "\n";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::string block_rules(const BlockSettings& settings) {
  std::vector<std::string> dns4;
  std::vector<std::string> dns6;
  for (const auto& server : settings.dns) (address_family(server) == Family::v6 ? dns6 : dns4).push_back(server);
  const std::string tunnel = "\"" + std::string(text::kTunnelName) + "\"";

  std::string rules = replace_table();
  rules += "table inet " + std::string(kBlockTable) + " {\n";
  rules += "  chain leave {\n";
  rules += "    meta oifname \"lo\" accept\n";
  rules += "    " + ip_keyword(settings.endpoint.family) + " daddr " + settings.endpoint.address + " udp dport " +
           std::to_string(settings.endpoint.port) + " accept\n";
  // DNS reaches the tunnel's resolvers and nothing else, on the local network neither.
  if (!dns4.empty()) rules += "    ip daddr { " + joined(dns4) + " } meta l4proto { tcp, udp } th dport 53 accept\n";
  if (!dns6.empty()) rules += "    ip6 daddr { " + joined(dns6) + " } meta l4proto { tcp, udp } th dport 53 accept\n";
  if (settings.dns.empty()) rules += "    meta oifname " + tunnel + " meta l4proto { tcp, udp } th dport 53 accept\n";
  rules += "    meta l4proto { tcp, udp } th dport 53 drop\n";
  rules += "    meta oifname " + tunnel + " accept\n";
  if (settings.service) {
    rules += "    " + ip_keyword(settings.service->family) + " daddr " + settings.service->address + " tcp dport " +
             std::to_string(settings.service->port) + " accept\n";
  }
  rules += "    udp sport 68 udp dport 67 accept\n";
  rules += "    udp sport 546 udp dport 547 accept\n";
  rules += "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
           "nd-redirect } accept\n";
  rules += "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n";
  rules += "    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n";
  rules += "  }\n";
  // What the machine sends and what it forwards for guests and containers, alike.
  rules += "  chain output {\n    type filter hook output priority filter; policy drop;\n    jump leave\n  }\n";
  rules += "  chain forward {\n    type filter hook forward priority filter; policy drop;\n    jump leave\n  }\n";
  rules += "}\n";
  return rules;
}

std::string unblock_rules() { return replace_table(); }

}  // namespace orvane::helper
