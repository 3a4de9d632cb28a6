#pragma once

// The block on macOS: rules of our own pf anchor, "com.apple/vpn-orvane", which the stock
// /etc/pf.conf evaluates through its `anchor "com.apple/*"` line, so the system's main ruleset
// stays untouched. Every rule is `quick`: the first that matches decides, in the order below.
//
//   1. loopback passes, but for the client's probe of the block (one address and port, dropped);
//   2. WireGuard's UDP to the endpoint passes, from root's sockets only (wireguard-go runs as
//      root; pf has no mark of the tunnel's socket as Linux's fwmark);
//   3. LLMNR (UDP 5355) and NetBIOS name queries (UDP 137) are refused; mDNS (5353) stays;
//   4. DNS (port 53) passes only through the tunnel, to the tunnel's resolvers when it names
//      any; all other DNS is refused with `block return`: pf cannot redirect outgoing DNS to a
//      remote resolver as nftables' nat output does, and an answer of refusal lets a stray
//      resolver fail at once instead of stalling each lookup;
//   5. everything else through the tunnel passes;
//   6. the client's own service, when one is given;
//   7. DHCP and DHCPv6 to local destinations only, IPv6 neighbour discovery;
//   8. the local networks;
//   9. everything else that would leave is dropped, forwarded traffic too.
//
// pf learns the tunnel's interface (utunN) only once wireguard-go has made it: the anchor is
// loaded without it before wg-quick runs, so nothing passes through a tunnel yet, and loaded
// again with it after.

#include <optional>
#include <string>
#include <string_view>

#include "helper/block.hpp"

namespace orvane::helper {


// Where the client sends its probe of the block: on loopback, where nothing listens on the
// discard port, so a datagram that gets through goes nowhere.
inline constexpr std::string_view kBlockProbeAddress = "127.86.80.78";
inline constexpr int kBlockProbePort = 9;


}  // namespace orvane::helper
