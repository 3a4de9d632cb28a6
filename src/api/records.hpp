#pragma once

// Internal to the service client and its tests: strict decoding of the answer records
// and the small text helpers of the requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"

namespace orvane::api::records {

// Each gives none when the body is not exactly the expected record: not JSON (or not UTF-8, or
// with a byte-order mark or trailing text), a key given twice anywhere, a required key missing,
// or a value of another JSON type (null included). Keys not in the contract are ignored.
std::optional<std::string> decode_auth(std::string_view body);  // AuthResp's token
std::optional<std::vector<Server>> decode_servers(std::string_view body);
std::optional<std::vector<DeviceItem>> decode_devices(std::string_view body);
std::optional<ProvisionResp> decode_provision(std::string_view body);

// `text` percent-encoded as one path segment: the unreserved characters (letters, digits,
// "-", ".", "_", "~") stay as they are, every other byte becomes "%XX".
std::string path_segment(std::string_view text);

// "", "." and "..": segments that name another path once a URL is normalised.
bool is_dot_segment(std::string_view text);

}  // namespace orvane::api::records
