#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "os/environment.hpp"
#include "os/process.hpp"
#include "support/data_dir.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::WgQuickCall;
using testing::write_file;

constexpr const char* kSystemPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kConfig = "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.64.0.2/32\n";
constexpr const char* kCouldNotStart = "Couldn't start the VPN (administrator access needed): ";

std::string expected_script(const std::string& path_line) {
  return "#!/bin/sh\n"
         "export PATH=\"" + path_line + "\"\n"
         "export WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n"
         "CONF=\"$2\"\n"
         "if [ \"$1\" = \"up\" ]; then\n"
         "  wg-quick down \"$CONF\" >/dev/null 2>&1\n"
         "  exec wg-quick up \"$CONF\"\n"
         "elif [ \"$1\" = \"down\" ]; then\n"
         "  exec wg-quick down \"$CONF\"\n"
         "fi\n"
         "exit 64\n";
}

void write_tool(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

class TunnelSwitch : public ::testing::Test {
 protected:
  // A tunnel is up, so that taking it down has something to do.
  TunnelSwitch() { fakes_.set_tunnel_present(true); }

  fs::path config_file() const { return home_.data_dir() / "orvanevpn.conf"; }
  fs::path script_file() const { return home_.data_dir() / "orvane-wg.sh"; }
  std::string search() const { return fakes_.tool_dir().string() + ":" + kSystemPath; }
  WgQuickCall call(std::string verb, std::optional<std::string> config) const {
    return {std::move(verb), config_file().string(), search(), "wireguard-go", std::move(config)};
  }

  // Each of these talks to the fakes; only the way to root differs.
  store::DataDir held_dir() const { return testing::held_data_dir(home_.data_dir()); }
  Result<void> up(std::string_view config) { return wg::up(tools_, held_dir(), config); }
  Result<void> down() { return wg::down(tools_, held_dir()); }
  Result<void> elevate(std::string_view verb, std::string_view config, PrivilegedRunner runner) {
    Tools tools = tools_;
    tools.privileged = std::move(runner);
    return wg::elevate(tools, held_dir(), verb, config);
  }

  TempHome home_;
  FakeTools fakes_;
  // The helper script's road, macOS's; the tunnel helper's road has its own tests below.
  Tools tools_ = fakes_.script_tools();
};

TEST_F(TunnelSwitch, UpWritesBothFilesAndReplacesAnyOldTunnel) {
  write_file(config_file(), "old");
  fs::permissions(config_file(), fs::perms(0644));

  const auto result = up(kConfig);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_file(config_file()), kConfig);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(read_file(script_file()), expected_script(search()));
  EXPECT_EQ(mode_of(script_file()), 0755u);
  EXPECT_EQ(fakes_.wg_quick_calls(), (std::vector{call("down", kConfig), call("up", kConfig)}));
}

TEST_F(TunnelSwitch, DownRewritesTheScriptAndLeavesTheConfiguration) {
  write_file(script_file(), "stale");
  fs::permissions(script_file(), fs::perms(0600));

  auto result = down();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(read_file(script_file()), expected_script(search()));
  EXPECT_EQ(mode_of(script_file()), 0755u);

  ASSERT_TRUE(up(kConfig));
  result = down();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_file(config_file()), kConfig);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(fakes_.wg_quick_calls(),
            (std::vector{call("down", std::nullopt), call("down", kConfig), call("up", kConfig), call("down", kConfig)}));
}

TEST_F(TunnelSwitch, WgQuickFailuresBecomeTheAdministratorAccessText) {
  // The quiet take-down before "up" may fail; only "up" itself counts.
  fakes_.set_wg_quick("down", 1, "wg-quick: `orvanevpn' is not a WireGuard interface\n");
  ASSERT_TRUE(up(kConfig));

  auto result = down();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), std::string(kCouldNotStart) + "wg-quick: `orvanevpn' is not a WireGuard interface");

  fakes_.set_wg_quick("up", 1, "[#] ip link add orvanevpn type wireguard\nRTNETLINK answers: Operation not supported\n\n");
  result = up("second");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), std::string(kCouldNotStart) +
                                       "[#] ip link add orvanevpn type wireguard\nRTNETLINK answers: Operation not supported");
  EXPECT_EQ(read_file(config_file()), "second");  // nothing is undone
}

