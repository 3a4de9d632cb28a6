/*
 * Tests the block's two renderings, the nft ruleset and the pf anchor, by reading each back with a
 * small interpreter that finds the first rule matching a described packet. A table of packets then
 * checks that both renderings give every packet the verdict it expects. Other tests pin where the
 * renderings differ, the exact text of two shapes, the order of the resolver exemption and the LAN
 * gate's queue rules, and that pf's pass rules keep no state. With root and unshare, nft checks
 * every shape with -c in a namespace of its own. On Linux, libnftables also loads, lists, refuses
 * and removes the block in a forked child with its own network namespace.
 */
#include "helper/block.hpp"

#include <sys/wait.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "contract/probe.hpp"
#include "contract/tunnel_check.hpp"
#ifndef __APPLE__
#include "helper/nft.hpp"
#endif
#include "os/process.hpp"

namespace orvane::helper {
namespace {

// A fixed search path for the programs the tests run, unshare and nft.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Builds a network whose family comes from its address, so the settings below need not spell out
// families.
IpNetwork net(const std::string& address, unsigned prefix) { return {address, prefix, contract::address_family(address)}; }

// A full tunnel whose endpoint listens on port 53, with an IPv4 resolver only.
const BlockSettings kFull{.endpoint = {"192.0.2.1", 53, Family::v4},
                          .mark = 0xca6c,
                          .dns = {"10.64.0.1"},
                          .carried = {net("0.0.0.0", 0), net("::", 0)},
                          .tunnel_networks = {net("10.64.0.2", 32), net("fd00:64::2", 128)},
                          .tunnel_interface = "utun4"};
// A split tunnel that carries its own subnet, its resolver inside it; no mark.
const BlockSettings kSplit{.endpoint = {"203.0.113.10", 51820, Family::v4},
                           .dns = {"10.66.66.1"},
                           .carried = {net("10.66.66.0", 24)},
                           .tunnel_networks = {net("10.66.66.2", 32)},
                           .tunnel_interface = "utun4"};

// ---- The two renderings read back: a small reader for each, enough for the words they write.

enum class Link { loopback, tunnel, lan };
enum class Proto { udp, tcp, neighbour_discovery };
enum class Outcome { pass, drop, refuse, none };

// A packet as both readers see it. The defaults make a packet leave by the LAN link from a socket
// other than the tunnel's, with source port 40000, so only the DHCP cases set a source port.
struct Packet {
  Family family;
  std::string to;
  Proto proto;
  std::uint16_t port = 0;
  Link link = Link::lan;
  // This stands for the tunnel's own socket: the mark in nft and user root in pf.
  bool tunnel_socket = false;
  std::uint16_t from_port = 40000;
};

// Lets gtest print an outcome by name. kNames follows the order of the enum.
std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  constexpr const char* kNames[] = {"pass", "drop", "refuse", "none"};
  return out << kNames[static_cast<int>(outcome)];
}

// Words, with "{ a, b }" as one word "a b".
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string word;
  // A "{" starts a group that is read up to its "}" with trailing commas dropped, so "{ tcp, udp
  // }" becomes the one word "tcp udp". items later splits such a word again.
  while (in >> word) {
    if (word != "{") {
      out.push_back(word);
      continue;
    }
    std::string group;
    while (in >> word && word != "}") {
      if (word.ends_with(',')) word.pop_back();
      group += (group.empty() ? "" : " ") + word;
    }
    out.push_back(group);
  }
  return out;
}

// Splits a word at spaces, so a plain word gives one item and a group gives its members.
std::vector<std::string> items(const std::string& word) {
  std::vector<std::string> out;
  std::istringstream in(word);
  std::string item;
  while (in >> item) out.push_back(item);
  return out;
}

bool address_in(const std::string& word, const std::string& address) {
  for (const auto& item : items(word)) {
    const std::size_t slash = item.find('/');
    const std::string base = item.substr(0, slash);
    const unsigned whole = contract::address_family(base) == Family::v6 ? 128 : 32;
    const unsigned prefix = slash == std::string::npos ? whole : static_cast<unsigned>(std::stoul(item.substr(slash + 1)));
    if (net(base, prefix).contains(address)) return true;
  }
  return false;
}

