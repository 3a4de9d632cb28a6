/*
 * Checks which documents parse_strict_json accepts. It must refuse duplicate keys at any depth,
 * trailing content, a byte order mark, invalid UTF-8, embedded NUL bytes and nesting beyond
 * kMaxJsonDepth.
 */
#include "text/strict_json.hpp"

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

TEST(StrictJson, AcceptsAndRefuses) {
  struct Case {
    std::string document;
    bool accepted;
  } cases[] = {
      {R"({"a": 1, "b": [1, {"a": 2}]})", true},
      {"{}  \n", true},
      {R"({"a": 1, "a": 2})", false},
      {R"({"x": [{"k": 1, "k": 1}]})", false},  // nested duplicate
      {R"({"a": 1} x)", false},
      {R"({"a": 1}{})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\": \"\xFF\"}", false},
      {"", false},
      {R"({"a": 1,})", false},
      {std::string("{\"a\": 1}\0 [[[", 11), false},  // nlohmann alone would stop at the NUL
      {std::string("{\"a\": \"x\0\"}", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict_json(c.document).has_value(), c.accepted) << c.document;
}

TEST(StrictJson, NestingHasABound) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJsonDepth nested arrays pass and one more fails, so the bound is inclusive.
  EXPECT_TRUE(parse_strict_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_strict_json(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_strict_json(std::string(1 << 20, '[')));
  // Brackets inside strings, escaped quotes among them, are text.
  const std::string text = "\"" + std::string(200, '[') + "\\\"{\"";
  // The array holds a string and an object whose value is that same string. Each string has 200
  // brackets and an escaped quote, yet it adds no depth.
  EXPECT_TRUE(parse_strict_json("[" + text + ", {\"k\": " + text + "}]"));
}

}  // namespace
}  // namespace orvane::text
