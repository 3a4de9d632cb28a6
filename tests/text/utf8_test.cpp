/*
 * Checks the UTF-8 helpers: is_valid_utf8 on truncated, overlong, surrogate and out-of-range
 * sequences, how lossy_utf8 replaces invalid bytes, and trim's removal of Unicode as well as ASCII
 * white space.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"ü € 😀", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence becomes one replacement character, not two.
  EXPECT_EQ(lossy_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  // Each of the two bytes of the overlong pair is its own invalid sequence, so the pair gives two
  // replacement characters, unlike the truncated sequence above.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  key=\n"), "key=");
  EXPECT_EQ(trim("\t\r\n"), "");
  EXPECT_EQ(trim("\xC2\xA0 inner  space \xE3\x80\x80"), "inner  space");
  EXPECT_EQ(trim("ü"), "ü");
  EXPECT_EQ(lossy_trimmed("\n\xFF oops \n"), "\xEF\xBF\xBD oops");
}

}  // namespace
}  // namespace orvane::text