// Each item is one port or a range with its bounds included, joined by range_mark: '-' in nft
// ("51000-51009") and ':' in pf. A plain "53" reads as the range 53 to 53.
bool port_in(const std::string& word, std::uint16_t port, char range_mark) {
  for (const auto& item : items(word)) {
    const std::size_t mark = item.find(range_mark);
    const unsigned first = static_cast<unsigned>(std::stoul(item.substr(0, mark)));
    const unsigned last = mark == std::string::npos ? first : static_cast<unsigned>(std::stoul(item.substr(mark + 1)));
    if (port >= first && port <= last) return true;
  }
  return false;
}

// Neighbour discovery goes by nft's name here; pf_outcome uses icmp6 for it itself.
const char* proto_name(Proto proto) { return proto == Proto::udp ? "udp" : proto == Proto::tcp ? "tcp" : "icmpv6"; }

// The verdict of the nft chain `chain` for `packet`: its first rule that matches.
Outcome nft_outcome(const std::string& script, const std::string& chain, const Packet& p) {
  // These are the link names the renderings use: lo, orvanevpn for the tunnel, and eth0, which
  // matches no rule name, for the LAN.
  const std::string link = p.link == Link::loopback ? "lo" : p.link == Link::tunnel ? "orvanevpn" : "eth0";
  std::istringstream in(script);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Reading starts at the chain's own header. The header and its "type ... hook" line are
    // skipped, and the chain's closing "  }" ends the search.
    if (line == "  chain " + chain + " {") inside = true;
    if (!inside || line.starts_with("  chain") || line.find("hook") != std::string::npos) continue;
    if (line == "  }") break;
    const auto w = words(line);
    // Each word before the verdict narrows the match. The loop stops at the first condition that
    // fails or at accept, drop or reject, and i is then left on the verdict word.
    bool matches = true;
    std::size_t i = 0;
    for (; i < w.size() && matches; ++i) {
      const std::string& word = w[i];
      const std::string next = i + 1 < w.size() ? w[i + 1] : "";
      if (word == "accept" || word == "drop" || word == "reject") break;
      if (word == "oifname") {
        // "oifname != X" matches every link except X and uses up two words; "oifname X" uses up
        // one.
        matches = next == "!=" ? w[i + 2] != "\"" + link + "\"" : next == "\"" + link + "\"";
        i += next == "!=" ? 2 : 1;
      } else if (word == "meta" && next == "mark") {
        // Any "meta mark" condition counts as the tunnel's socket, whatever mark value follows it.
        matches = p.tunnel_socket;
        i += 2;
      } else if (word == "ct") {
        // None of these packets went through the redirect, so "ct status dnat" rules never match.
        // The reader thus leaves out the redirect, which only nft has.
        matches = false;  // nothing here was redirected
      } else if (word == "ip" || word == "ip6") {
        // The word after ip or ip6 is taken to be daddr. The family must agree and the destination
        // must lie in the set.
        matches = p.family == (word == "ip6" ? Family::v6 : Family::v4) && address_in(w[i + 2], p.to);
        i += 2;
      } else if (word == "meta" && next == "nfproto") {
        matches = (w[i + 2] == "ipv6") == (p.family == Family::v6);
        i += 2;
      } else if (word == "meta" && next == "l4proto") {
        // A two-member group such as "tcp udp" matches any TCP or UDP packet. A
        // neighbour-discovery packet, or a single name, has to equal the packet's own protocol
        // name.
        matches = p.proto != Proto::neighbour_discovery && items(w[i + 2]).size() == 2
                      ? true
                      : w[i + 2] == proto_name(p.proto);
        i += 2;
      } else if (word == "udp" || word == "tcp" || word == "th") {
        // "th" ports apply to any protocol, while udp and tcp also require that protocol. "sport"
        // checks the source port, and anything else checks the destination port.
        if (word != "th") matches = word == proto_name(p.proto);
        matches = matches && port_in(w[i + 2], next == "sport" ? p.from_port : p.port, '-');
        i += 2;
      } else if (word == "icmpv6") {
        // icmpv6 type words stand for neighbour discovery, the only ICMPv6 packet the cases send.
        matches = p.proto == Proto::neighbour_discovery;
        i += 2;
      } else {
        ADD_FAILURE() << "a word the reader does not know: " << word << " in " << line;
        return Outcome::none;
      }
    }
    if (!matches) continue;
    if (w[i] == "accept") return Outcome::pass;
    if (w[i] == "drop") return Outcome::drop;
    // Any other verdict word is a reject, with or without "with tcp reset", and counts as a
    // refusal.
    return Outcome::refuse;
  }
  // When no rule matches, the chain's policy is not applied: the answer is none, which no case
  // expects.
  return Outcome::none;
}

