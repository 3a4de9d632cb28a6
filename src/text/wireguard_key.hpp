#pragma once

#include <string_view>

namespace orvane::text {

// A WireGuard key as its tools print it: 44 characters of standard Base64 that decode to exactly
// 32 bytes (43 digits and one '=', the last digit carrying no bits beyond the 256th).
bool is_wireguard_key(std::string_view text);

}  // namespace orvane::text
