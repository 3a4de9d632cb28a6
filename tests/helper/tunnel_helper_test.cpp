#include "helper/tunnel_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_resolved_bus.hpp"
#include "helper/resolver.hpp"
#include "helper/routing.hpp"
#include "helper/block.hpp"
#include "contract/tunnel_check.hpp"
#include "os/process.hpp"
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

// A split tunnel, and a tunnel full for IPv6 only.
const std::string kSplit = orvane::testing::tunnel_config(&text::TunnelSettings::allowed_ips, "10.66.66.0/24");
const std::string kFullIpv6 = orvane::testing::tunnel_config(&text::TunnelSettings::allowed_ips, "::/0, 10.0.0.0/8");

// The block that the helper loads for `config` on Linux.
BlockSettings block_of(const std::string& config, const Destination& endpoint, unsigned mark) {
  const auto tunnel = contract::check_tunnel(config);
  EXPECT_TRUE(tunnel) << tunnel.error().text();
  return {.endpoint = endpoint,
          .mark = mark,
          .dns = tunnel->dns,
          .carried = tunnel->allowed_ips,
          .tunnel_networks = tunnel->addresses,
          .tunnel_interface = "orvanevpn"};
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// wg-quick's copy of `config`: the socket's fwmark set (a full tunnel's is its routing table),
// and no DNS line, as the helper sets DNS itself.
std::string copy_of(const std::string& config, unsigned mark = 51820) {
  std::string copy = replaced(config, "\n[Peer]\n", "FwMark = " + std::to_string(mark) + "\n\n[Peer]\n");
  const std::size_t dns = copy.find("\nDNS = ");
  if (dns != std::string::npos) copy.erase(dns + 1, copy.find('\n', dns + 1) - dns);
  return copy;
}

// Stand-ins for every tool the helper runs, alone on its PATH. Each logs its run (tool,
// arguments, environment, process group, standard input) into log/<n>/ and fails when a file
// fail-<tool>-<first argument> holds its message. wg-quick makes or removes the fake interface
// and notes the run folder's fwmark file as it was when it ran; `resolvconf -a` writes its input
// over the fake resolv.conf, as a resolvconf that never knew the old nameservers would.
// `ip -4 rule show` prints rules-4, `ip -4 route show table N` routes-N; getent prints answer.
// systemd-resolved is the in-process `bus_`, which says it is there only when a test sets it so.
// A file hang-<tool> makes that tool report on the fifo `started` and then never end.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& dir : {tools(), net(), log()}) fs::create_directories(dir);
    write_file(resolv(), "nameserver 192.0.2.53\n");
    bus_->there = false;
    for (const char* tool : {"wg-quick", "nft", "ip", "wg", "resolvconf", "getent"}) {
      write_file(tools() / tool,
                 "#!/bin/sh\n"
                 "tool=" + std::string(tool) + "\n"
                 "root='" + dir_.path().string() + "'\n"
                 "d=\"$root/log/$(/bin/ls \"$root/log\" | /usr/bin/wc -l)\"\n"
                 "/bin/mkdir \"$d\"\n"
                 "echo \"$tool\" >\"$d/tool\"\n"
                 "printf '%s\\n' \"$@\" >\"$d/args\"\n"
                 "/usr/bin/env >\"$d/env\"\n"
                 "/usr/bin/cut -d' ' -f1,5 /proc/$$/stat >\"$d/group\"\n"
                 "/bin/cat >\"$d/input\"\n"
                 "if [ -f \"$root/hang-$tool\" ]; then echo started >\"$root/started\"; exec /bin/sleep 600; fi\n"
                 "if [ -f \"$root/fail-$tool-$1\" ]; then /bin/cat \"$root/fail-$tool-$1\" >&2; exit 1; fi\n"
                 "case \"$tool $1\" in\n"
                 "  'wg-quick up') /bin/cat \"$2\" >\"$d/config\"; /bin/mkdir -p \"$root/net/orvanevpn\"\n"
                 "    /bin/cat \"$root/run/fwmark\" >\"$d/fwmark\" 2>/dev/null ;;\n"
                 "  'wg-quick down') /bin/cat \"$2\" >\"$d/config\"; /bin/rmdir \"$root/net/orvanevpn\" ;;\n"
                 "  'resolvconf -a') /bin/cat \"$d/input\" >\"$root/resolv.conf\" ;;\n"
                 "  'ip -4'|'ip -6') [ \"$2 $3\" = 'rule show' ] && /bin/cat \"$root/rules$1\" 2>/dev/null\n"
                 "    [ \"$2 $3\" = 'route show' ] && /bin/cat \"$root/routes-$5\" 2>/dev/null ;;\n"
                 "  'nft -f') /bin/grep -q '^list tables' \"$d/input\" && /bin/cat \"$root/nft-tables\" 2>/dev/null ;;\n"
                 "  'getent ahosts') /bin/cat \"$root/answer\" ;;\n"
                 "esac\n"
                 "exit 0\n");
      fs::permissions(tools() / tool, fs::perms(0755));
    }
    ::mkfifo((dir_.path() / "started").c_str(), 0600);
  }

  fs::path tools() const { return dir_.path() / "tools"; }
  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path net() const { return dir_.path() / "net"; }
  fs::path log() const { return dir_.path() / "log"; }
  fs::path resolv() const { return dir_.path() / "resolv.conf"; }
  fs::path copy() const { return run_dir() / "orvanevpn.conf"; }
  fs::path marker() const { return state_dir() / "orvanevpn"; }
  Paths paths() const {
    return {.tool_path = tools().string(),
            .run_dir = run_dir(),
            .state_dir = state_dir(),
            .interfaces = net(),
            .resolv_conf = resolv(),
            .wireguard_run = dir_.path() / "wireguard",
            .keep_dir = dir_.path() / "keep",
            .resolved_bus = bus_};
  }

  void interface_up() { fs::create_directories(net() / "orvanevpn"); }
  void interface_gone() { fs::remove(net() / "orvanevpn"); }
  bool has_interface() const { return fs::exists(net() / "orvanevpn"); }
  void set(const std::string& name, const std::string& content) { write_file(dir_.path() / name, content); }
  void fail(const std::string& tool, const std::string& first_argument, const std::string& message) {
    set("fail-" + tool + "-" + first_argument, message);
  }

  struct Call {
    std::string tool;
    std::string args;  // one per line
    std::string env;
    std::string input;
    std::string config;  // the file wg-quick was handed, at the time
    std::string group;   // its process id and process group id
    std::string fwmark;  // the run folder's fwmark note when it ran
  };

  std::vector<Call> calls() const {
    std::vector<Call> result;
    for (int i = 0; fs::exists(log() / std::to_string(i) / "group"); ++i) {
      const fs::path d = log() / std::to_string(i);
      const auto text = [&](const char* name) { return fs::exists(d / name) ? read_file(d / name) : std::string(); };
      std::string tool = text("tool");
      tool.pop_back();
      result.push_back({tool, text("args"), text("env"), text("input"), text("config"), text("group"), text("fwmark")});
    }
    return result;
  }

  // Each run as "tool first-argument", wg-quick with its verb, ip with its family and verb.
  std::vector<std::string> runs() const {
    std::vector<std::string> result;
    for (const auto& call : calls()) {
      std::string words = call.tool;
      std::string_view args = call.args;
      for (int taken = 0; taken < (call.tool == "ip" ? 3 : 1) && !args.empty(); ++taken) {
        words += " " + std::string(args.substr(0, args.find('\n')));
        args.remove_prefix(std::min(args.size(), args.find('\n') + 1));
      }
      result.push_back(words);
    }
    return result;
  }

  std::vector<Call> calls_of(std::string_view tool) const {
    std::vector<Call> result;
    for (auto& call : calls()) {
      if (call.tool == tool) result.push_back(call);
    }
    return result;
  }

  TempDir dir_;
  std::shared_ptr<orvane::testing::FakeResolvedBus> bus_ = std::make_shared<orvane::testing::FakeResolvedBus>();
};

