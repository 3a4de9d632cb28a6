#include "support/fake_service.hpp"

#include <stdlib.h>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace orvane::testing {
namespace {

using nlohmann::json;

// Compares ASCII letters without regard to case, as header names are matched; strings of different
// lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                               std::tolower(static_cast<unsigned char>(y)); });
}

// Decodes %XX escapes and copies a % without two hex digits after it as it is; for "dev%2D1" the
// digits give 2*16+13=45, a hyphen, so the result is "dev-1".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size keeps text[i + 2] within the string, so a % near the end is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits, and the loop's ++i moves past them.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Error bodies have the shape {"error": message}.
std::string error_body(std::string_view message) { return json{{"error", message}}.dump(); }

// A self-signed certificate for 127.0.0.1 and localhost, good for a day.
struct Certificate {
  // Raw OpenSSL objects owned here and freed in the destructor; copying is deleted so each is
  // freed once.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;

  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    // The value 2 means an X.509 version 3 certificate, which the extensions added below need.
    X509_set_version(cert, 2);
    // A random serial number; the mask clears the top bit so it stays a non-negative 31-bit value.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Valid from an hour ago, so a small clock difference does not make it not yet valid, until a
    // day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      if (extension == nullptr) throw std::runtime_error("cannot make a test certificate");
      X509_add_ext(cert, extension, -1);
      // X509_add_ext stores a copy, so the local extension is freed on each pass.
      X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The data points into the BIO's own buffer, so it is copied into pem before the BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
};

struct Account {
  std::string password;
  std::string id;
};

// When every account and device of the fake was made, as the development service writes it.
constexpr const char* kCreatedAt = "2026-01-01T00:00:00Z";

}  // namespace

// find returns npos when there is no '?', and substr(0, npos) then keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first header of that name, matched without case; header_count shows whether it was
// repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

// Parses without throwing: a body that is not JSON gives a discarded value, which is not an
// object, so body_fault refuses it.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

struct FakeService::Impl {
  std::unique_ptr<Certificate> certificate;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string scheme;
  int port = 0;

  // mutable so the const accessors can lock it; it guards every field below, and stopping_signal
  // waits on it.
  mutable std::mutex mutex;
  std::condition_variable stopping_signal;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  // Keyed by method and path without the query.
  std::map<std::pair<std::string, std::string>, Answer> scripts;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> once_scripts;
  json servers = default_servers();
  json wireguard = default_wireguard();
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> tokens;  // token -> e-mail address
  std::vector<FakeDevice> devices;
  // These counters only grow, so tokens (tok-1, tok-2, ...) are never reused, even after
  // revoke_tokens.
  int issued_tokens = 0;
  // Counts answers whose body went out through the content provider.
  std::size_t late_bodies_sent = 0;
  int issued_devices = 0;

  // Every caller holds the mutex already.
  std::string new_token(const std::string& email) {
    std::string token = "tok-" + std::to_string(++issued_tokens);
    tokens[token] = email;
    return token;
  }

