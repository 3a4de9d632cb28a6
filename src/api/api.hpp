#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "store/state.hpp"

namespace orvane::api {

// Records of the service's answers; field names are the service's JSON keys.
struct Server {
  std::string id;
  std::string name;
  std::string city;
  std::string countryCode;
  std::string tier;
  bool available = false;

  bool operator==(const Server&) const = default;
};

struct DeviceItem {
  std::string id;
};

struct Peer {
  std::string serverPublicKey;
  std::string presharedKey;
  std::string allowedIps;
  std::uint32_t persistentKeepalive = 0;
  std::string endpoint;

  bool operator==(const Peer&) const = default;
};

struct Wg {
  std::string address;
  std::string dns;
  Peer peer;

  bool operator==(const Wg&) const = default;
};

struct ProvisionResp {
  Wg wireguard;

  bool operator==(const ProvisionResp&) const = default;
};

// `VPN_API_URL` when set and valid UTF-8, else the built-in origin; read anew on every call.
std::string base();

// Makes sure `state` holds a bearer token the service accepts: checks it, logs in again or
// registers a new anonymous account, saving the state whenever it changes. Returns the token.
[[nodiscard]] Result<std::string> ensure_session(store::State& state);

// One login ("/auth/login") or registration ("/auth/register"); returns the answer's token.
[[nodiscard]] Result<std::string> auth(std::string_view path, std::string_view email, std::string_view password);

// `bytes` bytes from the system's secure random source, as lower-case hexadecimal digits.
std::string rand_hex(std::size_t bytes);

[[nodiscard]] Result<std::vector<Server>> list_servers(std::string_view token);

// Removes every device of the account, best effort. Fails only when the device list gets no answer.
[[nodiscard]] Result<void> clear_devices(std::string_view token);

[[nodiscard]] Result<ProvisionResp> provision(std::string_view token, std::string_view public_key,
                                              std::string_view server_id);

// A location as the page receives it: exactly id, name, city, countryCode, tier, available.
nlohmann::ordered_json to_json(const Server& server);

}  // namespace orvane::api
