#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge_types/bridge_types.hpp"
#include "commands/context.hpp"

namespace orvane::commands {

// Serves one call of the page: `command` is matched exactly against the command table and
// `args_json` must be a JSON object. Blocks until the command returns.
Answer serve(const Context& context, std::string_view command, std::string_view args_json);

// What the start hook and the exit callback run.
void on_start(const Context& context);
void on_exit_request(const Context& context);

// What the window's watch tells the user: while the helper's marker shows the block, a tunnel
// that is gone means the connection dropped and outside traffic is held; while the record also
// says connected, a block that the probe finds gone means traffic may leave unprotected. None
// otherwise.
std::optional<Notice> connection_notice(const Context& context);

}  // namespace orvane::commands
