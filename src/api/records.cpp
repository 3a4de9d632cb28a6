/*
 * Turns the service's JSON answers into the api records, and device identifiers into URL path
 * text. Each decode_ function parses the body with text::parse_strict_json and checks its
 * top-level shape. It then fills the record member by member through take, take_optional and
 * take_u32. A missing required member or a wrong type makes the whole result none, never a partial
 * record or list. path_segment and is_dot_segment together let remove_devices put an identifier as
 * exactly one segment after "/devices/".
 */
#include "api/records.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "text/strict_json.hpp"

namespace orvane::api::records {
namespace {

using nlohmann::json;

// A required string member.
bool take(const json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  // An empty string passes, as long as the member is a string.
  out = found->get<std::string>();
  return true;
}

// An optional member: absent keeps the default; present must have the right type.
bool take_optional(const json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  // When the member is absent, the default stays: an empty string, or false for available.
  if (found == object.end()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

bool take_optional(const json& object, const char* key, bool& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

// A whole number 0 to 4294967295 written without fraction or exponent: nlohmann keeps such a
// number as an integer, anything with "." or "e" as a float.
bool take_u32(const json& object, const char* key, std::uint32_t& out) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // nlohmann stores a non-negative integer as unsigned. 25 gives 25, while 4294967296 is rejected.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > max) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  if (found->is_number_integer()) {  // a minus sign: only "-0" is in range
    auto value = found->get<std::int64_t>();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  // Floats such as 25.0 or 2.5e1 fail here, and so do strings, null and an absent member:
  // persistentKeepalive is required.
  return false;
}

std::optional<Server> server_from(const json& value) {
  Server server;
  // Only id is required. A present name, city, countryCode, tier or available must still have the
  // right type.
  if (!value.is_object() || !take(value, "id", server.id) || !take_optional(value, "name", server.name) ||
      !take_optional(value, "city", server.city) || !take_optional(value, "countryCode", server.countryCode) ||
      !take_optional(value, "tier", server.tier) || !take_optional(value, "available", server.available)) {
    return std::nullopt;
  }
  return server;
}

std::optional<Peer> peer_from(const json& value) {
  Peer peer;
  // All five peer members are required.
  if (!value.is_object() || !take(value, "serverPublicKey", peer.serverPublicKey) ||
      !take(value, "presharedKey", peer.presharedKey) || !take(value, "allowedIps", peer.allowedIps) ||
      !take_u32(value, "persistentKeepalive", peer.persistentKeepalive) || !take(value, "endpoint", peer.endpoint)) {
    return std::nullopt;
  }
  return peer;
}

std::optional<Wg> wg_from(const json& value) {
  Wg wg;
  if (!value.is_object() || !take(value, "address", wg.address) || !take(value, "dns", wg.dns)) return std::nullopt;
  auto peer = value.find("peer");
  // The peer object is required, and so are the address and dns strings checked above.
  if (peer == value.end()) return std::nullopt;
  auto decoded = peer_from(*peer);
  if (!decoded) return std::nullopt;
  wg.peer = std::move(*decoded);
  return wg;
}

}  // namespace

std::optional<std::string> decode_auth(std::string_view body) {
  auto parsed = text::parse_strict_json(body);
  std::string token;
  // Other members of the answer are ignored. Only a string token counts.
  if (!parsed || !parsed->is_object() || !take(*parsed, "token", token)) return std::nullopt;
  return token;
}

std::optional<std::vector<Server>> decode_servers(std::string_view body) {
  auto parsed = text::parse_strict_json(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Server> servers;
  servers.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto server = server_from(item);
    // One bad entry fails the whole list.
    if (!server) return std::nullopt;
    servers.push_back(std::move(*server));
  }
  return servers;
}

std::optional<std::vector<DeviceItem>> decode_devices(std::string_view body) {
  auto parsed = text::parse_strict_json(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<DeviceItem> devices;
  devices.reserve(parsed->size());
  for (const auto& item : *parsed) {
    DeviceItem device;
    // Each entry must be an object with a string id. Its other members are ignored.
    if (!item.is_object() || !take(item, "id", device.id)) return std::nullopt;
    devices.push_back(std::move(device));
  }
  return devices;
}

std::optional<ProvisionResp> decode_provision(std::string_view body) {
  auto parsed = text::parse_strict_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto wireguard = parsed->find("wireguard");
  if (wireguard == parsed->end()) return std::nullopt;
  auto wg = wg_from(*wireguard);
  if (!wg) return std::nullopt;
  return ProvisionResp{std::move(*wg)};
}

std::string path_segment(std::string_view text) {
  // Upper-case hex digits, as RFC 3986 recommends for percent-encoding.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    // Only RFC 3986's unreserved characters stay as they are. Every other byte becomes %XX, for
    // example "a b" → "a%20b" and "é" (C3 A9) → "%C3%A9".
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0f];
    }
  }
  return out;
}

// These pass path_segment unchanged and would redirect the request: "" names "/devices/" itself,
// and ".." normalises "/devices/.." to "/".
bool is_dot_segment(std::string_view text) { return text.empty() || text == "." || text == ".."; }

}  // namespace orvane::api::records
