/*
 * Tests the tunnel switch, wg::up and wg::down, by standing in a shell script for the privileged
 * helper. The script records its arguments and standard input, then answers with a status and
 * error text that each test writes beforehand. Other tests cover how a runner's result becomes the
 * error text, where the helper is looked for, what makes a helper acceptable, and how osascript's
 * cancel line is told apart from other output. The parameterized Outcomes suite reuses the
 * TunnelSwitch fixture but swaps in a runner that returns preset results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "support/tunnel_fixture.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

constexpr const char* kConfig = "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.64.0.2/32\n";
// This is the prefix of every failure from the helper or runner, followed by the trimmed error
// text. A run with no error text gives the prefix alone.
constexpr const char* kCouldNotStart = "Couldn't start the VPN (administrator access needed): ";

void write_tool(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

// The switch: root gets the configuration on the tunnel helper's standard input, nothing is
// written for root to read, and no script of the user's is run. The helper here is a stand-in
// that notes what it was given and answers as the test says.
class TunnelSwitch : public ::testing::Test {
 protected:
  TunnelSwitch() {
    // A tunnel is up, so that taking it down has something to do.
    fakes_.set_tunnel_present(true);
    write_tool(helper_, "printf '%s\\n' \"$@\" > '" + (fakes_.root() / "helper-args").string() + "'\n"
                        "cat > '" + (fakes_.root() / "helper-input").string() + "'\n"
                        "cat '" + (fakes_.root() / "helper-err").string() + "' >&2\n"
                        "exit \"$(cat '" + (fakes_.root() / "helper-status").string() + "')\"\n");
    // The default answer is success with no error text, and tests call answer again to make the
    // helper fail.
    answer(0, "");
    tools_.helper = TunnelHelper{.program = helper_, .state_dir = state_};
  }
  void answer(int status, const std::string& err) {
    write_file(fakes_.root() / "helper-status", std::to_string(status));
    write_file(fakes_.root() / "helper-err", err);
  }
  // A marker file with any content, even empty, makes tunnel_left and block_in_place report
  // present without an interface.
  void mark(const std::string& content) { write_file(state_ / "orvanevpn", content); }
  std::string args() const { return read_file(fakes_.root() / "helper-args"); }
  std::string input() const { return read_file(fakes_.root() / "helper-input"); }
  Result<void> up(std::string_view config) { return wg::up(tools_, config); }
  Result<void> down() { return wg::down(tools_); }

  TempHome home_;
  FakeTools fakes_;
  // These are declared after fakes_ because each is built from it.
  TunnelControl tools_ = fakes_.control();
  fs::path helper_ = fakes_.root() / "vpn-orvane-tunnel";
  fs::path state_ = fakes_.root() / "state";
};

TEST_F(TunnelSwitch, GetsTheConfigurationOnItsInputAndNothingIsWritten) {
  ASSERT_TRUE(up(kConfig));
  EXPECT_EQ(args(), "up\n");
  EXPECT_EQ(input(), kConfig);
  ASSERT_TRUE(down());
  EXPECT_EQ(args(), "down\n");
  EXPECT_EQ(input(), "");
  EXPECT_TRUE(fs::is_empty(home_.home())) << "nothing written for root to read";
  // An empty wg_quick_calls shows the client never ran wg-quick itself, only the helper.
  EXPECT_TRUE(fakes_.wg_quick_calls().empty());
}

TEST_F(TunnelSwitch, ItsRefusalIsTheAdministratorAccessTextAndADismissedPromptACancel) {
  answer(1, "Refused the tunnel configuration: it has more than 11 lines.\n");
  auto result = up(kConfig);
  ASSERT_FALSE(result);
  // The helper's error text loses its final newline and follows kCouldNotStart.
  EXPECT_EQ(result.error().text(), std::string(kCouldNotStart) + "Refused the tunnel configuration: it has more than 11 lines.");

  // Through pkexec: the helper and its verb as arguments, the configuration passed through.
  const fs::path pkexec = fakes_.root() / "fake-pkexec";
  write_tool(pkexec, "printf '%s\\n' \"$@\" > '" + (fakes_.root() / "pkexec-args").string() + "'\nexec \"$@\"\n");
  tools_.privileged = pkexec_runner(pkexec.string());
  answer(0, "");
  ASSERT_TRUE(up(kConfig));
  EXPECT_EQ(read_file(fakes_.root() / "pkexec-args"), helper_.string() + "\nup\n");
  EXPECT_EQ(input(), kConfig);

  write_tool(pkexec, "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
  result = down();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Authorization was cancelled.");
}

// What is left decides whether down asks for rights: the interface, or the helper's marker of
// the DNS registration, rules and block that a vanished tunnel leaves.
TEST_F(TunnelSwitch, DownAsksOnlyWhileSomethingOfTheTunnelIsLeft) {
  fakes_.set_tunnel_present(false);
  // If down ran the helper now it would fail, so a passing down shows that no rights were asked
  // for.
  answer(1, "must not run\n");
  EXPECT_TRUE(down()) << "nothing left, no prompt";
  EXPECT_EQ(tunnel_left(tools_), TunnelState::absent);
  EXPECT_EQ(block_in_place(tools_), TunnelState::absent);

  mark("");
  EXPECT_EQ(tunnel_left(tools_), TunnelState::present);
  EXPECT_EQ(block_in_place(tools_), TunnelState::present);
  answer(0, "");
  ASSERT_TRUE(down());
  EXPECT_EQ(args(), "down\n");
}

// Without a helper that may run, nothing runs and the message names where it should be.
TEST_F(TunnelSwitch, AMissingHelperRunsNothingAndSaysWhere) {
  // find_helper finds nothing at the installed path, and up reports that path without running the
  // helper.
  tools_.helper.program = find_helper(fakes_.executable(), "/nonexistent/libexec/vpn-orvane-tunnel",
                                       HelperSearch::installed_only);
  const auto result = up(kConfig);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "The tunnel helper /nonexistent/libexec/vpn-orvane-tunnel is missing, or users other than root can change "
            "it; reinstall VPN Orvane.");
  EXPECT_FALSE(fs::exists(fakes_.root() / "helper-args"));
}

// A build tree's client takes the helper built beside it; the package's never does.
TEST(FindHelper, BesideTheExecutableOnlyInABuildTree) {
  TempDir dir;
  const fs::path executable = dir.path() / "vpn-orvane-invoke";
  write_tool(dir.path() / "vpn-orvane-tunnel", "exit 0\n");
  // beside_executable finds the helper in the executable's folder, even though the installed path
  // does not exist.
  EXPECT_EQ(find_helper(executable, "/nonexistent/vpn-orvane-tunnel", HelperSearch::beside_executable),
            Result<fs::path>(dir.path() / "vpn-orvane-tunnel"));
  EXPECT_FALSE(find_helper(executable, "/nonexistent/vpn-orvane-tunnel", HelperSearch::installed_only));
  EXPECT_EQ(find_helper(executable, "/bin/sh", HelperSearch::installed_only), Result<fs::path>(fs::canonical("/bin/sh")));
  fs::remove(dir.path() / "vpn-orvane-tunnel");
  // Once the built helper is removed, beside_executable fails as well, because the installed path
  // does not exist.
  EXPECT_FALSE(find_helper(executable, "/nonexistent/vpn-orvane-tunnel", HelperSearch::beside_executable));
}

TEST(TrustedHelper, NothingThatOthersCanChange) {
  TempDir dir;
  write_tool(dir.path() / "helper", "exit 0\n");
  // The temporary folder above it can be changed by anyone.
  EXPECT_EQ(trusted_helper(dir.path() / "helper"), std::nullopt);
  EXPECT_EQ(trusted_helper(dir.path() / "absent"), std::nullopt);
  EXPECT_EQ(trusted_helper("/bin/sh"), fs::canonical("/bin/sh")) << "a root-owned tool in root-owned folders";
}

// In folders only root can change, as the package installs it: /run is root's on every Linux.
TEST(TrustedHelper, WhatOnlyRootCanChangeAndNothingLess) {
  std::string pattern = "/run/orvane-test-XXXXXX";
  // mkdtemp fills in the X characters. Without root the folder cannot be made, and the test is
  // skipped.
  if (::geteuid() != 0 || ::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "needs root to make a folder in /run";
  const fs::path below(pattern);
  struct stat run {};
  // lstat does not follow a link. The test only holds where /run is owned by root and has no group
  // or other write bit (mask 022).
  if (::lstat("/run", &run) != 0 || run.st_uid != 0 || (run.st_mode & 022) != 0) {
    fs::remove_all(below);
    GTEST_SKIP() << "/run can be changed by others here";
  }
  fs::create_directories(below / "libexec");
  // Both folders get 0755 so only their owner can write them, which gives a baseline that
  // trusted_helper accepts.
  for (const auto& folder : {below, below / "libexec"}) fs::permissions(folder, fs::perms(0755));
  const fs::path helper = below / "libexec/vpn-orvane-tunnel";
  write_tool(helper, "exit 0\n");
  EXPECT_EQ(trusted_helper(helper), helper);
  const struct {
    fs::path path;
    fs::perms mode;
    const char* why;
  } weaker[] = {
      {helper, fs::perms(0775), "a group that can change it"},
      {helper, fs::perms(0644), "not executable"},
      {below / "libexec", fs::perms(0777), "a folder that anyone can change"},
  };
  // Each weakening is applied alone and its old permissions are restored afterwards, so every case
  // differs from the accepted baseline in one way only.
  for (const auto& w : weaker) {
    const auto before = fs::status(w.path).permissions();
    fs::permissions(w.path, w.mode);
    EXPECT_EQ(trusted_helper(helper), std::nullopt) << w.why;
    fs::permissions(w.path, before);
  }
  fs::remove_all(below);
}

// One row of the Outcomes table holds what the runner returned and the text up should give, or
// nullopt for success.
struct OutcomeCase {
  const char* name;
  PrivilegedRun run;
  std::optional<std::string> error;  // none: success
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public TunnelSwitch, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, RunnerOutcomeBecomesResult) {
  PrivilegedRequest seen;
  // The runner records the request and returns the case's PrivilegedRun without starting any
  // process.
  const PrivilegedRunner runner = [&](const PrivilegedRequest& request) {
    seen = request;
    return Result<PrivilegedRun>(GetParam().run);
  };
  tools_.privileged = runner;
  const auto result = up(kConfig);
  // Whatever the outcome, up must have asked for the helper with the verb up and the configuration
  // as input.
  EXPECT_EQ(seen.program, helper_.string());
  EXPECT_EQ(seen.args, (std::vector<std::string>{"up"}));
  EXPECT_EQ(seen.input, kConfig);
  if (GetParam().error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), *GetParam().error);
  } else {
    EXPECT_TRUE(result) << result.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    TunnelSwitch, Outcomes,
    ::testing::Values(
        OutcomeCase{"Success", {0, "", false}, std::nullopt},
        OutcomeCase{"SuccessWhateverItSays", {0, "warning (-128)\n", false}, std::nullopt},
        OutcomeCase{"DismissedPrompt", {1, "execution error: User canceled. (-128)", true}, "Authorization was cancelled."},
        OutcomeCase{"DismissedPkexecDialog", {126, "", true}, "Authorization was cancelled."},
        // Only the runner knows its prompt: the same words from a run it did not call dismissed.
        OutcomeCase{"CancelWordsOfTheRunItself", {1, "0:76: execution error: User canceled. (-128)\n", false},
                    std::string(kCouldNotStart) + "0:76: execution error: User canceled. (-128)"},
        OutcomeCase{"Status126OfAnotherRunner", {126, "cannot execute\n", false}, std::string(kCouldNotStart) + "cannot execute"},
        OutcomeCase{"WhiteSpaceOnly", {1, " \n\t\r\n ", false}, std::string(kCouldNotStart)},
        OutcomeCase{"TrimmedErrorOutput", {1, "\n  wg-quick: \"orvanevpn\" already exists \n", false},
                    std::string(kCouldNotStart) + "wg-quick: \"orvanevpn\" already exists"},
        OutcomeCase{"InvalidUtf8", {1, "bad \xC3 byte", false}, std::string(kCouldNotStart) + "bad \xEF\xBF\xBD byte"},
        OutcomeCase{"EndedBySignal", {-1, "", false}, std::string(kCouldNotStart)}),
    [](const auto& info) { return std::string(info.param.name); });

// wireguard-go stays behind holding the helper's output pipes; the switch still ends.
TEST(TunnelSwitchDaemon, LeftByWgQuickDoesNotHoldUpTheSwitch) {
  FakeTools fakes;
  fakes.add_wireguard_go();
  fakes.set_wg_quick_leaves_daemon("up");
  const auto result = wg::up(fakes.control(), testing::tunnel_config());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(fakes.wg_quick_calls().back().verb, "up");
}

TEST(OsascriptCancel, TheRunnerTakesOnlyItsOwnErrorFormAsACancel) {
  TempDir dir;
  const fs::path osascript = dir.path() / "fake-osascript";
  // The helper's own output comes first; osascript's report of the failed run is last.
  write_tool(osascript, "/bin/cat >/dev/null\necho 'route table -128 busy (-128)' >&2\n"
                        "echo '0:105: execution error: route table -128 busy (-128) (1)' >&2\nexit 1\n");
  const auto ran = osascript_runner(osascript.string())(PrivilegedRequest{.program = "/helper", .args = {"down"}});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_status, 1);
  EXPECT_FALSE(ran->prompt_dismissed);
  // Only the frame is stripped from the last line, and the two lines stay joined by a newline.
  EXPECT_EQ(ran->error_output, "route table -128 busy (-128)\nroute table -128 busy (-128)");
}

TEST(OsascriptCancel, OnlyOsascriptsOwnLastLineWithMinus128) {
  const struct {
    std::string_view error_output;
    bool cancelled;
  } cases[] = {
      {"0:105: execution error: User canceled. (-128)\n", true},
      {"wg-quick: starting\n12:3456: execution error: User canceled. (-128)", true},
      {"execution error: User canceled. (-128)", true},
      {"", false},
      {"route table -1280 busy", false},
      {"wg-quick: oops (-128)\n", false},
      {"0:105: execution error: User canceled. (-128)\nmore from the script", false},
      {"0:105: execution error: exit (-128) then (1)", false},
      {"x0:105: execution error: User canceled. (-128)", false},
      {"0:: execution error: User canceled. (-128)", false},
  };
  // A cancel counts only on the last line, in the form digits:digits: execution error: text
  // (-128), or with no position at all. A line after it, a leading prefix, an empty position, or
  // -128 only inside the text does not count.
  for (const auto& c : cases) EXPECT_EQ(osascript_says_cancelled(c.error_output), c.cancelled) << c.error_output;
}

TEST(TunnelSwitchGuard, ToolsWithoutAWayToRootRunNothing) {
  // Neither the tools from no_privileges nor a default TunnelControl has a way to root, and up
  // must refuse each with a non-empty message.
  for (const TunnelControl& tools : {testing::no_privileges(), TunnelControl{}}) {
    const auto result = wg::up(tools, testing::tunnel_config());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().text().empty());
  }
}

}  // namespace
}  // namespace orvane::wg
