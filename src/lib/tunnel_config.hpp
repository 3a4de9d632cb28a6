#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"
#include "error/app_error.hpp"

namespace orvane::lib {

// The WireGuard configuration text for the new device: eleven lines, values as received.
// wg-quick runs this file as root and obeys lines such as PostUp, so a value holding a control
// character (a line break could smuggle in such a line) is refused instead of written.
[[nodiscard]] Result<std::string> render_tunnel_config(std::string_view private_key, const api::Wg& settings);

}  // namespace orvane::lib
