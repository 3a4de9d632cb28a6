// macOS's runner, run here with a stand-in osascript that reads its script from standard input
// as osascript does, answers the prompt as the test says, and runs the script's shell line with
// sh. The program it runs is a stand-in helper that keeps what reached its standard input.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"
#include "text/tunnel_format.hpp"
#include "wg/internal.hpp"
#include "os/process.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::write_file;

const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.66.66.2/32\n";

class OsascriptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tmp");
    // osascript: the script from standard input; "cancel" answers the prompt with Cancel. The
    // shell line gets no standard input, as `do shell script` gives it none.
    write_tool("osascript",
               "#!/usr/bin/python3\n"
               "import re, subprocess, sys\n"
               "root = '" + dir_.path().string() + "'\n"
               "script = sys.stdin.read()\n"
               "open(root + '/script', 'w').write(script)\n"
               "open(root + '/osascript-args', 'w').write('\\n'.join(sys.argv[1:]))\n"
               "found = re.fullmatch(r'do shell script \"((?:[^\"\\\\]|\\\\.)*)\" with prompt \"((?:[^\"\\\\]|\\\\.)*)\""
               " with administrator privileges', script)\n"
               "if not found:\n"
               "    sys.stderr.write('0:0: syntax error: A unknown token can\\'t go here. (-2740)\\n'); sys.exit(1)\n"
               "try:\n"
               "    open(root + '/cancel').close()\n"
               "    sys.stderr.write('0:%d: execution error: User canceled. (-128)\\n' % len(script)); sys.exit(1)\n"
               "except FileNotFoundError:\n"
               "    pass\n"
               "line = re.sub(r'\\\\(.)', r'\\1', found.group(1))\n"
               "ran = subprocess.run(['/bin/sh', '-c', line], stdin=subprocess.DEVNULL, capture_output=True, text=True)\n"
               "if ran.returncode != 0:\n"
               "    sys.stderr.write('0:%d: execution error: %s (%d)\\n' % (len(script), ran.stderr.strip(), ran.returncode))\n"
               "    sys.exit(1)\n"
               "sys.stdout.write(ran.stdout)\n");
    // The helper: what it was given, and whether its standard input was a pipe.
    write_tool("helper",
               "#!/bin/sh\n"
               "root='" + dir_.path().string() + "'\n"
               "printf '%s\\n' \"$@\" >\"$root/helper-args\"\n"
               "[ -p /dev/stdin ] && stat -L -c %d:%i /dev/stdin >\"$root/helper-stdin-pipe\"\n"
               "/bin/cat >\"$root/helper-input\"\n"
               "if [ -f \"$root/helper-fails\" ]; then /bin/cat \"$root/helper-fails\" >&2; exit 1; fi\n");
  }

  void write_tool(const std::string& name, const std::string& body) {
    write_file(dir_.path() / name, body);
    fs::permissions(dir_.path() / name, fs::perms(0755));
  }
  std::string file(const std::string& name) const { return read_file(dir_.path() / name); }
  bool has(const std::string& name) const { return fs::exists(dir_.path() / name); }

  Result<PrivilegedRun> run(std::vector<std::string> args, std::string input) {
    // The pipe's private folder goes under TMPDIR.
    ScopedEnv tmpdir("TMPDIR", (dir_.path() / "tmp").string());
    return osascript_runner((dir_.path() / "osascript").string())(
        PrivilegedRequest{.program = (dir_.path() / "helper").string(), .args = std::move(args), .input = std::move(input)});
  }

  TempDir dir_;
};

