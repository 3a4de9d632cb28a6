#pragma once

// Secrets and fresh names from the system's secure random source.

#include <cstddef>
#include <span>
#include <string>

#include "error/app_error.hpp"

namespace orvane::os {

// Fills `buffer` from the kernel's secure generator; fails only when it cannot be read.
[[nodiscard]] Result<void> random_bytes(std::span<unsigned char> buffer);

// `count` random bytes as lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> random_hex(std::size_t count);

// Lower-case hexadecimal digits, two for each byte, the high four bits first.
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace orvane::os