using Flows = Fixture;

TEST_F(Flows, UpLoadsTheBlockThenRunsWgQuickWithAFixedEnvironment) {
  orvane::testing::ScopedEnv leak("ORVANE_HELPER_LEAK", "inherited");
  orvane::testing::ScopedEnv log_level("LOG_LEVEL", "verbose");

  const auto result = up(kConfig, paths());
  ASSERT_TRUE(result) << result.error().text();

  // One load of the block, already bound to the mark that wg-quick's copy gives the socket.
  EXPECT_EQ(runs(), (std::vector<std::string>{"ip -4 route show", "ip -6 route show", "nft -f",
                                              "wg-quick up", "resolvconf -a"}));
  const auto made = calls();
  // The block: exactly the endpoint from the tunnel's socket and the tunnel's resolver get
  // through.
  const std::string& rules = made[2].input;
  EXPECT_EQ(rules, nft_rules(block_of(kConfig, {"192.0.2.1", 51820, Family::v4}, 51820)));
  EXPECT_NE(rules.find("\n    meta mark 0xca6c ip daddr 192.0.2.1 udp dport 51820 accept"), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip daddr 10.66.66.1 meta l4proto { tcp, udp } th dport 53 accept"), std::string::npos);
  EXPECT_NE(rules.find("policy drop"), std::string::npos);
  // What down needs to find wg-quick's rules was noted before wg-quick ran.
  EXPECT_EQ(made[3].fwmark, "51820\n");
  EXPECT_EQ(read_file(run_dir() / "fwmark"), "51820\n");

  const Call& wg_quick = made[3];
  EXPECT_EQ(wg_quick.args, "up\n" + copy().string() + "\n");
  EXPECT_EQ(wg_quick.config, copy_of(kConfig));
  // Only what the helper sets, plus what the shell itself adds (PWD).
  EXPECT_NE(wg_quick.env.find("PATH=" + tools().string() + "\n"), std::string::npos) << wg_quick.env;
  EXPECT_NE(wg_quick.env.find("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n"), std::string::npos);
  EXPECT_EQ(wg_quick.env.find("ORVANE_HELPER_LEAK"), std::string::npos);
  EXPECT_EQ(wg_quick.env.find("LOG_LEVEL"), std::string::npos);
  EXPECT_EQ(wg_quick.env.find("HOME="), std::string::npos);
  // Leader of a group of its own, so the daemon it leaves is not hung up with a terminal.
  const std::size_t space = wg_quick.group.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(wg_quick.group.substr(0, space), wg_quick.group.substr(space + 1, space));

  EXPECT_EQ(mode_of(run_dir()), 0700u);
  EXPECT_EQ(mode_of(copy()), 0600u);
  EXPECT_EQ(read_file(copy()), copy_of(kConfig));
  // Anyone may read the marker: the client sees without root that something is in place.
  EXPECT_EQ(mode_of(state_dir()), 0755u);
  EXPECT_EQ(mode_of(marker()), 0644u);
  EXPECT_EQ(read_file(marker()), "");
}

TEST_F(Flows, AnEndpointNameIsResolvedOnceAndWgQuickGetsTheAddress) {
  set("answer", "2001:db8::9 STREAM vpn.example\n2001:db8::9 DGRAM\n192.0.2.9 STREAM\n");
  ASSERT_TRUE(up(replaced(kConfig, "192.0.2.1:51820", "vpn.example:51820"), paths()));
  EXPECT_EQ(calls_of("getent")[0].args, "ahosts\nvpn.example\n");
  EXPECT_NE(calls_of("nft")[0].input.find("ip6 daddr 2001:db8::9 udp dport 51820 accept"), std::string::npos);
  EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(replaced(kConfig, "192.0.2.1:51820", "[2001:db8::9]:51820")));

  set("answer", "");
  const auto result = up(replaced(kConfig, "192.0.2.1:51820", "nowhere.example:51820"), paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Couldn't find the address of the VPN server nowhere.example.");
}

TEST_F(Flows, ASwitchKeepsTheBlockWhileTheOldTunnelGoes) {
  ASSERT_TRUE(up(kConfig, paths()));
  // Routing what the running tunnel does not, it replaces the tunnel with wg-quick.
  const std::string second =
      replaced(replaced(kConfig, "192.0.2.1:51820", "203.0.113.5:51820"), "0.0.0.0/0", "0.0.0.0/0, ::/0");
  set("rules-4", "0:\tfrom all lookup local\n32000:\tfrom all to 198.51.100.7 ipproto tcp dport 443 lookup main\n");
  // Whatever the old tunnel's down says, up goes on.
  fail("wg-quick", "down", "`orvanevpn' is not a WireGuard interface\n");
  fs::remove_all(log());
  fs::create_directory(log());

  const auto result = up(second, paths());
  ASSERT_TRUE(result) << result.error().text();
  const auto seen = runs();
  // The new block replaces the old one in one load, before the old tunnel is touched.
  const auto load = std::ranges::find(seen, "nft -f");
  ASSERT_NE(load, seen.end());
  EXPECT_EQ(std::ranges::count_if(calls_of("nft"), [](const Call& call) { return call.input.starts_with("add table"); }),
            1);
  EXPECT_EQ(*std::next(load), "wg-quick down");
  EXPECT_NE(calls_of("nft")[0].input.find("add table inet vpn-orvane\ndelete table inet vpn-orvane\n"), std::string::npos);
  EXPECT_NE(calls_of("nft")[0].input.find("203.0.113.5"), std::string::npos);
  EXPECT_EQ(calls_of("wg-quick")[0].args, "down\n" + copy().string() + "\n");
  EXPECT_EQ(calls_of("wg-quick").back().config, copy_of(second));
  EXPECT_TRUE(fs::exists(marker()));
}

// Between tunnels that route alike the running interface takes the new key, peer and addresses
// in place: no wg-quick, the mark and the DNS kept, wg-quick's own rule for the tunnel's address
// written anew.
TEST_F(Flows, ASwitchBetweenTunnelsThatRouteAlikeIsMadeInPlace) {
  ASSERT_TRUE(up(kConfig, paths()));
  set("nft-tables", "table inet vpn-orvane\ntable ip wg-quick-orvanevpn\n");
  fs::remove_all(log());
  fs::create_directory(log());
  const std::string second = replaced(replaced(kConfig, "192.0.2.1:51820", "203.0.113.5:51820"), "Address = 10.66.66.2/32",
                                      "Address = 10.66.66.3/32, fd00::3/128");

  ASSERT_TRUE(up(second, paths()));
  EXPECT_EQ(runs(), (std::vector<std::string>{"nft -f", "wg setconf", "ip -4 address replace",
                                              "ip -6 address replace", "ip -4 address del", "nft -f", "nft -f"}));
  EXPECT_NE(calls_of("nft")[0].input.find("meta mark 0xca6c ip daddr 203.0.113.5 udp dport 51820 accept"),
            std::string::npos);
  // wg reads everything but the address, which is wg-quick's.
  std::string wg_config = copy_of(second);
  wg_config = replaced(wg_config, "Address = 10.66.66.3/32, fd00::3/128\n", "");
  EXPECT_EQ(calls_of("wg")[0].args, "setconf\norvanevpn\n/dev/stdin\n");
  EXPECT_EQ(calls_of("wg")[0].input, wg_config);
  const auto ip = calls_of("ip");
  EXPECT_EQ(ip[0].args, "-4\naddress\nreplace\n10.66.66.3/32\ndev\norvanevpn\n");
  EXPECT_EQ(ip[1].args, "-6\naddress\nreplace\nfd00::3/128\ndev\norvanevpn\n");
  EXPECT_EQ(ip[2].args, "-4\naddress\ndel\n10.66.66.2/32\ndev\norvanevpn\n") << "the old one only after";
  EXPECT_EQ(ip.size(), 3u) << "nothing but addresses reaches ip";
  EXPECT_EQ(calls_of("nft")[2].input,
            "flush chain ip wg-quick-orvanevpn preraw\n"
            "add rule ip wg-quick-orvanevpn preraw iifname != \"orvanevpn\" ip daddr 10.66.66.3 fib saddr type != local drop\n");
  EXPECT_EQ(read_file(copy()), copy_of(second));
  EXPECT_EQ(read_file(run_dir() / "fwmark"), "51820\n");
  EXPECT_TRUE(calls_of("resolvconf").empty());

  // One that fails half-way goes the usual way: wg-quick down, then up.
  fail("ip", "-4", "RTNETLINK answers: Operation not permitted\n");
  fs::remove_all(log());
  fs::create_directory(log());
  ASSERT_TRUE(up(kConfig, paths()));
  EXPECT_EQ(calls_of("wg-quick").size(), 2u);
  EXPECT_EQ(calls_of("wg-quick")[1].config, copy_of(kConfig));
}

TEST_F(Flows, ARefusedConfigurationRunsNothingAndWritesNothing) {
  interface_up();
  const auto result = up(kConfig + "PostUp = touch /marker\n", paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Refused the tunnel configuration: it has more than 11 lines.");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_TRUE(has_interface());
}

TEST_F(Flows, AFailingFirstUpLeavesNothingBehind) {
  fail("wg-quick", "up",
       "[#] ip link add orvanevpn type wireguard\n"
       "RTNETLINK answers: Operation not permitted\n"
       "Unable to access interface: Protocol not supported\n"
       "[#] ip link delete dev orvanevpn\n");
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "wg-quick up failed: RTNETLINK answers: Operation not permitted; "
            "Unable to access interface: Protocol not supported");
  EXPECT_FALSE(fs::exists(copy())) << "the key does not stay behind for a tunnel that never came up";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(calls_of("nft").back().input, "add table inet vpn-orvane\ndelete table inet vpn-orvane\n");
  EXPECT_EQ(read_file(resolv()), "nameserver 192.0.2.53\n");
}

TEST_F(Flows, AFailingSwitchKeepsTheBlockAsAVanishedTunnelDoes) {
  ASSERT_TRUE(up(kConfig, paths()));
  fail("wg-quick", "up", "wg-quick: boom\n");
  ASSERT_FALSE(up(kSplit, paths()));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_NE(calls_of("nft").back().input.find("policy drop"), std::string::npos) << "the last load was a block";
}

TEST_F(Flows, RulesThatNftRefusesStopBeforeTheTunnel) {
  fail("nft", "-f", "Error: Could not process rule: No such file or directory\n");
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: nft -f failed: "
            "Error: Could not process rule: No such file or directory");
  EXPECT_TRUE(calls_of("wg-quick").empty());
  EXPECT_FALSE(has_interface());
  EXPECT_FALSE(fs::exists(marker()));

  // Without nft at all, likewise.
  fs::remove(tools() / "nft");
  const auto missing = up(kConfig, paths());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: Couldn't run nft -f: "))
      << missing.error().text();
  EXPECT_TRUE(calls_of("wg-quick").empty());
}

