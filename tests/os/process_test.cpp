#include "os/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.hpp"

namespace orvane::os {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;

void write_tool(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

TEST(Process, BareNameIsLookedUpThroughTheChildsPath) {
  TempDir dir;
  write_tool(dir.path() / "ours/tool", "echo ours\n");
  write_tool(dir.path() / "childs/tool", "echo \"childs $ORVANE_PROBE $PATH\"\n");
  write_file(dir.path() / "skipped/tool", "#!/bin/sh\necho not executable\n");  // mode 0644
  ScopedEnv our_path("PATH", (dir.path() / "ours").string() + ":/usr/bin:/bin");
  ScopedEnv probe("ORVANE_PROBE", "inherited");

  const std::string child_path =
      (dir.path() / "missing").string() + ":" + (dir.path() / "skipped").string() + ":" +
      (dir.path() / "childs").string() + ":/usr/bin:/bin";
  auto output = run(Command{.program = "tool", .path = child_path});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->out, "childs inherited " + child_path + "\n");

  // Without a replacement PATH the child's PATH is ours.
  output = run(Command{.program = "tool"});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, "ours\n");
}

TEST(Process, ProgramFoundNowhereFailsWithNotFound) {
  TempDir dir;
  write_tool(dir.path() / "tool", "exit 0\n");
  ScopedEnv our_path("PATH", dir.path().string());
  auto output = run(Command{.program = "tool", .path = (dir.path() / "empty").string()});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "No such file or directory");

  output = run(Command{.program = (dir.path() / "absent").string()});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "No such file or directory");
}

TEST(Process, StreamsAreCapturedWholeAndInputIsEmpty) {
  // More than a pipe holds, on both streams at once, so neither may be left unread.
  auto output = run(Command{
      .program = "/bin/sh",
      .args = {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 150000 /dev/zero | tr '\\0' e >&2;"
                     " cat; printf '\\377'; exit 3"},
  });
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_FALSE(output->success());
  EXPECT_EQ(output->exit_code(), 3);
  EXPECT_EQ(output->out, std::string(200000, 'o') + "\xff");
  EXPECT_EQ(output->err, std::string(150000, 'e'));
}

TEST(Process, PipedInputReachesTheChildExactly) {
  auto child = Child::spawn(Command{.program = "/bin/cat", .input = Input::piped});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->has_stdin());
  ASSERT_TRUE(child->write_stdin("key\n\xff"));
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, "key\n\xff");

  // A child that never reads its input gives a write failure, not a SIGPIPE for us.
  child = Child::spawn(Command{.program = "/bin/true", .input = Input::piped});
  ASSERT_TRUE(child);
  const auto written = child->write_stdin(std::string(1 << 20, 'k'));  // more than a pipe holds
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Broken pipe");
  ASSERT_TRUE(child->wait_with_output());
}

TEST(Process, EndBySignalIsNoSuccess) {
  auto output = run(Command{.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_FALSE(output->success());
  EXPECT_EQ(output->exit_code(), std::nullopt);
}

// wireguard-go stays behind as a daemon holding the pipes of the process that started it.
TEST(Process, DaemonHoldingThePipesDoesNotKeepUsWaiting) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "daemon.pid";
  auto output = run(Command{
      .program = "/bin/sh",
      .args = {"-c", "echo started; sleep 600 & echo $! > '" + pid_file.string() + "'; echo bye >&2"},
  });
  ASSERT_TRUE(fs::exists(pid_file));
  ::kill(std::stoi(read_file(pid_file)), SIGTERM);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->out, "started\n");
  EXPECT_EQ(output->err, "bye\n");
}

TEST(Process, EnvironmentChangesAndAClearedBase) {
  ScopedEnv kept("ORVANE_KEPT", "kept");
  ScopedEnv dropped("ORVANE_DROPPED", "dropped");
  const Command show{
      .program = "/bin/sh",
      .args = {"-c", "echo \"${ORVANE_KEPT-unset} ${ORVANE_DROPPED-unset} ${ORVANE_ADDED-unset} $PATH\""},
      .path = "/usr/bin:/bin",
      .env = {{"ORVANE_DROPPED", std::nullopt}, {"ORVANE_ADDED", "added"}},
  };
  auto output = run(show);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, "kept unset added /usr/bin:/bin\n");

  Command cleared = show;
  cleared.base = EnvBase::cleared;
  output = run(cleared);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, "unset unset added /usr/bin:/bin\n");
}