  // Waits, unless the service is shutting down. Returns false when it is.
  bool pause(std::chrono::milliseconds duration) {
    // A zero or negative delay returns at once without taking the lock.
    if (duration.count() <= 0) return true;
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true once stopping is set, hence the negation; a timeout
    // gives false, so the pause reports that it finished.
    return !stopping_signal.wait_for(lock, duration, [this] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest seen;
    seen.method = req.method;
    seen.target = req.target;
    seen.version = req.version;
    seen.body = req.body;
    for (const auto& [key, value] : req.headers) {
      // cpp-httplib adds the peer's addresses as pseudo-headers.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      seen.headers.emplace_back(key, value);
    }
    const std::string path = seen.path();

    // The script is picked under the lock but played after the lock is released, so a delayed
    // answer does not hold up other requests or the test's calls.
    std::optional<Answer> scripted;
    {
      std::lock_guard lock(mutex);
      requests.push_back(seen);
      const auto key = std::pair{req.method, path};
      // An empty one-shot queue falls through to the standing script, so queued answers come first
      // and the standing one serves after them.
      if (auto once = once_scripts.find(key); once != once_scripts.end() && !once->second.empty()) {
        scripted = std::move(once->second.front());
        once->second.pop_front();
      } else if (auto always = scripts.find(key); always != scripts.end()) {
        // Copied, because the standing script stays for later requests.
        scripted = always->second;
      }
    }
    if (scripted) {
      play(*scripted, res);
    } else {
      std::lock_guard lock(mutex);
      // serve runs entirely under the lock.
      serve(seen, path, res);
    }
  }

  void play(const Answer& answer, httplib::Response& res) {
    // When shutdown interrupts the delay, the response is left untouched.
    if (!pause(answer.delay)) return;
    res.status = answer.status;
    // A body defaults to JSON, and an empty body gets no content type unless a Content-Type header
    // is scripted.
    std::string content_type = answer.body.empty() ? "" : "application/json";
    for (const auto& [key, value] : answer.headers) {
      // Content-Type is held back so set_content receives it rather than a second header.
      if (iequals(key, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(key, value);
      }
    }
    // Without a body delay or a cut, the body goes out whole at once.
    if (answer.body_delay.count() <= 0 && !answer.body_cut) {
      if (!answer.body.empty() || !content_type.empty()) res.set_content(answer.body, content_type);
      return;
    }
    // Otherwise the body is streamed with its full length declared, so a cut body ends short of
    // the promised length.
    res.set_content_provider(answer.body.size(), content_type,
                             [this, answer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Only the first call waits, and a shutdown during that wait aborts
                               // the stream.
                               if (offset == 0 && !pause(answer.body_delay)) return false;
                               // The cut is capped at the body size: a 10-byte body cut at 4 sends
                               // bytes 0 to 3 and returns false, which ends the connection.
                               std::size_t end = std::min(answer.body.size(), answer.body_cut.value_or(answer.body.size()));
                               if (offset < end) sink.write(answer.body.data() + offset, end - offset);
                               // Counted once per response, on the first call.
                               if (offset == 0) {
                                 std::lock_guard lock(mutex);
                                 ++late_bodies_sent;
                               }
                               return end == answer.body.size();
                             });
  }

  void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void refuse(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(error_body(message), "application/json");
  }

  // The account that the request's bearer token belongs to, if any.
  std::optional<std::string> bearer_account(const RecordedRequest& seen) {
    auto header = seen.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return std::nullopt;
    // substr(7) drops "Bearer " itself; an unknown or revoked token finds nothing.
    auto found = tokens.find(header->substr(7));
    if (found == tokens.end()) return std::nullopt;
    return found->second;
  }

  // Why a body is refused, in the development service's words: not a JSON object, or without
  // one of `names` as a string.
  static std::optional<std::string> body_fault(const json& body, std::initializer_list<const char*> names) {
    if (!body.is_object()) return "The request body must be a JSON object";
    for (const char* name : names) {
      // contains is checked first so that body[name] on a const json only reads a key that exists.
      if (!body.contains(name) || !body[name].is_string()) {
        return std::string("The request needs \"") + name + "\" as a string";
      }
    }
    return std::nullopt;
  }

  // The service's own behaviour, with the development service's statuses and texts; called with
  // the mutex held.
  void serve(const RecordedRequest& seen, const std::string& path, httplib::Response& res) {
    const std::string& method = seen.method;
    // Parsed once for all routes; a body that is not JSON matters only to routes that call
    // body_fault.
    const json body = seen.json();
    if (method == "POST" && (path == "/auth/register" || path == "/auth/login")) {
      if (auto fault = body_fault(body, {"email", "password"})) return refuse(res, 400, *fault);
      const std::string email = body["email"];
      const std::string password = body["password"];
      if (path == "/auth/register") {
        // A second registration with the same address gets 409, and the first password stays.
        if (accounts.contains(email)) return refuse(res, 409, "An account with this e-mail address already exists");
        // The right side runs before accounts[email] inserts, so the first account gets acct-1.
        accounts[email] = Account{password, "acct-" + std::to_string(accounts.size() + 1)};
        return reply(res, 201, json{{"token", new_token(email)}});
      }
      auto account = accounts.find(email);
      // An unknown address and a wrong password get the same 401 text.
      if (account == accounts.end() || account->second.password != password) {
        return refuse(res, 401, "Wrong e-mail address or password");
      }
      return reply(res, 200, json{{"token", new_token(email)}});
    }

    // Routes that need a token; any other method and path gets 404 before the token is looked at.
    const bool bearer_route = (method == "GET" && (path == "/me" || path == "/servers" || path == "/devices")) ||
                              (method == "POST" && path == "/devices") ||
                              (method == "DELETE" && path.starts_with("/devices/"));
    if (!bearer_route) return refuse(res, 404, "No such endpoint: " + method + " " + path);
    const auto header = seen.header("Authorization");
    // A missing header, a scheme other than Bearer, or "Bearer " with nothing after it (exactly 7
    // characters) counts as no token.
    if (!header || header->size() <= 7 || !header->starts_with("Bearer ")) {
      return refuse(res, 401, "Sign in first: the request has no bearer token");
    }
    auto email = bearer_account(seen);
    // A well-formed but unknown token gets a different 401 text from a missing one.
    if (!email) return refuse(res, 401, "Your session is not valid; sign in again");

    if (method == "GET" && path == "/me") {
      return reply(res, 200, json{{"id", accounts[*email].id}, {"email", *email}, {"createdAt", kCreatedAt}});
    }
    if (method == "GET" && path == "/servers") return reply(res, 200, servers);
    if (method == "GET" && path == "/devices") {
      json list = json::array();
      for (const auto& device : devices) {
        // Only the caller's own devices are listed, each with the same fixed address.
        if (device.email != *email) continue;
        list.push_back({{"id", device.id}, {"name", device.name}, {"publicKey", device.public_key},
                        {"serverId", device.server_id}, {"address", "10.64.0.2/32"}, {"createdAt", kCreatedAt}});
      }
      return reply(res, 200, list);
    }
    if (method == "DELETE") {
      // 9 is the length of "/devices/", and the rest is percent-decoded into the device id.
      const std::string id = percent_decode(std::string_view(path).substr(9));
      // Another account's device is reported as missing with 404, not as forbidden.
      auto found = std::ranges::find_if(devices, [&](const auto& d) { return d.id == id && d.email == *email; });
      if (found == devices.end()) return refuse(res, 404, "No such device");
      devices.erase(found);
      res.status = 204;
      return;
    }
    // POST /devices
    if (auto fault = body_fault(body, {"name", "publicKey", "serverId"})) return refuse(res, 400, *fault);
    const std::string server_id = body["serverId"];
    const json* location = nullptr;
    // The loop does not stop at a match, so when ids repeat the last entry wins; a servers value
    // that is not an array leaves no location.
    if (servers.is_array()) {
      for (const auto& item : servers) {
        if (item.is_object() && item.value("id", json()) == server_id) location = &item;
      }
    }
    if (location == nullptr) return refuse(res, 404, "Unknown location \"" + server_id + "\"");
    // Only a literal true counts as available; a missing field or any other value gives 403.
    if (location->value("available", json(false)) != json(true)) {
      const json name = location->value("name", json(""));
      // The message uses the location's name, or its id when the name is missing, not a string or
      // empty, so "us-nyc" by default gives "The location \"United States\" is not available".
      const std::string shown = name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : server_id;
      return refuse(res, 403, "The location \"" + shown + "\" is not available");
    }
    // Device ids run dev-1, dev-2, ... across all accounts.
    FakeDevice device{"dev-" + std::to_string(++issued_devices), *email, body["name"], body["publicKey"], server_id};
    devices.push_back(device);
    return reply(res, 201, json{{"id", device.id}, {"wireguard", wireguard}});
  }
};

#ifndef ORVANE_HTTPLIB_SSL_FROM_OBJECTS
namespace {

// The certificate and its key in files of a private folder, only as long as the server reads them.
std::unique_ptr<httplib::SSLServer> ssl_server_from_files(const Certificate& certificate) {
  // mkdtemp fills in the six X characters and makes the folder owner-only.
  std::string folder = (std::filesystem::temp_directory_path() / "fake-service-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("fake service: cannot make a folder");
  const std::string cert_path = folder + "/cert.pem";
  const std::string key_path = folder + "/key.pem";
  // Throws when the file cannot be opened or emit does not return 1, OpenSSL's success value; the
  // BIO is freed before the check.
  const auto write = [](const std::string& path, auto&& emit) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    const bool written = bio != nullptr && emit(bio) == 1;
    BIO_free(bio);
    if (!written) throw std::runtime_error("fake service: cannot write " + path);
  };
  write(cert_path, [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.cert); });
  write(key_path, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, certificate.key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  auto server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  // The folder goes whether or not the load worked, and a failed load shows up as is_valid() false
  // in the constructor.
  std::filesystem::remove_all(folder);
  return server;
}

}  // namespace
#endif

FakeService::FakeService(Transport transport) : impl_(std::make_unique<Impl>()) {
  if (transport == Transport::https) {
    impl_->certificate = std::make_unique<Certificate>();
#ifdef ORVANE_HTTPLIB_SSL_FROM_OBJECTS
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificate->cert, impl_->certificate->key);
#else
    impl_->server = ssl_server_from_files(*impl_->certificate);
#endif
    impl_->scheme = "https";
  } else {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->scheme = "http";
  }
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("fake service: cannot set up the server");
  // The handler holds the raw Impl pointer, which stays valid because the destructor joins the
  // server thread before Impl is destroyed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // One catch-all pattern per method sends every request to handle, so unknown routes get the
  // fake's own 404 text.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Binding asks for any free port, so several fakes can run at once.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  // The thread refers to the server through impl_, which outlives the join.
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only works once the loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set under the mutex and then signalled, so a pause waiting on it wakes at once and
// its answer is dropped; then the loop stops and the thread is joined.
FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_signal.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::url() const { return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port); }
int FakeService::port() const { return impl_->port; }
// Empty for plain HTTP, where no certificate is made.
std::string FakeService::certificate_pem() const { return impl_->certificate ? impl_->certificate->pem : ""; }

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so the caller reads it without racing the handlers.
  return impl_->requests;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void FakeService::script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any standing script for the same method and path.
  impl_->scripts[{method, path}] = std::move(answer);
}

