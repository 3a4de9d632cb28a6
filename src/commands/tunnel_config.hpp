#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"
#include "error/app_error.hpp"

namespace orvane::commands {

// The WireGuard configuration text for the new device: eleven lines, values as received, when
// the tunnel helper takes it (contract/tunnel_check.hpp). Anything it would refuse (a value that
// is not whole and plain, a keep-alive above 65535) is refused here, with its reason, so that a
// configuration that cannot come up never costs the user an administrator prompt.
[[nodiscard]] Result<std::string> render_tunnel_config(std::string_view private_key, const api::Wg& settings);

}  // namespace orvane::commands
