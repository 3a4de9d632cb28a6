#pragma once

// A switch of location made in place: when the new tunnel routes exactly what the running one
// routes (the same AllowedIPs), the running interface takes the new keys, peer and addresses,
// and its daemon, routes, wg-quick's rules and the tunnel's fwmark all stay. That spares a
// switch wg-quick down and up, and the moment without a tunnel interface between them.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/paths.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {

// The value of the line "KEY = VALUE" of a copy for wg-quick; none without one.
std::optional<std::string_view> copy_value(std::string_view copy, std::string_view key);

// The copy without the line of KEY, if it has one.
std::string without_key(std::string_view copy, std::string_view key);

// The running tunnel's fwmark, when a tunnel of `settings` can take its place in place: the
// running copy (as this helper writes it on Linux: with its fwmark, without a DNS line) routes
// the same AllowedIPs. None otherwise.
std::optional<unsigned> in_place_mark(std::string_view running_copy, const text::TunnelSettings& settings);

// Gives the running interface the configuration of `new_copy` (which keeps the running mark):
// its private key and peer through `wg setconf`, its addresses (the new ones first, so that the
// interface never loses its routes), and wg-quick's rule against outside packets for the
// tunnel's addresses anew.
[[nodiscard]] Result<void> switch_in_place(std::string_view running_copy, std::string_view new_copy,
                                           const Paths& paths);

}  // namespace orvane::helper
