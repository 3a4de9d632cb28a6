#include "helper/pf_anchor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::helper {
namespace {

// The rules that every anchor ends with, whatever the configuration.
const std::string kLocalTail =
    "pass out quick inet proto udp from any port 68 to "
    "{ 255.255.255.255, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67\n"
    "pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10, fc00::/7 } port 547\n"
    "pass out quick inet6 proto icmp6 all icmp6-type { routersol, routeradv, neighbrsol, neighbradv, redir }\n"
    "pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 }\n"
    "pass out quick inet6 from any to { fc00::/7, fe80::/10, ff00::/8 }\n"
    "block drop out quick all\n";

struct AnchorCase {
  const char* name;
  BlockSettings settings;
  std::optional<std::string> tunnel;
  std::string expected;
};
void PrintTo(const AnchorCase& c, std::ostream* out) { *out << c.name; }

class PfAnchor : public testing::TestWithParam<AnchorCase> {};

TEST_P(PfAnchor, RulesAreExactly) {
  EXPECT_EQ(pf_anchor_rules(GetParam().settings, GetParam().tunnel), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, PfAnchor,
    testing::Values(
        // Before wg-quick: no tunnel to pass through yet, so no DNS at all and nothing but the
        // endpoint and the local network leaves.
        AnchorCase{"before_the_tunnel_exists",
                   {.endpoint = {"192.0.2.1", 51820, Family::v4}, .dns = {"10.64.0.1"}},
                   std::nullopt,
                   "block drop out quick on lo0 inet proto udp from any to 127.86.80.78 port 9\n"
                   "pass out quick on lo0 all\n"
                   "pass out quick inet proto udp from any to 192.0.2.1 port 51820 user root\n"
                   "block return out quick proto udp from any to any port { 137, 5355 }\n"
                   "block return out quick proto { tcp, udp } from any to any port 53\n" +
                       kLocalTail},
        AnchorCase{"one_resolver",
                   {.endpoint = {"192.0.2.1", 51820, Family::v4}, .dns = {"10.64.0.1"}},
                   "utun4",
                   "block drop out quick on lo0 inet proto udp from any to 127.86.80.78 port 9\n"
                   "pass out quick on lo0 all\n"
                   "pass out quick inet proto udp from any to 192.0.2.1 port 51820 user root\n"
                   "block return out quick proto udp from any to any port { 137, 5355 }\n"
                   "pass out quick on utun4 proto { tcp, udp } from any to 10.64.0.1 port 53\n"
                   "block return out quick proto { tcp, udp } from any to any port 53\n"
                   "pass out quick on utun4 all\n" +
                       kLocalTail},
        AnchorCase{"both_families_and_an_ipv6_endpoint",
                   {.endpoint = {"2001:db8::1", 443, Family::v6}, .dns = {"10.64.0.1", "fd00:64::1"}},
                   "utun12",
                   "block drop out quick on lo0 inet proto udp from any to 127.86.80.78 port 9\n"
                   "pass out quick on lo0 all\n"
                   "pass out quick inet6 proto udp from any to 2001:db8::1 port 443 user root\n"
                   "block return out quick proto udp from any to any port { 137, 5355 }\n"
                   "pass out quick on utun12 proto { tcp, udp } from any to { 10.64.0.1, fd00:64::1 } port 53\n"
                   "block return out quick proto { tcp, udp } from any to any port 53\n"
                   "pass out quick on utun12 all\n" +
                       kLocalTail},
        // A tunnel that names no resolver: DNS still only through it.
        AnchorCase{"no_resolver",
                   {.endpoint = {"192.0.2.1", 51820, Family::v4}},
                   "utun0",
                   "block drop out quick on lo0 inet proto udp from any to 127.86.80.78 port 9\n"
                   "pass out quick on lo0 all\n"
                   "pass out quick inet proto udp from any to 192.0.2.1 port 51820 user root\n"
                   "block return out quick proto udp from any to any port { 137, 5355 }\n"
                   "pass out quick on utun0 proto { tcp, udp } from any to any port 53\n"
                   "block return out quick proto { tcp, udp } from any to any port 53\n"
                   "pass out quick on utun0 all\n" +
                       kLocalTail},
        AnchorCase{"the_clients_service",
                   {.endpoint = {"192.0.2.1", 51820, Family::v4},
                    .dns = {"10.64.0.1"},
                    .service = Destination{"198.51.100.7", 8443, Family::v4}},
                   "utun3",
                   "block drop out quick on lo0 inet proto udp from any to 127.86.80.78 port 9\n"
                   "pass out quick on lo0 all\n"
                   "pass out quick inet proto udp from any to 192.0.2.1 port 51820 user root\n"
                   "block return out quick proto udp from any to any port { 137, 5355 }\n"
                   "pass out quick on utun3 proto { tcp, udp } from any to 10.64.0.1 port 53\n"
                   "block return out quick proto { tcp, udp } from any to any port 53\n"
                   "pass out quick on utun3 all\n"
                   "pass out quick inet proto tcp from any to 198.51.100.7 port 8443\n" +
                       kLocalTail}),
    [](const testing::TestParamInfo<AnchorCase>& info) { return std::string(info.param.name); });

TEST(PfAnchorNames, OnlyAUtunNameIsATunnelInterface) {
  const struct {
    std::string_view file;
    std::optional<std::string> interface;
  } cases[] = {
      {"utun4\n", "utun4"},
      {"utun12", "utun12"},
      {"utun0\n", "utun0"},
      {"utun\n", std::nullopt},
      {"utun04\n", std::nullopt},
      {"utun1234\n", std::nullopt},
      {"en0\n", std::nullopt},
      {"utun4\n\n", std::nullopt},
      {"utun4 all\npass out quick all\n", std::nullopt},
      {"utun4;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pf_tunnel_interface(c.file), c.interface) << c.file;
}

TEST(PfAnchorNames, TheTokenIsTheNumberPfctlPrints) {
  EXPECT_EQ(pf_enable_token("No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 16440108374478585217\n"),
            "16440108374478585217");
  EXPECT_EQ(pf_enable_token("pf already enabled\nToken : 7\n"), "7");
  EXPECT_EQ(pf_enable_token("pf enabled\n"), std::nullopt);
  EXPECT_EQ(pf_enable_token("Token : \n"), std::nullopt);
  EXPECT_EQ(pf_enable_token("Token : 123456789012345678901\n"), std::nullopt);
}

}  // namespace
}  // namespace orvane::helper
