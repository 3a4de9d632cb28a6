// The block's plan as an nftables table of our own (block.cpp says what each rule is for).

#include <cstdint>
#include <string>
#include <vector>

#include "helper/block.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {
namespace {

std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

std::string ports_text(const std::vector<PortRange>& ports) {
  std::vector<std::string> items;
  for (const auto& range : ports) {
    items.push_back(std::to_string(range.first) +
                    (range.last == range.first ? std::string() : "-" + std::to_string(range.last)));
  }
  return set_text(items);
}

std::string family_keyword(Family family) { return family == Family::v6 ? "ip6" : "ip"; }

// Adding the table first makes the delete succeed whether or not a block was there.
std::string replace_table() {
  const std::string table = "table inet " + std::string(kBlockTable);
  return "add " + table + "\ndelete " + table + "\n";
}

class NftRenderer {
 public:
  explicit NftRenderer(const BlockSettings& settings) : settings_(settings) {}

  // The rule's statements, one line per nft rule (a refusal of TCP and more takes two).
  std::vector<std::string> lines(const BlockRule& rule) const {
    if (rule.verdict != Verdict::refuse) return {match(rule.match) + verdict(rule)};
    const bool tcp_only = rule.match.protocol == Protocol::tcp;
    const bool tcp_too = rule.match.protocol == Protocol::tcp_udp || rule.match.protocol == Protocol::any;
    if (!tcp_only && !tcp_too) return {match(rule.match) + "reject"};
    Match tcp = rule.match;
    tcp.protocol = Protocol::tcp;
    std::vector<std::string> out{match(tcp) + "reject with tcp reset"};
    if (tcp_too) out.push_back(match(rule.match) + "reject");
    return out;
  }

 private:
  std::string match(const Match& m) const {
    std::string text;
    const auto word = [&text](const std::string& part) { text += part + " "; };
    if (m.redirected) word("ct status dnat");
    const std::string tunnel = "\"" + std::string(text::kTunnelName) + "\"";
    switch (m.interface) {
      case Interface::any: break;
      case Interface::loopback: word("oifname \"lo\""); break;
      case Interface::tunnel: word("oifname " + tunnel); break;
      case Interface::not_tunnel: word("oifname != " + tunnel); break;
    }
    if (m.tunnel_socket && settings_.mark) word("meta mark " + hex(*settings_.mark));
    if (m.socket_user) word("meta skuid " + std::to_string(*m.socket_user));
    if (m.to_this_machine) word("fib daddr type local");
    if (!m.to.empty()) {
      word(family_keyword(m.family) + " daddr " + set_text(m.to));
    } else if (m.family != Family::none && m.protocol != Protocol::neighbour_discovery) {
      word(m.family == Family::v6 ? "meta nfproto ipv6" : "meta nfproto ipv4");
    }
    const std::string ports = ports_text(m.ports);
    const std::string from = m.from_port ? std::to_string(*m.from_port) : std::string();
    switch (m.protocol) {
      case Protocol::any: break;
      case Protocol::udp:
      case Protocol::tcp: {
        const std::string name = m.protocol == Protocol::udp ? "udp" : "tcp";
        if (!from.empty()) word(name + " sport " + from);
        if (!ports.empty()) word(name + " dport " + ports);
        if (from.empty() && ports.empty()) word("meta l4proto " + name);
        break;
      }
      case Protocol::tcp_udp:
        word("meta l4proto { tcp, udp }");
        if (!from.empty()) word("th sport " + from);
        if (!ports.empty()) word("th dport " + ports);
        break;
      case Protocol::neighbour_discovery:
        word("icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
             "nd-redirect }");
        break;
    }
    return text;
  }

  static std::string verdict(const BlockRule& rule) {
    switch (rule.verdict) {
      case Verdict::pass: return "accept";
      case Verdict::drop: return "drop";
      case Verdict::refuse: return "reject";
      case Verdict::redirect_dns: return "dnat " + family_keyword(rule.match.family) + " to " + rule.target;
      case Verdict::masquerade: return "masquerade";
      case Verdict::lan_gate: return "queue num " + std::to_string(kLanGateQueue);
    }
    return "drop";
  }

  const BlockSettings& settings_;
};

struct Chain {
  const char* name;
  const char* hook;  // type, hook and priority
  const char* policy;
  Stage stage;
  Direction direction;  // which rules it takes: those of this direction and of both
  bool nat;             // takes the nat verdicts (redirect, masquerade) or the filter ones
};

// Filter chains before nat ones at the same hook: at postrouting, what may not leave is dropped
// before the masquerade.
constexpr Chain kChains[] = {
    {"redirect_out", "type nat hook output priority -100", "accept", Stage::redirect, Direction::out, true},
    {"redirect_forward", "type nat hook prerouting priority -100", "accept", Stage::redirect, Direction::forward,
     true},
    {"output", "type filter hook output priority filter", "drop", Stage::filter, Direction::out, false},
    {"forward", "type filter hook forward priority filter", "drop", Stage::filter, Direction::forward, false},
    {"leaving", "type filter hook postrouting priority filter", "accept", Stage::leaving, Direction::both, false},
    {"tunnel_source", "type nat hook postrouting priority srcnat", "accept", Stage::leaving, Direction::both, true},
};

bool takes(const Chain& chain, const BlockRule& rule) {
  if (rule.stage != chain.stage) return false;
  if (chain.direction != Direction::both && rule.direction != Direction::both && rule.direction != chain.direction) {
    return false;
  }
  // At the leaving stage a filter chain takes pass and drop, the nat chain the masquerade.
  if (chain.stage == Stage::leaving) return (rule.verdict == Verdict::masquerade) == chain.nat;
  return true;
}

}  // namespace

std::string nft_rules(const BlockSettings& settings) {
  const BlockPlan plan = block_plan(settings);
  const NftRenderer renderer(settings);
  std::string rules = replace_table();
  rules += "table inet " + std::string(kBlockTable) + " {\n";
  for (const auto& chain : kChains) {
    std::string body;
    for (const auto& rule : plan.rules) {
      if (!takes(chain, rule)) continue;
      for (const auto& line : renderer.lines(rule)) body += "    " + line + "\n";
    }
    // A nat or leaving chain without rules is left out; the filter chains always hold.
    if (body.empty() && chain.stage != Stage::filter) continue;
    rules += "  chain " + std::string(chain.name) + " {\n    " + chain.hook + "; policy " + chain.policy + ";\n" +
             body + "  }\n";
  }
  rules += "}\n";
  return rules;
}

std::string nft_unblock_rules() { return replace_table(); }

}  // namespace orvane::helper
