#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::text {

// Parses one JSON document strictly: valid UTF-8 only, no byte-order mark, nothing but white
// space after the value, and no object anywhere that names a key twice (nlohmann keeps the last
// silently, so duplicates are caught here).
std::optional<nlohmann::json> parse_strict_json(std::string_view document);

}  // namespace orvane::text