void FakeService::script_once(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  // Queued: repeated calls answer successive requests in the order they were added.
  impl_->once_scripts[{method, path}].push_back(std::move(answer));
}

void FakeService::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->once_scripts.clear();
}

std::size_t FakeService::late_bodies_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->late_bodies_sent;
}

// Two available locations and one unavailable one, which exercises the 403 path of POST /devices.
nlohmann::json FakeService::default_servers() {
  return json::parse(R"([
    {"id": "de-fra", "name": "Germany", "city": "Frankfurt", "countryCode": "DE", "tier": "free", "available": true},
    {"id": "nl-ams", "name": "Netherlands", "city": "Amsterdam", "countryCode": "NL", "tier": "free", "available": true},
    {"id": "us-nyc", "name": "United States", "city": "New York", "countryCode": "US", "tier": "premium", "available": false}
  ])");
}

nlohmann::json FakeService::default_wireguard() {
  return json::parse(R"({
    "address": "10.64.0.2/32",
    "dns": "10.64.0.1",
    "peer": {
      "serverPublicKey": "hNBg6WnLk6qQ0Dd0bNhRVO0a3kqXcOBN3o1JqVk0eTs=",
      "presharedKey": "Tq1NcHhVx1y2bG4s0z6QmC8f3pLw7eRkJ9aYdU5oXiA=",
      "allowedIps": "0.0.0.0/0, ::/0",
      "persistentKeepalive": 25,
      "endpoint": "127.0.0.1:51820"
    }
  })");
}

