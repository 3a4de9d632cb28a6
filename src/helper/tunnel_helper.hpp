#pragma once

// vpn-orvane-tunnel: brings the client's tunnel up or down as root. It runs for any user who
// passes the administrator prompt, so it trusts nothing it is handed: not the environment, not
// the configuration (checked by config_check.hpp), not the files under its run folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {

// Where the helper looks, what it runs and how long it waits. The program passes
// `system_paths()`; tests pass temporary folders and a folder of stand-in tools.
struct Paths {
  std::string tool_path;                // the whole PATH of every tool it runs
  std::filesystem::path run_dir;        // root-only: the configuration copy and what down needs
  std::filesystem::path state_dir;      // readable by every user: the marker of a tunnel
  std::filesystem::path interfaces;     // one entry per network interface, as /sys/class/net
  std::filesystem::path resolv_conf;    // the system's resolver configuration
  std::filesystem::path wireguard_run;  // where wireguard-go keeps its control sockets
  // Every tool run ends within this, or its whole process group is killed: wg-quick up and down
  // take well under a second, and half a minute leaves room for a slow resolvconf hook or a
  // resolver that has to time out once, while a hung one lets go of the lock soon enough.
  std::chrono::milliseconds tool_limit{30'000};
  // How long a request waits for another one to finish: a few tool runs' worth.
  std::chrono::milliseconds lock_limit{90'000};
};

Paths system_paths();

// The file in `state_dir` that says something of the tunnel may be in place: written before up
// changes anything, removed when down has cleared everything. Its lines tell what the block
// allows besides the tunnel ("service ADDRESS PORT").
inline constexpr std::string_view kMarkerName = text::kTunnelName;

// Brings the tunnel of `config` up behind the block, which also lets `service` through; an old
// tunnel is replaced while the block stays. A configuration that check_config refuses runs
// nothing.
[[nodiscard]] Result<void> up(std::string_view config, const std::optional<Destination>& service, const Paths& paths);

// Takes the tunnel down and clears everything it left: its interface, DNS registration, routing
// rules and the block, also when the interface vanished by itself. Nothing left is no failure.
[[nodiscard]] Result<void> down(const Paths& paths);

// The whole program. `args` are the arguments after the program name, `input` the descriptor of
// its standard input, `euid` its effective user. Every failure is one line for the user.
[[nodiscard]] Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths);

}  // namespace orvane::helper