TEST_F(TunnelSwitch, DaemonLeftByWgQuickDoesNotHoldUpTheSwitch) {
  fakes_.add_wireguard_go();
  fakes_.set_wg_quick_leaves_daemon("up");
  const auto result = up(kConfig);
  ASSERT_TRUE(result) << result.error().text();
}

TEST_F(TunnelSwitch, ScriptRefusesOtherVerbs) {
  ASSERT_TRUE(down());
  const auto calls = fakes_.wg_quick_calls().size();
  const auto output = os::run(os::Command{.program = "/bin/sh", .args = {script_file().string(), "restart", config_file().string()}});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->exit_code(), 64);
  EXPECT_EQ(fakes_.wg_quick_calls().size(), calls);
}

TEST_F(TunnelSwitch, UnwritableFilesStopBeforeAnyPrivilegedRun) {
  fs::create_directories(config_file());
  auto result = up(kConfig);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Is a directory");

  fs::create_directories(script_file());
  result = down();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Is a directory");
  EXPECT_TRUE(fakes_.wg_quick_calls().empty());
}

TEST_F(TunnelSwitch, CancelledPromptKeepsTheNewConfiguration) {
  tools_.privileged = [](const PrivilegedRequest&) -> Result<PrivilegedRun> {
    return PrivilegedRun{.exit_status = 1, .error_output = "0:76: execution error: User canceled. (-128)\n",
                         .prompt_dismissed = true};
  };
  write_file(config_file(), "old");
  auto result = up("new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Authorization was cancelled.");
  EXPECT_EQ(read_file(config_file()), "new");

  result = down();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Authorization was cancelled.");
}

struct OutcomeCase {
  const char* name;
  PrivilegedRun run;
  std::optional<std::string> error;  // none: success
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public TunnelSwitch, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, RunnerOutcomeBecomesResult) {
  PrivilegedRequest seen;
  const PrivilegedRunner runner = [&](const PrivilegedRequest& request) {
    seen = request;
    return Result<PrivilegedRun>(GetParam().run);
  };
  const auto result = elevate("down", "/some/orvanevpn.conf", runner);
  EXPECT_EQ(seen.program, script_file().string());
  EXPECT_EQ(seen.args, (std::vector<std::string>{"down", "/some/orvanevpn.conf"}));
  EXPECT_EQ(seen.input, "");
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

// Linux's road: root gets the configuration on the tunnel helper's standard input, nothing is
// written for root to read, and no script of the user's is run.
class HelperRoad : public TunnelSwitch {
 protected:
  HelperRoad() {
    write_tool(helper_, "printf '%s\\n' \"$@\" > '" + (fakes_.root() / "helper-args").string() + "'\n"
                        "cat > '" + (fakes_.root() / "helper-input").string() + "'\n"
                        "cat '" + (fakes_.root() / "helper-err").string() + "' >&2\n"
                        "exit \"$(cat '" + (fakes_.root() / "helper-status").string() + "')\"\n");
    answer(0, "");
    tools_.helper = TunnelHelper{.program = helper_, .state_dir = state_};
  }
  void answer(int status, const std::string& err) {
    write_file(fakes_.root() / "helper-status", std::to_string(status));
    write_file(fakes_.root() / "helper-err", err);
  }
  void mark(const std::string& content) { write_file(state_ / "orvanevpn", content); }
  std::string args() const { return read_file(fakes_.root() / "helper-args"); }
  std::string input() const { return read_file(fakes_.root() / "helper-input"); }

  fs::path helper_ = fakes_.root() / "vpn-orvane-tunnel";
  fs::path state_ = fakes_.root() / "state";
};

TEST_F(HelperRoad, GetsTheConfigurationOnItsInputAndNothingIsWritten) {
  ASSERT_TRUE(wg::up(tools_, held_dir(), kConfig, ServiceAddress{"198.51.100.7", 443}));
  EXPECT_EQ(args(), "up\n198.51.100.7\n443\n");
  EXPECT_EQ(input(), kConfig);
  ASSERT_TRUE(up(kConfig));
  EXPECT_EQ(args(), "up\n");
  ASSERT_TRUE(down());
  EXPECT_EQ(args(), "down\n");
  EXPECT_EQ(input(), "");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(script_file()));
  EXPECT_TRUE(fakes_.wg_quick_calls().empty());
}

