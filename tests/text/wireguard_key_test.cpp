/*
 * Checks that is_wireguard_key accepts only 44-character standard Base64 with one padding
 * character that decodes to exactly 32 bytes.
 */
#include "text/wireguard_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::text {
namespace {

TEST(WireGuardKey, ExactlyTheBase64OfThirtyTwoBytes) {
  const std::string key = "cHJpdmF0ZS1rZXktb2YtdGhlLWZha2UtdG9vbHMtMDA=";
  EXPECT_TRUE(is_wireguard_key(key));
  EXPECT_TRUE(is_wireguard_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  EXPECT_TRUE(is_wireguard_key("//////////////////////////////////////////8="));
  // Each entry changes one property of the valid key: length, padding, bits after the 256th, the
  // URL-safe alphabet, or stray white space.
  const std::string not_keys[] = {
      "",
      key.substr(0, 43),                      // too short
      key + "=",                              // too long
      key.substr(0, 43) + "A",                // no padding
      key.substr(0, 42) + "B=",               // bits beyond the 256th
      key.substr(0, 42) + "==",               // 31 bytes
      key.substr(0, 5) + "-" + key.substr(6),  // the URL alphabet
      key.substr(0, 5) + " " + key.substr(6),
      key.substr(0, 43) + "\n",
  };
  for (const auto& text : not_keys) EXPECT_FALSE(is_wireguard_key(text)) << text;
}

}  // namespace
}  // namespace orvane::text
