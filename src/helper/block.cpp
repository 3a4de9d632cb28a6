#include "helper/block.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "contract/probe.hpp"
#include "contract/tunnel_check.hpp"

namespace orvane::helper {
namespace {

using contract::address_family;

const std::vector<std::string> kLocal4{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};
const std::vector<std::string> kLocal6{"fc00::/7", "fe80::/10"};
constexpr PortRange kDnsPort{53, 53};

// The network's own address (host bits cleared), so that a rule names the network as such.
IpNetwork network_of(IpNetwork network) {
  const int af = network.family == Family::v6 ? AF_INET6 : AF_INET;
  unsigned char bytes[16] = {};
  if (::inet_pton(af, network.address.c_str(), bytes) != 1) return network;
  const unsigned bits = network.family == Family::v6 ? 128 : 32;
  for (unsigned bit = network.prefix; bit < bits; ++bit) {
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(af, bytes, text, sizeof text) != nullptr) network.address = text;
  return network;
}

IpNetwork host(const std::string& address) {
  const Family family = address_family(address);
  return {address, family == Family::v6 ? 128u : 32u, family};
}

// The networks of one family, each once, leaving out any that another one holds whole, in the
// order given; a whole address is written without its length.
std::vector<std::string> destinations(const std::vector<IpNetwork>& networks, Family family) {
  std::vector<IpNetwork> kept;
  for (const auto& given : networks) {
    if (given.family != family) continue;
    const IpNetwork network = network_of(given);
    const auto holds = [&network](const IpNetwork& other) {
      return other.prefix <= network.prefix && other.contains(network.address);
    };
    if (std::ranges::any_of(kept, holds)) continue;
    std::erase_if(kept, [&network](const IpNetwork& other) {
      return network.prefix <= other.prefix && network.contains(other.address);
    });
    kept.push_back(network);
  }
  std::vector<std::string> texts;
  for (const auto& network : kept) {
    const bool whole = network.prefix == (family == Family::v6 ? 128u : 32u);
    texts.push_back(whole ? network.address : network.text());
  }
  return texts;
}

std::vector<IpNetwork> hosts(const std::vector<std::string>& addresses) {
  std::vector<IpNetwork> networks;
  for (const auto& address : addresses) networks.push_back(host(address));
  return networks;
}

constexpr Family kFamilies[] = {Family::v4, Family::v6};

}  // namespace

// The block, rule by rule, in the order each stage reads them; the first rule that matches
// decides. The renderings differ only where a rule says so, and in one way throughout: pf's
// anchor filters what goes out of an interface, the machine's own and forwarded alike, so there
// a rule of either direction holds both.
std::string set_text(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return items.size() <= 1 ? text : "{ " + text + " }";
}

BlockPlan block_plan(const BlockSettings& settings) {
  BlockPlan plan;
  plan.full_tunnel = std::ranges::any_of(settings.carried, [](const IpNetwork& n) { return n.is_default(); });
  auto& rules = plan.rules;
  const auto add = [&rules](BlockRule rule) { rules.push_back(std::move(rule)); };

  const Match dns{.protocol = Protocol::tcp_udp, .ports = {kDnsPort}};
  const auto dns_to = [&dns](Family family, std::vector<std::string> to) {
    Match match = dns;
    match.family = family;
    match.to = std::move(to);
    return match;
  };
  std::vector<std::string> resolvers[2];
  for (const auto family : kFamilies) {
    resolvers[family == Family::v6] = destinations(hosts(settings.dns), family);
  }
  const auto resolvers_of = [&resolvers](Family family) { return resolvers[family == Family::v6]; };
  // WireGuard's own UDP to the endpoint, only from the tunnel's socket: nft knows that socket by
  // its fwmark; pf has no such mark and takes root's sockets instead (wireguard-go runs as root).
  const Match wireguard{.family = settings.endpoint.family,
                        .to = {settings.endpoint.address},
                        .protocol = Protocol::udp,
                        .ports = {{settings.endpoint.port, settings.endpoint.port}},
                        .tunnel_socket = true};

  // Redirect, nft only: pf cannot send a packet that leaves the machine on to another address
  // (no nat on output), so on a Mac DNS to other servers is refused below instead. DNS for any
  // server but a tunnel resolver goes to the first tunnel resolver of its family, from the
  // machine (nat output) and from routed guests (nat prerouting), so every resolver gets a quick
  // answer through the tunnel: a container whose resolver is a public one, as Docker gives
  // containers beside a loopback stub, keeps resolving. Left as it is: WireGuard's own packets
  // (an endpoint may listen on port 53), DNS for this machine itself (a stub on loopback,
  // libvirt's dnsmasq) and DNS already bound for a tunnel resolver. A family without a tunnel
  // resolver is not redirected; the filter refuses it.
  if (!settings.dns.empty()) {
    add({.stage = Stage::redirect, .direction = Direction::out, .match = wireguard, .verdict = Verdict::pass,
         .renderer = Renderer::nft});
    // Nor the queries of a resolver that binds each one's socket to its link (systemd-resolved
    // asks a LAN's server on the LAN's link): rewritten, such a query could still leave by that
    // link only, where the leaving stage drops it, and resolved would wait out its time-out for
    // every name it asks there (5 s measured). Left as it is, the filter refuses it at once.
    if (settings.link_bound_resolver_user) {
      Match resolver = dns;
      resolver.socket_user = settings.link_bound_resolver_user;
      add({.stage = Stage::redirect, .direction = Direction::out, .match = resolver, .verdict = Verdict::pass,
           .renderer = Renderer::nft});
    }
    add({.stage = Stage::redirect, .match = {.to_this_machine = true}, .verdict = Verdict::pass,
         .renderer = Renderer::nft});
    for (const auto family : kFamilies) {
      if (resolvers_of(family).empty()) continue;
      add({.stage = Stage::redirect, .match = dns_to(family, resolvers_of(family)), .verdict = Verdict::pass,
           .renderer = Renderer::nft});
    }
    for (const auto family : kFamilies) {
      if (resolvers_of(family).empty()) continue;
      Match any_dns = dns;
      any_dns.family = family;
      add({.stage = Stage::redirect, .match = any_dns, .verdict = Verdict::redirect_dns,
           .target = resolvers_of(family).front(), .renderer = Renderer::nft});
    }
  }

  // The client's probe of the block: UDP to the probe's address and ports on loopback is dropped
  // while the block holds; loopback UDP to other ports passes (the client's control datagram).
  add({.direction = Direction::out,
       .match = {.family = Family::v4,
                 .to = {std::string(contract::kProbe.address)},
                 .protocol = Protocol::udp,
                 .ports = {{contract::kProbe.first_port, contract::kProbe.last_port}},
                 .interface = Interface::loopback},
       .verdict = Verdict::drop});
  add({.direction = Direction::out, .match = {.interface = Interface::loopback}, .verdict = Verdict::pass});
  add({.direction = Direction::out, .match = wireguard, .verdict = Verdict::pass});

  // Redirected DNS, nft only: the filter at the output hook still sees the interface of the route
  // chosen before the rewrite (the LAN's), so "through the tunnel" cannot be told here; the
  // leaving stage below sees the real interface and holds it to the tunnel.
  for (const auto family : kFamilies) {
    if (resolvers_of(family).empty()) continue;
    Match redirected = dns_to(family, resolvers_of(family));
    redirected.redirected = true;
    add({.direction = Direction::out, .match = redirected, .verdict = Verdict::pass, .renderer = Renderer::nft});
  }
  // DNS leaves only through the tunnel, and only to its resolvers when it names any. Everything
  // else on port 53 is refused rather than dropped: a resolver that sends on a link of its choice
  // (resolved binds each server's socket to its link) learns at once that the server is gone
  // instead of waiting out its time-out for every name. TCP gets a reset: resolved tries TCP right
  // after UDP, and the kernel's rate limit on ICMP errors (one a second) would hold back the
  // second refusal.
  if (settings.dns.empty()) {
    Match through = dns;
    through.interface = Interface::tunnel;
    add({.match = through, .verdict = Verdict::pass});
  }
  for (const auto family : kFamilies) {
    if (resolvers_of(family).empty()) continue;
    Match through = dns_to(family, resolvers_of(family));
    through.interface = Interface::tunnel;
    add({.match = through, .verdict = Verdict::pass});
  }
  // systemd-resolved's own queries for names under a local network's search domains, to that
  // network's resolver (nft only: a Mac has no such resolver). Only UDP, and only through the
  // gate, which lets out local names alone: resolved sends a name to a link whose search domain
  // it falls under, and a DHCP server may hand out a public one ("com"), or push it again at the
  // next lease while connected. Never to the tunnel's own addresses, which stay held below.
  if (settings.lan_gate && settings.link_bound_resolver_user) {
    std::vector<IpNetwork> tunnel_own = hosts(settings.dns);
    tunnel_own.insert(tunnel_own.end(), settings.tunnel_networks.begin(), settings.tunnel_networks.end());
    for (const auto family : kFamilies) {
      if (auto to = destinations(tunnel_own, family); !to.empty()) {
        add({.match = dns_to(family, std::move(to)), .verdict = Verdict::refuse, .renderer = Renderer::nft});
      }
    }
    for (const auto family : kFamilies) {
      add({.direction = Direction::out,
           .match = {.family = family,
                     .to = family == Family::v6 ? kLocal6 : kLocal4,
                     .protocol = Protocol::udp,
                     .ports = {kDnsPort},
                     .interface = Interface::not_tunnel,
                     .socket_user = settings.link_bound_resolver_user},
           .verdict = Verdict::lan_gate,
           .renderer = Renderer::nft});
    }
  }
  add({.match = dns, .verdict = Verdict::refuse});
  // LLMNR (UDP 5355) and NetBIOS name queries (UDP 137) would carry names onto the local network:
  // refused on both systems, so that a query to a unicast server (NetBIOS to a WINS server) fails
  // at once; to a multicast or broadcast group no ICMP error may answer (RFC 1122), and the
  // refusal is a drop. mDNS (5353) stays, for printers and shares.
  add({.match = {.protocol = Protocol::udp, .ports = {{137, 137}, {5355, 5355}}}, .verdict = Verdict::refuse});

  add({.match = {.interface = Interface::tunnel}, .verdict = Verdict::pass});
  // What the tunnel is for goes nowhere else, also once the tunnel is gone, and before the local
  // networks pass: its resolvers (DNS over TLS to a 10.x resolver), its own networks, and for a
  // split tunnel what it carries. Refused, as DNS above.
  std::vector<IpNetwork> held = hosts(settings.dns);
  held.insert(held.end(), settings.tunnel_networks.begin(), settings.tunnel_networks.end());
  if (!plan.full_tunnel) held.insert(held.end(), settings.carried.begin(), settings.carried.end());
  for (const auto family : kFamilies) {
    auto to = destinations(held, family);
    if (!to.empty()) add({.match = {.family = family, .to = std::move(to)}, .verdict = Verdict::refuse});
  }

  if (plan.full_tunnel) {
    // DHCP from the machine itself, to broadcast, link-local and the local ranges.
    std::vector<std::string> dhcp4{"255.255.255.255"};
    dhcp4.insert(dhcp4.end(), kLocal4.begin(), kLocal4.end());
    std::vector<std::string> dhcp6 = kLocal6;
    dhcp6.insert(dhcp6.end(), {"ff02::1:2", "ff05::1:3"});
    add({.direction = Direction::out,
         .match = {.family = Family::v4, .to = dhcp4, .protocol = Protocol::udp, .from_port = 68, .ports = {{67, 67}}},
         .verdict = Verdict::pass});
    add({.direction = Direction::out,
         .match = {.family = Family::v6, .to = dhcp6, .protocol = Protocol::udp, .from_port = 546, .ports = {{547, 547}}},
         .verdict = Verdict::pass});
    // Only the machine itself asks for an address. nft only: pf's anchor sees forwarded packets
    // only as they leave, as it sees the machine's own, and cannot tell the two apart.
    add({.direction = Direction::forward,
         .match = {.protocol = Protocol::udp, .ports = {{67, 67}, {547, 547}}},
         .verdict = Verdict::drop,
         .renderer = Renderer::nft});
    // Neighbour discovery and the local networks with multicast: printers and file shares stay
    // reachable, as they would be without the VPN.
    add({.match = {.family = Family::v6, .protocol = Protocol::neighbour_discovery}, .verdict = Verdict::pass});
    std::vector<std::string> local4 = kLocal4;
    local4.emplace_back("224.0.0.0/4");
    std::vector<std::string> local6 = kLocal6;
    local6.emplace_back("ff00::/8");
    add({.match = {.family = Family::v4, .to = local4}, .verdict = Verdict::pass});
    add({.match = {.family = Family::v6, .to = local6}, .verdict = Verdict::pass});
  }
  // A full tunnel holds everything else of both families; a split tunnel leaves it alone.
  add({.verdict = plan.full_tunnel ? Verdict::drop : Verdict::pass});

  // Leaving, nft only (pf has no redirect, and its rules see the real interface already):
  // redirected DNS that would leave by any link but the tunnel's (the tunnel is gone) is dropped;
  // through the tunnel it takes the tunnel's address, since it still has the source of the
  // route chosen before the rewrite, which the WireGuard server would drop.
  for (const auto family : kFamilies) {
    if (resolvers_of(family).empty()) continue;
    Match redirected = dns_to(family, resolvers_of(family));
    redirected.redirected = true;
    redirected.interface = Interface::not_tunnel;
    add({.stage = Stage::leaving, .match = redirected, .verdict = Verdict::drop, .renderer = Renderer::nft});
    redirected.interface = Interface::tunnel;
    add({.stage = Stage::leaving, .match = redirected, .verdict = Verdict::masquerade, .renderer = Renderer::nft});
  }
  return plan;
}

}  // namespace orvane::helper
