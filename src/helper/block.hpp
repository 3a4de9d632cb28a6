#pragma once

// The block: while the tunnel is up, what may leave the machine, or be forwarded out of it, other
// than through the tunnel. block_plan describes it once, as an ordered list of rules (block.cpp
// says what each rule is for); nft_rules and pf_rules only translate that list, to nftables' table
// `inet vpn-orvane` on Linux and to the pf anchor `com.apple/vpn-orvane` on macOS. Every address
// comes from a checked configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tunnel_check.hpp"  // address_family, for callers
#include "contract/tunnel_config.hpp"

namespace orvane::helper {

using contract::Family;
using contract::IpNetwork;

inline constexpr std::string_view kBlockTable = "vpn-orvane";
// The pf anchor: the stock /etc/pf.conf evaluates it through its `anchor "com.apple/*"` line, so
// the system's main ruleset stays untouched.
inline constexpr std::string_view kPfAnchor = "com.apple/vpn-orvane";
// The netfilter queue through which the block hands systemd-resolved's queries to a local
// network's addresses to vpn-orvane-lan-gate; with no program on it, the kernel drops them.
inline constexpr std::uint16_t kLanGateQueue = 20310;

// A numeric address with a port.
struct Destination {
  std::string address;
  std::uint16_t port = 0;
  Family family = Family::none;

  bool operator==(const Destination&) const = default;
};

struct BlockSettings {
  Destination endpoint;                      // numeric, resolved: WireGuard's UDP goes there
  std::optional<std::uint32_t> mark{};       // Linux: the tunnel socket's fwmark (none: any socket)
  std::vector<std::string> dns{};            // the tunnel's resolvers, numeric
  std::vector<IpNetwork> carried{};          // AllowedIPs; a default route of either family: all
  std::vector<IpNetwork> tunnel_networks{};  // the Address networks
  // macOS: the utunN interface once wireguard-go has named it; until then nothing passes through
  // a tunnel. Linux's is always text::kTunnelName, which nft matches before the link exists.
  std::optional<std::string> tunnel_interface{};
  // Linux: the user of the resolver daemon that binds each query's socket to its link
  // (systemd-resolved's), when the system runs it.
  std::optional<std::uint32_t> link_bound_resolver_user{};
  // Linux, with such a resolver: its queries to addresses on the local network go through
  // vpn-orvane-lan-gate (lan_names.hpp), which lets only local names out; without it, refused.
  bool lan_gate = false;
};

// Where on a packet's way out a rule applies, in the order the packet meets them.
enum class Stage {
  redirect,  // before its route is chosen: a DNS query's destination may be rewritten
  filter,    // whether it may leave
  leaving,   // once its route is final, on the interface it really leaves by
};

enum class Direction { out, forward, both };  // the machine's own, routed guests', or both
enum class Interface { any, loopback, tunnel, not_tunnel };
enum class Protocol { any, udp, tcp, tcp_udp, neighbour_discovery };
// refuse: TCP gets a reset, anything else an ICMP error. redirect_dns: to BlockRule::target.
// lan_gate: handed to vpn-orvane-lan-gate, which accepts or drops it; dropped while none listens.
enum class Verdict { pass, drop, refuse, redirect_dns, masquerade, lan_gate };
// Which renderings hold a rule; block.cpp says why wherever pf's leaves one out.
enum class Renderer { both, nft };

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  bool operator==(const PortRange&) const = default;
};

// What a rule matches; every field left at its default matches anything.
struct Match {
  Family family = Family::none;      // none: either family
  std::vector<std::string> to{};     // destination addresses or networks of `family`
  Protocol protocol = Protocol::any;
  std::optional<std::uint16_t> from_port{};
  std::vector<PortRange> ports{};    // destination ports
  Interface interface = Interface::any;
  bool tunnel_socket = false;        // sent by the tunnel's own socket
  bool redirected = false;           // its destination was rewritten at the redirect stage
  bool to_this_machine = false;      // its destination is an address of this machine
  std::optional<std::uint32_t> socket_user{};  // sent by a socket of this user (nft only)

  bool operator==(const Match&) const = default;
};

struct BlockRule {
  Stage stage = Stage::filter;
  Direction direction = Direction::both;
  Match match{};
  Verdict verdict = Verdict::drop;
  std::string target{};  // redirect_dns: the tunnel resolver that answers instead
  Renderer renderer = Renderer::both;

  bool operator==(const BlockRule&) const = default;
};

struct BlockPlan {
  bool full_tunnel = false;  // AllowedIPs hold a default route: everything is held
  std::vector<BlockRule> rules;
};

BlockPlan block_plan(const BlockSettings& settings);

// Items as both renderers write a set: one alone, several as "{ a, b }".
std::string set_text(const std::vector<std::string>& items);

// The nft script that replaces any earlier block of ours with this one, in one transaction.
std::string nft_rules(const BlockSettings& settings);

// The nft script that removes the block; no failure when there is none.
std::string nft_unblock_rules();

// The rules of the pf anchor, loaded with `pfctl -a com.apple/vpn-orvane -f -`.
std::string pf_rules(const BlockSettings& settings);

}  // namespace orvane::helper