// The verdict of the pf anchor for `packet`: its first `quick` rule that matches.
Outcome pf_outcome(const std::string& anchor, const Packet& p) {
  // utun4 is the tunnel interface that both settings name.
  const std::string link = p.link == Link::loopback ? "lo0" : p.link == Link::tunnel ? "utun4" : "en0";
  std::istringstream in(anchor);
  std::string line;
  while (std::getline(in, line)) {
    const auto w = words(line);
    // A line starts "pass out quick" or "block drop|return out quick". The verdict comes from its
    // first two words, and block return counts as a refusal.
    const Outcome outcome = w[0] == "pass" ? Outcome::pass : w[1] == "drop" ? Outcome::drop : Outcome::refuse;
    // Conditions start at index 3 for pass and 4 for block, since block has one more word.
    std::size_t i = w[0] == "pass" ? 3 : 4;  // past "out quick"
    bool matches = true;
    for (; i < w.size() && matches; ++i) {
      const std::string& word = w[i];
      const std::string next = i + 1 < w.size() ? w[i + 1] : "";
      if (word == "on") {
        matches = next == link;
        ++i;
      } else if (word == "inet" || word == "inet6") {
        matches = (word == "inet6") == (p.family == Family::v6);
      } else if (word == "proto") {
        const auto protos = items(next);
        const std::string name = p.proto == Proto::neighbour_discovery ? "icmp6" : proto_name(p.proto);
        matches = std::find(protos.begin(), protos.end(), name) != protos.end();
        ++i;
      } else if (word == "from") {
        // "from any" is skipped. An optional "port" clause after it checks the source port, which
        // the DHCP rules require to be 68 or 546.
        ++i;  // any
        if (w[i + 1] == "port") {
          matches = port_in(w[i + 2], p.from_port, ':');
          i += 2;
        }
      } else if (word == "to") {
        matches = next == "any" || address_in(next, p.to);
        ++i;
      } else if (word == "port") {
        matches = port_in(next, p.port, ':');
        ++i;
      } else if (word == "user") {
        // "user root" counts as the tunnel's socket.
        matches = p.tunnel_socket;
        ++i;
      } else if (word == "no") {
        // Skips "state" in "no state", which does not affect the verdict.
        ++i;
      } else if (word != "all" && word != "icmp6-type" && word.find("neighbrsol") == std::string::npos) {
        ADD_FAILURE() << "a word the reader does not know: " << word << " in " << line;
        return Outcome::none;
      }
    }
    if (matches) return outcome;
  }
  // Unlike nft_outcome, falling off the end passes.
  return Outcome::pass;  // pf's main ruleset goes on
}

struct AgreeCase {
  const char* what;
  const BlockSettings* settings;
  Packet packet;
  Outcome expected;
};

