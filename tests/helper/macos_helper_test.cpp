// The helper's macOS road, run here with stand-ins for wg-quick, pfctl and dscacheutil: the same
// up and down as on Linux, with the block as a pf anchor and pf's own reference token.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "contract/tunnel_check.hpp"
#include "helper/macos.hpp"
#include "helper/block.hpp"
#include "helper/tunnel_helper.hpp"
#include "support/temp_home.hpp"
#include "support/tunnel_fixture.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;
using orvane::testing::mode_of;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// The shared fixture's configuration as a full tunnel.
const std::string kConfig = orvane::testing::tunnel_config(&text::TunnelSettings::allowed_ips, "0.0.0.0/0");

// The anchor for kConfig, through `utun` once it is known.
BlockSettings block_of(const std::string& config, std::optional<std::string> utun,
                       Destination endpoint = {"192.0.2.1", 51820, Family::v4}) {
  const auto tunnel = contract::check_tunnel(config);
  EXPECT_TRUE(tunnel) << tunnel.error().text();
  return {.endpoint = std::move(endpoint),
          .dns = tunnel->dns,
          .carried = tunnel->allowed_ips,
          .tunnel_networks = tunnel->addresses,
          .tunnel_interface = std::move(utun)};
}

// Each stand-in appends "tool arg arg..." to `calls` and keeps its standard input in input-N.
// wg-quick up writes wireguard-go's name file from `utun` (utun7 unless the test says) and makes
// that interface; down removes both. pfctl -s rules prints the stock main ruleset (without the
// anchor line given no-apple-anchor); pfctl -E prints a fresh token each time as pf does, on
// standard error. A file fail-TOOL-ARG makes that run fail with its content. networksetup, which
// logs to `dns` instead, knows the one service Wi-Fi and keeps its DNS servers in `wifi-dns`.
class MacHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tools");
    fs::create_directories(wireguard());
    fs::create_directories(dir_.path() / "interfaces");
    set("utun", "utun7\n");
    for (const char* tool : {"wg-quick", "pfctl", "dscacheutil"}) {
      const fs::path path = dir_.path() / "tools" / tool;
      write_file(path,
                 "#!/bin/sh\n"
                 "tool=" + std::string(tool) + "\n"
                 "root='" + dir_.path().string() + "'\n"
                 "n=$(/usr/bin/wc -l <\"$root/calls\" 2>/dev/null || echo 0)\n"
                 "echo \"$tool $*\" >>\"$root/calls\"\n"
                 "/bin/cat >\"$root/input-$n\"\n"
                 "if [ -f \"$root/fail-$tool-$1\" ]; then /bin/cat \"$root/fail-$tool-$1\" >&2; exit 1; fi\n"
                 "case \"$tool $1\" in\n"
                 "  'wg-quick up') /bin/cp \"$root/utun\" \"$root/wireguard/orvanevpn.name\"\n"
                 "    /bin/mkdir -p \"$root/interfaces/$(/bin/cat \"$root/utun\")\" ;;\n"
                 "  'wg-quick down') /bin/rm -r \"$root/interfaces/$(/bin/cat \"$root/wireguard/orvanevpn.name\")\"\n"
                 "    /bin/rm \"$root/wireguard/orvanevpn.name\" ;;\n"
                 "  'pfctl -s') echo 'scrub-anchor \"com.apple/*\" all fragment reassemble'\n"
                 "    [ -f \"$root/no-apple-anchor\" ] || echo 'anchor \"com.apple/*\" all' ;;\n"
                 "  'pfctl -E') echo 'pf enabled' >&2; echo \"Token : 1644010837447858521$n\" >&2 ;;\n"
                 "  'dscacheutil -q') /bin/cat \"$root/answer\" ;;\n"
                 "esac\n"
                 "exit 0\n");
      fs::permissions(path, fs::perms(0755));
    }
    const fs::path networksetup = dir_.path() / "tools" / "networksetup";
    write_file(networksetup,
               "#!/bin/sh\n"
               "root='" + dir_.path().string() + "'\n"
               "echo \"$*\" >>\"$root/dns\"\n"
               "case \"$1\" in\n"
               "  -listallnetworkservices) printf 'An asterisk (*) denotes that a network service is disabled.\\nWi-Fi\\n' ;;\n"
               "  -getdnsservers) [ -s \"$root/wifi-dns\" ] && /bin/cat \"$root/wifi-dns\" ||\n"
               "    echo \"There aren't any DNS Servers set on $2.\" ;;\n"
               "  -getsearchdomains) echo \"There aren't any Search Domains set on $2.\" ;;\n"
               "  -setdnsservers) shift 2; if [ \"$1\" = Empty ]; then : >\"$root/wifi-dns\";\n"
               "    else printf '%s\\n' \"$@\" >\"$root/wifi-dns\"; fi ;;\n"
               "esac\n");
    fs::permissions(networksetup, fs::perms(0755));
  }

  Paths paths() const {
    return {.tool_path = (dir_.path() / "tools").string(),
            .run_dir = dir_.path() / "run",
            .state_dir = dir_.path() / "state",
            .interfaces = dir_.path() / "interfaces",
            .resolv_conf = dir_.path() / "resolv.conf",
            .wireguard_run = wireguard(),
            .platform = Platform::on_macos};
  }
  fs::path wireguard() const { return dir_.path() / "wireguard"; }
  fs::path name_file() const { return wireguard() / "orvanevpn.name"; }
  fs::path token() const { return dir_.path() / "run" / kPfTokenName; }
  fs::path marker() const { return dir_.path() / "state" / "orvanevpn"; }
  void set(const std::string& name, const std::string& content) { write_file(dir_.path() / name, content); }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir_.path() / "calls")) return lines;
    std::string text = read_file(dir_.path() / "calls");
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      lines.push_back(text.substr(0, end));
    }
    return lines;
  }
  // The runs of pfctl that load the anchor once: the main ruleset checked, the anchor, a reference.
  static std::vector<std::string> load() {
    return {"pfctl -s rules", "pfctl -a com.apple/vpn-orvane -f -", "pfctl -E"};
  }
  std::string input(int call) const { return read_file(dir_.path() / ("input-" + std::to_string(call))); }
  void forget_calls() { fs::remove(dir_.path() / "calls"); }

  TempDir dir_;
};

