#pragma once

// The probe by which the client, without root, sees whether the helper's block holds: two UDP
// datagrams between sockets of the client's own on loopback. The block drops the one to the probe
// address and ports and lets the other (to 127.0.0.1 on a port outside the probe's) through. The
// probe arriving means the block is gone; the control not arriving means something else holds
// loopback UDP back and the probe tells nothing. No errno is read: macOS's ip_output reports a
// datagram that pf dropped as sent.

#include <cstdint>
#include <string_view>

namespace orvane::contract {

struct ProbeTarget {
  std::string_view address;  // numeric IPv4, on loopback
  std::uint16_t first_port;  // the block drops UDP to `address` on these ports
  std::uint16_t last_port;
};

#ifdef __APPLE__
// macOS gives lo0 only 127.0.0.1: a few fixed ports there, below the ephemeral range (49152 on),
// so the control's own port is never one of them. The client takes the first one free.
inline constexpr ProbeTarget kProbe{"127.0.0.1", 47853, 47860};
#else
// Linux answers on all of 127/8: an address of the probe's own, any port.
inline constexpr ProbeTarget kProbe{"127.86.80.78", 1, 65535};
#endif

}  // namespace orvane::contract