// Each case names its settings, a packet and the verdict that both renderings must give. The
// fields a case leaves out take Packet's defaults.
const AgreeCase kAgree[] = {
    {"the probe on loopback", &kFull,
     {Family::v4, std::string(contract::kProbe.address), Proto::udp, contract::kProbe.last_port, Link::loopback},
     Outcome::drop},
    {"other loopback UDP", &kFull, {Family::v4, "127.0.0.1", Proto::udp, 5000, Link::loopback}, Outcome::pass},
    {"a stub resolver on loopback", &kFull, {Family::v4, "127.0.0.53", Proto::tcp, 53, Link::loopback}, Outcome::pass},
    {"WireGuard to an endpoint on port 53", &kFull, {Family::v4, "192.0.2.1", Proto::udp, 53, Link::lan, true},
     Outcome::pass},
    {"any other socket to the endpoint's port 53", &kFull, {Family::v4, "192.0.2.1", Proto::udp, 53}, Outcome::refuse},
    {"DNS through the tunnel to its resolver", &kFull, {Family::v4, "10.64.0.1", Proto::udp, 53, Link::tunnel},
     Outcome::pass},
    {"DNS over TLS to the tunnel's resolver in the clear", &kFull, {Family::v4, "10.64.0.1", Proto::tcp, 853},
     Outcome::refuse},
    {"DNS over TLS to the tunnel's resolver through it", &kFull,
     {Family::v4, "10.64.0.1", Proto::tcp, 853, Link::tunnel}, Outcome::pass},
    {"the tunnel's subnet in the clear", &kFull, {Family::v4, "10.64.0.2", Proto::udp, 5000}, Outcome::refuse},
    {"the tunnel's IPv6 address in the clear", &kFull, {Family::v6, "fd00:64::2", Proto::tcp, 22}, Outcome::refuse},
    {"the LAN's resolver", &kFull, {Family::v4, "192.168.1.1", Proto::udp, 53}, Outcome::refuse},
    {"IPv6 DNS over TCP with no IPv6 tunnel resolver", &kFull,
     {Family::v6, "2001:db8::53", Proto::tcp, 53, Link::tunnel}, Outcome::refuse},
    {"the outside in the clear", &kFull, {Family::v4, "198.51.100.7", Proto::tcp, 443}, Outcome::drop},
    {"IPv6 outside in the clear", &kFull, {Family::v6, "2001:db8::7", Proto::tcp, 443}, Outcome::drop},
    {"the outside through the tunnel", &kFull, {Family::v4, "198.51.100.7", Proto::tcp, 443, Link::tunnel},
     Outcome::pass},
    {"a file share on the LAN", &kFull, {Family::v4, "192.168.1.20", Proto::tcp, 445}, Outcome::pass},
    {"mDNS", &kFull, {Family::v4, "224.0.0.251", Proto::udp, 5353}, Outcome::pass},
    {"LLMNR", &kFull, {Family::v6, "ff02::1:3", Proto::udp, 5355}, Outcome::refuse},
    {"NetBIOS names", &kFull, {Family::v4, "192.168.1.255", Proto::udp, 137}, Outcome::refuse},
    {"DHCP", &kFull, {Family::v4, "255.255.255.255", Proto::udp, 67, Link::lan, false, 68}, Outcome::pass},
    {"DHCPv6 to all servers", &kFull, {Family::v6, "ff05::1:3", Proto::udp, 547, Link::lan, false, 546}, Outcome::pass},
    {"neighbour discovery", &kFull, {Family::v6, "ff02::1:ff00:1", Proto::neighbour_discovery}, Outcome::pass},
    {"a split tunnel's network in the clear", &kSplit, {Family::v4, "10.66.66.5", Proto::tcp, 22}, Outcome::refuse},
    {"a split tunnel's network through it", &kSplit, {Family::v4, "10.66.66.5", Proto::tcp, 22, Link::tunnel},
     Outcome::pass},
    {"what a split tunnel does not carry", &kSplit, {Family::v4, "198.51.100.7", Proto::tcp, 443}, Outcome::pass},
    {"IPv6 beside a split tunnel", &kSplit, {Family::v6, "2001:db8::7", Proto::udp, 443}, Outcome::pass},
    {"DNS beside a split tunnel", &kSplit, {Family::v4, "8.8.8.8", Proto::udp, 53}, Outcome::refuse},
    {"DNS through a split tunnel", &kSplit, {Family::v4, "10.66.66.1", Proto::tcp, 53, Link::tunnel}, Outcome::pass},
};

