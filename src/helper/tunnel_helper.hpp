#pragma once

// vpn-orvane-tunnel: brings the client's tunnel up or down as root. It runs for any user who
// passes the administrator prompt, so it trusts nothing it is handed: not the environment, not
// the configuration (checked by contract/tunnel_check.hpp), not the files under its run folder.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {

// Brings the tunnel of `config` up behind the block; an old tunnel is replaced while the block
// stays. When the tunnel does not carry `service` (its AllowedIPs leave that address out), the
// block also lets the service through, routed outside the tunnel, for the processes of
// `service_user` only (when given). A configuration that check_config refuses runs nothing.
[[nodiscard]] Result<void> up(std::string_view config, const std::optional<Destination>& service, const Paths& paths,
                              std::optional<uid_t> service_user = std::nullopt);

// Takes the tunnel down and clears everything it left: its interface, DNS registration, routing
// rules and the block, also when the interface vanished by itself. Nothing left is no failure.
[[nodiscard]] Result<void> down(const Paths& paths);

// The whole program. `args` are the arguments after the program name, `input` the descriptor of
// its standard input, `euid` its effective user. Every failure is one line for the user.
[[nodiscard]] Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths);

}  // namespace orvane::helper
