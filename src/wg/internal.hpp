#pragma once

// Pieces of the tunnel control shared between its files and its tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/paths.hpp"
#include "os/process.hpp"
#include "text/tunnel_format.hpp"
#include "wg/privileged.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {

using text::kTunnelName;
using contract::kHelperName;

// The shipped-tool folder as a path (bundled_dir gives its text form).
std::optional<std::filesystem::path> bundled_path(const TunnelControl& control);

// A `wg` run without arguments: the first tool folder that holds "wg", else the bare name, with
// the search path as PATH.
os::Command command(const TunnelControl& control);

// Runs `request` through the control's runner; success, "Authorization was cancelled." when the
// runner says its prompt was dismissed, else what the run said on standard error.
[[nodiscard]] Result<void> run_privileged(const TunnelControl& control, const PrivilegedRequest& request);

// A runner's own run of `command`: its exit status and standard error.
[[nodiscard]] Result<PrivilegedRun> run_for_status(const os::Command& command, std::string_view input);

// A path as text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string text_of(const std::filesystem::path& path);

// What the root shell runs: `program` with `args`, each quoted for sh; with `pipe`, reading it on
// standard input, and only while it is a pipe and no link.
std::string render_root_line(std::string_view program, const std::vector<std::string>& args,
                             const std::optional<std::string>& pipe);

// The prompt's words, after macOS's own "VPN Orvane wants to make changes."
inline constexpr std::string_view kOsascriptPrompt =
    "VPN Orvane needs an administrator's password to connect or disconnect its VPN tunnel.";

// The AppleScript that runs `shell_line` as root behind the system's password prompt.
std::string render_osascript_command(std::string_view shell_line);

}  // namespace orvane::wg
