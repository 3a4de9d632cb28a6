#pragma once

// Stand-ins for the WireGuard tools, so that tests of the tunnel control and of the commands
// never reach the machine's real `wg-quick` (the tests run as root on CI).
//
// Layout, all inside one temporary folder <tmp>:
//   <tmp>/<exe>/            the executable folder ("bin" unless told otherwise)
//   <tmp>/<exe>/vpn-orvane  the path that stands for the running executable (never created)
//   <tmp>/<exe>/wg-bin/     the shipped-tool folder: fake `wg` and `wg-quick`, always both, so
//                           the tool search never falls through to /usr/bin
//   <tmp>/<exe>/vpn-orvane-tunnel  where a build tree's client looks for the tunnel helper: a
//                           link to the stand-in helper, the helper's own code (its library)
//                           with its folders in <tmp>/fake (run/, state/ for the marker, net/,
//                           resolv.conf) and only <tmp>/fake/tools on its PATH: the fake
//                           `wg-quick` and quiet stand-ins for nft, ip, wg, resolvconf, getent
//   <tmp>/fake/             behaviour settings and the call log of the fakes
//
// Use:
//   FakeTools fakes;
//   const wg::TunnelControl control = fakes.control();  // the tunnel control sees only the fakes
//   fakes.set_wg_quick("up", 1, "wg-quick: boom\n");
//   ... wg::up(control, config) ...
//   EXPECT_EQ(fakes.wg_quick_calls().back().verb, "up");
//
// Fake `wg genkey` prints `kFakePrivateKey` and a line feed unless told otherwise. Fake
// `wg pubkey` records the exact bytes it reads and prints fake_public_key of them and a line feed
// unless told otherwise. Fake `wg-quick up|down <conf>` appends one entry to the call log and
// exits with the status and standard error set for its verb (0 and nothing by default); when it
// succeeds it makes or removes the tunnel's entry in a fake interface list, which the tools see
// as the system's.
//
// The way to root is part of wg::TunnelControl, and the tools that tests build never hold the real one:
// fakes.control() runs privileged requests as the current user, and no_privileges() refuses them.
// A test that means to run the real tools, in a network namespace of its own, has to name
// wg::run_as_root itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"
#include "wg/wg.hpp"

namespace orvane::testing {

inline constexpr std::string_view kFakePrivateKey = "cHJpdmF0ZS1rZXktb2YtdGhlLWZha2UtdG9vbHMtMDA=";
inline constexpr std::string_view kSecondFakeKey = "c2Vjb25kLWtleS1vZi10aGUtZmFrZS10b29scy0wMDA=";

// What fake `wg pubkey` answers for a private key: another WireGuard key when given one (its
// first 42 characters reversed).
std::string fake_public_key(std::string_view private_key);

// One run of the fake `wg-quick`, as the call log recorded it.
struct WgQuickCall {
  std::string verb;
  std::string config_path;
  std::string path;            // the PATH it ran with
  std::string userspace;       // its WG_QUICK_USERSPACE_IMPLEMENTATION
  std::optional<std::string> config;  // the configuration file's content at the time, if it existed

  bool operator==(const WgQuickCall&) const = default;
};

class FakeTools {
 public:
  // `exe_folder` names the executable folder inside the temporary folder; it may hold any
  // character but '/', NUL and the single quote.
  explicit FakeTools(std::string exe_folder = "bin");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path exe_dir() const { return root() / exe_folder_; }
  std::filesystem::path executable() const { return exe_dir() / "vpn-orvane"; }
  std::filesystem::path tool_dir() const { return exe_dir() / "wg-bin"; }
  std::filesystem::path helper() const { return exe_dir() / "vpn-orvane-tunnel"; }
  // Where the stand-in helper keeps the configuration it hands to wg-quick.
  std::filesystem::path helper_copy() const { return fake_dir() / "run/orvanevpn.conf"; }

  // What `wg genkey` prints on standard output and standard error, and its exit status.
  void set_genkey(std::string_view out, int status = 0, std::string_view err = "");
  // Fixes what `wg pubkey` prints instead of fake_public_key(input); status and standard error
  // likewise.
  void set_pubkey(std::optional<std::string_view> out, int status = 0, std::string_view err = "");
  // The bytes that `wg pubkey` read on its last run; none when it never ran.
  std::optional<std::string> pubkey_input() const;
  // Number of runs of `wg genkey`.
  int genkey_runs() const;

  // Exit status and standard error of `wg-quick <verb>`.
  void set_wg_quick(std::string_view verb, int status, std::string_view err = "");
  // Makes `wg-quick <verb>` leave a background process behind that holds its standard output
  // and error open, as wireguard-go does; it is killed when the FakeTools object goes away.
  void set_wg_quick_leaves_daemon(std::string_view verb);
  std::vector<WgQuickCall> wg_quick_calls() const;

  // A fake `wireguard-go` in the shipped-tool folder.
  void add_wireguard_go();
  // Replaces the fake `wg` with a copy of the system's /usr/bin/wg; false when there is none.
  bool use_real_wg();

  // Whether the fake interface list holds the tunnel, as after a successful `wg-quick up`.
  void set_tunnel_present(bool present);
  bool tunnel_present() const;

  // Makes every later privileged request of control() end as a dismissed prompt does: nothing runs.
  void set_prompt_dismissed(bool dismissed);

  // The tunnel control over these fakes: the running executable is executable(), the tunnel
  // helper is the stand-in one, privileged requests run as the current user, so no prompt and
  // no pkexec is involved, as root or not, and the system's interface list is the fake one.
  wg::TunnelControl control() const;

  // The arguments of the stand-in helper's last run, one per line, and what it last read.
  std::optional<std::string> helper_args() const;
  std::optional<std::string> helper_input() const;
  // Whether the helper's marker is there, as when a block is in place.
  void set_block_left(bool left);
  bool block_left() const;
  // The ruleset flushed under a block that the marker still names.
  void flush_block() const;

  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

 private:
  std::filesystem::path fake_dir() const { return root() / "fake"; }

  TempDir dir_;
  std::string exe_folder_;
};

// A tunnel control that finds no shipped tools, no tunnel helper, and refuse every privileged run.
wg::TunnelControl no_privileges();

}  // namespace orvane::testing
