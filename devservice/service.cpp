/*
 * Implements the development account and provisioning service on an httplib server. Accounts
 * register or log in for bearer tokens, list locations and their own devices, and provision or
 * remove WireGuard devices. Any caller may post and list crash reports or ask for its own address.
 * DevService::Impl holds the options, accounts and devices, crash reports and the optional
 * WgPeers, and one mutex guards them across httplib's worker threads. create loads the state,
 * settles the server key and sets the routes; bind, run and stop then drive the server, and stop
 * may arrive before run listens.
 */
#include "devservice/service.hpp"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "devservice/keys.hpp"
#include "devservice/store.hpp"
#include "devservice/wg_peers.hpp"

namespace orvane::devservice {
namespace {

// Keys keep the order written here, so answers read like the documented records.
using json = nlohmann::ordered_json;

// A request the service turns down: the status and the text the user will read.
struct Refusal {
  int status;
  std::string message;
};
// Every endpoint returns either a Reply or a Refusal, and send turns both into the HTTP response.
template <class T>
using Answer = std::expected<T, Refusal>;

// Carries JSON or plain text; with neither, as for the 204 answers, no body is set.
struct Reply {
  Reply(int status_code, std::optional<json> json_body, std::optional<std::string> plain_text = {})
      : status(status_code), body(std::move(json_body)), text(std::move(plain_text)) {}
  int status;
  std::optional<json> body;
  std::optional<std::string> text;  // plain text instead of JSON
};

// Beyond this many sessions, the oldest token of an account is dropped.
constexpr std::size_t max_sessions_per_account = 16;
// Only the newest reports are kept in memory.
constexpr std::size_t max_crash_reports = 1000;
// Given to httplib, which answers larger bodies itself; the error handler in route gives that
// answer a JSON message.
constexpr std::size_t max_body_bytes = 1 << 20;

// UTC time to the second, in the form YYYY-MM-DDThh:mm:ssZ.
std::string now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Compact output. Invalid UTF-8 in strings is replaced instead of throwing, so echoing a caller's
// text cannot make the reply fail.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Malformed JSON and well-formed non-objects both give 400.
Answer<json> object_body(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(Refusal{400, "The request body must be a JSON object"});
  }
  return body;
}

Answer<std::string> text_field(const json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) {
    return std::unexpected(Refusal{400, std::string("The request needs \"") + name + "\" as a string"});
  }
  return found->get<std::string>();
}

// Used only to match the "Bearer " scheme without regard to case.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Requires exactly one '@' with text on both sides, at most 254 characters, and no spaces, control
// characters or DEL. "a@b" passes; "a@@b" and "a b@c" fail. Bytes above 127 pass.
bool plausible_email(const std::string& email) {
  const auto at = email.find('@');
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  return std::none_of(email.begin(), email.end(),
                      [](unsigned char c) { return c <= ' ' || c == 127; });
}

// Answers are JSON; refusals are {"error": text}.
void send(httplib::Response& res, const Answer<Reply>& answer) {
  if (!answer) {
    res.status = answer.error().status;
    res.set_content(dump({{"error", answer.error().message}}), "application/json");
    return;
  }
  res.status = answer->status;
  if (answer->body) res.set_content(dump(*answer->body), "application/json");
  if (answer->text) res.set_content(*answer->text, "text/plain; charset=utf-8");
}

std::string fallback_error_text(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 413: return "The request body is too large";
    case 414: return "The request line is too long";
    default: return "Request failed";
  }
}

std::string caller_address(const httplib::Request& req) {
  // Callers of a dual-stack socket show up as ::ffff:a.b.c.d; the client wants a.b.c.d.
  constexpr std::string_view mapped = "::ffff:";
  if (req.remote_addr.starts_with(mapped) && req.remote_addr.find('.') != std::string::npos) {
    return req.remote_addr.substr(mapped.size());
  }
  return req.remote_addr;
}

}  // namespace

// State shared by every handler; httplib calls the handlers from its worker threads.
struct DevService::Impl {
  ServiceOptions options;
  std::optional<WgPeers> peers;
  // The key every provisioned device is told to peer with; it is settled once in create.
  std::string server_key;
  httplib::Server http;

  // stop() may come before run() has started listening; these let it wait for that.
  std::atomic<bool> run_entered{false};
  std::atomic<bool> run_done{false};
  std::atomic<bool> stop_requested{false};

  // Guards data, crash_reports and the peer changes made while handling requests.
  std::mutex mutex;
  StoreData data;
  std::deque<json> crash_reports;

  // --- helpers; all of them expect `mutex` held --------------------------------------------