TEST_F(Flows, DownClearsTheTunnelTheBlockAndTheFiles) {
  ASSERT_TRUE(up(kConfig, paths()));
  fs::remove_all(log());
  fs::create_directory(log());
  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(runs(), (std::vector<std::string>{"resolvconf -d", "wg-quick down", "nft -f"}));
  EXPECT_EQ(calls_of("resolvconf")[0].args, "-d\norvanevpn\n-f\n");
  EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(kConfig));
  EXPECT_EQ(calls_of("nft")[0].input, "add table inet vpn-orvane\ndelete table inet vpn-orvane\n");
  EXPECT_FALSE(has_interface());
  EXPECT_TRUE(fs::is_empty(run_dir()));
  EXPECT_FALSE(fs::exists(marker()));
  // A resolvconf that never knew the old nameserver left none; the one from before is back.
  EXPECT_EQ(read_file(resolv()), "nameserver 192.0.2.53\n");
}

TEST_F(Flows, DownOfATunnelThatVanishedClearsWhatItLeft) {
  ASSERT_TRUE(up(kFullIpv6, paths()));
  interface_gone();  // wireguard-go killed, or the link deleted: wg-quick down would refuse
  const fs::path socket = dir_.path() / "wireguard/orvanevpn.sock";
  fs::create_directories(socket.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  // wg-quick's two rules among an administrator's.
  set("rules-4", "0:\tfrom all lookup local\n100:\tfrom all fwmark 0xca6c lookup 51820\n"
                 "32000:\tfrom all to 198.51.100.9 lookup main\n"
                 "32000:\tfrom all to 198.51.100.7 ipproto tcp dport 443 lookup main\n"
                 "32763:\tfrom all lookup main suppress_prefixlength 0\n"
                 "32764:\tfrom all lookup main suppress_prefixlength 0\n"
                 "32765:\tnot from all fwmark 0xca6c lookup 51820\n32766:\tfrom all lookup main\n");
  set("nft-tables", "table inet vpn-orvane\ntable ip wg-quick-orvanevpn\n");
  fs::remove_all(log());
  fs::create_directory(log());

  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(calls_of("wg-quick").empty());
  std::vector<std::string> deletes;
  for (const auto& call : calls_of("ip")) {
    if (call.args.find("delete") != std::string::npos) deletes.push_back(call.args);
  }
  // Exactly wg-quick's rule and the suppressing one just before it, each by its priority;
  // nothing of the administrator's.
  EXPECT_EQ(deletes, (std::vector<std::string>{
                         "-4\nrule\ndelete\npriority\n32765\nnot\nfwmark\n51820\ntable\n51820\n",
                         "-4\nrule\ndelete\npriority\n32764\ntable\nmain\nsuppress_prefixlength\n0\n",
                     }));
  EXPECT_EQ(calls_of("nft")[1].input, "delete table ip wg-quick-orvanevpn\n");
  EXPECT_EQ(calls_of("resolvconf")[0].args, "-d\norvanevpn\n-f\n");
  EXPECT_EQ(calls_of("nft").back().input, "add table inet vpn-orvane\ndelete table inet vpn-orvane\n");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::is_empty(run_dir()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the dead daemon's socket stays";
}

TEST_F(Flows, TheResolverIsRestoredOnlyWhenNothingButTheTunnelsIsLeft) {
  ASSERT_TRUE(up(kConfig, paths()));
  interface_gone();
  // Still pointing into the dead tunnel: the file from before comes back.
  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), "nameserver 192.0.2.53\n");

  // A nameserver that a DHCP client wrote meanwhile is left alone.
  ASSERT_TRUE(up(kConfig, paths()));
  interface_gone();
  write_file(resolv(), "nameserver 192.0.2.54\n");
  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), "nameserver 192.0.2.54\n");
}

