/*
 * Runs the service program as a separate process and checks it from outside: the port it prints,
 * its exit status and standard error for bad input, and how it drives a `wg` command found first
 * on PATH. Each test starts a ChildProcess and reads the port from its first line. It then talks
 * HTTP to it with the account and provisioning helpers. Finally it stops the process and inspects
 * standard error or the log kept by FakeWg.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "devservice/keys.hpp"
#include "service_fixture.hpp"
#include "support/temp_home.hpp"

namespace orvane::devservice::testing {
namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Reads "listening on http://127.0.0.1:PORT" and returns PORT, or 0.
int listening_port(ChildProcess& child) {
  // first_line waits at most 30 s. An empty line fails the match below and yields 0, which each
  // caller rejects with ASSERT_GT.
  const auto line = child.first_line();
  std::smatch match;
  const std::regex pattern(R"(listening on http://127\.0\.0\.1:(\d+))");
  // regex_match needs the whole line to match, so any text after the port also fails.
  if (!std::regex_match(line, match, pattern)) {
    ADD_FAILURE() << "first line: \"" << line << "\"";
    return 0;
  }
  return std::stoi(match[1]);
}

TEST(DevServiceProgram, PrintsItsPortAndStopsCleanlyOnSigterm) {
  TempDir dir;
  // Port 0 leaves the choice of port to the system, so the test can learn it only from the printed
  // line.
  ChildProcess child({"--listen", "127.0.0.1:0", "--quiet"}, {}, dir.path() / "stderr");
  const int port = listening_port(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  const auto token = register_account(client, "child@example.test");
  auto servers = client.Get("/servers", bearer(token));
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 200);
  // stop sends SIGTERM, and 0 means the program exited normally instead of dying by the signal,
  // which wait would report as -1.
  EXPECT_EQ(child.stop(), 0);
  // The whole run, shutdown included, must write nothing to standard error.
  EXPECT_EQ(read_file(dir.path() / "stderr"), "");
}

TEST(DevServiceProgram, BadArgumentsAndConfigurationsEndWithStatusTwo) {
  TempDir dir;
  // The file is valid JSON, so only the prefix check can reject it.
  write_file(dir.path() / "broken.json", R"({"subnet": "10.0.0.0/33"})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--listen", "localhost"}, "--listen needs ADDR:PORT"},
      {{"--verbose"}, "unknown argument \"--verbose\" (see --help)"},
      {{"--config", (dir.path() / "missing.json").string()}, "missing.json: No such file or directory"},
      {{"--config", (dir.path() / "broken.json").string()}, "broken.json: \"subnet\" prefix must be between"},
  };
  for (const auto& c : cases) {
    ChildProcess child(c.args, {}, dir.path() / "stderr");
    // wait rather than stop: on bad input the program must end by itself.
    EXPECT_EQ(child.wait(), 2) << c.message;
    const auto error = read_file(dir.path() / "stderr");
    EXPECT_TRUE(error.starts_with("vpn-orvane-devservice: ")) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Exactly one newline means each error is a single line.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
  // Unlike the errors above, --help prints usage on standard output and ends with status 0.
  ChildProcess help({"--help"}, {}, dir.path() / "stderr");
  EXPECT_NE(help.first_line().find("Usage: vpn-orvane-devservice"), std::string::npos);
  EXPECT_EQ(help.wait(), 0);
}

// A stand-in `wg` that logs each call with the pre-shared key it was fed, and fails `set`
// while a file named "refuse" exists beside it.
class FakeWg {
 public:
  // For `show`, the script answers only for wg-test, printing server_key_. Any other call reads
  // the key from stdin when preshared-key appears among its arguments, then fails while refuse
  // exists. Otherwise it appends its arguments and that key to log.
  FakeWg() {
    write_file(dir_.path() / "wg",
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "if [ \"$1\" = show ]; then\n"
               "  [ \"$2\" = wg-test ] || { echo \"Unable to access interface: No such device\" >&2; exit 1; }\n"
               "  echo " + server_key_ + "; exit 0\n"
               "fi\n"
               "psk=\n"
               "case \"$*\" in *preshared-key*) psk=$(cat /dev/stdin) ;; esac\n"
               "[ -e \"$here/refuse\" ] && { echo \"Unable to modify interface: Operation not permitted\" >&2; exit 1; }\n"
               "echo \"$* psk=$psk\" >> \"$here/log\"\n");
    // The execute bits let the script run through PATH.
    std::filesystem::permissions(dir_.path() / "wg", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> env() const {
    // Putting the script's directory first makes it shadow any other wg on PATH.
    return {{"PATH", dir_.path().string() + ":" + std::getenv("PATH")}};
  }
  const std::string& server_key() const { return server_key_; }
  std::string log() const {
    // No log file yet means no call has got past the refuse check.
    return std::filesystem::exists(dir_.path() / "log") ? read_file(dir_.path() / "log") : "";
  }
  void refuse(bool on) const {
    if (on) {
      write_file(dir_.path() / "refuse", "");
    } else {
      std::filesystem::remove(dir_.path() / "refuse");
    }
  }

 private:
  TempDir dir_;
  // dir_ is declared first, so both members exist before the constructor body writes this key into
  // the script.
  std::string server_key_ = new_key_pair().public_key;
};

TEST(DevServiceProgram, DevicesBecomePeersOfTheManagedInterface) {
  ASSERT_TRUE(init_crypto());
  FakeWg wg;
  TempDir dir;
  const auto state = (dir.path() / "state.json").string();
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--quiet", "--state", state,
                                      "--wg-interface", "wg-test"};
  const auto device_key = new_key_pair().public_key;
  std::string psk;
  {
    ChildProcess child(args, wg.env(), dir.path() / "stderr");
    const int port = listening_port(child);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    const auto token = register_account(client, "peer@example.test");

    auto answer = body_json(provision(client, token, device_key, "de-fra"));
    EXPECT_EQ(answer["wireguard"]["peer"]["serverPublicKey"], wg.server_key());
    psk = answer["wireguard"]["peer"]["presharedKey"];
    const auto added = "set wg-test peer " + device_key + " preshared-key /dev/stdin allowed-ips 10.66.66.2/32 psk=" + psk + "\n";
    EXPECT_EQ(wg.log(), added);

    // A refused `wg set` refuses the device and records nothing.
    wg.refuse(true);
    // A new device key, so the only reason to fail is the refuse file.
    auto refused = provision(client, token, new_key_pair().public_key, "de-fra");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_NE(body_json(refused)["error"].get<std::string>().find("Operation not permitted"), std::string::npos);
    // Still one device: the refused one was not stored.
    EXPECT_EQ(body_json(client.Get("/devices", bearer(token))).size(), 1u);
    // Refusal must be off before the restart, which sends the stored peer through wg again.
    wg.refuse(false);
    EXPECT_EQ(child.stop(), 0);
  }

  // A restart puts the known peers back on the interface, then removal takes them off.
  ChildProcess child(args, wg.env(), dir.path() / "stderr");
  const int port = listening_port(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  // The account registered by the first process must still exist after the restart.
  const auto login = client.Post("/auth/login", R"({"email":"peer@example.test","password":"correct horse battery"})",
                                 "application/json");
  const std::string token = body_json(login)["token"];
  const std::string id = body_json(client.Get("/devices", bearer(token)))[0]["id"];
  ASSERT_EQ(client.Delete("/devices/" + id, bearer(token))->status, 204);
  const auto added = "set wg-test peer " + device_key + " preshared-key /dev/stdin allowed-ips 10.66.66.2/32 psk=" + psk + "\n";
  // The log holds the first add, the same add replayed at restart, then the removal, whose psk is
  // empty because no preshared-key argument was passed. Stopping the first process logged no
  // removal, since a state file was given.
  EXPECT_EQ(wg.log(), added + added + "set wg-test peer " + device_key + " remove psk=\n");
  EXPECT_EQ(child.stop(), 0);
}

TEST(DevServiceProgram, WithoutAStateFileThePeersGoWithTheService) {
  ASSERT_TRUE(init_crypto());
  FakeWg wg;
  TempDir dir;
  const auto device_key = new_key_pair().public_key;
  ChildProcess child({"--listen", "127.0.0.1:0", "--quiet", "--wg-interface", "wg-test"}, wg.env(),
                     dir.path() / "stderr");
  const int port = listening_port(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  ASSERT_EQ(provision(client, register_account(client, "brief@example.test"), device_key, "de-fra")->status, 201);
  EXPECT_EQ(child.stop(), 0);
  const auto log = wg.log();
  // Without --state, stopping the service removes its peers, so the log ends with the remove call.
  EXPECT_TRUE(log.ends_with("set wg-test peer " + device_key + " remove psk=\n")) << log;
}

TEST(DevServiceProgram, UnknownInterfaceIsABadConfiguration) {
  FakeWg wg;
  TempDir dir;
  ChildProcess child({"--listen", "127.0.0.1:0", "--wg-interface", "wg-missing"}, wg.env(), dir.path() / "stderr");
  // At startup the program asks `wg show` for the interface's public key. The script fails for any
  // name but wg-test, so the program treats this as a configuration error with status 2.
  EXPECT_EQ(child.wait(), 2);
  EXPECT_EQ(read_file(dir.path() / "stderr"),
            "vpn-orvane-devservice: wg show wg-missing public-key: Unable to access interface: No such device\n");
}

}  // namespace
}  // namespace orvane::devservice::testing
