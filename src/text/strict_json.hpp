#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::text {

// No document the client reads nests deeper than a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON document strictly: valid UTF-8 only, no byte-order mark, no NUL byte, nothing
// but white space after the value, no object anywhere that names a key twice (nlohmann keeps the last
// silently, so duplicates are caught here), and no nesting deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_strict_json(std::string_view document);

}  // namespace orvane::text
