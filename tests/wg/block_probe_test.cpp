// The probe against rules loaded in a network namespace of the test's own: Linux only (unshare).
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "contract/probe.hpp"
#include "os/process.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// What the block drops for the probe, as the helper's rule does, or more: rules of their own.
std::string rules(const std::string& drop) {
  return "table inet probe_test {\n"
         "  chain output {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    " + drop + "\n"
         "  }\n"
         "}\n";
}

std::string drop_probe(const contract::ProbeTarget& target) {
  return "ip daddr " + std::string(target.address) + " udp dport " + std::to_string(target.first_port) + "-" +
         std::to_string(target.last_port) + " drop";
}

// macOS's kind of target, a few ports of 127.0.0.1, tried here all the same.
constexpr contract::ProbeTarget kFewPorts{"127.0.0.1", 47853, 47860};

bool load(const std::string& text) {
  const auto flushed = os::run({.program = "nft", .args = {"flush", "ruleset"}, .path = kSystemPath});
  if (!flushed || !flushed->success()) return false;
  if (text.empty()) return true;
  const auto loaded = os::run({.program = "nft", .args = {"-f", "-"}, .path = kSystemPath}, text);
  return loaded && loaded->success();
}

// A socket on the first port of kFewPorts, as another program might hold it.
int hold_first_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kFewPorts.first_port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
  return fd;
}

TEST(BlockProbe, TellsAHoldingBlockFromNoneAndFromLoopbackHeldBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and nft need root";
  const auto have = os::run({.program = "unshare", .args = {"-n", "nft", "--version"}, .path = kSystemPath});
  if (!have || !have->success()) GTEST_SKIP() << "no nft or no network namespaces here";

  const struct {
    const char* name;
    std::string rules;
    contract::ProbeTarget target;
    std::optional<bool> holds;
  } cases[] = {
      {"no rules", "", contract::kProbe, false},
      {"the probe's address dropped", rules(drop_probe(contract::kProbe)), contract::kProbe, true},
      {"another address dropped", rules("ip daddr 127.86.80.79 drop"), contract::kProbe, false},
      {"all loopback UDP dropped", rules("meta l4proto udp drop"), contract::kProbe, std::nullopt},
      {"a few ports, one of them taken", rules(drop_probe(kFewPorts)), kFewPorts, true},
      {"a few ports, the block flushed", "", kFewPorts, false},
  };
  constexpr int kCases = sizeof cases / sizeof cases[0];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each case that fails sets its bit of the exit status.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(200);
    const auto lo = os::run({.program = "ip", .args = {"link", "set", "lo", "up"}, .path = kSystemPath});
    if (!lo || !lo->success()) ::_exit(201);
    const int taken = hold_first_port();
    if (taken < 0) ::_exit(202);
    int failed = 0;
    for (int i = 0; i < kCases; ++i) {
      if (!load(cases[i].rules)) ::_exit(203);
      if (probe_block_at(cases[i].target) != cases[i].holds) failed |= 1 << i;
    }
    ::close(taken);
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int failed = WEXITSTATUS(status);
  ASSERT_LT(failed, 200) << "the namespace could not be set up: " << failed;
  for (int i = 0; i < kCases; ++i) EXPECT_EQ(failed & (1 << i), 0) << cases[i].name;
}

}  // namespace
}  // namespace orvane::wg
