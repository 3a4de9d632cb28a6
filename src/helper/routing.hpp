#pragma once

// Routing rules around the tunnel: ours for the service exception, and wg-quick's, found again
// and removed when its interface vanished without wg-quick down.

#include <string>

#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// wg-quick's routing table (and fwmark) of a full tunnel, noted after up for a down that finds
// the interface gone.
inline constexpr const char* kFwmarkName = "fwmark";

// The service's rule, only as this helper added it for `service`.
void remove_service_rule(const Destination& service, const Paths& paths);
[[nodiscard]] Result<void> add_service_rule(const Destination& service, const Paths& paths);

// The mark the helper gives a split tunnel's socket, which wg-quick leaves unmarked; the block
// lets the endpoint's UDP out only with the tunnel's mark. Far from wg-quick's 51820 on.
inline constexpr unsigned kSplitTunnelMark = 0x4f56;

// Before wg-quick up: the routing table (and fwmark) a full tunnel will get, so that a helper
// stopped at any moment after leaves what down needs to find wg-quick's rules again.
void note_table_before_up(const Fd& dir, const Paths& paths);

// After wg-quick up: the tunnel socket's fwmark, set when wg-quick set none, and noted.
[[nodiscard]] Result<unsigned> settle_fwmark(const Fd& dir, const Paths& paths);

// What wg-quick down would have undone, had the interface still been there: its routing rules,
// its nftables table and its resolver entry.
void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths);

}  // namespace orvane::helper