TEST_F(Flows, NothingLeftMeansNothingRuns) {
  ASSERT_TRUE(down(paths()));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(Flows, DownOfATunnelWhoseCopyIsGoneUsesAStandIn) {
  interface_up();
  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(calls_of("wg-quick")[0].config, "[Interface]\n");
  EXPECT_FALSE(has_interface());
}

TEST_F(Flows, AFailingDownIsReportedAndTheBlockStays) {
  ASSERT_TRUE(up(kConfig, paths()));
  fail("wg-quick", "down", "[#] ip link delete dev orvanevpn\nCannot find device \"orvanevpn\"\n");
  const auto result = down(paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wg-quick down failed: Cannot find device \"orvanevpn\"");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(calls_of("nft").size(), 1u) << "only the block's load";
}

// A wg-quick that never returns (a stuck resolvconf, say) is stopped with its whole group, and
// a request waiting behind it gives up after its own bound with a message.
TEST_F(Flows, AHungWgQuickIsStoppedAndAWaitingRequestGivesUp) {
  set("hang-wg-quick", "");
  Paths bounded = paths();
  bounded.tool_limit = std::chrono::seconds(2);
  Paths waiting = paths();
  waiting.lock_limit = std::chrono::milliseconds(200);

  Result<void> first;
  std::thread holder([&] { first = up(kConfig, bounded); });
  {
    std::ifstream started(dir_.path() / "started");  // opens once wg-quick has begun
    std::string word;
    started >> word;
  }
  const auto second = down(waiting);
  holder.join();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "Another request to bring the tunnel up or down is still running; gave up waiting after 1 s.");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "wg-quick up did not finish within 2 s and was stopped.");
  const std::string group = calls_of("wg-quick")[0].group;
  EXPECT_NE(::kill(-std::stoi(group.substr(group.find(' ') + 1)), 0), 0) << "its group is gone";

  // The lock is free again.
  fs::remove(dir_.path() / "hang-wg-quick");
  EXPECT_TRUE(up(kConfig, paths()));
}