TEST_F(HelperRoad, ItsRefusalIsTheAdministratorAccessTextAndADismissedPromptACancel) {
  answer(1, "Refused the tunnel configuration: it has more than 11 lines.\n");
  auto result = up(kConfig);
  ASSERT_FALSE(result);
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
TEST_F(HelperRoad, DownAsksOnlyWhileSomethingOfTheTunnelIsLeft) {
  fakes_.set_tunnel_present(false);
  answer(1, "must not run\n");
  EXPECT_TRUE(down()) << "nothing left, no prompt";
  EXPECT_EQ(tunnel_left(tools_), TunnelState::absent);
  EXPECT_EQ(block_in_place(tools_), TunnelState::absent);

  mark("service 198.51.100.7 443\n");
  EXPECT_EQ(tunnel_left(tools_), TunnelState::present);
  EXPECT_EQ(block_in_place(tools_), TunnelState::present);
  EXPECT_EQ(allowed_service(tools_), (ServiceAddress{"198.51.100.7", 443}));
  answer(0, "");
  ASSERT_TRUE(down());
  EXPECT_EQ(args(), "down\n");

  mark("");
  EXPECT_EQ(allowed_service(tools_), std::nullopt);
  mark("service 2001:db8::7 8443\nservice 198.51.100.9 443\n");
  EXPECT_EQ(allowed_service(tools_), (ServiceAddress{"2001:db8::7", 8443}));
}

// Without a helper that may run, nothing runs and the message names where it should be.
TEST_F(HelperRoad, AMissingHelperRunsNothingAndSaysWhere) {
  tools_.helper->program = find_helper(fakes_.executable(), "/nonexistent/libexec/vpn-orvane-tunnel",
                                       HelperSearch::installed_only);
  const auto result = up(kConfig);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "The tunnel helper /nonexistent/libexec/vpn-orvane-tunnel is missing, or users other than root can change "
            "it; reinstall VPN Orvane.");
  EXPECT_FALSE(fs::exists(fakes_.root() / "helper-args"));
  EXPECT_FALSE(fs::exists(script_file())) << "no falling back to the script";
}

