#include "helper/in_place.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "contract/tunnel_check.hpp"
#include "support/tunnel_fixture.hpp"

namespace orvane::helper {
namespace {

// A running copy as the helper writes it on Linux: its fwmark set, no DNS line.
std::string running_copy(const std::string& mark, const std::string& allowed_ips, bool with_dns = false) {
  return "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.66.66.2/32\n" +
         std::string(with_dns ? "DNS = 10.66.66.1\n" : "") + "FwMark = " + mark +
         "\n\n[Peer]\nPublicKey = cHVibGlj\nEndpoint = 192.0.2.1:51820\nAllowedIPs = " + allowed_ips +
         "\nPersistentKeepalive = 25\n";
}

// Only a copy of this helper's own form that routes exactly the same is switched in place, and
// only a mark that is a whole number is kept; anything else takes the road through wg-quick.
TEST(InPlace, OnlyACopyThatRoutesTheSameWithAWholeMarkIsSwitchedInPlace) {
  const auto settings =
      contract::check_config(orvane::testing::tunnel_config(&text::TunnelSettings::allowed_ips, "0.0.0.0/0, ::/0"));
  ASSERT_TRUE(settings) << settings.error().text();
  const struct {
    std::string copy;
    std::optional<unsigned> mark;
  } cases[] = {
      {running_copy("51820", "0.0.0.0/0, ::/0"), 51820u},
      {running_copy("20310", "0.0.0.0/0, ::/0"), 20310u},
      {running_copy("51820", "0.0.0.0/0"), std::nullopt},
      {running_copy("51820", "0.0.0.0/0, ::/0", /*with_dns=*/true), std::nullopt},  // an older helper's
      {running_copy("0", "0.0.0.0/0, ::/0"), std::nullopt},
      {running_copy("0x4f56", "0.0.0.0/0, ::/0"), std::nullopt},
      {running_copy("51820 $(id)", "0.0.0.0/0, ::/0"), std::nullopt},
      {running_copy("99999999999", "0.0.0.0/0, ::/0"), std::nullopt},
      {running_copy("", "0.0.0.0/0, ::/0"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(in_place_mark(c.copy, *settings), c.mark) << c.copy;
}

TEST(InPlace, CopyValueIsTheWholeValueOfTheKeysOwnLine) {
  const std::string copy = running_copy("51820", "0.0.0.0/0");
  EXPECT_EQ(copy_value(copy, "Address"), "10.66.66.2/32");
  EXPECT_EQ(copy_value(copy, "AllowedIPs"), "0.0.0.0/0");
  EXPECT_EQ(copy_value(copy, "DNS"), std::nullopt);
  EXPECT_EQ(copy_value(copy, "Key"), std::nullopt) << "PublicKey and PrivateKey are other keys";
}

}  // namespace
}  // namespace orvane::helper