TEST_F(MacHelper, UpLoadsTheAnchorTakesAReferenceThenBindsTheAnchorToTheTunnel) {
  const auto result = up(kConfig, paths());
  ASSERT_TRUE(result) << result.error().text();

  const std::string copy = (paths().run_dir / "orvanevpn.conf").string();
  std::vector<std::string> expected = load();
  expected.push_back("wg-quick up " + copy);
  for (const auto& run : load()) expected.push_back(run);
  // Each load takes a fresh reference and only then gives the one before it back, so pf stays
  // enabled whatever happened to it meanwhile.
  expected.push_back("pfctl -X 16440108374478585212");
  EXPECT_EQ(calls(), expected);
  // Before wg-quick nothing may pass through a tunnel that does not exist yet; after it, the
  // utun interface that wireguard-go named.
  EXPECT_EQ(input(1), pf_rules(block_of(kConfig, std::nullopt)));
  EXPECT_EQ(input(5), pf_rules(block_of(kConfig, "utun7")));
  EXPECT_EQ(read_file(token()), "16440108374478585216");
  EXPECT_EQ(mode_of(token()), 0600u);
  // The client cannot read the name file: the marker names the utun for it.
  EXPECT_EQ(read_file(marker()), "interface utun7\n");
  // wg-quick's copy has no DNS line: the helper sets the network services' DNS itself.
  EXPECT_EQ(read_file(paths().run_dir / "orvanevpn.conf").find("DNS"), std::string::npos);
  EXPECT_EQ(read_file(dir_.path() / "wifi-dns"), "10.66.66.1\n");
}

