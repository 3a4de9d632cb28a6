/*
 * Checks the page bridge's functions: per-launch secrets and their comparison, the bridge script,
 * the settlement JSON that the page's promise receives, and whether a URI or its parts belong to
 * the application's own origin. The settlement and URI checks are table-driven, with one case per
 * parameter.
 */
#include "host/page_bridge.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvane::host {
namespace {

TEST(PageBridge, EveryLaunchHasItsOwnSecret) {
  const auto first = make_secret();
  const auto second = make_secret();
  ASSERT_TRUE(first && second);
  // Each secret is 64 lowercase hex digits, and two calls give different secrets.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  // Compared against a separate copy, so equality rests on the characters alone.
  EXPECT_TRUE(same_secret(*first, std::string(*first)));
  EXPECT_FALSE(same_secret(*first, *second));
  // A prefix that is one character short does not match, and neither does an empty string.
  EXPECT_FALSE(same_secret(*first, first->substr(1)));
  EXPECT_FALSE(same_secret(*first, ""));
}

TEST(PageBridge, TheScriptCarriesTheSecret) {
  const std::string script = bridge_script("0123abcd");
  // The secret sits in single quotes in the script, next to the orvane message handler the script
  // posts through.
  EXPECT_NE(script.find("'0123abcd'"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.orvane"), std::string::npos);
}

struct SettlementCase {
  std::string name;
  Answer answer;
  std::string settlement;
};

// Shown in the test's name and messages instead of its bytes.
void PrintTo(const SettlementCase& c, std::ostream* out) { *out << c.name; }

class Settlement : public ::testing::TestWithParam<SettlementCase> {};

// What the page's JSON.parse reads: a success's body goes in whole only when it is one JSON value
// that JSON.parse takes too; every message becomes a JSON string that survives any bytes.
TEST_P(Settlement, OnlyAJsonValueGoesThroughAsTheAnswer) {
  EXPECT_EQ(settlement(GetParam().answer), GetParam().settlement);
}

// The single error that every success body which is not one JSON value turns into.
const std::string kBad = R"({"ok":false,"error":"The command's answer is not valid JSON."})";

INSTANTIATE_TEST_SUITE_P(
    Table, Settlement,
    ::testing::Values(
        SettlementCase{"string", {Outcome::success, R"("disconnected")"}, R"({"ok":true,"value":"disconnected"})"},
        SettlementCase{"object", {Outcome::success, "{}"}, R"({"ok":true,"value":{}})"},
        SettlementCase{"spaced", {Outcome::success, " [1, null]\n"}, "{\"ok\":true,\"value\": [1, null]\n}"},
        SettlementCase{"number", {Outcome::success, "-0.5e3"}, R"({"ok":true,"value":-0.5e3})"},
        SettlementCase{"unicode", {Outcome::success, "\"Z\xC3\xBCrich\""}, "{\"ok\":true,\"value\":\"Z\xC3\xBCrich\"}"},
        SettlementCase{"empty", {Outcome::success, ""}, kBad},
        SettlementCase{"text", {Outcome::success, "disconnected"}, kBad},
        SettlementCase{"two values", {Outcome::success, "{} {}"}, kBad},
        SettlementCase{"cut", {Outcome::success, R"(["a")"}, kBad},
        SettlementCase{"byte order mark", {Outcome::success, "\xEF\xBB\xBF{}"}, kBad},
        SettlementCase{"bad UTF-8", {Outcome::success, "\"\xFF\""}, kBad},
        SettlementCase{"NUL after", {Outcome::success, std::string("{}\0", 3)}, kBad},
        SettlementCase{"comment", {Outcome::success, "{} // done"}, kBad},
        SettlementCase{"single quotes", {Outcome::success, "'a'"}, kBad},
        SettlementCase{"failure", {Outcome::failure, "Authorization was cancelled."},
                       R"({"ok":false,"error":"Authorization was cancelled."})"},
        SettlementCase{"failure that is JSON", {Outcome::failure, "{}"}, R"({"ok":false,"error":"{}"})"},
        SettlementCase{"rejected", {Outcome::rejected, "There is no command named \"x\"."},
                       R"({"ok":false,"error":"There is no command named \"x\"."})"},
        SettlementCase{"tool output", {Outcome::failure, std::string("line\n\"q\"\\\0\xFF", 11)},
                       R"({"ok":false,"error":"line\n\"q\"\\\u0000)" "\xEF\xBF\xBD" R"("})"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so spaces and hyphens become
      // underscores; for example, "bad UTF-8" becomes bad_UTF_8.
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ' || c == '-') c = '_';
      }
      return name;
    });

struct UriCase {
  std::string uri;
  // Whether is_page_uri is expected to accept the URI.
  bool inside;
};

void PrintTo(const UriCase& c, std::ostream* out) { *out << '"' << c.uri << '"'; }

class PageOrigin : public ::testing::TestWithParam<UriCase> {};

TEST_P(PageOrigin, OnlyTheApplicationsOwnOriginCounts) {
  EXPECT_EQ(is_page_uri(GetParam().uri), GetParam().inside);
}

// Only the app scheme with host exactly localhost and no port counts, with any path, query or
// fragment. A longer host, a port, another scheme or an empty string is refused.
INSTANTIATE_TEST_SUITE_P(Table, PageOrigin,
                         ::testing::Values(UriCase{"app://localhost/index.html", true},
                                           UriCase{"app://localhost/", true},
                                           UriCase{"app://localhost", true},
                                           UriCase{"app://localhost/foo?x=1#y", true},
                                           UriCase{"app://localhost.evil.example/", false},
                                           UriCase{"app://localhost:8080/", false},
                                           UriCase{"app://other/", false},
                                           UriCase{"https://localhost/", false},
                                           UriCase{"about:blank", false},
                                           UriCase{"data:text/html,hi", false},
                                           UriCase{"", false}));

TEST(PageOrigin, OnlyTheApplicationsOwnOriginInPartsCounts) {
  // Port 0 is accepted and 8080 refused, matching the URI table, where a URI that carries a port
  // fails.
  EXPECT_TRUE(is_page_origin("app", "localhost", 0));
  EXPECT_FALSE(is_page_origin("app", "localhost", 8080));
  EXPECT_FALSE(is_page_origin("https", "localhost", 0));
  EXPECT_FALSE(is_page_origin("app", "localhost.evil.example", 0));
  EXPECT_FALSE(is_page_origin("app", "", 0));
  EXPECT_FALSE(is_page_origin("", "", 0));
}

}  // namespace
}  // namespace orvane::host
