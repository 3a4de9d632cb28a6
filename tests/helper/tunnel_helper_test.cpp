#include "helper/tunnel_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "support/temp_home.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.66.66.2/32\n"
    "DNS = 10.66.66.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
    "Endpoint = 192.0.2.1:51820\n"
    "AllowedIPs = 10.66.66.0/24\n"
    "PersistentKeepalive = 25\n";

// A stand-in wg-quick alone on the helper's PATH: it logs each call with its environment and the
// configuration it was handed, makes or removes the fake interface entry, and fails when told.
// Layout in one temporary folder: tools/wg-quick, run/ (the run folder, made by the helper),
// net/ (the interface folder), log/ (one folder per call).
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools());
    fs::create_directories(net());
    fs::create_directories(log());
    write_file(tools() / "wg-quick",
               "#!/bin/sh\n"
               "n=$(/bin/ls '" + log().string() + "' | /usr/bin/wc -l)\n"
               "d='" + log().string() + "'/$n\n"
               "/bin/mkdir \"$d\"\n"
               "echo \"$1\" >\"$d/verb\"\n"
               "echo \"$2\" >\"$d/path\"\n"
               "/usr/bin/env >\"$d/env\"\n"
               "/usr/bin/cut -d' ' -f1,5 /proc/$$/stat >\"$d/group\"\n"
               "/bin/cat \"$2\" >\"$d/config\" 2>/dev/null\n"
               "f='" + (dir_.path() / "fail-").string() + "'\"$1\"\n"
               "if [ -f \"$f\" ]; then /bin/cat \"$f\" >&2; exit 1; fi\n"
               "case \"$1\" in\n"
               "  up) /bin/mkdir -p '" + (net() / "orvanevpn").string() + "' ;;\n"
               "  down) /bin/rmdir '" + (net() / "orvanevpn").string() + "' ;;\n"
               "esac\n");
    fs::permissions(tools() / "wg-quick", fs::perms(0755));
  }

  fs::path tools() const { return dir_.path() / "tools"; }
  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path net() const { return dir_.path() / "net"; }
  fs::path log() const { return dir_.path() / "log"; }
  fs::path copy() const { return run_dir() / "orvanevpn.conf"; }
  Paths paths() const { return {.tool_path = tools().string(), .run_dir = run_dir(), .interfaces = net()}; }

  void interface_up() { fs::create_directories(net() / "orvanevpn"); }
  bool has_interface() const { return fs::exists(net() / "orvanevpn"); }
  void fail(const std::string& verb, const std::string& error_output) {
    write_file(dir_.path() / ("fail-" + verb), error_output);
  }

  struct Call {
    std::string verb;
    std::string path;
    std::string env;
    std::string config;
    std::string group;  // its process id and process group id
  };

  std::vector<Call> calls() const {
    std::vector<Call> result;
    for (int i = 0; fs::exists(log() / std::to_string(i)); ++i) {
      const fs::path d = log() / std::to_string(i);
      const auto line = [&](const char* name) {
        std::string text = read_file(d / name);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
      };
      result.push_back({line("verb"), line("path"), read_file(d / "env"), read_file(d / "config"), line("group")});
    }
    return result;
  }

  static std::vector<std::string> verbs(const std::vector<Call>& calls) {
    std::vector<std::string> result;
    for (const auto& call : calls) result.push_back(call.verb);
    return result;
  }

  TempDir dir_;
};

using Flows = Fixture;

