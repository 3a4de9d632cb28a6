#pragma once

// The block: while the tunnel is up, nftables rules of our own table let nothing leave the
// machine except through the tunnel, with a few exceptions that the network itself needs.
// Loaded and removed atomically with `nft -f`; every address comes from a checked configuration.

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

// A numeric address with a port.
struct Destination {
  std::string address;
  std::uint16_t port = 0;
  Family family = Family::none;

  bool operator==(const Destination&) const = default;
};

struct BlockSettings {
  Destination endpoint;                // WireGuard's UDP goes there in the clear
  std::vector<std::string> dns{};      // the tunnel's resolvers, numeric; DNS goes nowhere else
  std::optional<Destination> service{};  // the client's own service over TCP, during a switch too
};

// The nft script that replaces any earlier block of ours with this one, in one transaction.
std::string block_rules(const BlockSettings& settings);

// The nft script that removes the block; no failure when there is none.
std::string unblock_rules();

}  // namespace orvane::helper