TEST(Block, BothRenderingsGiveEachPacketTheSameVerdict) {
  for (const auto& c : kAgree) {
    SCOPED_TRACE(c.what);
    // Only the output chain is read, because the forward chain judges guests' packets, which pf
    // has no counterpart for.
    EXPECT_EQ(nft_outcome(nft_rules(*c.settings), "output", c.packet), c.expected);
    EXPECT_EQ(pf_outcome(pf_rules(*c.settings), c.packet), c.expected);
  }
}

// What the two renderings hold apart, each with its reason in the plan: guests' DHCP, the
// tunnel's socket (nft without a mark takes any socket, pf only root's), and the DNS redirect,
// which only nft has.
TEST(Block, WhereTheRenderingsDiffer) {
  // A guest's DHCP reaches the forward chain, whose policy drops it, while the host's own DHCP
  // passes in nft's output chain and in pf.
  const Packet dhcp{Family::v4, "255.255.255.255", Proto::udp, 67, Link::lan, false, 68};
  EXPECT_EQ(nft_outcome(nft_rules(kFull), "forward", dhcp), Outcome::drop);
  EXPECT_EQ(nft_outcome(nft_rules(kFull), "output", dhcp), Outcome::pass);
  EXPECT_EQ(pf_outcome(pf_rules(kFull), dhcp), Outcome::pass);
  // A split tunnel lets its WireGuard endpoint through in both renderings, while a full tunnel
  // refuses any other socket's traffic to its endpoint on port 53.
  const Packet wireguard{Family::v4, "203.0.113.10", Proto::udp, 51820};
  EXPECT_EQ(nft_outcome(nft_rules(kSplit), "output", wireguard), Outcome::pass);
  EXPECT_EQ(nft_outcome(nft_rules(kFull), "output", {Family::v4, "192.0.2.1", Proto::udp, 53}), Outcome::refuse);
  EXPECT_EQ(pf_outcome(pf_rules(kSplit), wireguard), Outcome::pass);  // left alone by a split tunnel
  EXPECT_EQ(pf_outcome(pf_rules(kFull), {Family::v4, "192.0.2.1", Proto::udp, 53}), Outcome::refuse);
  // Any rule of the plan outside the filter stage, or on the forward hook, must come from nft
  // alone.
  for (const auto& rule : block_plan(kFull).rules) {
    if (rule.stage != Stage::filter || rule.direction == Direction::forward) {
      EXPECT_EQ(rule.renderer, Renderer::nft) << "only nft has a redirect, a postrouting filter and a forward hook";
    }
  }
}

// pf's default for pass rules (flags S/SA keep state) drops a local server's SYN-ACK.
TEST(Block, PfPassesWithoutState) {
  // At least three pass lines are required in each anchor, so the test cannot pass on an anchor
  // that has almost no pass rules.
  for (const auto* settings : {&kFull, &kSplit}) {
    std::istringstream in(pf_rules(*settings));
    std::string line;
    int passes = 0;
    while (std::getline(in, line)) {
      if (!line.starts_with("pass")) continue;
      ++passes;
      EXPECT_TRUE(line.ends_with(" no state")) << line;
    }
    EXPECT_GE(passes, 3);
  }
}

// Before wireguard-go names its utun interface, nothing passes through a tunnel on a Mac.
TEST(Block, PfBeforeTheTunnelIsKnown) {
  // Without a tunnel interface, no pf rule names a utun. DNS through the tunnel is refused and
  // other tunnel traffic is dropped, but root's socket to the endpoint still passes.
  BlockSettings before = kFull;
  before.tunnel_interface.reset();
  const std::string anchor = pf_rules(before);
  EXPECT_EQ(anchor.find(" on utun"), std::string::npos);
  EXPECT_EQ(pf_outcome(anchor, {Family::v4, "10.64.0.1", Proto::udp, 53, Link::tunnel}), Outcome::refuse);
  EXPECT_EQ(pf_outcome(anchor, {Family::v4, "198.51.100.7", Proto::tcp, 443, Link::tunnel}), Outcome::drop);
  EXPECT_EQ(pf_outcome(anchor, {Family::v4, "192.0.2.1", Proto::udp, 53, Link::lan, true}), Outcome::pass);
}

