#include "helper/block.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "os/process.hpp"

namespace orvane::helper {
namespace {

const Destination kEndpoint4{"192.0.2.1", 51820, Family::v4};
const Destination kEndpoint6{"2001:db8::1", 51820, Family::v6};

// nft itself judges every shape of block, in a network namespace of the test's own, without
// loading anything (-c).
TEST(Block, EveryShapeIsARulesetThatNftAccepts) {
  if (::geteuid() != 0) GTEST_SKIP() << "nft needs root, in a network namespace of its own";
  const auto probe = os::run({.program = "unshare", .args = {"-n", "nft", "--version"}, .path = "/usr/sbin:/usr/bin:/sbin:/bin"});
  if (!probe || !probe->success()) GTEST_SKIP() << "no nft or no network namespaces here";
  const BlockSettings shapes[] = {
      {.endpoint = kEndpoint4, .dns = {"10.66.66.1"}, .service = Destination{"198.51.100.7", 443, Family::v4}},
      {.endpoint = kEndpoint6, .dns = {"10.64.0.1", "fd00:64::1"}, .service = Destination{"2001:db8::5", 8443, Family::v6}},
      {.endpoint = kEndpoint4, .dns = {}, .service = std::nullopt},
  };
  for (const auto& shape : shapes) {
    const std::string rules = block_rules(shape);
    const auto checked = os::run({.program = "unshare", .args = {"-n", "nft", "-c", "-f", "-"},
                                  .path = "/usr/sbin:/usr/bin:/sbin:/bin"},
                                 rules);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->success()) << checked->err << rules;
  }
  const auto unblock = os::run({.program = "unshare", .args = {"-n", "nft", "-c", "-f", "-"},
                                .path = "/usr/sbin:/usr/bin:/sbin:/bin"},
                               unblock_rules());
  ASSERT_TRUE(unblock);
  EXPECT_TRUE(unblock->success()) << unblock->err;
}

TEST(Block, DnsGoesOnlyToTheTunnelsResolversOrThroughTheTunnel) {
  const std::string with_resolvers = block_rules({.endpoint = kEndpoint4, .dns = {"10.64.0.1", "fd00:64::1"}});
  EXPECT_NE(with_resolvers.find("ip daddr { 10.64.0.1 } meta l4proto { tcp, udp } th dport 53 accept"), std::string::npos);
  EXPECT_NE(with_resolvers.find("ip6 daddr { fd00:64::1 } meta l4proto { tcp, udp } th dport 53 accept"), std::string::npos);
  // The drop comes before the local network's accept, so a resolver there is refused too.
  EXPECT_LT(with_resolvers.find("th dport 53 drop"), with_resolvers.find("192.168.0.0/16"));
  const std::string without = block_rules({.endpoint = kEndpoint4});
  EXPECT_NE(without.find("meta oifname \"orvanevpn\" meta l4proto { tcp, udp } th dport 53 accept"), std::string::npos);
  EXPECT_EQ(without.find(" tcp dport "), std::string::npos) << "no service exception";
}

}  // namespace
}  // namespace orvane::helper
