// vpn-orvane-invoke as a user runs it: a copy moved into a folder of its own, beside fake tools.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "os/process.hpp"
#include "store/data_dir.hpp"
#include "store/state.hpp"
#include "support/data_dir.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"

namespace orvane {
namespace {

using orvane::testing::FakeService;
using orvane::testing::FakeTools;
using orvane::testing::TempHome;

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

class Invoke : public ::testing::Test {
 protected:
  Invoke() {
    std::filesystem::copy_file(ORVANE_INVOKE_PATH, program());
  }

  std::filesystem::path program() const { return tools.exe_dir() / "vpn-orvane-invoke"; }

  // The program with the test's home and service, and no proxy of the machine's.
  ProgramRun run(const std::vector<std::string>& args) {
    const auto ran = os::run(os::Command{
        .program = program().string(),
        .args = args,
        .env = orvane::testing::client_env(home, service.url()),
    });
    if (!ran) return {-1, "", ran.error().text()};
    return {ran->exit_code().value_or(-1), ran->out, ran->err};
  }

  TempHome home;
  FakeService service;
  FakeTools tools;
};

TEST_F(Invoke, AnswersLikeTheBridge) {
  EXPECT_EQ(run({"status"}).out, "\"disconnected\"\n");

  const ProgramRun servers = run({"servers", "{}"});
  EXPECT_EQ(servers.status, 0);
  EXPECT_TRUE(servers.out.starts_with(R"([{"id":"de-fra","name":"Germany",)")) << servers.out;

  service.script("GET", "/servers", {500, "<html>oops</html>"});
  const ProgramRun failed = run({"servers"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "\"Request failed (500 Internal Server Error)\"\n");
  EXPECT_EQ(failed.err, "");
}

TEST_F(Invoke, RefusedCallsExitTwoAndRunNothing) {
  const std::vector<std::string> refused[] = {
      {"connect"}, {"connect", R"({"serverId": 3})"}, {"Status"}, {"status", "[]"}, {"status", "{"}, {}, {"--bogus"},
  };
  for (const auto& args : refused) {
    const ProgramRun run_result = run(args);
    EXPECT_EQ(run_result.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(run_result.out, "");
    EXPECT_FALSE(run_result.err.empty());
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(tools.wg_quick_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(home.state_file()));
}

// Two programs at once, the window and a terminal say: the second waits for the first.
TEST_F(Invoke, ACommandOfAnotherProcessWaitsForTheDataFolder) {
  auto opened = store::DataDir::open(home.data_dir(), store::Use::change);
  ASSERT_TRUE(opened);
  std::optional<store::DataDir> held(std::move(*opened));
  auto waiting = os::Child::spawn(os::Command{
      .program = program().string(), .args = {"servers"}, .env = orvane::testing::client_env(home, service.url())});
  ASSERT_TRUE(waiting) << waiting.error().text();
  ASSERT_TRUE(orvane::testing::wait_for_lock_waiter(home.data_dir()));
  EXPECT_EQ(waiting->poll_end(), std::nullopt);
  EXPECT_TRUE(service.requests().empty());

  held.reset();
  const auto ended = waiting->wait_with_output();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->exit_code(), 0) << ended->err;
  EXPECT_TRUE(ended->out.starts_with("[{")) << ended->out;
}

TEST_F(Invoke, HelpDescribesTheProgram) {
  const ProgramRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"status", "servers", "connect", "disconnect", "--start-hook", "--exit-hook", "VPN_API_URL"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

// The privileged run needs root without a prompt: as root the tunnel helper beside the program
// (the stand-in, over the fake tools) runs directly.
TEST_F(Invoke, ConnectAndExitHookWithToolsBesideTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: without it the privileged run would ask pkexec";
  const ProgramRun connected = run({"connect", R"({"serverId": "de-fra"})"});
  ASSERT_EQ(connected.status, 0) << connected.out << connected.err;
  EXPECT_EQ(connected.out, "{}\n");
  ASSERT_FALSE(tools.wg_quick_calls().empty());
  // The helper beside the program ran, as root would run it, with the configuration on its input.
  EXPECT_EQ(tools.wg_quick_calls().back().verb, "up");
  EXPECT_EQ(tools.wg_quick_calls().back().config_path, tools.helper_copy().string());
  EXPECT_EQ(tools.helper_args(), "up\n");
  EXPECT_TRUE(store::load(home.data_dir()).connected);

  // The program sees the system's own interfaces, where no tunnel came up for the stand-in
  // tools: the exit hook records the tunnel as down and needs no privileged run for that.
  const auto runs = tools.wg_quick_calls().size();
  EXPECT_EQ(run({"--exit-hook"}).status, 0);
  EXPECT_FALSE(store::load(home.data_dir()).connected);
  EXPECT_EQ(run({"--start-hook"}).status, 0);
  EXPECT_EQ(tools.wg_quick_calls().size(), runs) << "nothing more ran";
}

}  // namespace
}  // namespace orvane
