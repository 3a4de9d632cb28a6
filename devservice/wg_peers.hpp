#pragma once

#include <string>

#include "error/app_error.hpp"

namespace orvane::devservice {

// The peers of one WireGuard interface, changed with the `wg` tool.
class WgPeers {
 public:
  explicit WgPeers(std::string interface, std::string program = "wg")
      : interface_(std::move(interface)), program_(std::move(program)) {}

  const std::string& interface() const { return interface_; }

  // The interface's own public key, from `wg show <if> public-key`.
  [[nodiscard]] Result<std::string> public_key() const;
  // Adds or updates the peer; `allowed_ip` is a single address with its prefix, e.g. 10.66.66.2/32.
  [[nodiscard]] Result<void> add(const std::string& public_key, const std::string& preshared_key,
                                 const std::string& allowed_ip) const;
  [[nodiscard]] Result<void> remove(const std::string& public_key) const;

 private:
  std::string interface_;
  std::string program_;
};

// Linux interface names: 1 to 15 bytes, no slash, no white space.
bool is_interface_name(const std::string& name);

}  // namespace orvane::devservice