TEST_F(Flows, ARunFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, run_dir());
  interface_up();
  for (const auto& result : {up(kConfig, paths()), down(paths())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Refused the folder " + run_dir().string() + ": it is not a real directory.");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Flows, ALinkInPlaceOfTheCopyIsReplacedNotFollowed) {
  fs::create_directories(run_dir());
  const fs::path target = dir_.path() / "target";
  write_file(target, "untouched");
  fs::create_symlink(target, copy());
  ASSERT_TRUE(up(kConfig, paths()));
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(copy()));
}

TEST_F(Flows, AnOpenRunFolderIsClosedAndAForeignOneRefused) {
  fs::create_directories(run_dir());
  fs::permissions(run_dir(), fs::perms(0777));
  ASSERT_TRUE(up(kConfig, paths()));
  EXPECT_EQ(mode_of(run_dir()), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(run_dir().c_str(), 65534, 65534), 0);
  const auto result = down(paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Refused the folder " + run_dir().string() + ": it is not owned by root.");
  EXPECT_EQ(calls_of("wg-quick").size(), 1u);
}

// The tunnel's socket gets its mark from wg-quick's copy, and the endpoint's accept is bound to
// it from the block's only load on: a split tunnel gets the helper's own mark, a full tunnel the
// first routing table without routes (which wg-quick then takes from the mark), noted before
// wg-quick runs.
TEST_F(Flows, TheEndpointIsBoundToTheTunnelsMarkFromTheStart) {
  ASSERT_TRUE(up(kSplit, paths()));
  EXPECT_EQ(runs(), (std::vector<std::string>{"nft -f", "wg-quick up", "resolvconf -a"}));
  EXPECT_NE(calls_of("nft")[0].input.find("meta mark 0x4f56 ip daddr 192.0.2.1 udp dport 51820 accept"), std::string::npos);
  EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(kSplit, kSplitTunnelMark));
  EXPECT_EQ(read_file(run_dir() / "fwmark"), "20310\n");
  ASSERT_TRUE(down(paths()));

  set("routes-51820", "default dev wg0 scope link\n");
  set("routes-51821", "");
  fs::remove_all(log());
  fs::create_directory(log());
  ASSERT_TRUE(up(kConfig, paths()));
  EXPECT_EQ(calls_of("wg-quick")[0].fwmark, "51821\n") << "51820 is another tunnel's";
  EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(kConfig, 51821));
  EXPECT_NE(calls_of("nft")[0].input.find("meta mark 0xca6d ip daddr"), std::string::npos);
  ASSERT_TRUE(down(paths()));
}

