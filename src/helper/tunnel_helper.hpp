#pragma once

// vpn-orvane-tunnel: brings the client's tunnel up or down as root. It runs for any user who
// passes the administrator prompt, so it trusts nothing it is handed: not the environment, not
// the configuration (checked once by contract/tunnel_check.hpp), not the files under its run
// folder. What differs between Linux and macOS lives in platform.hpp's steps.

#include <sys/types.h>

#include <span>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/paths.hpp"

namespace orvane::helper {

// Brings the tunnel of `config` up behind the block; an old tunnel is replaced while the block
// stays. A configuration that the check refuses runs nothing.
[[nodiscard]] Result<void> up(std::string_view config, const Paths& paths);

// Takes the tunnel down and clears everything it left: its interface, DNS, routing rules and the
// block, also when the interface vanished by itself. Nothing left is no failure.
[[nodiscard]] Result<void> down(const Paths& paths);

// The whole program. `args` are the arguments after the program name, `input` the descriptor of
// its standard input, `euid` its effective user. Every failure is one line for the user.
[[nodiscard]] Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths);

}  // namespace orvane::helper