TEST_F(MacHelper, DownEmptiesTheAnchorAndGivesTheReferenceBack) {
  ASSERT_TRUE(up(kConfig, paths()));
  const std::string token_held = read_file(token());
  forget_calls();

  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  const std::string copy = (paths().run_dir / "orvanevpn.conf").string();
  EXPECT_EQ(calls(), (std::vector<std::string>{"wg-quick down " + copy, "pfctl -a com.apple/vpn-orvane -F all",
                                               "pfctl -X " + token_held}));
  EXPECT_FALSE(fs::exists(token()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(name_file()));
  EXPECT_EQ(read_file(dir_.path() / "wifi-dns"), "") << "Wi-Fi had no DNS servers of its own";

  // Nothing left: nothing runs.
  forget_calls();
  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(MacHelper, ASwitchKeepsTheBlockAndOneReference) {
  ASSERT_TRUE(up(kConfig, paths()));
  forget_calls();
  set("utun", "utun9\n");

  ASSERT_TRUE(up(kConfig, paths()));
  const std::string copy = (paths().run_dir / "orvanevpn.conf").string();
  // The old tunnel goes under the new block, still bound to its utun until it goes.
  const auto seen = calls();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), load());
  EXPECT_EQ(seen[4], "wg-quick down " + copy);
  EXPECT_EQ(seen[5], "wg-quick up " + copy);
  EXPECT_EQ(input(1), pf_rules(block_of(kConfig, "utun7")));
  EXPECT_EQ(read_file(marker()), "interface utun9\n");
  EXPECT_EQ(std::ranges::count_if(seen, [](const auto& run) { return run.starts_with("pfctl -X"); }), 2);
}

TEST_F(MacHelper, AFailingPfLeavesNothingAndRunsNoWgQuick) {
  const struct {
    const char* what;
    const char* fails;
    std::vector<std::string> runs;
  } cases[] = {
      {"the anchor is refused", "fail-pfctl--a",
       {"pfctl -s rules", "pfctl -a com.apple/vpn-orvane -f -", "pfctl -a com.apple/vpn-orvane -F all"}},
      {"pf cannot be enabled", "fail-pfctl--E",
       {"pfctl -s rules", "pfctl -a com.apple/vpn-orvane -f -", "pfctl -E", "pfctl -a com.apple/vpn-orvane -F all",
        "pfctl -a com.apple/vpn-orvane -F all"}},
      // An /etc/pf.conf without `anchor "com.apple/*"` would never evaluate the block.
      {"the main ruleset skips the anchor", "no-apple-anchor",
       {"pfctl -s rules", "pfctl -a com.apple/vpn-orvane -F all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.fails, "pfctl: syntax error\n");
    const auto result = up(kConfig, paths());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("Couldn't load the rules that keep traffic inside the tunnel"), std::string::npos)
        << result.error().text();
    EXPECT_EQ(calls(), c.runs);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(token()));
    fs::remove(dir_.path() / c.fails);
    forget_calls();
  }
}

