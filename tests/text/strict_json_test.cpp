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
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict_json(c.document).has_value(), c.accepted) << c.document;
}

}  // namespace
}  // namespace orvane::text
