#pragma once

// The configuration as values: what check_tunnel (tunnel_check.hpp) reads out of the client's
// eleven lines once, every value checked, so that the helper never reads the text again. The
// copy that wg-quick gets is rendered from these values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::contract {

enum class Family { none, v4, v6 };

// A network: a numeric address and a prefix length that fits its family. An interface address
// ("10.64.0.2/32", or written without a length) is one too: its length is what it was written
// with, else the whole address.
struct IpNetwork {
  std::string address;  // numeric, as it was written
  unsigned prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6
  Family family = Family::none;

  // "ADDRESS/PREFIX".
  std::string text() const;
  // Whether `address` (numeric, written whole) lies inside.
  bool contains(std::string_view address) const;
  // A default route of its family: 0.0.0.0/0 or ::/0.
  bool is_default() const { return prefix == 0; }

  bool operator==(const IpNetwork&) const = default;
};

struct Endpoint {
  std::string host;  // an address (IPv6 without brackets) or a DNS name
  std::uint16_t port = 0;
  Family family = Family::none;  // none for a DNS name

  bool operator==(const Endpoint&) const = default;
};

struct TunnelConfig {
  std::string private_key;
  std::vector<IpNetwork> addresses;  // the Address line: the interface's own addresses
  std::vector<std::string> dns;      // numeric addresses; may be empty
  std::string public_key;
  std::string preshared_key;
  Endpoint endpoint;
  std::vector<IpNetwork> allowed_ips;
  std::uint16_t keepalive = 0;

  // Whether AllowedIPs holds a default route of either family: the tunnel then carries all
  // traffic, and the block holds both families.
  bool full_tunnel() const;
  // Whether one of the AllowedIPs networks holds `address`.
  bool carries(std::string_view address) const;

  bool operator==(const TunnelConfig&) const = default;
};

}  // namespace orvane::contract
