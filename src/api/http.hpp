#pragma once

// Internal to the service client and its tests: the HTTP layer on libcurl. Nothing outside
// src/api and tests/api includes this header.

#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "error/app_error.hpp"

namespace orvane::api::http {

// Failure texts below the level of answers. Those tied to a request URL get
// " for url (URL)" appended.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// No answer of the service comes near this; a larger body is read no further and counts as not
// arrived, so a hostile answer costs neither time nor memory.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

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
  explicit Client(const Service& service);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;

  // Sends `request` to the service's base followed by its path. An error here means no answer
  // arrived.
  [[nodiscard]] Result<Response> send(const Request& request);

 private:
  void* easy_ = nullptr;     // CURL*
  void* headers_ = nullptr;  // curl_slist* of the fixed headers
  const Service& service_;
};

// A client with the fixed settings (headers, limits, redirects, trust, proxy). Never fails.
Client client(const Service& service);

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

// The built-in trust store: Debian's ca-certificates as one PEM text.
std::string_view ca_bundle();

// Build settings (CMake cache VPN_DEFAULT_API_ORIGIN, VPN_ANON_EMAIL_DOMAIN).
std::string_view default_origin();
std::string_view anon_email_domain();

}  // namespace orvane::api::http
