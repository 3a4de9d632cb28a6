/*
 * Reads the service's JSON settings into a ServiceConfig. It starts from default_config and
 * replaces only the keys present, refusing unknown keys and ill-typed values with a message that
 * names the setting. Location lists are checked entry by entry, and a duplicate id is refused. The
 * file also holds the IPv4 helpers that the service uses to hand out tunnel addresses: dotted-quad
 * parsing and printing on host-order 32-bit integers, and Ipv4Subnet, whose parse rejects host
 * bits and prefixes outside /8 to /30.
 */
#include "devservice/config.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "devservice/keys.hpp"

namespace orvane::devservice {
namespace {

using nlohmann::json;

AppError bad(const std::string& message) { return AppError(message); }

// Only JSON strings pass; may_be_empty decides whether "" is accepted as well.
Result<std::string> text_setting(const json& value, const std::string& name, bool may_be_empty) {
  if (!value.is_string()) return std::unexpected(bad("\"" + name + "\" must be a string"));
  auto text = value.get<std::string>();
  if (!may_be_empty && text.empty()) {
    return std::unexpected(bad("\"" + name + "\" must not be empty"));
  }
  return text;
}

// Fields left out keep the Location defaults: empty texts and available true. Only the id is
// required, and it alone may not be empty. Every message names the entry by its index, such as
// servers[2].city.
Result<Location> parse_location(const json& entry, std::size_t index) {
  const std::string where = "servers[" + std::to_string(index) + "]";
  if (!entry.is_object()) return std::unexpected(bad(where + " must be an object"));
  Location location;
  bool has_id = false;
  for (const auto& [key, value] : entry.items()) {
    std::string* field = nullptr;
    if (key == "id") {
      field = &location.id;
      has_id = true;
    } else if (key == "name") {
      field = &location.name;
    } else if (key == "city") {
      field = &location.city;
    } else if (key == "countryCode") {
      field = &location.country_code;
    } else if (key == "tier") {
      field = &location.tier;
    } else if (key == "available") {
      if (!value.is_boolean()) {
        return std::unexpected(bad(where + ".available must be true or false"));
      }
      location.available = value.get<bool>();
      // Skips the shared string handling below, which every other recognised key goes through via
      // field.
      continue;
    } else {
      return std::unexpected(bad(where + " has an unknown setting \"" + key + "\""));
    }
    auto text = text_setting(value, where + "." + key, key != "id");
    if (!text) return std::unexpected(text.error());
    *field = *text;
  }
  if (!has_id) return std::unexpected(bad(where + " needs an \"id\""));
  return location;
}

// An empty array is accepted and leaves the service with no locations at all.
Result<std::vector<Location>> parse_locations(const json& value) {
  if (!value.is_array()) return std::unexpected(bad("\"servers\" must be an array"));
  std::vector<Location> locations;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto location = parse_location(value[i], i);
    if (!location) return std::unexpected(location.error());
    if (!ids.insert(location->id).second) {
      return std::unexpected(bad("server id \"" + location->id + "\" appears twice"));
    }
    locations.push_back(std::move(*location));
  }
  return locations;
}

// Every entry must be a non-empty string; an empty array is accepted and allows no origin.
Result<std::vector<std::string>> parse_origins(const json& value) {
  if (!value.is_array()) return std::unexpected(bad("\"corsOrigins\" must be an array of strings"));
  std::vector<std::string> origins;
  for (const auto& origin : value) {
    if (!origin.is_string() || origin.get<std::string>().empty()) {
      return std::unexpected(bad("\"corsOrigins\" must be an array of strings"));
    }
    origins.push_back(origin.get<std::string>());
  }
  return origins;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    unsigned value = 0;
    auto [next, error] = std::from_chars(at, end, value);
    // Leading zeros are refused: some tools read them as octal.
    if (error != std::errc() || value > 255 || next - at > 3 || (next - at > 1 && *at == '0')) {
      return std::nullopt;
    }
    address = (address << 8) | value;
    at = next;
  }
  if (at != end) return std::nullopt;
  return address;
}

// The inverse of parse_ipv4: it takes the four bytes from the top down.
std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<Ipv4Subnet> Ipv4Subnet::parse(std::string_view text) {
  const auto complaint = "\"subnet\" must be an IPv4 network such as 10.66.66.0/24, not \"" +
                         std::string(text) + "\"";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(bad(complaint));
  auto address = parse_ipv4(text.substr(0, slash));
  int prefix = -1;
  const auto bits = text.substr(slash + 1);
  auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (!address || error != std::errc() || end != bits.data() + bits.size() || bits.size() > 2) {
    return std::unexpected(bad(complaint));
  }
  // A /30 is the smallest network with room for the server and one device.
  if (prefix < 8 || prefix > 30) {
    return std::unexpected(bad("\"subnet\" prefix must be between /8 and /30"));
  }
  Ipv4Subnet subnet{*address, prefix};
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  if ((*address & ~mask) != 0) {
    // network is masked only so that the message can print the corrected form; the subnet itself
    // is not returned.
    subnet.network = *address & mask;
    return std::unexpected(bad("\"subnet\" " + std::string(text) + " has host bits set; use " +
                               subnet.text()));
  }
  return subnet;
}

