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

void remove_service_rules(const Paths& paths);
[[nodiscard]] Result<void> add_service_rule(const Destination& service, const Paths& paths);

// Notes what `wg show` says the tunnel's fwmark is, for a down that may find the interface gone.
void note_fwmark(const Fd& dir, const Paths& paths);

// What wg-quick down would have undone, had the interface still been there: its routing rules,
// its nftables table and its resolver entry.
void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths);

}  // namespace orvane::helper
