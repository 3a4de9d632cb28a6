#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "store/data_dir.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {

// What the tunnel control needs of the machine, fixed when the program starts.
struct Tools {
  // The running program: the WireGuard tools shipped with it lie beside it. None when unknown.
  std::optional<std::filesystem::path> executable;
  // How the helper script gets root.
  PrivilegedRunner privileged;
  // Where the system lists its network interfaces, one entry each, readable without root
  // (/sys/class/net on Linux). None where the tunnel cannot be seen that way.
  std::optional<std::filesystem::path> interfaces{};
  // The root-owned tunnel helper installed with the package, when it is there and trusted
  // (trusted_helper): `up` and `down` then ask root to run it, with the configuration on its
  // standard input, instead of a script of the data folder. None: the helper script's way.
  std::optional<std::filesystem::path> helper{};
};

// `path` when it is a regular executable file that only root can change, in folders that only
// root can change, all the way up from the root folder; none otherwise.
std::optional<std::filesystem::path> trusted_helper(const std::filesystem::path& path);

// Whether the tunnel's interface exists; none when `tools` cannot tell.
std::optional<bool> tunnel_present(const Tools& tools);

// The folder of WireGuard tools shipped beside the executable, if any. Nothing is cached.
std::optional<std::string> bundled_dir(const Tools& tools);

// Gives the shipped "wg", "wg-quick" and "wireguard-go" mode 0755; failures pass in silence.
void ensure_bundled_exec(const Tools& tools);

// The shipped-tool folder (when there is one), then the six system folders.
std::vector<std::string> bin_dirs(const Tools& tools);

// `bin_dirs()` joined with ":", the PATH of every tool run.
std::string search_path(const Tools& tools);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair from `wg genkey` and `wg pubkey`; each must be a WireGuard key, since the
// private one goes into root's tunnel configuration.
[[nodiscard]] Result<KeyPair> gen_keys(const Tools& tools);

// Brings the tunnel up as root with `config`: handed to the installed helper on its standard
// input, or else written (0600) into the data folder for the helper script.
[[nodiscard]] Result<void> up(const Tools& tools, const store::DataDir& dir, std::string_view config);

// Takes the tunnel of the configuration file in the data folder down as root. A tunnel that no
// longer exists is down already: that succeeds, without asking for rights where the system shows
// its interfaces.
[[nodiscard]] Result<void> down(const Tools& tools, const store::DataDir& dir);

// Writes the helper script into the data folder and runs it as root with `verb` ("up" or
// "down") and the configuration path, through the system's administrator prompt.
[[nodiscard]] Result<void> elevate(const Tools& tools, const store::DataDir& dir, std::string_view verb,
                                   std::string_view config_path);

}  // namespace orvane::wg
