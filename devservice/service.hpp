#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "devservice/config.hpp"
#include "error/app_error.hpp"

namespace orvane::devservice {

struct ServiceOptions {
  ServiceConfig config = default_config();
  // Accounts and devices are reloaded from here at start and saved after every change.
  std::optional<std::filesystem::path> state_file;
  // The WireGuard interface whose peers follow the devices; none keeps bookkeeping only.
  std::optional<std::string> wg_interface;
  std::string wg_program = "wg";
  // One line per request on standard error.
  bool log_requests = false;
};

// The account and provisioning service over HTTP. Requests are served on a pool of threads;
// one lock keeps accounts, devices and peer changes in step.
class DevService {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevService>> create(ServiceOptions options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Port 0 takes any free port; the port actually bound is returned.
  [[nodiscard]] Result<int> bind(const std::string& host, int port);
  // Serves until stop() is called from another thread.
  [[nodiscard]] Result<void> run();
  void stop();

  const std::string& server_public_key() const;

 private:
  struct Impl;
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::devservice