TEST_F(MacHelper, ANameFileThatNamesAnythingButAUtunPassesNothingThroughIt) {
  // Root reads the file that wireguard-go wrote: what it says goes into pf only as a utun name.
  set("utun", "en0\npass out quick all\n");
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wg-quick up left no tunnel interface that wireguard-go names.");
  for (int call = 0; fs::exists(dir_.path() / ("input-" + std::to_string(call))); ++call) {
    EXPECT_EQ(input(call).find("pass out quick all"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(marker()));
}

// wireguard-go killed: its utun is gone, but its name file (which it never removes) and its
// control socket, named after the utun, stay. The tunnel is gone all the same, and down clears
// what it left without wg-quick, which would refuse.
TEST_F(MacHelper, AVanishedTunnelIsClearedWithoutWgQuick) {
  ASSERT_TRUE(up(kConfig, paths()));
  const std::string token_held = read_file(token());
  fs::remove(dir_.path() / "interfaces" / "utun7");
  const fs::path socket = wireguard() / "utun7.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(name_file()));
  forget_calls();

  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"pfctl -a com.apple/vpn-orvane -F all", "pfctl -X " + token_held}));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(name_file()));
  EXPECT_FALSE(fs::exists(marker()));

  // A connect after such a crash is a first one, not a switch.
  ASSERT_TRUE(up(kConfig, paths()));
  forget_calls();
  fs::remove(dir_.path() / "interfaces" / "utun7");
  ASSERT_TRUE(up(kConfig, paths()));
  for (const auto& run : calls()) EXPECT_FALSE(run.starts_with("wg-quick down")) << run;
}

TEST_F(MacHelper, AServerNameIsLookedUpWithDscacheutil) {
  std::string config = kConfig;
  config.replace(config.find("192.0.2.1:51820"), 15, "vpn.example.net:51820");
  set("answer", "name: vpn.example.net\nipv6_address: 2001:db8::7\n\nname: vpn.example.net\nip_address: 192.0.2.9\n");
  ASSERT_TRUE(up(config, paths()));
  EXPECT_EQ(calls().front(), "dscacheutil -q host -a name vpn.example.net");
  EXPECT_EQ(input(2), pf_rules(block_of(config, std::nullopt, {"2001:db8::7", 51820, Family::v6})));
  EXPECT_NE(read_file(paths().run_dir / "orvanevpn.conf").find("Endpoint = [2001:db8::7]:51820\n"), std::string::npos);

  forget_calls();
  ASSERT_TRUE(down(paths()));
  set("answer", "");
  const auto unknown = up(config, paths());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Couldn't find the address of the VPN server vpn.example.net.");
}

// Root's shell opens the client's pipe by its path: the helper reads only a pipe, and only the
// one whose device and inode the client named on root's command line.
TEST_F(MacHelper, TheProgramReadsOnlyThePipeTheClientMade) {
  write_file(dir_.path() / "stdin", kConfig);
  const int file = ::open((dir_.path() / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
  const auto refused = run(std::vector<std::string_view>{"up"}, file, 0, paths());
  ::close(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Refused the tunnel configuration: it must come through a pipe.");

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(pipe[0], &info), 0);
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  const auto swapped = run(std::vector<std::string_view>{"up", "--pipe", other}, pipe[0], 0, paths());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(),
            "Refused the tunnel configuration: it came through another pipe than the one the client made.");
  EXPECT_EQ(calls(), std::vector<std::string>{});

  const std::string ours = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  ASSERT_EQ(::write(pipe[1], kConfig.data(), kConfig.size()), static_cast<ssize_t>(kConfig.size()));
  ::close(pipe[1]);
  const auto result = run(std::vector<std::string_view>{"up", "--pipe", ours}, pipe[0], 0, paths());
  ::close(pipe[0]);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(fs::exists(paths().run_dir / "orvanevpn.conf"));
}

TEST(MacTools, RootRunsToolsOnlyFromRootsFolders) {
  EXPECT_TRUE(require_root_tools("/usr/bin:/bin"));
  TempDir dir;
  const struct {
    std::string tool_path;
    std::string refused;  // the folder the message names
  } cases[] = {
      {dir.path().string(), dir.path().string()},
      {"/usr/bin:" + dir.path().string(), dir.path().string()},
      {"/usr/bin:/nonexistent/tools", "/nonexistent/tools"},
  };
  for (const auto& c : cases) {
    const auto result = require_root_tools(c.tool_path);
    ASSERT_FALSE(result) << c.tool_path;
    EXPECT_TRUE(result.error().text().starts_with("Refused to run tools from " + c.refused + ": "))
        << result.error().text();
  }
}

}  // namespace
}  // namespace orvane::helper
