#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "os/environment.hpp"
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

// The two time limits of every request.
struct Limits {
  std::chrono::milliseconds headers{30'000};  // from sending until status and headers are in
  std::chrono::milliseconds body{30'000};     // then for reading the body
};

// The proxy for one URL scheme (empty: none) and the hosts reached directly (libcurl's list syntax).
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};

// Where the service is and how requests reach it. The program builds it once from its
// environment (service_from); tests build their own.
struct Service {
  std::string base;  // every request path is appended to it unchanged
  Limits limits{};
  std::optional<std::string> trusted_pem{};  // PEM certificates trusted instead of the built-in ones
  ProxyChoice http_proxy{};                  // for http URLs
  ProxyChoice https_proxy{};                 // for https URLs
  // libcurl's "HOST:PORT:ADDRESS": the base's host is reached at that address, not looked up.
  std::optional<std::string> resolve{};
};

// The service with its host looked up once, for every request of one command, and the address
// and port those requests go to.
struct PinnedService {
  Service service;
  std::string address;
  std::uint16_t port = 0;
};

// Looks the service's host up now, before the tunnel changes: of its addresses `preferred` when
// it is one of them (the address that the block already lets through), else the first. None
// when the host cannot be looked up, or a proxy carries the requests.
std::optional<PinnedService> pin_service(const Service& service, const std::optional<std::string>& preferred);

// `VPN_API_URL` when set and valid UTF-8, else the built-in origin.
std::string base(const os::Environment& env);

// For a URL of `scheme` ("http" or "https") the proxy is the first non-empty one of
// <SCHEME>_PROXY, <scheme>_proxy, ALL_PROXY, all_proxy; hosts matching the first non-empty of
// NO_PROXY, no_proxy are reached directly.
ProxyChoice proxy_for(std::string_view scheme, const os::Environment& env);

// The running program's service: base(env), the standard limits, the built-in trust store and
// the proxies of the environment.
Service service_from(const os::Environment& env);

// Makes sure `state` holds a bearer token the service accepts: checks it, logs in again or
// registers a new anonymous account, saving the state in `dir` whenever it changes.
// Returns the token.
[[nodiscard]] Result<std::string> ensure_session(const Service& service, const store::DataDir& dir,
                                                 store::State& state);

// One login ("/auth/login") or registration ("/auth/register"); returns the answer's token.
[[nodiscard]] Result<std::string> auth(const Service& service, std::string_view path, std::string_view email,
                                       std::string_view password);

// `bytes` bytes from the system's secure random source, as lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> rand_hex(std::size_t bytes);

[[nodiscard]] Result<std::vector<Server>> list_servers(const Service& service, std::string_view token);

// Removes every device of the account, best effort. Fails only when the device list gets no answer.
[[nodiscard]] Result<void> clear_devices(const Service& service, std::string_view token);

// The account's devices: empty when the service refuses the list or its answer is unreadable;
// an error only when the list gets no answer.
[[nodiscard]] Result<std::vector<DeviceItem>> list_devices(const Service& service, std::string_view token);

// Deletes each of `devices`, one after another; whatever each removal meets is ignored.
void remove_devices(const Service& service, std::string_view token, const std::vector<DeviceItem>& devices);

[[nodiscard]] Result<ProvisionResp> provision(const Service& service, std::string_view token,
                                              std::string_view public_key, std::string_view server_id);

// A location as the page receives it: exactly id, name, city, countryCode, tier, available.
nlohmann::ordered_json to_json(const Server& server);

}  // namespace orvane::api
