#include "host/page_bridge.hpp"

#include <gtest/gtest.h>

namespace orvane::host {
namespace {

TEST(PageBridge, EveryLaunchHasItsOwnSecret) {
  const auto first = make_secret();
  const auto second = make_secret();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(same_secret(*first, std::string(*first)));
  EXPECT_FALSE(same_secret(*first, *second));
  EXPECT_FALSE(same_secret(*first, first->substr(1)));
  EXPECT_FALSE(same_secret(*first, ""));
}

TEST(PageBridge, TheScriptCarriesTheSecret) {
  const std::string script = bridge_script("0123abcd");
  EXPECT_NE(script.find("'0123abcd'"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.orvane"), std::string::npos);
}

struct UriCase {
  std::string uri;
  bool inside;
};

class PageOrigin : public ::testing::TestWithParam<UriCase> {};

TEST_P(PageOrigin, OnlyTheApplicationsOwnOriginCounts) {
  EXPECT_EQ(is_page_uri(GetParam().uri), GetParam().inside);
}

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

}  // namespace
}  // namespace orvane::host