// Any JSON is taken as it is and is used by the next GET /servers and POST /devices.
void FakeService::set_servers(nlohmann::json servers) {
  std::lock_guard lock(impl_->mutex);
  impl_->servers = std::move(servers);
}

nlohmann::json FakeService::servers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->servers;
}

void FakeService::set_wireguard(nlohmann::json wireguard) {
  std::lock_guard lock(impl_->mutex);
  impl_->wireguard = std::move(wireguard);
}

nlohmann::json FakeService::wireguard() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wireguard;
}

std::string FakeService::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(impl_->mutex);
  // Same id rule as /auth/register, but an existing address is overwritten rather than refused,
  // and a token comes back at once.
  impl_->accounts[email] = Account{password, "acct-" + std::to_string(impl_->accounts.size() + 1)};
  return impl_->new_token(email);
}

std::string FakeService::issue_token(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  // Throws for an unknown address instead of issuing a token that no account owns.
  if (!impl_->accounts.contains(email)) throw std::invalid_argument("fake service: no account " + email);
  return impl_->new_token(email);
}

void FakeService::revoke_tokens() {
  std::lock_guard lock(impl_->mutex);
  // Accounts and devices stay, so a client can sign in again and find its devices.
  impl_->tokens.clear();
}

void FakeService::remove_account(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts.erase(email);
  // The account's tokens and devices go with it, so an old token gets the invalid-session 401.
  std::erase_if(impl_->tokens, [&](const auto& entry) { return entry.second == email; });
  std::erase_if(impl_->devices, [&](const auto& device) { return device.email == email; });
}

bool FakeService::has_account(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accounts.contains(email);
}

std::optional<std::string> FakeService::password_of(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->accounts.find(email);
  if (found == impl_->accounts.end()) return std::nullopt;
  return found->second.password;
}

std::size_t FakeService::account_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accounts.size();
}

bool FakeService::token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokens.contains(token);
}

void FakeService::add_device(const std::string& email, const std::string& id, const std::string& server_id) {
  std::lock_guard lock(impl_->mutex);
  // Added directly with the name Desktop and an empty public key, without the account or location
  // checks of POST /devices; the given id does not advance the dev- counter.
  impl_->devices.push_back(FakeDevice{id, email, "Desktop", "", server_id});
}

std::vector<FakeDevice> FakeService::devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->devices;
}

}  // namespace orvane::testing