// On the resolvconf method the helper hands the servers over as wg-quick would, and a switch that
// keeps them keeps the entry: every resolvconf run runs the system's update hooks.
TEST_F(Flows, TheResolvconfRoadIsTheHelpersAndASwitchKeepsAnEntryThatStaysTheSame) {
  ASSERT_TRUE(up(kConfig, paths()));
  const auto added = calls_of("resolvconf");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].args, "-a\norvanevpn\n-m\n0\n-x\n");
  EXPECT_EQ(added[0].input, "nameserver 10.66.66.1\n");

  fs::remove_all(log());
  fs::create_directory(log());
  ASSERT_TRUE(up(replaced(kConfig, "192.0.2.1:51820", "203.0.113.5:51820"), paths()));
  EXPECT_TRUE(calls_of("resolvconf").empty());
  EXPECT_EQ(read_file(resolv()), "nameserver 10.66.66.1\n");

  fs::remove_all(log());
  fs::create_directory(log());
  ASSERT_TRUE(up(replaced(kConfig, "DNS = 10.66.66.1", "DNS = 10.77.0.1"), paths()));
  const auto switched = calls_of("resolvconf");
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0].args, "-d\norvanevpn\n-f\n");
  EXPECT_EQ(switched[1].input, "nameserver 10.77.0.1\n");
  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), "nameserver 192.0.2.53\n");
}

// Each resolver setup gets the tunnel's DNS its own way, and loses it exactly.
TEST_F(Flows, TheResolvedRoadSetsTheLinkAndRevertsIt) {
  for (const bool by_stub : {true, false}) {
    SCOPED_TRACE(by_stub ? "resolv.conf names the stub" : "resolved answers on the bus");
    const std::string before = by_stub ? "nameserver 127.0.0.53\noptions edns0 trust-ad\n" : "nameserver 192.0.2.53\n";
    write_file(resolv(), before);
    bus_->there = true;
    bus_->calls.clear();
    fs::remove_all(log());
    fs::create_directory(log());

    ASSERT_TRUE(up(kConfig, paths()));
    // wg-quick gets no DNS line, so it never calls resolvconf.
    EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(kConfig));
    EXPECT_EQ(bus_->calls, (std::vector<std::string>{"dns 7 10.66.66.1", "domains 7 ~.", "default-route 7 yes"}));
    EXPECT_TRUE(calls_of("resolvconf").empty());

    bus_->calls.clear();
    ASSERT_TRUE(down(paths()));
    EXPECT_EQ(bus_->calls, std::vector<std::string>{"revert 7"});
    EXPECT_EQ(read_file(resolv()), before);
    EXPECT_TRUE(fs::is_empty(run_dir()));
  }
}

