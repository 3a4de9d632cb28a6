#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::helper {

class ResolvedBus;

// Linux: nftables, ip rules, /sys/class/net and getent. macOS: a pf anchor, wireguard-go's
// name file and dscacheutil (macos.hpp).
enum class Platform { on_linux, on_macos };

// How nftables is reached: the library in the helper's own process (the program), or the `nft`
// tool of the PATH (the tests' stand-in).
enum class NftRunner { tool, library };

// macOS: the root-owned folder of the tools that the helper runs (wg, wg-quick, wireguard-go and
// the Bash 4 that wg-quick needs), installed with it.
inline constexpr std::string_view kMacToolDir = "/Library/PrivilegedHelperTools/vpn-orvane-tools";

// Where the helper looks, what it runs and how long it waits. The program passes
// `system_paths()`; tests pass temporary folders and a folder of stand-in tools.
struct Paths {
  std::string tool_path;                // the whole PATH of every tool it runs
  std::filesystem::path run_dir;        // root-only: the configuration copy and what down needs
  std::filesystem::path state_dir;      // readable by every user: the marker of a tunnel
  // One entry per network interface, as /sys/class/net; on macOS empty: the system is asked.
  std::filesystem::path interfaces;
  std::filesystem::path resolv_conf;    // the system's resolver configuration
  std::filesystem::path wireguard_run;  // wireguard-go's control sockets (and, on macOS, name files)
  Platform platform = Platform::on_linux;
  NftRunner nft = NftRunner::tool;
  // Every tool run ends within this, or its whole process group is killed: wg-quick up and down
  // take well under a second, and half a minute leaves room for a slow resolvconf hook or a
  // resolver that has to time out once, while a hung one lets go of the lock soon enough.
  std::chrono::milliseconds tool_limit{30'000};
  // How long a request waits for another one to finish: a few tool runs' worth.
  std::chrono::milliseconds lock_limit{90'000};
  // Root-only, and kept across a reboot: the resolver configuration from before the tunnel's and
  // what the helper put in its place, so that it comes back even when the run folder is gone.
  // Empty: the run folder.
  std::filesystem::path keep_dir{};
  // systemd-resolved's own interface on the system bus; none where there is no such bus.
  std::shared_ptr<ResolvedBus> resolved_bus{};
  // Linux: vpn-orvane-lan-gate, which the helper starts while a tunnel is up on resolved (the
  // block hands it resolved's queries to the local network); empty or missing: none, and the
  // block refuses those queries instead.
  std::filesystem::path lan_gate{};
  // Linux: the user that systemd-resolved runs as, whose queries the block knows by it.
  std::string resolver_user = "systemd-resolve";
};

// Each system's own folders and tools, for the real program.
Paths linux_system_paths();
Paths mac_system_paths();

inline Paths system_paths() {
#ifdef __APPLE__
  return mac_system_paths();
#else
  return linux_system_paths();
#endif
}

}  // namespace orvane::helper