TEST(Process, InputIsFedWhileOutputIsCollected) {
  // More than a pipe holds in both directions: feeding first and reading afterwards would stall.
  const std::string input(300000, 'i');
  auto output = run(Command{.program = "/bin/cat"}, input);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, input);

  // A child that stops reading early just loses the rest.
  output = run(Command{.program = "/bin/sh", .args = {"-c", "head -c 3; echo"}}, input);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->out, "iii\n");
}

TEST(Process, AFollowedChildIsReadAsItGoesAndSignalled) {
  TempDir dir;
  auto child = Child::spawn(Command{
      .program = "/bin/sh",
      .args = {"-c", "echo complaint >&2; echo ready; sleep 600"},
      .error_file = dir.path() / "stderr",
      .own_process_group = true,
  });
  ASSERT_TRUE(child) << child.error().text();
  std::string out, err;
  while (out != "ready\n" && child->read_available(std::chrono::seconds(30), out, err)) {
  }
  EXPECT_EQ(out, "ready\n");
  EXPECT_EQ(child->poll_end(), std::nullopt);
  child->signal_group(SIGTERM);
  auto ended = child->wait_with_output();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(WTERMSIG(ended->wait_status), SIGTERM);
  EXPECT_EQ(read_file(dir.path() / "stderr"), "complaint\n");
  EXPECT_EQ(mode_of(dir.path() / "stderr"), 0600u);
}

TEST(Process, AChildPastItsTimeLimitIsKilledWithItsWholeGroup) {
  // The background sleep stands for a daemon that the child started in its group.
  TempDir dir;
  const fs::path daemon = dir.path() / "daemon";
  auto output = run(Command{.program = "/bin/sh",
                            .args = {"-c", "sleep 600 & echo $! >'" + daemon.string() + "'; exec sleep 600"},
                            .own_process_group = true,
                            .time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_TRUE(output->timed_out);
  EXPECT_FALSE(output->success());
  EXPECT_EQ(WTERMSIG(output->wait_status), SIGKILL);
  const pid_t daemon_pid = std::stoi(read_file(daemon));
  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; ++tries) {
    // A killed process that nobody has reaped yet counts as gone.
    std::ifstream stat_file("/proc/" + std::to_string(daemon_pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(stat_file), std::istreambuf_iterator<char>()};
    gone = (::kill(daemon_pid, 0) != 0 && errno == ESRCH) || stat.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone) << "the daemon of the group lives on";

  // Within its limit nothing changes.
  auto quick = run(Command{.program = "/bin/sh", .args = {"-c", "echo done"}, .time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "done\n");
}

// Whatever we ignore, block or leave open, a child starts clean: bash could not trap a signal
// that was ignored at its start, and a descriptor without close-on-exec would reach root's tools.
TEST(Process, AChildStartsWithDefaultSignalsAndOnlyTheStandardStreams) {
  TempDir dir;
  const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {}, old_term {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The child reports the descriptors it holds, and whether a TERM it sends itself ends it.
  auto output = run(Command{.program = "/bin/sh", .args = {"-c", "ls /dev/fd/ | sort -n | tr '\\n' ' '; echo; kill -TERM $$; echo survived"}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::close(leaked);
  ASSERT_TRUE(output) << output.error().text();
  ASSERT_TRUE(WIFSIGNALED(output->wait_status)) << output->out;
  EXPECT_EQ(WTERMSIG(output->wait_status), SIGTERM);
  // 0, 1, 2 and the one that `ls` itself opens to read the folder.
  EXPECT_EQ(output->out, "0 1 2 3 \n");
}

}  // namespace
}  // namespace orvane::os
