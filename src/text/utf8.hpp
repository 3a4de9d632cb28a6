#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

bool is_valid_utf8(std::string_view bytes);

// Bytes as text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim(std::string_view text);

// The two combined, the form in which tool output is used.
std::string lossy_trimmed(std::string_view bytes);

}  // namespace orvane::text