TEST(Block, HeldNetworksAreNamedOnceEach) {
  BlockSettings settings = kSplit;
  settings.dns = {"10.66.66.1", "10.66.66.1", "10.9.0.1"};
  settings.carried = {net("10.66.66.7", 24), net("10.66.0.0", 16)};
  const std::string rules = nft_rules(settings);
  EXPECT_NE(rules.find("    ip daddr { 10.9.0.1, 10.66.0.0/16 } reject\n"), std::string::npos) << rules;
  EXPECT_NE(rules.find("dnat ip to 10.66.66.1\n"), std::string::npos) << rules;
}

// The exact scripts of two shapes, as nft and pf get them.
TEST(Block, ExactRenderings) {
  // Adding the table before deleting it lets the delete succeed whether or not the block is
  // loaded.
  EXPECT_EQ(nft_unblock_rules(), "add table inet vpn-orvane\ndelete table inet vpn-orvane\n");
  // The probe's target is the platform's own (contract/probe.hpp).
  const std::string probe(contract::kProbe.address);
  const std::string first = std::to_string(contract::kProbe.first_port);
  const std::string last = std::to_string(contract::kProbe.last_port);
  // The nat chains send every other DNS query to the one IPv4 resolver, except traffic to the
  // endpoint, to local addresses and to the resolver itself. The filter chains pass redirected
  // queries, and "leaving" drops any redirected query that would leave outside the tunnel.
  EXPECT_EQ(nft_rules(kSplit), R"(add table inet vpn-orvane
delete table inet vpn-orvane
table inet vpn-orvane {
  chain redirect_out {
    type nat hook output priority -100; policy accept;
    ip daddr 203.0.113.10 udp dport 51820 accept
    fib daddr type local accept
    ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept
    meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to 10.66.66.1
  }
  chain redirect_forward {
    type nat hook prerouting priority -100; policy accept;
    fib daddr type local accept
    ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept
    meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to 10.66.66.1
  }
  chain output {
    type filter hook output priority filter; policy drop;
    oifname "lo" ip daddr )" + probe + " udp dport " + first + "-" + last + R"( drop
    oifname "lo" accept
    ip daddr 203.0.113.10 udp dport 51820 accept
    ct status dnat ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept
    oifname "orvanevpn" ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept
    tcp dport 53 reject with tcp reset
    meta l4proto { tcp, udp } th dport 53 reject
    udp dport { 137, 5355 } reject
    oifname "orvanevpn" accept
    ip daddr 10.66.66.0/24 meta l4proto tcp reject with tcp reset
    ip daddr 10.66.66.0/24 reject
    accept
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    oifname "orvanevpn" ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept
    tcp dport 53 reject with tcp reset
    meta l4proto { tcp, udp } th dport 53 reject
    udp dport { 137, 5355 } reject
    oifname "orvanevpn" accept
    ip daddr 10.66.66.0/24 meta l4proto tcp reject with tcp reset
    ip daddr 10.66.66.0/24 reject
    accept
  }
  chain leaving {
    type filter hook postrouting priority filter; policy accept;
    ct status dnat oifname != "orvanevpn" ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 drop
  }
  chain tunnel_source {
    type nat hook postrouting priority srcnat; policy accept;
    ct status dnat oifname "orvanevpn" ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 masquerade
  }
}
)");
  // A full tunnel in pf has no redirect: DNS passes only through utun4 to the tunnel's resolver,
  // and the last rule drops whatever the earlier rules left.
  EXPECT_EQ(pf_rules(kFull), "block drop out quick on lo0 inet proto udp from any to " + probe + " port " + first + ":" +
                                 last + R"(
pass out quick on lo0 all no state
pass out quick inet proto udp from any to 192.0.2.1 port 53 user root no state
pass out quick on utun4 inet proto { tcp, udp } from any to 10.64.0.1 port 53 no state
block return out quick proto { tcp, udp } from any to any port 53
block return out quick proto udp from any to any port { 137, 5355 }
pass out quick on utun4 all no state
block return out quick inet from any to { 10.64.0.1, 10.64.0.2 }
block return out quick inet6 from any to fd00:64::2
pass out quick inet proto udp from any port 68 to { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67 no state
pass out quick inet6 proto udp from any port 546 to { fc00::/7, fe80::/10, ff02::1:2, ff05::1:3 } port 547 no state
pass out quick inet6 proto icmp6 all icmp6-type { routersol, routeradv, neighbrsol, neighbradv, redir } no state
pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } no state
pass out quick inet6 from any to { fc00::/7, fe80::/10, ff00::/8 } no state
block drop out quick all
)");
}

