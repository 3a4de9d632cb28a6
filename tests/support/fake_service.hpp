#pragma once

// An in-process fake of the account and provisioning service, for tests.
//
//   orvane::testing::FakeService service;                 // listening on 127.0.0.1:<free port>
//   orvane::testing::ScopedEnv api("VPN_API_URL", service.url());
//   ... run the code under test ...
//   auto seen = service.requests();                       // every request, in arrival order
//   service.script("GET", "/servers", {401, ""});         // from now on GET /servers answers 401
//
// It listens from construction to destruction on a thread of its own and answers what the
// development service (devservice/service.cpp) answers, with its statuses and its texts:
//   POST /auth/register {email, password}  creates the account; 201 {"token": ...};
//                                          409 {"error"} when it exists, 400 {"error"} on a bad body
//   POST /auth/login {email, password}     200 {"token": ...} (a new token); 401 {"error"} when the
//                                          account is unknown or the password wrong
//   GET /me                          Bearer  200 {"id", "email", "createdAt"}
//   GET /servers                     Bearer  200 servers() (default_servers() until set_servers)
//   GET /devices                     Bearer  200 [{"id","name","publicKey","serverId","address","createdAt"}...]
//                                          of the account
//   DELETE /devices/{id}             Bearer  204, or 404 {"error"} when the account has no such device
//                                          ({id} is percent-decoded)
//   POST /devices {name, publicKey, serverId}  Bearer
//                                          201 {"id": ..., "wireguard": wireguard()} and records the
//                                          device; 400 {"error"} on a bad body, 404 {"error"} for an
//                                          unknown serverId, 403 {"error"} for one not available
// Every route marked Bearer answers 401 {"error"} without a valid "Authorization: Bearer <token>"
// header; any other route answers 404 {"error": "No such endpoint: METHOD PATH"}. Unlike the
// development service it does not judge the e-mail address or the password's length.
// Tokens are "tok-1", "tok-2", ... in the order they are issued.
//
// Any route can be overridden with a scripted answer; scripts match the method and the path
// exactly as sent (before percent-decoding, without the query).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::testing {

struct RecordedRequest {
  std::string method;
  std::string target;   // path with query, exactly as sent (not percent-decoded)
  std::string version;  // "HTTP/1.1"
  // Headers as received, sorted by name (case-insensitively); several of one name keep their order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;  // target without the query
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed, or a discarded value when it is not JSON
};

// A scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  // Extra headers. "Content-Type" defaults to "application/json" when the body is not empty.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};       // wait before status and headers are sent
  std::chrono::milliseconds body_delay{0};  // wait after the headers, before the body
  // Send only this many bytes of the body, then close the connection (the announced
  // Content-Length stays that of the whole body).
  std::optional<std::size_t> body_cut = std::nullopt;
};

struct FakeDevice {
  std::string id;
  std::string email;  // the owning account
  std::string name;
  std::string public_key;
  std::string server_id;
};

class FakeService {
 public:
  enum class Transport { http, https };

  // HTTPS uses a self-signed certificate for 127.0.0.1 and localhost made at construction.
  explicit FakeService(Transport transport = Transport::http);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" (or https), no trailing slash
  int port() const;
  std::string certificate_pem() const;  // the HTTPS certificate; empty for HTTP

  // Every request received so far, in order of arrival. Thread-safe.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // How many scripted bodies with a body_delay or body_cut have been written so far. A client
  // that does not wait for such a body is back before the count goes up.
  std::size_t late_bodies_sent() const;

  // Answers every later request of this method and path with `answer`, until cleared.
  void script(const std::string& method, const std::string& path, Answer answer);
  // Answers the next such request only; one-shot answers are used first, in the order given.
  void script_once(const std::string& method, const std::string& path, Answer answer);
  void clear_scripts();

  // The service's data, for arranging and checking a test.
  static nlohmann::json default_servers();  // three locations, the last one not available
  static nlohmann::json default_wireguard();
  void set_servers(nlohmann::json servers);  // the exact body of GET /servers
  nlohmann::json servers() const;
  void set_wireguard(nlohmann::json wireguard);  // the "wireguard" member answered by POST /devices
  nlohmann::json wireguard() const;

  std::string add_account(const std::string& email, const std::string& password);  // returns a valid token
  std::string issue_token(const std::string& email);  // a further valid token of an existing account
  void revoke_tokens();  // every token issued so far stops working; accounts stay
  void remove_account(const std::string& email);  // with its tokens and devices
  bool has_account(const std::string& email) const;
  std::optional<std::string> password_of(const std::string& email) const;
  std::size_t account_count() const;
  bool token_valid(const std::string& token) const;

  void add_device(const std::string& email, const std::string& id, const std::string& server_id = "de-fra");
  std::vector<FakeDevice> devices() const;  // of every account, in order of registration

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
