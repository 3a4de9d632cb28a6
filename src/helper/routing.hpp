#pragma once

// The tunnel's fwmark, and wg-quick's routing rules, found again and removed when its interface
// vanished without wg-quick down.

#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// The tunnel's fwmark (a full tunnel's is also wg-quick's routing table), noted before up for a
// down that finds the interface gone.
inline constexpr const char* kFwmarkName = "fwmark";

// The mark the helper gives a split tunnel's socket, which wg-quick leaves unmarked; the block
// lets the endpoint's UDP out only with the tunnel's mark. Far from wg-quick's 51820 on.
inline constexpr unsigned kSplitTunnelMark = 0x4f56;

// Before wg-quick up: the fwmark of the tunnel's socket, which wg-quick's copy sets, so that the
// block holds the endpoint to the tunnel's own socket from the start. A full tunnel's is the
// routing table that wg-quick would pick itself, the first from 51820 on with no route, and
// wg-quick then takes its table from the mark; a split tunnel's is kSplitTunnelMark.
[[nodiscard]] Result<unsigned> choose_fwmark(const Paths& paths, bool full_tunnel);

// Notes the mark before wg-quick runs, so that a helper stopped at any moment after leaves what
// down needs to find wg-quick's rules again.
[[nodiscard]] Result<void> note_fwmark(const Fd& dir, unsigned mark);

// The mark noted for the running tunnel; none when none is noted whole.
std::optional<unsigned> noted_fwmark(const Fd& dir);

// What wg-quick down would have undone, had the interface still been there: its routing rules,
// its nftables table and its resolver entry.
void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths);

}  // namespace orvane::helper