// Tests that run nft need root and an unshare that can start nft in a new network namespace;
// otherwise they are skipped.
bool have_namespaces() {
  if (::geteuid() != 0) return false;
  const auto probe = os::run({.program = "unshare", .args = {"-n", "nft", "--version"}, .path = kSystemPath});
  return probe && probe->success();
}

// nft itself judges every shape, in a network namespace of the test's own, without loading (-c).
// systemd-resolved binds each query's socket to the link of its server: its queries to the LAN's
// server are left as they are (and refused by the filter at once), never rewritten into queries
// that could only leave by the LAN's link and be dropped there.
TEST(Block, ALinkBoundResolversQueriesAreRefusedNotRedirected) {
  BlockSettings resolved = kFull;
  resolved.link_bound_resolver_user = 990;
  const std::string rules = nft_rules(resolved);
  // The exemption for the resolver's user must come before the first dnat, so its queries are
  // never rewritten. Without that user, no skuid appears at all.
  const std::size_t exempt = rules.find("meta skuid 990 meta l4proto { tcp, udp } th dport 53");
  ASSERT_NE(exempt, std::string::npos) << rules;
  EXPECT_LT(exempt, rules.find("dnat")) << rules;
  EXPECT_EQ(nft_rules(kFull).find("skuid"), std::string::npos);
  EXPECT_EQ(pf_rules(resolved), pf_rules(kFull)) << "pf redirects nothing";
}

// With the gate, resolved's UDP queries to the local ranges by a link other than the tunnel go to
// its queue, and nothing else does: not TCP, not the tunnel's own addresses, not other users'.
TEST(Block, ResolvedsQueriesToTheLocalNetworkGoThroughTheGate) {
  BlockSettings gated = kFull;
  gated.link_bound_resolver_user = 990;
  gated.lan_gate = true;
  const std::string rules = nft_rules(gated);
  // Queued packets go to kLanGateQueue, so the expected rules include that number.
  const std::string queue = "queue num " + std::to_string(kLanGateQueue);
  const std::size_t gate4 = rules.find("oifname != \"orvanevpn\" meta skuid 990 ip daddr { 10.0.0.0/8, "
                                       "172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } udp dport 53 " + queue);
  const std::size_t gate6 =
      rules.find("oifname != \"orvanevpn\" meta skuid 990 ip6 daddr { fc00::/7, fe80::/10 } udp dport 53 " + queue);
  ASSERT_NE(gate4, std::string::npos) << rules;
  ASSERT_NE(gate6, std::string::npos) << rules;
  // The tunnel's own addresses are in 10/8 and fd00::/8, and stay refused.
  const std::size_t held = rules.find("ip daddr { 10.64.0.1, 10.64.0.2 } meta l4proto { tcp, udp } th dport 53 reject");
  ASSERT_NE(held, std::string::npos) << rules;
  EXPECT_LT(held, gate4);
  // The IPv6 gate rule must come before the rule that refuses all other DNS, so these queries
  // reach the queue before any refusal.
  EXPECT_LT(gate6, rules.find("meta l4proto { tcp, udp } th dport 53 reject\n", gate6)) << "before DNS is refused";
  // No queue appears after the IPv6 gate line, which is the later of the two gate lines.
  EXPECT_EQ(rules.find(queue, rules.find('\n', gate6)), std::string::npos) << "nothing else is queued";
  // Without the resolver's user, or without the gate, nothing is queued: those queries are refused.
  BlockSettings no_user = gated;
  no_user.link_bound_resolver_user.reset();
  BlockSettings no_gate = gated;
  no_gate.lan_gate = false;
  for (const auto* settings : {&no_user, &no_gate}) EXPECT_EQ(nft_rules(*settings).find("queue"), std::string::npos);
  EXPECT_EQ(pf_rules(gated), pf_rules(kFull)) << "a Mac has no such resolver";
}

