/*
 * Tests lowercase hex encoding of bytes and that random_hex(n) gives 2n fresh lowercase digits.
 */
#include "os/random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orvane::os {
namespace {

TEST(HexLower, TwoDigitsPerByteHighBitsFirst) {
  // 0x0a and 0xa0 tell the nibble order apart, and 0x00 keeps both of its zeros.
  const std::array<unsigned char, 5> bytes = {0x00, 0x0a, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000aa0ff5c");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(RandomHex, FreshDigitsOfTheAskedLength) {
  const auto first = random_hex(32);
  const auto second = random_hex(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace orvane::os
