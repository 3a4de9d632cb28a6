#pragma once

// What only macOS needs beyond its steps (macos.cpp): pf's reference token, wireguard-go's name
// file, the checks of what root reads and runs, and dscacheutil's answer.
//
// Nothing of this has run on a Mac: it is written from pf's, XNU's and wireguard-go's sources and
// manual pages, and tested here with stand-ins for pfctl, wg-quick and dscacheutil.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/paths.hpp"

namespace orvane::helper {

// pf's reference token from `pfctl -E`, while the block holds.
inline constexpr const char* kPfTokenName = "pf-token";

// The utun interface that wireguard-go's name file names ("utun" and a number, one line); none
// for anything else.
std::optional<std::string> utun_of_name_file(std::string_view name_file);

// The reference token that `pfctl -E` prints ("Token : NUMBER"); none when it printed none.
std::optional<std::string> pf_enable_token(std::string_view pfctl_output);

// Whether the main ruleset that `pfctl -s rules` prints evaluates the anchors under com.apple,
// where the block's anchor lives: the stock /etc/pf.conf's `anchor "com.apple/*"`.
bool evaluates_apple_anchors(std::string_view main_rules);

// The pipe that the client made and named on root's command line: its device and inode.
struct PipeIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
// "DEVICE:INODE" as the client writes it; none for anything else.
std::optional<PipeIdentity> parse_pipe_identity(std::string_view text);

// Root's shell opens the client's pipe by a path that the user's own processes could point
// elsewhere meanwhile: the helper reads only a pipe, and only the one the client named.
[[nodiscard]] Result<void> require_pipe(int input, const std::optional<PipeIdentity>& expected);

// Whether every folder of `tool_path`, and every folder above each (links resolved), is root's
// and writable by no one else: the tools that root runs from there must be beyond any user's
// reach. Else the first folder that is not, as the reason.
[[nodiscard]] Result<void> require_root_tools(std::string_view tool_path);

// The first address in what `dscacheutil -q host -a name HOST` prints; none without one.
std::optional<std::string> dscacheutil_address(std::string_view output);

}  // namespace orvane::helper
