#pragma once

// Internal to the service client and its tests: the HTTP layer on libcurl and the
// test seams. Nothing outside src/api and tests/api includes this header.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "error/app_error.hpp"
#include "store/state.hpp"

namespace orvane::api::http {

// Failure texts below the level of answers. Those tied to a request URL get
// " for url (URL)" appended.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// The two time limits of every request.
struct Limits {
  std::chrono::milliseconds headers{30'000};  // from sending until status and headers are in
  std::chrono::milliseconds body{30'000};     // then for reading the body
};

// Settings of a client beyond the fixed ones. The defaults are the program's; tests pass
// shorter limits or their own trusted certificate here, never through the environment.
struct Options {
  Limits limits;
  // PEM certificates trusted instead of the built-in bundle.
  std::optional<std::string> trusted_pem;
};

// Whether the answer's body is read: always, never, or only after a status from 200 to 299.
enum class BodyUse { read, skip, on_success };

struct Request {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string path;            // appended to the base URL unchanged
  std::optional<std::string> bearer;
  std::optional<std::string> json;  // request body, sent with content-type application/json
  BodyUse body = BodyUse::read;
};

// An answer that arrived: its status and headers came, whatever happened to its body.
struct Response {
  long status = 0;
  std::string body;
  bool body_complete = false;  // false when the body was skipped, broke off or came too late

  bool success() const { return status >= 200 && status <= 299; }
};

// One blocking request on a libcurl handle of its own; no connection outlives it.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;

  // Sends `request` to `base` followed by its path. An error here means no answer arrived.
  [[nodiscard]] Result<Response> send(std::string_view base, const Request& request);

 private:
  void* easy_ = nullptr;   // CURL*
  void* headers_ = nullptr;  // curl_slist* of the fixed headers
  Options options_;
};

// A client with the fixed settings (headers, limits, redirects, trust, proxy). Never fails.
Client client(const Options& options = {});

// The message of an unsuccessful answer: the service's non-empty string "error", else
// "Request failed (404 Not Found)".
AppError err_from(Response&& answer);

// The status code registry's reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

// The absolute http or https URL that `text` names, written as libcurl's URL parser writes it;
// none when `text` is not such a URL.
std::optional<std::string> normalize_url(std::string_view text);

// Whether `value` can be a header value: no control character other than tab, and no DEL.
bool header_value_ok(std::string_view value);

// Proxy rule. For a URL of `scheme` ("http" or "https") the proxy is the first non-empty one of
// <SCHEME>_PROXY, <scheme>_proxy, ALL_PROXY, all_proxy (empty: none); hosts matching the first
// non-empty of NO_PROXY, no_proxy (libcurl's list syntax) are reached directly.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
ProxyChoice proxy_for(std::string_view scheme, const EnvLookup& env);

// The built-in trust store: Debian's ca-certificates as one PEM text.
std::string_view ca_bundle();

// Build settings (CMake cache VPN_DEFAULT_API_ORIGIN, VPN_ANON_EMAIL_DOMAIN).
std::string_view default_origin();
std::string_view anon_email_domain();

}  // namespace orvane::api::http

namespace orvane::api {

// The operations of api.hpp with the client options as a seam; those overloads use the defaults.
[[nodiscard]] Result<std::string> ensure_session(store::State& state, const http::Options& options);
[[nodiscard]] Result<std::string> auth(std::string_view path, std::string_view email, std::string_view password,
                                       const http::Options& options);
[[nodiscard]] Result<std::vector<Server>> list_servers(std::string_view token, const http::Options& options);
[[nodiscard]] Result<void> clear_devices(std::string_view token, const http::Options& options);
[[nodiscard]] Result<ProvisionResp> provision(std::string_view token, std::string_view public_key,
                                              std::string_view server_id, const http::Options& options);

}  // namespace orvane::api
