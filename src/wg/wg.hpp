#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::wg {

// The folder of WireGuard tools shipped beside the executable, if any. Nothing is cached.
std::optional<std::string> bundled_dir();

// Gives the shipped "wg", "wg-quick" and "wireguard-go" mode 0755; failures pass in silence.
void ensure_bundled_exec();

// The shipped-tool folder (when there is one), then the six system folders.
std::vector<std::string> bin_dirs();

// `bin_dirs()` joined with ":", the PATH of every tool run.
std::string search_path();

// The application data directory, created when missing (failures ignored).
std::filesystem::path vpn_dir();

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair from `wg genkey` and `wg pubkey`.
[[nodiscard]] Result<KeyPair> gen_keys();

// Writes the tunnel configuration (0600) and brings the tunnel up as root.
[[nodiscard]] Result<void> up(std::string_view config);

// Takes the tunnel of the configuration file down as root.
[[nodiscard]] Result<void> down();

// Writes the helper script and runs it as root with `verb` ("up" or "down") and the
// configuration path, through the system's administrator prompt.
[[nodiscard]] Result<void> elevate(std::string_view verb, std::string_view config_path);

}  // namespace orvane::wg
