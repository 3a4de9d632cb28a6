#pragma once

// vpn-orvane-tunnel: brings the client's tunnel up or down as root. It runs for any user who
// passes the administrator prompt, so it trusts nothing it is handed: not the environment, not
// the configuration (checked by config_check.hpp), not the files under its run folder.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::helper {

// The tunnel's name; wg-quick names the interface after the configuration file.
inline constexpr std::string_view kTunnelName = "orvanevpn";

// Where the helper looks and what it runs. The program passes `system_paths()`; tests pass a
// temporary run folder and a folder of stand-in tools.
struct Paths {
  std::string tool_path;                // the whole PATH of wg-quick
  std::filesystem::path run_dir;        // root-only folder of the configuration copy
  std::filesystem::path interfaces;     // one entry per network interface, as /sys/class/net
};

Paths system_paths();

// Writes the configuration copy, takes down an old tunnel quietly and runs `wg-quick up`.
// A configuration that check_config refuses runs nothing.
[[nodiscard]] Result<void> up(std::string_view config, const Paths& paths);

// Runs `wg-quick down` and removes the configuration copy; a tunnel that is gone already is no
// failure.
[[nodiscard]] Result<void> down(const Paths& paths);

// The whole program. `args` are the arguments after the program name, `input` the descriptor of
// its standard input, `euid` its effective user. Every failure is one line for the user.
[[nodiscard]] Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths);

}  // namespace orvane::helper