TEST(Block, EveryShapeIsARulesetThatNftAccepts) {
  if (!have_namespaces()) GTEST_SKIP() << "nft needs root, in a network namespace of its own";
  BlockSettings dual = kFull;
  // Together with the fixtures, these variants cover both resolver families, no resolver with an
  // IPv6 endpoint, the resolver exemption, and the gate.
  dual.dns = {"10.64.0.1", "fd00:64::1"};
  BlockSettings bare = kSplit;
  bare.dns.clear();
  bare.endpoint = {"2001:db8::1", 51820, Family::v6};
  BlockSettings resolved = kFull;
  resolved.link_bound_resolver_user = 990;
  BlockSettings gated = resolved;
  gated.lan_gate = true;
  gated.dns = dual.dns;
  // With -c, nft checks the script without loading it, in a namespace that unshare -n makes for
  // that one run.
  const auto check = [](const std::string& script) {
    return os::run({.program = "unshare", .args = {"-n", "nft", "-c", "-f", "-"}, .path = kSystemPath,
                    .input = os::Input::piped},
                   script);
  };
  std::vector<std::string> scripts{nft_unblock_rules(), nft_rules(kFull), nft_rules(kSplit), nft_rules(dual),
                                   nft_rules(bare), nft_rules(resolved)};
  // The gate's queue needs the kernel's nft_queue, which some kernels lack (the helper then loads
  // the block without the gate).
  const auto queue = check("table inet probe { chain c { type filter hook output priority 0; queue num 1; } }\n");
  if (queue && queue->success()) {
    scripts.push_back(nft_rules(gated));
  } else {
    std::cout << "[ NOTE     ] this kernel has no nftables queue; the gate's shape is left out\n";
  }
  for (const auto& script : scripts) {
    const auto checked = check(script);
    ASSERT_TRUE(checked) << checked.error().text();
    // nft's own error output is printed with the script it refused.
    EXPECT_TRUE(checked->success()) << checked->err << script;
  }
}

#ifndef __APPLE__
// Runs `step` in a child in a network namespace of its own; its exit status is the answer.
int in_own_namespace(int (*step)()) {
  // A fork failure or an exit other than a normal one gives -1, and a failed unshare gives 64. Any
  // of these fails the test's comparison with 0.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(64);
    ::_exit(step());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// libnftables loads the block in one go and lists it; a refusal is nft's own words on one line.
TEST(Nft, TheLibraryLoadsTheBlockAndSaysWhyItRefuses) {
  if (!have_namespaces()) GTEST_SKIP() << "nftables needs root, in a network namespace of its own";
  const int status = in_own_namespace([] {
    // Each failed step sets its own bit, so one exit status reports them all.
    int answer = 0;
    const auto loaded = run_nft(nft_rules(kFull));
    if (!loaded) answer |= 1;
    const auto listed = run_nft("list tables");
    if (!listed || listed->find("table inet vpn-orvane\n") == std::string::npos) answer |= 2;
    // "frobnicate" is no nft word, so this rule must be refused with one line that starts "nft -f
    // failed: ".
    const auto refused = run_nft("add rule inet vpn-orvane output ip daddr 10.0.0.1 frobnicate\n");
    if (refused || !refused.error().text().starts_with("nft -f failed: ") ||
        refused.error().text().find('\n') != std::string::npos) {
      answer |= 4;
    }
    // The namespace started with no tables, so after the block is removed the listing must be
    // empty.
    const auto removed = run_nft(nft_unblock_rules());
    const auto after = run_nft("list tables");
    if (!removed || !after || !after->empty()) answer |= 8;
    return answer;
  });
  EXPECT_EQ(status, 0) << "1: not loaded, 2: not listed, 4: the refusal not one line of nft's, 8: not removed";
}
#endif

}  // namespace
}  // namespace orvane::helper
