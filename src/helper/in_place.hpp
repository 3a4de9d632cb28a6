#pragma once

// A switch of location made in place: when the new tunnel routes exactly what the running one
// routes (the same AllowedIPs), the running interface takes the new keys, peer and addresses,
// and its daemon, routes, wg-quick's rules and the tunnel's fwmark all stay. That spares a
// switch wg-quick down and up, and the moment without a tunnel interface between them.

#include "contract/tunnel_config.hpp"
#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"

namespace orvane::helper {

// Gives the running interface (of `running`) the configuration `next`, keeping `mark`: its
// private key and peer through `wg setconf`, its addresses (the new ones first, so that the
// interface never loses its routes), and wg-quick's rule against outside packets for the
// tunnel's addresses anew.
[[nodiscard]] Result<void> give_running_interface(const contract::TunnelConfig& running,
                                                  const contract::TunnelConfig& next, const Destination& endpoint,
                                                  unsigned mark, const Paths& paths);

}  // namespace orvane::helper
