#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/block.hpp"
#include "os/process.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// In a network namespace of its own: the probe goes through with no block, is refused while the
// helper's own block is loaded, and goes through again once the ruleset is flushed, as a
// restart of the firewall service would.
TEST(BlockProbe, SeesTheHelpersBlockAndAFlushedRuleset) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and nft need root";
  const auto have = os::run({.program = "unshare", .args = {"-n", "nft", "--version"}, .path = kSystemPath});
  if (!have || !have->success()) GTEST_SKIP() << "no nft or no network namespaces here";

  const std::string block = helper::block_rules(
      {.endpoint = {"192.0.2.1", 51820, helper::Family::v4}, .dns = {"10.64.0.1"}, .mark = 0xca6c});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each step's answer is one bit of the exit status.
    int status = 0;
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(64);
    const auto lo = os::run({.program = "ip", .args = {"link", "set", "lo", "up"}, .path = kSystemPath});
    if (!lo || !lo->success()) ::_exit(65);
    if (probe_block() != false) status |= 1;
    const auto loaded = os::run({.program = "nft", .args = {"-f", "-"}, .path = kSystemPath}, block);
    if (!loaded || !loaded->success()) ::_exit(66);
    if (probe_block() != true) status |= 2;
    const auto flushed = os::run({.program = "nft", .args = {"flush", "ruleset"}, .path = kSystemPath});
    if (!flushed || !flushed->success()) ::_exit(67);
    if (probe_block() != false) status |= 4;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not through without a block, 2: not refused by it, 4: not through "
                                       "after a flush, 64-67: the namespace could not be set up";
}

}  // namespace
}  // namespace orvane::wg
