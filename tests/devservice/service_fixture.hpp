/*
 * Starts a DevService on loopback for one test and gives small helpers for calling its JSON
 * endpoints. RunningService creates the service, binds it to a port the system picks, then runs it
 * on its own thread. Its destructor stops the service and joins that thread, so the scope of a
 * test bounds the service's life. The helpers build a bearer header, read answer bodies as JSON
 * without throwing, register an account and post a device.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devservice/service.hpp"

namespace orvane::devservice::testing {

using nlohmann::json;

// The service on 127.0.0.1 with an ephemeral port, served from a thread for one test.
class RunningService {
 public:
  explicit RunningService(ServiceOptions options = {}) {
    auto created = DevService::create(std::move(options));
    if (!created) throw std::runtime_error(created.error().text());
    service_ = std::move(*created);
    // Port 0 lets the system choose a free port, and bind reports the one it took.
    auto port = service_->bind("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().text());
    port_ = *port;
    // The thread starts only after binding, so port() already holds the real port when the
    // constructor returns. The result of run() is dropped.
    thread_ = std::thread([this] { (void)service_->run(); });
  }
  ~RunningService() {
    // Stop comes first; otherwise join would wait for run() to return on its own.
    service_->stop();
    thread_.join();
  }
  // The thread captures this, so the object must keep one address. With copying deleted, no move
  // is declared either.
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  int port() const { return port_; }
  const DevService& service() const { return *service_; }

 private:
  std::unique_ptr<DevService> service_;
  int port_ = 0;
  std::thread thread_;
};

inline httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The answer's body as JSON; null when there is no answer or the body is not JSON.
inline json body_json(const httplib::Result& result) {
  if (!result) return nullptr;
  // With exceptions off, bad input gives a discarded value instead of throwing. That value is
  // turned into null here.
  json body = json::parse(result->body, nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

// Registers an account and returns its token.
inline std::string register_account(httplib::Client& client, const std::string& email,
                                    const std::string& password = "correct horse battery") {
  auto result = client.Post("/auth/register", json{{"email", email}, {"password", password}}.dump(),
                            "application/json");
  // A failed registration is reported, but the test goes on with whatever token the body holds.
  EXPECT_TRUE(result && result->status == 201) << (result ? result->body : "no answer");
  return body_json(result).value("token", "");
}

inline httplib::Result provision(httplib::Client& client, const std::string& token,
                                 const std::string& public_key, const std::string& server_id) {
  return client.Post("/devices", bearer(token),
                     json{{"name", "Desktop"}, {"publicKey", public_key}, {"serverId", server_id}}.dump(),
                     "application/json");
}

}  // namespace orvane::devservice::testing