std::string Ipv4Subnet::text() const { return ipv4_text(network) + "/" + std::to_string(prefix); }

std::uint32_t Ipv4Subnet::last_device() const {
  const std::uint32_t size = std::uint32_t{1} << (32 - prefix);
  return network + size - 2;
}

// Compares the network bits only, so the network and broadcast addresses count as inside too.
bool Ipv4Subnet::contains(std::uint32_t address) const {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

ServiceConfig default_config() {
  ServiceConfig config;
  config.locations = {
      {"de-fra", "Germany", "Frankfurt", "DE", "free", true},
      {"nl-ams", "Netherlands", "Amsterdam", "NL", "free", true},
      {"us-nyc", "United States", "New York", "US", "premium", false},
      {"jp-tyo", "Japan", "Tokyo", "JP", "premium", false},
  };
  config.subnet = Ipv4Subnet{(10u << 24) | (66u << 16) | (66u << 8), 24};
  // A resolver reached outside the tunnel: with only the tunnel subnet routed, a resolver
  // inside it would leave the machine without name resolution whenever nothing answers there.
  config.dns = "1.1.1.1";
  config.endpoint = "127.0.0.1:51820";
  // Follows the default subnet; parse_config recomputes it after reading the file whenever
  // allowedIps is not given.
  config.allowed_ips = config.subnet.text();
  config.cors_origins = {"app://localhost"};
  return config;
}

// With exceptions turned off, the parser returns a discarded value, so every kind of malformed
// input gives the single message "not valid JSON".
Result<ServiceConfig> parse_config(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(bad("not valid JSON"));
  if (!document.is_object()) return std::unexpected(bad("the configuration must be a JSON object"));

  ServiceConfig config = default_config();
  bool allowed_ips_given = false;
  for (const auto& [key, value] : document.items()) {
    if (key == "servers") {
      auto locations = parse_locations(value);
      if (!locations) return std::unexpected(locations.error());
      config.locations = std::move(*locations);
    } else if (key == "subnet") {
      auto subnet_text = text_setting(value, key, false);
      if (!subnet_text) return std::unexpected(subnet_text.error());
      auto subnet = Ipv4Subnet::parse(*subnet_text);
      if (!subnet) return std::unexpected(subnet.error());
      config.subnet = *subnet;
    } else if (key == "dns" || key == "endpoint" || key == "allowedIps") {
      // Only dns may be an empty string; endpoint and allowedIps must not be.
      auto setting = text_setting(value, key, key == "dns");
      if (!setting) return std::unexpected(setting.error());
      if (key == "dns") {
        config.dns = *setting;
      } else if (key == "endpoint") {
        config.endpoint = *setting;
      } else {
        config.allowed_ips = *setting;
        allowed_ips_given = true;
      }
    } else if (key == "persistentKeepalive") {
      // WireGuard takes 0 (off) to 65535 seconds.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
        return std::unexpected(bad("\"persistentKeepalive\" must be a whole number of seconds "
                                   "from 0 to 65535"));
      }
      config.persistent_keepalive = value.get<std::uint32_t>();
    } else if (key == "serverPublicKey") {
      auto key_text = text_setting(value, key, false);
      if (!key_text) return std::unexpected(key_text.error());
      if (!is_wireguard_key(*key_text)) {
        return std::unexpected(bad("\"serverPublicKey\" is not a WireGuard key (Base64 of 32 bytes)"));
      }
      config.server_public_key = *key_text;
    } else if (key == "corsOrigins") {
      auto origins = parse_origins(value);
      if (!origins) return std::unexpected(origins.error());
      config.cors_origins = std::move(*origins);
    } else if (key == "telemetryFile") {
      auto path = text_setting(value, key, false);
      if (!path) return std::unexpected(path.error());
      config.telemetry_file = *path;
    } else {
      return std::unexpected(bad("unknown setting \"" + key + "\""));
    }
  }
  // Done after the loop because JSON keys may come in any order. A "subnet" anywhere in the file
  // still sets the default allowedIps, while an explicit allowedIps always wins.
  if (!allowed_ips_given) config.allowed_ips = config.subnet.text();
  return config;
}

// Reads the whole file as bytes and puts the path in front of any error, as in "settings.json: not
// valid JSON".
Result<ServiceConfig> load_config(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(AppError(path.string() + ": " + std::strerror(errno)));
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto config = parse_config(text);
  if (!config) return std::unexpected(AppError(path.string() + ": " + config.error().text()));
  return config;
}

}  // namespace orvane::devservice