TEST_F(OsascriptRunner, UpHandsTheConfigurationToTheHelpersInputThroughAPipe) {
  const auto ran = run({"up"}, kConfig);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_status, 0) << ran->error_output;
  EXPECT_EQ(file("helper-input"), kConfig);
  // Its standard input is a pipe, and the very one that its arguments name.
  ASSERT_TRUE(has("helper-stdin-pipe"));
  EXPECT_EQ(file("helper-args"), "up\n--pipe\n" + file("helper-stdin-pipe"));
  // Not on osascript's command line, not in its script, not left in a file.
  EXPECT_EQ(file("osascript-args"), "");
  EXPECT_EQ(file("script").find("PrivateKey"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

TEST_F(OsascriptRunner, TheScriptNamesVpnOrvaneAndQuotesEveryWord) {
  ASSERT_TRUE(run({"down"}, ""));
  const std::string helper = (dir_.path() / "helper").string();
  EXPECT_EQ(file("script"), "do shell script \"exec '" + helper +
                                "' 'down'\" with prompt \"VPN Orvane needs an administrator's password to connect "
                                "or disconnect its VPN tunnel.\" with administrator privileges");
  EXPECT_FALSE(has("helper-stdin-pipe"));
  EXPECT_EQ(file("helper-input"), "");

  // With the pipe: only while it is a pipe and no link, then as the helper's standard input.
  EXPECT_EQ(render_root_line("/Library/PrivilegedHelperTools/vpn-orvane-tunnel", {"up"}, "/var/folders/x/T/p'q"),
            "test -p '/var/folders/x/T/p'\\''q' && test ! -L '/var/folders/x/T/p'\\''q' && "
            "exec '/Library/PrivilegedHelperTools/vpn-orvane-tunnel' 'up' <'/var/folders/x/T/p'\\''q'");
  EXPECT_EQ(render_osascript_command("exec 'a\"b\\c'"),
            "do shell script \"exec 'a\\\"b\\\\c'\" with prompt \"" + std::string(kOsascriptPrompt) +
                "\" with administrator privileges");
}

TEST_F(OsascriptRunner, ACancelledPromptRunsNothingAndSaysSo) {
  write_file(dir_.path() / "cancel", "");
  for (const std::string& input : {kConfig, std::string()}) {
    const auto ran = run({input.empty() ? "down" : "up"}, input);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_NE(ran->exit_status, 0);
    EXPECT_TRUE(ran->prompt_dismissed);
    EXPECT_FALSE(has("helper-args"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
  }
}

TEST_F(OsascriptRunner, TheHelpersOwnFailureIsNoCancel) {
  write_file(dir_.path() / "helper-fails", "Refused the tunnel configuration: line 2 (-128)\n");
  const auto ran = run({"up"}, kConfig);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_NE(ran->exit_status, 0);
  EXPECT_FALSE(ran->prompt_dismissed);
  // osascript's framing of it is gone; the helper's own words stay whole.
  EXPECT_EQ(ran->error_output, "Refused the tunnel configuration: line 2 (-128)");
}

TEST_F(OsascriptRunner, TheRootShellReadsThePipeOnlyWhileItIsAPipe) {
  // The user may put anything where the pipe was before root's shell opens it: a file (or a
  // link to one of root's) ends the line unread; only a pipe reaches the helper.
  const std::string helper = (dir_.path() / "helper").string();
  write_file(dir_.path() / "root-only", "secret\n");
  fs::create_symlink(dir_.path() / "root-only", dir_.path() / "link");
  ::mkfifo((dir_.path() / "fifo-target").c_str(), 0600);
  fs::create_symlink(dir_.path() / "fifo-target", dir_.path() / "fifo-link");
  for (const char* name : {"root-only", "link", "fifo-link", "missing"}) {
    SCOPED_TRACE(name);
    const auto ran = os::run(os::Command{
        .program = "/bin/sh", .args = {"-c", render_root_line(helper, {"up"}, (dir_.path() / name).string())}});
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->success());
    EXPECT_FALSE(has("helper-args"));
  }
}

// What the user reads of a failed run: the helper's words without osascript's frame.
TEST(OsascriptErrorText, OnlyOsascriptsOwnLastLineLosesItsFrame) {
  const struct {
    std::string_view error_output;
    std::string_view text;
  } cases[] = {
      {"0:236: execution error: Refused the tunnel configuration: line 2. (1)\n",
       "Refused the tunnel configuration: line 2."},
      {"execution error: wg-quick failed (-2700)", "wg-quick failed"},
      {"12:3456: execution error: first\rsecond (1)", "first\nsecond"},
      {"[#] ip link add\n0:9: execution error: RTNETLINK answers: busy (2)\n", "[#] ip link add\nRTNETLINK answers: busy"},
      {"0:9: execution error: the text (1) stays (1)", "the text (1) stays"},
      // Anything else stays as it is.
      {"wg-quick: not a WireGuard interface\n", "wg-quick: not a WireGuard interface\n"},
      {"0:9: execution error: no number", "0:9: execution error: no number"},
      {"0:9: execution error: a word (one)", "0:9: execution error: a word (one)"},
      {"x0:9: execution error: text (1)", "x0:9: execution error: text (1)"},
      {"0:9: execution error: text (1)\nmore from the helper", "0:9: execution error: text (1)\nmore from the helper"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osascript_error_text(c.error_output), c.text) << c.error_output;
}

}  // namespace
}  // namespace orvane::wg
