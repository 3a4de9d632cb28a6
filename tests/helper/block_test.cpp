#include "helper/block.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "os/process.hpp"

namespace orvane::helper {
namespace {

const Destination kEndpoint4{"192.0.2.1", 51820, Family::v4};
const Destination kEndpoint6{"2001:db8::1", 51820, Family::v6};

struct Case {
  const char* name;
  BlockSettings settings;
  std::string script;
};

// The whole script for each shape: what leaves, in which order, and nothing else.
const Case kCases[] = {
    {"a full tunnel with both families of resolvers, its mark known",
     {.endpoint = kEndpoint4, .dns = {"10.64.0.1", "fd00:64::1"}, .mark = 0xca6c},
     R"(add table inet vpn-orvane
delete table inet vpn-orvane
table inet vpn-orvane {
  chain leave {
    meta oifname "lo" accept
    meta oifname "orvanevpn" ip daddr { 10.64.0.1 } meta l4proto { tcp, udp } th dport 53 accept
    meta oifname "orvanevpn" ip6 daddr { fd00:64::1 } meta l4proto { tcp, udp } th dport 53 accept
    udp dport 53 reject
    tcp dport 53 reject with tcp reset
    udp dport { 137, 5355 } drop
    meta oifname "orvanevpn" accept
  }
  chain local {
    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept
    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept
  }
  chain output {
    type filter hook output priority filter; policy drop;
    ip daddr 127.86.80.78 udp dport 9 drop
    jump leave
    meta mark 0xca6c ip daddr 192.0.2.1 udp dport 51820 accept
    udp sport 68 udp dport 67 ip daddr { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept
    udp sport 546 udp dport 547 ip6 daddr { fc00::/7, fe80::/10, ff02::1:2, ff05::1:3 } accept
    jump local
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    jump leave
    udp dport { 67, 547 } drop
    jump local
  }
  chain dns {
    type nat hook output priority -100; policy accept;
    ip daddr != { 127.0.0.0/8, 10.64.0.1 } meta l4proto { tcp, udp } th dport 53 dnat ip to 10.64.0.1
    ip6 daddr != { ::1, fd00:64::1 } meta l4proto { tcp, udp } th dport 53 dnat ip6 to fd00:64::1
  }
  chain guest_dns {
    type nat hook prerouting priority -100; policy accept;
    fib daddr type local return
    ip daddr != { 127.0.0.0/8, 10.64.0.1 } meta l4proto { tcp, udp } th dport 53 dnat ip to 10.64.0.1
    ip6 daddr != { ::1, fd00:64::1 } meta l4proto { tcp, udp } th dport 53 dnat ip6 to fd00:64::1
  }
}
)"},
    {"an IPv6 endpoint before the mark, IPv4 resolver only",
     {.endpoint = kEndpoint6, .dns = {"9.9.9.9"}},
     R"(add table inet vpn-orvane
delete table inet vpn-orvane
table inet vpn-orvane {
  chain leave {
    meta oifname "lo" accept
    meta oifname "orvanevpn" ip daddr { 9.9.9.9 } meta l4proto { tcp, udp } th dport 53 accept
    udp dport 53 reject
    tcp dport 53 reject with tcp reset
    udp dport { 137, 5355 } drop
    meta oifname "orvanevpn" accept
  }
  chain local {
    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept
    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept
  }
  chain output {
    type filter hook output priority filter; policy drop;
    ip daddr 127.86.80.78 udp dport 9 drop
    jump leave
    ip6 daddr 2001:db8::1 udp dport 51820 accept
    udp sport 68 udp dport 67 ip daddr { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept
    udp sport 546 udp dport 547 ip6 daddr { fc00::/7, fe80::/10, ff02::1:2, ff05::1:3 } accept
    jump local
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    jump leave
    udp dport { 67, 547 } drop
    jump local
  }
  chain dns {
    type nat hook output priority -100; policy accept;
    ip daddr != { 127.0.0.0/8, 9.9.9.9 } meta l4proto { tcp, udp } th dport 53 dnat ip to 9.9.9.9
  }
  chain guest_dns {
    type nat hook prerouting priority -100; policy accept;
    fib daddr type local return
    ip daddr != { 127.0.0.0/8, 9.9.9.9 } meta l4proto { tcp, udp } th dport 53 dnat ip to 9.9.9.9
  }
}
)"},
    {"no resolvers, a service for one user",
     {.endpoint = kEndpoint4, .service = Destination{"198.51.100.7", 443, Family::v4}, .service_user = 1000},
     R"(add table inet vpn-orvane
delete table inet vpn-orvane
table inet vpn-orvane {
  chain leave {
    meta oifname "lo" accept
    meta oifname "orvanevpn" meta l4proto { tcp, udp } th dport 53 accept
    udp dport 53 reject
    tcp dport 53 reject with tcp reset
    udp dport { 137, 5355 } drop
    meta oifname "orvanevpn" accept
  }
  chain local {
    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept
    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept
  }
  chain output {
    type filter hook output priority filter; policy drop;
    ip daddr 127.86.80.78 udp dport 9 drop
    jump leave
    ip daddr 192.0.2.1 udp dport 51820 accept
    meta skuid 1000 ip daddr 198.51.100.7 tcp dport 443 accept
    udp sport 68 udp dport 67 ip daddr { 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept
    udp sport 546 udp dport 547 ip6 daddr { fc00::/7, fe80::/10, ff02::1:2, ff05::1:3 } accept
    jump local
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    jump leave
    udp dport { 67, 547 } drop
    jump local
  }
}
)"},
};

TEST(Block, EachConfigurationGivesExactlyItsScript) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_rules(c.settings), c.script);
  }
  EXPECT_EQ(unblock_rules(), "add table inet vpn-orvane\ndelete table inet vpn-orvane\n");
}

// nft itself judges every shape of block, in a network namespace of the test's own, without
// loading anything (-c).
TEST(Block, EveryShapeIsARulesetThatNftAccepts) {
  if (::geteuid() != 0) GTEST_SKIP() << "nft needs root, in a network namespace of its own";
  const auto probe = os::run({.program = "unshare", .args = {"-n", "nft", "--version"}, .path = "/usr/sbin:/usr/bin:/sbin:/bin"});
  if (!probe || !probe->success()) GTEST_SKIP() << "no nft or no network namespaces here";
  std::vector<std::string> scripts{unblock_rules()};
  for (const auto& c : kCases) scripts.push_back(c.script);
  for (const auto& script : scripts) {
    const auto checked = os::run({.program = "unshare", .args = {"-n", "nft", "-c", "-f", "-"},
                                  .path = "/usr/sbin:/usr/bin:/sbin:/bin"},
                                 script);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->success()) << checked->err << script;
  }
}

}  // namespace
}  // namespace orvane::helper