  Answer<void> persist() {
    if (!options.state_file) return {};
    auto saved = save_store(*options.state_file, data);
    if (!saved) {
      return std::unexpected(Refusal{500, "The service could not save its state: " + saved.error().text()});
    }
    return {};
  }

  // Compares email_key on both sides, so two addresses with the same key count as one account.
  Account* account_by_email(const std::string& email) {
    const auto key = email_key(email);
    for (auto& account : data.accounts) {
      if (email_key(account.email) == key) return &account;
    }
    return nullptr;
  }

  Account* account_by_id(const std::string& id) {
    for (auto& account : data.accounts) {
      if (account.id == id) return &account;
    }
    return nullptr;
  }

  // The scheme is matched without regard to case, so "Bearer abc" and "bearer abc" both give the
  // token abc, while a header of just "Bearer " is refused. Only digests are stored, so the token
  // is hashed and searched for among every account's digests.
  Answer<Account*> authenticate(const httplib::Request& req) {
    const auto header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size() ||
        ascii_lower(header.substr(0, scheme.size())) != scheme) {
      return std::unexpected(Refusal{401, "Sign in first: the request has no bearer token"});
    }
    const auto digest = token_digest(std::string_view(header).substr(scheme.size()));
    for (auto& account : data.accounts) {
      const auto& digests = account.token_digests;
      if (std::find(digests.begin(), digests.end(), digest) != digests.end()) return &account;
    }
    return std::unexpected(Refusal{401, "Your session is not valid; sign in again"});
  }

  // A new random token for the account; only its digest is kept.
  std::string open_session(Account& account) {
    auto token = random_hex(32);
    account.token_digests.push_back(token_digest(token));
    if (account.token_digests.size() > max_sessions_per_account) {
      account.token_digests.erase(account.token_digests.begin());
    }
    return token;
  }

  const Location* location_by_id(const std::string& id) const {
    for (const auto& location : options.config.locations) {
      if (location.id == id) return &location;
    }
    return nullptr;
  }

  // --- endpoints ------------------------------------------------------------------------------

  Answer<std::pair<std::string, std::string>> credentials(const httplib::Request& req) {
    auto body = object_body(req);
    if (!body) return std::unexpected(body.error());
    auto email = text_field(*body, "email");
    if (!email) return std::unexpected(email.error());
    auto password = text_field(*body, "password");
    if (!password) return std::unexpected(password.error());
    return std::pair{*email, *password};
  }

  Answer<Reply> register_account(const httplib::Request& req) {
    auto given = credentials(req);
    if (!given) return std::unexpected(given.error());
    const auto& [email, password] = *given;
    if (!plausible_email(email)) {
      return std::unexpected(Refusal{400, "\"" + email + "\" is not an e-mail address"});
    }
    if (password.size() < 8 || password.size() > 1024) {
      return std::unexpected(Refusal{400, "The password must be 8 to 1024 characters long"});
    }
    const Refusal taken{409, "An account with this e-mail address already exists"};
    {
      std::lock_guard lock(mutex);
      if (account_by_email(email)) return std::unexpected(taken);
    }
    // Hashing takes a while; other requests go on meanwhile.
    auto hash = hash_password(password);
    if (!hash) return std::unexpected(Refusal{500, hash.error().text()});

    std::lock_guard lock(mutex);
    if (account_by_email(email)) return std::unexpected(taken);
    // A random 16-hex-digit id, the e-mail as given, the hash, the creation time and no sessions
    // yet; open_session then adds the first one.
    Account account{random_hex(8), email, *hash, now_text(), {}};
    const auto token = open_session(account);
    data.accounts.push_back(std::move(account));
    auto saved = persist();
    if (!saved) return std::unexpected(saved.error());
    return Reply{201, json{{"token", token}}};
  }

  Answer<Reply> log_in(const httplib::Request& req) {
    auto given = credentials(req);
    if (!given) return std::unexpected(given.error());
    const auto& [email, password] = *given;
    // An unknown address and a wrong password get the same 401 text.
    const Refusal wrong{401, "Wrong e-mail address or password"};
    std::string id;
    std::string hash;
    {
      std::lock_guard lock(mutex);
      const Account* account = account_by_email(email);
      if (!account) return std::unexpected(wrong);
      // The id and hash are copied out under the lock, because an Account pointer may not stay
      // valid after the lock is released: a registration can grow the vector meanwhile. The
      // account is then found again by id.
      id = account->id;
      hash = account->password_hash;
    }
    if (!verify_password(hash, password)) return std::unexpected(wrong);

    std::lock_guard lock(mutex);
    Account* account = account_by_id(id);
    if (!account) return std::unexpected(wrong);
    const auto token = open_session(*account);
    auto saved = persist();
    if (!saved) return std::unexpected(saved.error());
    return Reply{200, json{{"token", token}}};
  }

  Answer<Reply> me(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    return Reply{200, json{{"id", (*account)->id},
                           {"email", (*account)->email},
                           {"createdAt", (*account)->created_at}}};
  }

  // Lists every configured location, available or not, under the same JSON keys as the
  // configuration file.
  Answer<Reply> servers(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    json list = json::array();
    for (const auto& location : options.config.locations) {
      list.push_back({{"id", location.id},
                      {"name", location.name},
                      {"city", location.city},
                      {"countryCode", location.country_code},
                      {"tier", location.tier},
                      {"available", location.available}});
    }
    return Reply{200, list};
  }

  // Lists only the caller's own devices, each address shown as a /32.
  Answer<Reply> devices(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    json list = json::array();
    for (const auto& device : data.devices) {
      if (device.account_id != (*account)->id) continue;
      list.push_back({{"id", device.id},
                      {"name", device.name},
                      {"publicKey", device.public_key},
                      {"serverId", device.server_id},
                      {"address", ipv4_text(device.address) + "/32"},
                      {"createdAt", device.created_at}});
    }
    return Reply{200, list};
  }

  // Checks run in this order: the session, the body fields, the name length, a known location
  // (404) that is available (403), the form of the key (400), a key that no account has registered
  // yet (409), and a free address (503). Only then is the peer added, the device recorded and the
  // state saved. The reply carries a fresh preshared key and everything the client needs for its
  // WireGuard configuration.
  Answer<Reply> provision(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    auto body = object_body(req);
    if (!body) return std::unexpected(body.error());
    auto name = text_field(*body, "name");
    if (!name) return std::unexpected(name.error());
    auto public_key = text_field(*body, "publicKey");
    if (!public_key) return std::unexpected(public_key.error());
    auto server_id = text_field(*body, "serverId");
    if (!server_id) return std::unexpected(server_id.error());
    if (name->empty() || name->size() > 100) {
      return std::unexpected(Refusal{400, "The device name must be 1 to 100 characters long"});
    }

    const Location* location = location_by_id(*server_id);
    if (!location) return std::unexpected(Refusal{404, "Unknown location \"" + *server_id + "\""});
    if (!location->available) {
      const auto& shown = location->name.empty() ? location->id : location->name;
      return std::unexpected(Refusal{403, "The location \"" + shown + "\" is not available"});
    }
    if (!is_wireguard_key(*public_key)) {
      return std::unexpected(Refusal{400, "The public key is not a WireGuard key"});
    }
    // Public keys are unique across all accounts, not only the caller's.
    for (const auto& device : data.devices) {
      if (device.public_key == *public_key) {
        return std::unexpected(Refusal{409, "This public key is already registered"});
      }
    }
    const auto address = free_address(data, options.config.subnet);
    if (!address) {
      return std::unexpected(Refusal{503, "No tunnel addresses are left on this server"});
    }

    Device device{random_hex(8), (*account)->id, *name, *public_key, new_preshared_key(),
                  *server_id, *address, now_text()};
    const auto tunnel_address = ipv4_text(device.address) + "/32";
    // The peer is added before the device is recorded, so a failed add leaves no device on record.
    if (peers) {
      auto added = peers->add(device.public_key, device.preshared_key, tunnel_address);
      if (!added) {
        return std::unexpected(Refusal{500, "The VPN server could not add the device: " + added.error().text()});
      }
    }
    data.devices.push_back(device);
    auto saved = persist();
    if (!saved) return std::unexpected(saved.error());

    const auto& config = options.config;
    json answer = {{"id", device.id},
                   {"wireguard",
                    {{"address", tunnel_address},
                     {"dns", config.dns},
                     {"peer",
                      {{"serverPublicKey", server_key},
                       {"presharedKey", device.preshared_key},
                       {"allowedIps", config.allowed_ips},
                       {"persistentKeepalive", config.persistent_keepalive},
                       {"endpoint", config.endpoint}}}}}};
    return Reply{201, answer};
  }

  Answer<Reply> remove_device(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    // The (.+) part of the /devices/ route.
    const auto id = req.matches[1].str();
    // A device of another account gets the same 404 as an unknown id.
    const auto found = std::find_if(data.devices.begin(), data.devices.end(), [&](const Device& d) {
      return d.id == id && d.account_id == (*account)->id;
    });
    if (found == data.devices.end()) return std::unexpected(Refusal{404, "No such device"});
    // The device stays on record while its peer is still on the interface.
    if (peers) {
      auto removed = peers->remove(found->public_key);
      if (!removed) {
        return std::unexpected(Refusal{500, "The VPN server could not remove the device: " + removed.error().text()});
      }
    }
    data.devices.erase(found);
    auto saved = persist();
    if (!saved) return std::unexpected(saved.error());
    return Reply{204, std::nullopt};
  }

  // Needs no sign-in. Parsing and stamping happen before the lock is taken. The entry is appended
  // to the telemetry file as one JSON line before it is kept in memory, so a failed write refuses
  // the report without keeping it.
  Answer<Reply> store_crash_report(const httplib::Request& req) {
    auto body = object_body(req);
    if (!body) return std::unexpected(body.error());
    json entry = {{"receivedAt", now_text()}, {"remoteAddr", caller_address(req)}, {"report", *body}};

    std::lock_guard lock(mutex);
    if (options.config.telemetry_file) {
      std::ofstream file(*options.config.telemetry_file, std::ios::app | std::ios::binary);
      file << dump(entry) << '\n';
      if (!file) {
        return std::unexpected(Refusal{500, "The service could not write the crash report to " +
                                                options.config.telemetry_file->string()});
      }
    }
    crash_reports.push_back(std::move(entry));
    // Drops the oldest report once the deque holds more than max_crash_reports.
    if (crash_reports.size() > max_crash_reports) crash_reports.pop_front();
    return Reply{204, std::nullopt};
  }

  // Lists the reports oldest first, without a sign-in.
  Answer<Reply> list_crash_reports(const httplib::Request&) {
    std::lock_guard lock(mutex);
    return Reply{200, json(crash_reports)};
  }

  Answer<Reply> echo_address(const httplib::Request& req) {
    // "?format=json" gives {"ip": address}; anything else gives the bare address and a newline.
    if (req.get_param_value("format") == "json") return Reply{200, json{{"ip", caller_address(req)}}};
    return Reply{200, std::nullopt, caller_address(req) + "\n"};
  }

  // --- cross-origin requests from the application's page -------------------------------------

  std::optional<std::string> allowed_origin(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return std::nullopt;
    const auto origin = req.get_header_value("Origin");
    for (const auto& allowed : options.config.cors_origins) {
      if (allowed == "*") return allowed;
      if (allowed == origin) return origin;
    }
    return std::nullopt;
  }

  void add_cors(const httplib::Request& req, httplib::Response& res) const {
    if (auto origin = allowed_origin(req)) {
      res.set_header("Access-Control-Allow-Origin", *origin);
      // The header value depends on the caller's origin, so caches must keep answers apart by
      // Origin.
      res.set_header("Vary", "Origin");
    }
  }

  // Answers OPTIONS on the two cross-origin paths. A refused origin gets 403; an allowed one gets
  // 204 with the methods, the content-type header and a ten-minute cache lifetime.
  void preflight(const httplib::Request& req, httplib::Response& res) const {
    if (!allowed_origin(req)) {
      send(res, std::unexpected(Refusal{403, "This origin may not call the service"}));
      return;
    }
    add_cors(req, res);
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "content-type");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  }

  // Devices that no state file remembers die with the process; so do their peers, or the next
  // start would hand their addresses to new devices while the old peers linger.
  void forget_transient_peers() {
    if (!peers || options.state_file) return;
    std::lock_guard lock(mutex);
    // Failed removals are ignored, and the devices are cleared regardless.
    for (const auto& device : data.devices) (void)peers->remove(device.public_key);
    data.devices.clear();
  }

  // --- wiring ---------------------------------------------------------------------------------

  using Endpoint = Answer<Reply> (Impl::*)(const httplib::Request&);

  // Wraps a member endpoint as an httplib handler. CORS headers are added before the endpoint
  // runs, so refusals carry them too.
  httplib::Server::Handler handler(Endpoint endpoint, bool cross_origin = false) {
    return [this, endpoint, cross_origin](const httplib::Request& req, httplib::Response& res) {
      if (cross_origin) add_cors(req, res);
      send(res, (this->*endpoint)(req));
    };
  }

  // Only POST /telemetry/crash and GET /ip send CORS headers and answer preflights; the account
  // and device routes send none.
  void route() {
    http.set_payload_max_length(max_body_bytes);
    http.Post("/auth/register", handler(&Impl::register_account));
    http.Post("/auth/login", handler(&Impl::log_in));
    http.Get("/me", handler(&Impl::me));
    http.Get("/servers", handler(&Impl::servers));
    http.Get("/devices", handler(&Impl::devices));
    http.Post("/devices", handler(&Impl::provision));
    // (.+) matches any non-empty rest of the path, slashes included.
    http.Delete("/devices/(.+)", handler(&Impl::remove_device));
    http.Post("/telemetry/crash", handler(&Impl::store_crash_report, true));
    http.Get("/telemetry/crash", handler(&Impl::list_crash_reports));
    http.Get("/ip", handler(&Impl::echo_address, true));
    for (const char* path : {"/telemetry/crash", "/ip"}) {
      http.Options(path, [this](const httplib::Request& req, httplib::Response& res) {
        preflight(req, res);
      });
    }

    // Answers httplib makes by itself (no route, body too large) get a readable error too.
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
      // A body that is already set, as on a handler's refusal, is left as it is.
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      auto text = fallback_error_text(res.status);
      if (res.status == 404) text = "No such endpoint: " + req.method + " " + req.path;
      res.set_content(dump({{"error", text}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    // An exception from a handler becomes a 500 with its what() text, or plain "Internal error"
    // when it does not derive from std::exception.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
          std::string text = "Internal error";
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            text += std::string(": ") + e.what();
          } catch (...) {
          }
          res.status = 500;
          res.set_content(dump({{"error", text}}), "application/json");
        });
    if (options.log_requests) {
      // One stderr line per request: caller address, method, path and status.
      http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const auto line = req.remote_addr + " " + req.method + " " + req.path + " " +
                          std::to_string(res.status) + "\n";
        std::fputs(line.c_str(), stderr);
      });
    }
  }
};

