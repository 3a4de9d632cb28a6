#pragma once

// The tunnel control: the WireGuard tools, key generation, and the switch that brings the tunnel
// up and down as root through the tunnel helper (pkexec on Linux, osascript on macOS), and what any
// user can see of the tunnel without root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/probe.hpp"
#include "error/app_error.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {

// Whether the helper's block holds, seen without root: a datagram to a socket of our own at
// `target` (which the block drops), then one to a socket of our own at 127.0.0.1 (which it lets
// through), each waited for up to 200 ms. The first arriving: the block is gone (false); only
// the second: it holds (true); neither: none, since something else holds loopback UDP back.
// Nothing leaves the machine either way.
std::optional<bool> probe_block_at(const contract::ProbeTarget& target);
// The same at the platform's probe target, contract::kProbe.
std::optional<bool> probe_block();

// The tunnel helper, run as root with the configuration on its standard input, and the folder
// where it keeps the marker of a tunnel.
struct TunnelHelper {
  // The helper to run, or why there is none that may be run (nothing runs then).
  Result<std::filesystem::path> program;
  // Readable by every user; holds a marker while anything of the tunnel may be in place.
  std::filesystem::path state_dir;
  // Asks whether the block holds in fact, whatever the marker says.
  std::function<std::optional<bool>()> block_probe = probe_block;
};

// Everything the tunnel control works with, fixed when the program starts: where the shipped
// tools are, how root is reached, the helper it runs, and where the tunnel can be seen.
struct TunnelControl {
  // The running program: the WireGuard tools shipped with it lie beside it. None when unknown.
  std::optional<std::filesystem::path> executable;
  // How the tunnel helper gets root.
  PrivilegedRunner privileged;
  // Where the system lists its network interfaces, one entry each, readable without root:
  // /sys/class/net on Linux. None where the tunnel cannot be seen that way; macOS sees it by
  // the interface that the helper's marker names (tunnel_by_marker).
  std::optional<std::filesystem::path> interfaces{};
  // `up` and `down` go through the tunnel helper; nothing is written for root to read.
  TunnelHelper helper{};
};

// `path` when it is a regular executable file that only root can change, in folders that only
// root can change, all the way up from the root folder; none otherwise.
std::optional<std::filesystem::path> trusted_helper(const std::filesystem::path& path);

// The tunnel helper of a program at `executable`: the installed one at `installed` when it is
// trusted. A build tree's program (`beside_executable`) first takes the helper built beside it.
// Otherwise the reason, naming the installed path.
enum class HelperSearch { installed_only, beside_executable };
Result<std::filesystem::path> find_helper(const std::optional<std::filesystem::path>& executable,
                                          const std::filesystem::path& installed, HelperSearch search);

// What the system shows of something of the tunnel, to any user and without root.
enum class TunnelState { present, absent, unknown };

// The tunnel's interface; unknown when `control` cannot tell.
TunnelState tunnel_present(const TunnelControl& control);

// The tunnel as macOS shows it: present when the helper's marker in `state_dir` names an
// interface that exists, absent when there is no marker, it names none, or that one is gone.
TunnelState tunnel_by_marker(const std::filesystem::path& state_dir);

// Anything of the tunnel that may still be in place: its interface, or what the helper's marker
// says is left (DNS registration, routing rules, the block).
TunnelState tunnel_left(const TunnelControl& control);

// The helper's block, by its marker.
TunnelState block_in_place(const TunnelControl& control);

// The folder of WireGuard tools shipped beside the executable, if any. Nothing is cached.
std::optional<std::string> bundled_dir(const TunnelControl& control);

// Gives the shipped "wg", "wg-quick" and "wireguard-go" mode 0755; failures pass in silence.
void ensure_bundled_exec(const TunnelControl& control);

// The shipped-tool folder (when there is one), then the six system folders.
std::vector<std::string> bin_dirs(const TunnelControl& control);

// `bin_dirs()` joined with ":", the PATH of every tool run.
std::string search_path(const TunnelControl& control);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair from `wg genkey` and `wg pubkey`; each must be a WireGuard key, since the
// private one goes into root's tunnel configuration.
[[nodiscard]] Result<KeyPair> gen_keys(const TunnelControl& control);

// Brings the tunnel up as root with `config`, handed to the tunnel helper on its standard input.
// A tunnel that is up already is switched to it, the block held throughout.
[[nodiscard]] Result<void> up(const TunnelControl& control, std::string_view config);

// Takes the tunnel down as root, with everything it left. A tunnel of which nothing is left is
// down already: that succeeds, without asking for rights where the system shows it.
[[nodiscard]] Result<void> down(const TunnelControl& control);

}  // namespace orvane::wg
