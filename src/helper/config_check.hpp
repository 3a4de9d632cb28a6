#pragma once

// The one configuration that the tunnel helper hands to wg-quick as root: exactly the eleven
// lines that the client renders, each value from a narrow character set. wg-quick obeys lines
// such as PostUp with a root shell, so anything else is refused before a byte reaches a file.

#include <cstddef>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::helper {

// The client's configuration is a few hundred bytes; a few KiB leaves room for long lists.
inline constexpr std::size_t kMaxConfigBytes = 4096;

// Success when `text` is a configuration of the client's own format, else the reason in one line.
[[nodiscard]] Result<void> check_config(std::string_view text);

}  // namespace orvane::helper
