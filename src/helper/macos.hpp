#pragma once

// What the helper does differently on macOS: the block is a pf anchor (pf_anchor.hpp) and pf is
// enabled through a reference of our own, kept in the run folder; the tunnel is seen through
// the name file that wireguard-go writes for the utun interface it made; a DNS name is looked up
// with dscacheutil. The rest (the check, the marker, the lock, the deadlines) is the same code as
// on Linux.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// pf's reference token from `pfctl -E`, while the block holds.
inline constexpr const char* kPfTokenName = "pf-token";

// wireguard-go's file that names the tunnel's utun interface, there while the tunnel is.
bool tunnel_name_file_exists(const Paths& paths);

// The utun interface that the name file names; none when it is missing or names anything else.
std::optional<std::string> tunnel_interface(const Paths& paths);

// Loads the anchor for `settings`, through the tunnel's interface once wireguard-go has made it,
// and enables pf with a reference of ours unless we hold one already.
[[nodiscard]] Result<void> pf_block(const BlockSettings& settings, const Fd& dir, const Paths& paths);

// Empties the anchor and gives our reference back, so pf is as enabled as it was before.
[[nodiscard]] Result<void> pf_unblock(const Fd& dir, const Paths& paths);

// What a killed wireguard-go leaves: its name file and its control socket.
void clear_wireguard_go_leftovers(const Paths& paths);

// Root's shell opens the client's pipe by a path that the user could have pointed elsewhere:
// whatever it opened, the helper reads only a pipe.
[[nodiscard]] Result<void> require_pipe(int input);

// Whether every folder of `tool_path`, and every folder above each (links resolved), is root's
// and writable by no one else: the tools that root runs from there must be beyond any user's reach. Else the
// first folder that is not, as the reason.
[[nodiscard]] Result<void> require_root_tools(std::string_view tool_path);

// The first address in what `dscacheutil -q host -a name HOST` prints; none without one.
std::optional<std::string> dscacheutil_address(std::string_view output);

}  // namespace orvane::helper