// A build tree's client takes the helper built beside it; the package's never does.
TEST(FindHelper, BesideTheExecutableOnlyInABuildTree) {
  TempDir dir;
  const fs::path executable = dir.path() / "vpn-orvane-invoke";
  write_tool(dir.path() / "vpn-orvane-tunnel", "exit 0\n");
  EXPECT_EQ(find_helper(executable, "/nonexistent/vpn-orvane-tunnel", HelperSearch::beside_executable),
            Result<fs::path>(dir.path() / "vpn-orvane-tunnel"));
  EXPECT_FALSE(find_helper(executable, "/nonexistent/vpn-orvane-tunnel", HelperSearch::installed_only));
  EXPECT_EQ(find_helper(executable, "/bin/sh", HelperSearch::installed_only), Result<fs::path>(fs::canonical("/bin/sh")));
  fs::remove(dir.path() / "vpn-orvane-tunnel");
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
  if (::geteuid() != 0 || ::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "needs root to make a folder in /run";
  const fs::path below(pattern);
  struct stat run {};
  if (::lstat("/run", &run) != 0 || run.st_uid != 0 || (run.st_mode & 022) != 0) {
    fs::remove_all(below);
    GTEST_SKIP() << "/run can be changed by others here";
  }
  fs::create_directories(below / "libexec");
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
  for (const auto& w : weaker) {
    const auto before = fs::status(w.path).permissions();
    fs::permissions(w.path, w.mode);
    EXPECT_EQ(trusted_helper(helper), std::nullopt) << w.why;
    fs::permissions(w.path, before);
  }
  fs::remove_all(below);
}

TEST_F(TunnelSwitch, PkexecRunnerPassesThreeArgumentsAndKnowsTheDismissedDialog) {
  const fs::path pkexec = fakes_.root() / "fake-pkexec";
  const fs::path args = fakes_.root() / "pkexec-args";
  // Like pkexec after a granted prompt: runs the program with its arguments.
  write_tool(pkexec, "printf '%s\\n' \"$@\" > '" + args.string() + "'\nexec \"$@\"\n");
  ASSERT_TRUE(up(kConfig));  // leaves the configuration file for "down" below
  auto result = elevate("down", config_file().string(), pkexec_runner(pkexec.string()));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_file(args), script_file().string() + "\ndown\n" + config_file().string() + "\n");
  EXPECT_EQ(fakes_.wg_quick_calls().back(), call("down", kConfig));

  write_tool(pkexec, "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
  result = elevate("up", config_file().string(), pkexec_runner(pkexec.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Authorization was cancelled.");

  write_tool(pkexec, "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
  result = elevate("up", config_file().string(), pkexec_runner(pkexec.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), std::string(kCouldNotStart) + "Error executing command as another user: Not authorized");
}

TEST_F(TunnelSwitch, OsascriptRunnerSendsThePrivilegedCommand) {
  const fs::path osascript = fakes_.root() / "fake-osascript";
  const fs::path args = fakes_.root() / "osascript-args";
  const fs::path script = fakes_.root() / "osascript-script";
  // The script comes on standard input, nothing on the command line.
  write_tool(osascript, "printf '%s\\n' \"$@\" > '" + args.string() + "'\n/bin/cat > '" + script.string() + "'\n"
                        "echo '0:105: execution error: User canceled. (-128)' >&2\nexit 1\n");
  const auto result = elevate("up", config_file().string(), osascript_runner(osascript.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Authorization was cancelled.");
  EXPECT_EQ(read_file(args), "\n");
  EXPECT_EQ(read_file(script),
            render_osascript_command(render_root_line(script_file().string(), {"up", config_file().string()}, std::nullopt)));
}

TEST_F(TunnelSwitch, OsascriptRunnerTakesOnlyItsOwnErrorFormAsACancel) {
  const fs::path osascript = fakes_.root() / "fake-osascript";
  // The helper script's own output comes first; osascript's report of the failed run is last.
  write_tool(osascript, "echo 'route table -128 busy (-128)' >&2\n"
                        "echo '0:105: execution error: route table -128 busy (-128) (1)' >&2\nexit 1\n");
  const auto result = elevate("up", config_file().string(), osascript_runner(osascript.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), std::string(kCouldNotStart) +
                                       "route table -128 busy (-128)\n0:105: execution error: route table -128 busy "
                                       "(-128) (1)");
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
  for (const auto& c : cases) EXPECT_EQ(osascript_says_cancelled(c.error_output), c.cancelled) << c.error_output;
}

TEST(TunnelSwitchGuard, ToolsWithoutAWayToRootRunNothing) {
  TempHome home;
  for (const Tools& tools : {testing::no_privileges(), Tools{}}) {
    const auto result = wg::down(tools, testing::held_data_dir(home.data_dir()));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().text().empty());
  }
}

// Words with a quote, a backslash, a dollar sign or a backquote reach the root shell intact.
struct EscapeCase {
  const char* name;
  std::string script;
  std::string config;
  std::string path_line;    // between the quotes of the script's PATH line
  std::string applescript;  // the privileged command
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

// What `sh` makes of `words`: its arguments, one per line.
std::string shell_words(const std::string& words) {
  const auto output = os::run(os::Command{.program = "/bin/sh", .args = {"-c", "set -- " + words + "; printf '%s\\n' \"$@\""}});
  return output ? output->out : output.error().text();
}

// The text of an AppleScript string literal.
std::string applescript_literal(std::string_view command) {
  const std::string_view prefix = "do shell script \"", suffix = "\" with administrator privileges";
  if (!command.starts_with(prefix) || !command.ends_with(suffix)) return "<malformed>";
  command = command.substr(prefix.size(), command.size() - prefix.size() - suffix.size());
  std::string text;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\' && i + 1 < command.size()) ++i;
    text += command[i];
  }
  return text;
}

TEST_P(Escaping, RenderedTextsQuoteForTheShell) {
  const auto& param = GetParam();
  const std::string script = render_helper_script(param.script);
  EXPECT_EQ(script, expected_script(param.path_line));
  const std::string command = render_privileged_command(param.script, "up", param.config);
  EXPECT_EQ(command, param.applescript);

  // The shell reads back exactly the words that went in.
  const std::size_t start = script.find('\n') + 1;
  const std::string path_line = script.substr(start, script.find('\n', start) - start);
  const auto printed = os::run(os::Command{.program = "/bin/sh", .args = {"-c", path_line + "\nprintf %s \"$PATH\""}});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->out, param.script);
  EXPECT_EQ(shell_words(applescript_literal(command)), param.script + "\nup\n" + param.config + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    TunnelSwitch, Escaping,
    ::testing::Values(
        EscapeCase{"PlainPathsUnchanged", "/Users/ann/Library/Application Support/vpn-orvane/orvane-wg.sh",
                   "/Users/ann/Library/Application Support/vpn-orvane/orvanevpn.conf",
                   "/Users/ann/Library/Application Support/vpn-orvane/orvane-wg.sh",
                   R"(do shell script "\"/Users/ann/Library/Application Support/vpn-orvane/orvane-wg.sh\" up \"/Users/ann/Library/Application Support/vpn-orvane/orvanevpn.conf\"" with administrator privileges)"},
        EscapeCase{"DollarAndBackquote", "/h/$HOME`id`/s.sh", "/h/$(id)/c.conf", R"(/h/\$HOME\`id\`/s.sh)",
                   R"(do shell script "\"/h/\\$HOME\\`id\\`/s.sh\" up \"/h/\\$(id)/c.conf\"" with administrator privileges)"},
        EscapeCase{"QuoteAndBackslash", R"(/h/a"b\c/s.sh)", R"(/h/"; rm -rf x; "/c.conf)", R"(/h/a\"b\\c/s.sh)",
                   R"(do shell script "\"/h/a\\\"b\\\\c/s.sh\" up \"/h/\\\"; rm -rf x; \\\"/c.conf\"" with administrator privileges)"},
        EscapeCase{"SingleQuotesNeedNothing", "/h/it's/s.sh", "/h/it's/c.conf", "/h/it's/s.sh",
                   R"(do shell script "\"/h/it's/s.sh\" up \"/h/it's/c.conf\"" with administrator privileges)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelSwitchEscaping, ToolFolderWithShellCharactersStillFindsWgQuick) {
  TempHome home;
  FakeTools fakes("Orvane \"q\" $x `b` \\ dir");
  const auto result = wg::up(fakes.script_tools(), testing::held_data_dir(home.data_dir()), kConfig);
  ASSERT_TRUE(result) << result.error().text();
  const auto calls = fakes.wg_quick_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].verb, "up");
  EXPECT_EQ(calls[1].path, fakes.tool_dir().string() + ":" + kSystemPath);
}

}  // namespace
}  // namespace orvane::wg