// The order matters. libsodium must be ready before any key or hash, the state must be loaded
// before peers are restored, and routes come last. The server key comes from the managed interface
// if there is one, else from the configured key. Failing both, only the public half of a fresh
// pair is kept, once, and saved so that later starts hand out the same key.
Result<std::unique_ptr<DevService>> DevService::create(ServiceOptions options) {
  auto ready = init_crypto();
  if (!ready) return std::unexpected(ready.error());
  // A tool that exits before reading its input must not take the whole service down.
  ::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.state_file) {
    auto data = load_store(*impl->options.state_file);
    if (!data) return std::unexpected(data.error());
    impl->data = std::move(*data);
  }

  if (impl->options.wg_interface) {
    impl->peers.emplace(*impl->options.wg_interface, impl->options.wg_program);
    auto key = impl->peers->public_key();
    if (!key) return std::unexpected(key.error());
    impl->server_key = *key;
    // The interface may be fresh (after a reboot); put back the peers of every known device.
    for (const auto& device : impl->data.devices) {
      auto added = impl->peers->add(device.public_key, device.preshared_key,
                                    ipv4_text(device.address) + "/32");
      if (!added) return std::unexpected(added.error());
    }
  } else if (impl->options.config.server_public_key) {
    impl->server_key = *impl->options.config.server_public_key;
  } else {
    if (!impl->data.generated_server_public_key) {
      impl->data.generated_server_public_key = new_key_pair().public_key;
      if (impl->options.state_file) {
        auto saved = save_store(*impl->options.state_file, impl->data);
        if (!saved) return std::unexpected(saved.error());
      }
    }
    impl->server_key = *impl->data.generated_server_public_key;
  }

  impl->route();
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevService::~DevService() = default;

