#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "error/app_error.hpp"
#include "commands/context.hpp"

namespace orvane::commands {

// The page's commands. Each loads the state file afresh and keeps nothing in memory afterwards.

// "connected" or "disconnected", as the state file records it. Never fails.
std::string status(const Context& context);

// Signs in, replaces the account's devices with a fresh key for `server_id`, brings the tunnel up
// and records it.
[[nodiscard]] Result<void> connect(const Context& context, std::string_view server_id);

// Takes the tunnel down and records it; answers "disconnected". Asks for rights unless the
// system shows that the tunnel is gone already.
[[nodiscard]] Result<std::string> disconnect(const Context& context);

// The locations the account may choose from, in the service's order.
[[nodiscard]] Result<std::vector<api::Server>> servers(const Context& context);

// Leaves the tunnel down and the state file saying so: a tunnel that the state file records as
// up, or that the system shows as up, is taken down. Every failure is dropped.
void ensure_tunnel_down(const Context& context);

}  // namespace orvane::commands