TEST_F(Flows, UpWritesARootOnlyCopyAndRunsWgQuickWithAFixedEnvironment) {
  orvane::testing::ScopedEnv leak("ORVANE_HELPER_LEAK", "inherited");
  orvane::testing::ScopedEnv log_level("LOG_LEVEL", "verbose");

  const auto result = up(kConfig, paths());
  ASSERT_TRUE(result) << result.error().text();

  const auto made = calls();
  ASSERT_EQ(verbs(made), std::vector<std::string>{"up"});
  EXPECT_EQ(made[0].path, copy().string());
  EXPECT_EQ(made[0].config, kConfig);
  // Only what the helper sets, plus what the shell itself adds (PWD).
  std::string env = made[0].env;
  EXPECT_NE(env.find("PATH=" + tools().string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("ORVANE_HELPER_LEAK"), std::string::npos) << env;
  EXPECT_EQ(env.find("LOG_LEVEL"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

  // Leader of a group of its own, so the daemon it leaves is not hung up with a terminal.
  const std::string group = made[0].group;
  const std::size_t space = group.find(' ');
  ASSERT_NE(space, std::string::npos) << group;
  EXPECT_EQ(group.substr(0, space), group.substr(space + 1));

  EXPECT_EQ(orvane::testing::mode_of(run_dir()), 0700u);
  EXPECT_EQ(orvane::testing::mode_of(copy()), 0600u);
  EXPECT_EQ(read_file(copy()), kConfig);
}

TEST_F(Flows, UpOverARunningTunnelTakesItDownQuietlyFirst) {
  ASSERT_TRUE(up(kConfig, paths()));
  std::string second = kConfig;
  second.replace(second.find("10.66.66.2/32"), 13, "10.66.66.3/32");
  // Whatever the old tunnel's down says, up goes on (this stand-in's up does not mind the
  // interface that stays).
  fail("down", "`orvanevpn' is not a WireGuard interface\n");

  const auto result = up(second, paths());
  ASSERT_TRUE(result) << result.error().text();
  const auto made = calls();
  ASSERT_EQ(verbs(made), (std::vector<std::string>{"up", "down", "up"}));
  EXPECT_EQ(made[1].config, kConfig);  // taken down with the configuration it came up with
  EXPECT_EQ(made[2].config, second);
}

TEST_F(Flows, ARefusedConfigurationRunsNothingAndWritesNothing) {
  interface_up();
  const auto result = up(kConfig + "PostUp = touch /marker\n", paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Refused the tunnel configuration: it has more than 11 lines.");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_TRUE(has_interface());
}

TEST_F(Flows, AFailingUpIsReportedWithWgQuicksTextOnOneLine) {
  fail("up",
       "[#] ip link add orvanevpn type wireguard\n"
       "RTNETLINK answers: Operation not permitted\n"
       "Unable to access interface: Protocol not supported\n"
       "[#] ip link delete dev orvanevpn\n");
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "wg-quick up failed: RTNETLINK answers: Operation not permitted; "
            "Unable to access interface: Protocol not supported");
  // The key does not stay behind for a tunnel that never came up.
  EXPECT_FALSE(fs::exists(copy()));
}

TEST_F(Flows, AFailureWithoutTextNamesTheExitStatus) {
  fail("up", "[#] ip link add orvanevpn type wireguard\n");
  const auto result = up(kConfig, paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wg-quick up failed: exit status 1");
}

TEST_F(Flows, DownOfAGoneTunnelSucceedsWithoutRunningAnything) {
  ASSERT_TRUE(up(kConfig, paths()));
  fs::remove(net() / "orvanevpn");  // gone the way a reboot or a crash takes it

  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(verbs(calls()), std::vector<std::string>{"up"});
  EXPECT_FALSE(fs::exists(copy()));
}

TEST_F(Flows, DownRunsWgQuickWithTheCopyAndRemovesIt) {
  ASSERT_TRUE(up(kConfig, paths()));
  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  const auto made = calls();
  ASSERT_EQ(verbs(made), (std::vector<std::string>{"up", "down"}));
  EXPECT_EQ(made[1].path, copy().string());
  EXPECT_EQ(made[1].config, kConfig);
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_FALSE(has_interface());
}

TEST_F(Flows, DownOfATunnelWhoseCopyIsGoneUsesAStandIn) {
  interface_up();
  const auto result = down(paths());
  ASSERT_TRUE(result) << result.error().text();
  const auto made = calls();
  ASSERT_EQ(verbs(made), std::vector<std::string>{"down"});
  EXPECT_EQ(made[0].config, "[Interface]\nDNS = 127.0.0.1\n");
  EXPECT_FALSE(has_interface());
}

TEST_F(Flows, AFailingDownIsReported) {
  ASSERT_TRUE(up(kConfig, paths()));
  fail("down", "[#] ip link delete dev orvanevpn\nCannot find device \"orvanevpn\"\n");
  const auto result = down(paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wg-quick down failed: Cannot find device \"orvanevpn\"");
}

TEST_F(Flows, ARunFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, run_dir());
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
  EXPECT_EQ(orvane::testing::mode_of(run_dir()), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(run_dir().c_str(), 65534, 65534), 0);
  const auto result = down(paths());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Refused the folder " + run_dir().string() + ": it is not owned by root.");
  EXPECT_EQ(verbs(calls()), std::vector<std::string>{"up"});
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
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].config, kConfig);
  ASSERT_TRUE(run_with({"down"}, ""));
  EXPECT_EQ(verbs(calls()), (std::vector<std::string>{"up", "down"}));
}

TEST_F(Program, RefusalsRunNothing) {
  const std::string usage = "Usage: vpn-orvane-tunnel up|down (up reads the tunnel configuration on standard input).";
  const std::string huge = kConfig + std::string(1 << 20, '#');
  const struct {
    std::vector<std::string_view> args;
    std::string input;
    uid_t euid;
    std::string error;
  } cases[] = {
      {{}, kConfig, 0, usage},
      {{"status"}, kConfig, 0, usage},
      {{"up", "extra"}, kConfig, 0, usage},
      {{"UP"}, kConfig, 0, usage},
      {{"up"}, kConfig, 1000, "vpn-orvane-tunnel must run as root."},
      {{"down"}, "", 1000, "vpn-orvane-tunnel must run as root."},
      {{"up"}, huge, 0, "Refused the tunnel configuration: it is larger than 4096 bytes."},
      {{"up"}, "", 0, "Refused the tunnel configuration: line 1 is missing."},
  };
  for (const auto& c : cases) {
    const auto result = run_with(c.args, c.input, c.euid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(run_dir()));
}

// pkexec itself exits 126 and 127; the helper's failures must never be mistaken for those.
TEST(HelperProgram, RefusesBadArgumentsWithStatusOneAndOneLine) {
  for (const auto& args : {std::vector<std::string>{}, {"status"}, {"up", "now"}}) {
    const auto ran = os::run({.program = ORVANE_HELPER_PROGRAM, .args = args});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code(), 1);
    EXPECT_EQ(ran->err, "Usage: vpn-orvane-tunnel up|down (up reads the tunnel configuration on standard input).\n");
    EXPECT_TRUE(ran->out.empty());
  }
}

}  // namespace
}  // namespace orvane::helper