// A LAN's local domains stay with its link, so its names are asked of its own resolver; public
// ones, such as a hostile DHCP server's "com", move to the tunnel, and come back at down unless
// DHCP changed them meanwhile.
TEST_F(Flows, TheResolvedRoadLeavesTheLansLocalDomainsAndTakesThePublicOnes) {
  write_file(resolv(), "nameserver 127.0.0.53\n");
  bus_->there = true;
  // A gate that waits to be stopped; resolved's user is one that every system has.
  const fs::path gate = dir_.path() / "gate";
  write_file(gate, "#!/bin/sh\nexec /bin/sleep 600\n");
  fs::permissions(gate, fs::perms(0755));
  Paths gated = paths();
  gated.lan_gate = gate;
  gated.resolver_user = "root";
  const auto up_gated = [&gated](const std::string& config) { return up(config, gated); };
  const auto down_gated = [&gated]() { return down(gated); };
  const std::vector<LinkDomain> lans{{0, "corp.example.com", false}, {2, "home.lan", false}, {2, "com", false},
                                     {3, ".", true}, {4, "office.internal", false}};
  bus_->listed = lans;
  bus_->listed.push_back({7, "tunnel.example", false});
  ASSERT_TRUE(up_gated(kConfig));
  EXPECT_EQ(bus_->calls, (std::vector<std::string>{"dns 7 10.66.66.1", "domains 7 ~. ~corp.example.com ~com",
                                                   "default-route 7 yes", "domains 2 home.lan", "domains 3"}));
  // The block hands resolved's queries to the local networks to the gate, which runs.
  const std::string block = calls_of("nft").back().input;
  EXPECT_NE(block.find("meta skuid 0 ip daddr"), std::string::npos) << block;
  EXPECT_NE(block.find("queue num"), std::string::npos) << block;
  const std::string noted = read_file(run_dir() / "lan-gate");
  const pid_t gate_pid = std::stoi(noted);
  ASSERT_EQ(::kill(gate_pid, 0), 0) << noted;
  bus_->calls.clear();
  ASSERT_TRUE(down_gated());
  EXPECT_EQ(bus_->calls, (std::vector<std::string>{"revert 7", "domains 2 home.lan com", "domains 3 ~."}));
  EXPECT_TRUE(fs::is_empty(run_dir()));
  int status = 0;
  ASSERT_EQ(::waitpid(gate_pid, &status, 0), gate_pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "down stops the gate";

  // DHCP gives link 2 other domains while connected: they stay.
  ASSERT_TRUE(up_gated(kConfig));
  bus_->listed.push_back({2, "com", false});
  bus_->calls.clear();
  ASSERT_TRUE(down_gated());
  EXPECT_EQ(bus_->calls, (std::vector<std::string>{"revert 7", "domains 3 ~."}));

  // Without a gate the block refuses those queries, so every domain is the tunnel's and no
  // link changes.
  bus_->listed = lans;
  bus_->calls.clear();
  ASSERT_TRUE(up(kConfig, paths()));
  EXPECT_EQ(bus_->calls[1], "domains 7 ~. ~corp.example.com ~home.lan ~com ~office.internal");
  EXPECT_EQ(bus_->calls.size(), 3u);
  ASSERT_TRUE(down(paths()));

  // What resolved refuses fails the connect with its words.
  bus_->fail = "domains 7";
  const auto refused = up_gated(kConfig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "boom");
  ASSERT_TRUE(down_gated());
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(Flows, WithoutAnyResolvconfTheHelperWritesResolvConfAndPutsItBackWhole) {
  fs::remove(tools() / "resolvconf");
  const std::string before = "# from DHCP\nsearch home.lan\nnameserver 192.168.1.1\noptions rotate\n";
  write_file(resolv(), before);
  ::chmod(resolv().c_str(), 0644);

  ASSERT_TRUE(up(replaced(kConfig, "DNS = 10.66.66.1", "DNS = 10.66.66.1, fd00::53"), paths()));
  EXPECT_EQ(calls_of("wg-quick")[0].config.find("DNS"), std::string::npos);
  EXPECT_EQ(read_file(resolv()),
            "# Written by vpn-orvane-tunnel while the VPN is connected; the earlier file comes back after.\n"
            "nameserver 10.66.66.1\nnameserver fd00::53\n");
  struct stat during {};
  ASSERT_EQ(::stat(resolv().c_str(), &during), 0);

  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), before);
  EXPECT_EQ(mode_of(resolv()), 0644u);
  struct stat after {};
  ASSERT_EQ(::stat(resolv().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, during.st_ino) << "put back by a rename, not rewritten in place";
  EXPECT_TRUE(calls_of("resolvconf").empty());

  // One that a DHCP client wrote meanwhile stays; so it does after a vanished tunnel.
  ASSERT_TRUE(up(kConfig, paths()));
  interface_gone();
  write_file(resolv(), "nameserver 192.168.1.254\n");
  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), "nameserver 192.168.1.254\n");
}

