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

std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

constexpr std::string_view kDns = "meta l4proto { tcp, udp } th dport 53";

// DNS of one family: through the tunnel to its resolvers only.
std::string dns_rules(const std::string& family, const std::vector<std::string>& servers, const std::string& tunnel) {
  if (servers.empty()) return "";
  return "    meta oifname " + tunnel + " " + family + " daddr { " + joined(servers) + " } " + std::string(kDns) +
         " accept\n";
}

// Port 53 of a family that has a tunnel resolver goes to the first of them, unless it is bound
// for one of them already or for a stub on loopback; a family without one meets the filter.
std::string redirect_rules(const std::string& family, const std::vector<std::string>& servers,
                           std::string_view loopback) {
  if (servers.empty()) return "";
  return "    " + family + " daddr != { " + std::string(loopback) + ", " + joined(servers) + " } " + std::string(kDns) +
         " dnat " + family + " to " + servers.front() + "\n";
}

}  // namespace

std::string nft_rules(const BlockSettings& settings) {
  std::vector<std::string> dns4;
  std::vector<std::string> dns6;
  for (const auto& server : settings.dns) (address_family(server) == Family::v6 ? dns6 : dns4).push_back(server);
  const std::string tunnel = "\"" + std::string(text::kTunnelName) + "\"";
  const std::string local4 = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16";
  const std::string local6 = "fc00::/7, fe80::/10";

  std::string rules = replace_table();
  rules += "table inet " + std::string(kBlockTable) + " {\n";

  // What the machine and its routed guests may send, alike.
  rules += "  chain leave {\n";
  rules += "    meta oifname \"lo\" accept\n";
  if (settings.dns.empty()) {
    rules += "    meta oifname " + tunnel + " " + std::string(kDns) + " accept\n";
  } else {
    rules += dns_rules("ip", dns4, tunnel);
    rules += dns_rules("ip6", dns6, tunnel);
  }
  // Refused rather than dropped: a resolver that sends on a link of its choice (resolved binds
  // each server's socket to its link) learns at once that this server is gone, instead of
  // waiting out its time-out for every name; the refusal never leaves the machine. TCP gets a
  // reset: resolved tries TCP right after UDP, and the kernel's rate limit on ICMP errors (one a
  // second) would hold back the second refusal, so its connect waited for a SYN resent 1 s on.
  rules += "    udp dport 53 reject\n";
  rules += "    tcp dport 53 reject with tcp reset\n";
  rules += "    udp dport { 137, 5355 } drop\n";
  rules += "    meta oifname " + tunnel + " accept\n";
  rules += "  }\n";

  rules += "  chain local {\n";
  rules += "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
           "nd-redirect } accept\n";
  rules += "    ip daddr { " + local4 + ", 224.0.0.0/4 } accept\n";
  rules += "    ip6 daddr { " + local6 + ", ff00::/8 } accept\n";
  rules += "  }\n";

  rules += "  chain output {\n    type filter hook output priority filter; policy drop;\n";
  rules += "    ip daddr " + std::string(kProbeAddress) + " udp dport " + std::to_string(kProbePort) + " drop\n";
  rules += "    jump leave\n";
  rules += "    " + (settings.mark ? "meta mark " + hex(*settings.mark) + " " : std::string()) +
           ip_keyword(settings.endpoint.family) + " daddr " + settings.endpoint.address + " udp dport " +
           std::to_string(settings.endpoint.port) + " accept\n";
  rules += "    udp sport 68 udp dport 67 ip daddr { 255.255.255.255, " + local4 + " } accept\n";
  rules += "    udp sport 546 udp dport 547 ip6 daddr { " + local6 + ", ff02::1:2, ff05::1:3 } accept\n";
  rules += "    jump local\n";
  rules += "  }\n";

  rules += "  chain forward {\n    type filter hook forward priority filter; policy drop;\n";
  rules += "    jump leave\n";
  rules += "    udp dport { 67, 547 } drop\n";
  rules += "    jump local\n";
  rules += "  }\n";

  if (!settings.dns.empty()) {
    rules += "  chain dns {\n    type nat hook output priority -100; policy accept;\n";
    rules += redirect_rules("ip", dns4, "127.0.0.0/8");
    rules += redirect_rules("ip6", dns6, "::1");
    rules += "  }\n";
    // Routed guests alike (a container whose resolver is a public one, as Docker's default is
    // beside a loopback stub): DNS for a server elsewhere is answered through the tunnel, not
    // refused. DNS for this machine itself (libvirt's dnsmasq, say) stays with it.
    rules += "  chain guest_dns {\n    type nat hook prerouting priority -100; policy accept;\n";
    rules += "    fib daddr type local return\n";
    rules += redirect_rules("ip", dns4, "127.0.0.0/8");
    rules += redirect_rules("ip6", dns6, "::1");
    rules += "  }\n";
  }
  rules += "}\n";
  return rules;
}

std::string nft_unblock_rules() { return replace_table(); }

}  // namespace orvane::helper
