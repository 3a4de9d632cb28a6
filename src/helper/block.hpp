#pragma once

// The block: while the tunnel is up, nftables rules of our own table `inet vpn-orvane` let
// nothing leave the machine, or be forwarded out of it, except through the tunnel. Loaded and
// replaced atomically with `nft -f`; every address comes from a checked configuration.
//
// What the rules say, in the order they are read (the Mac's pf anchor mirrors them):
//   output only   UDP to 127.86.80.78 port 9 is dropped: the probe by which an unprivileged
//                 client sees that the block still holds (its send() fails with EPERM).
//   both          loopback passes.
//   both          DNS (port 53, UDP and TCP) passes only out through the tunnel, and only to the
//                 tunnel's resolvers; any other DNS is refused (reject, TCP with a reset). In
//                 output, DNS that is bound neither for a tunnel resolver nor for a loopback stub
//                 is first redirected to a tunnel resolver of its family (chain `dns`, nat), so
//                 every resolver gets a quick answer through the tunnel; a family without a
//                 tunnel resolver is refused. Routed guests' DNS for a server that is not this
//                 machine is redirected alike (chain `guest_dns`, nat prerouting).
//   both          LLMNR (UDP 5355) and NetBIOS name queries (UDP 137) are dropped: they would
//                 carry names onto the local network. mDNS (5353) stays, for printers and shares.
//   both          everything out through the tunnel passes.
//   output only   WireGuard's UDP to the endpoint's address and port, only from the tunnel's own
//                 socket (its fwmark; the helper always gives one on Linux).
//   output only   the client's service over TCP, for a tunnel that does not carry its address.
//   output only   DHCP (client to server ports) to broadcast, link-local and the local ranges.
//   both          IPv6 neighbour discovery, and the local ranges with multicast.
//   forward only  DHCP is dropped before the local ranges: only the machine itself asks.
// The rest is dropped (policy drop on the output and forward hooks).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tunnel_check.hpp"

namespace orvane::helper {

// An address's family, as the tunnel contract reads it.
using contract::Family;

inline constexpr std::string_view kBlockTable = "vpn-orvane";

// The probe's address and port: on loopback, so nothing ever leaves the machine for it.
inline constexpr std::string_view kProbeAddress = "127.86.80.78";
inline constexpr std::uint16_t kProbePort = 9;

// A numeric address with a port.
struct Destination {
  std::string address;
  std::uint16_t port = 0;
  Family family = Family::none;

  bool operator==(const Destination&) const = default;
};

struct BlockSettings {
  Destination endpoint;                  // WireGuard's UDP goes there in the clear
  std::optional<std::uint32_t> mark{};   // the tunnel socket's fwmark (none: any socket)
  std::vector<std::string> dns{};        // the tunnel's resolvers, numeric; DNS goes nowhere else
  std::vector<contract::IpNetwork> carried{};
  std::vector<contract::IpNetwork> tunnel_networks{};
  std::optional<std::string> tunnel_interface{};
};

// The nft script that replaces any earlier block of ours with this one, in one transaction.
std::string nft_rules(const BlockSettings& settings);

// The nft script that removes the block; no failure when there is none.
std::string nft_unblock_rules();

inline constexpr std::string_view kPfAnchor = "com.apple/vpn-orvane";
std::string pf_rules(const BlockSettings& settings);

}  // namespace orvane::helper