// A reboot while connected empties /run (the run folder, the marker) and takes the tunnel; the
// file that the helper wrote in /etc stays until the next request puts the one from before back.
TEST_F(Flows, AfterARebootADisconnectPutsResolvConfBack) {
  fs::remove(tools() / "resolvconf");
  write_file(resolv(), "search home.lan\n");
  ASSERT_TRUE(up(kConfig, paths()));
  fs::remove_all(run_dir());
  fs::remove_all(state_dir());
  interface_gone();
  fs::remove_all(log());
  fs::create_directory(log());

  ASSERT_TRUE(down(paths()));
  EXPECT_EQ(read_file(resolv()), "search home.lan\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "keep"));
}

TEST_F(Flows, AResolvConfThatNothingKeepsAndThatIsALinkIsRefusedBeforeAnythingChanges) {
  fs::remove(tools() / "resolvconf");
  const fs::path elsewhere = dir_.path() / "elsewhere.conf";
  write_file(elsewhere, "nameserver 192.0.2.53\n");
  fs::remove(resolv());
  fs::create_symlink(elsewhere, resolv());
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Couldn't set the tunnel's DNS: " + resolv().string() +
                                       " is not a plain file and no resolver service keeps it; install openresolv.");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(read_file(elsewhere), "nameserver 192.0.2.53\n");

  // A tunnel without DNS needs no method at all.
  ASSERT_TRUE(up(replaced(kConfig, "DNS = 10.66.66.1", "DNS = "), paths()));
  EXPECT_EQ(runs().size(), 4u);
}

// The program's own entry: arguments, the effective user and the bounded input.
class Program : public Fixture {
 protected:
  Result<void> run_with(std::vector<std::string_view> args, const std::string& input, uid_t euid = 0) {
    const fs::path file = dir_.path() / "stdin";
    write_file(file, input);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = run(args, fd, euid, paths());
    ::close(fd);
    return result;
  }
};

TEST_F(Program, UpReadsTheConfigurationFromItsInput) {
  const auto result = run_with({"up"}, kConfig);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(calls_of("wg-quick")[0].config, copy_of(kConfig));
  EXPECT_EQ(read_file(marker()), "");
  ASSERT_TRUE(run_with({"down"}, ""));
  EXPECT_EQ(calls_of("wg-quick").size(), 2u);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Program, RefusalsRunNothing) {
  const std::string usage =
      "Usage: vpn-orvane-tunnel up [--pipe DEVICE:INODE] | down (up reads the tunnel configuration on standard "
      "input).";
  const std::string bad_pipe = "Refused the pipe's identity: it must be DEVICE:INODE, both decimal.";
  const std::string huge = kConfig + std::string(1 << 20, '#');
  const std::string foreign = "Refused the tunnel configuration: line 4 holds a byte other than printable ASCII.";
  const struct {
    std::vector<std::string_view> args;
    std::string input;
    uid_t euid;
    std::string error;
  } cases[] = {
      {{}, kConfig, 0, usage},
      {{"status"}, kConfig, 0, usage},
      {{"up", "extra"}, kConfig, 0, usage},
      {{"down", "198.51.100.7", "443"}, kConfig, 0, usage},
      {{"UP"}, kConfig, 0, usage},
      {{"up", "198.51.100.7", "443"}, kConfig, 0, usage},
      {{"up", "--pipe"}, kConfig, 0, usage},
      {{"up", "--pipe", "16777220"}, kConfig, 0, bad_pipe},
      {{"up", "--pipe", "1:2:3"}, kConfig, 0, bad_pipe},
      {{"up", "--pipe", "-1:2"}, kConfig, 0, bad_pipe},
      {{"up", "--pipe", std::string_view("1:2\0", 4)}, kConfig, 0, bad_pipe},
      {{"up"}, kConfig, 1000, "vpn-orvane-tunnel must run as root."},
      {{"down"}, "", 1000, "vpn-orvane-tunnel must run as root."},
      {{"up"}, huge, 0, "Refused the tunnel configuration: it is larger than 4096 bytes."},
      {{"up"}, "", 0, "Refused the tunnel configuration: line 1 is missing."},
      {{"up"}, replaced(kConfig, "DNS = 10.66.66.1", std::string("DNS = 10.66.66.1\0 $(id>/tmp/P)", 31)), 0, foreign},
      {{"up"}, replaced(kConfig, "DNS = 10.66.66.1", "DNS = 10.66.66.1 /*/*/*/*/*/*"), 0,
       "Refused the tunnel configuration: line 4 (DNS) is not a list of IP addresses."},
  };
  for (const auto& c : cases) {
    const auto result = run_with(c.args, c.input, c.euid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_FALSE(fs::exists(state_dir()));
}

// pkexec itself exits 126 and 127; the helper's failures must never be mistaken for those.
TEST(HelperProgram, RefusesBadArgumentsWithStatusOneAndOneLine) {
  for (const auto& args : {std::vector<std::string>{}, {"status"}, {"up", "now"}}) {
    const auto ran = os::run({.program = ORVANE_HELPER_PROGRAM, .args = args});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code(), 1);
    EXPECT_EQ(ran->err,
              "Usage: vpn-orvane-tunnel up [--pipe DEVICE:INODE] | down (up reads the tunnel configuration on "
              "standard input).\n");
    EXPECT_TRUE(ran->out.empty());
  }
}

}  // namespace
}  // namespace orvane::helper