// Port 0 lets httplib pick a free port and returns it; otherwise the given port is returned on
// success. errno is cleared first, so the message adds a system reason only when the failed bind
// set one.
Result<int> DevService::bind(const std::string& host, int port) {
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port(host);
  } else if (!impl_->http.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) {
    std::string text = "cannot listen on " + host + ":" + std::to_string(port);
    if (errno != 0) text += ": " + std::string(std::strerror(errno));
    return std::unexpected(AppError(text));
  }
  return bound;
}

// If stop came first, listening is skipped and the run counts as a clean stop. run_done is set
// before transient peers are forgotten, so a stop() waiting in its loop can return.
Result<void> DevService::run() {
  impl_->run_entered = true;
  const bool served = impl_->stop_requested || impl_->http.listen_after_bind();
  impl_->run_done = true;
  impl_->forget_transient_peers();
  if (!served) return std::unexpected(AppError("the server stopped unexpectedly"));
  return {};
}

// Before run is entered, this only sets the flag and returns, and run then sees it. Once run is
// entered, this polls every millisecond until the server is running and then stops it, or returns
// when run ends.
void DevService::stop() {
  impl_->stop_requested = true;
  // Either run() sees the request before it listens, or it is listening soon and can be stopped.
  while (impl_->run_entered && !impl_->run_done) {
    if (impl_->http.is_running()) {
      impl_->http.stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const std::string& DevService::server_public_key() const { return impl_->server_key; }

}  // namespace orvane::devservice
