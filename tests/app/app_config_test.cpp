/*
 * Checks parse_semantic_version against a table of well-formed and malformed versions, and checks
 * the identity and the single window that build_config produces.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

struct VersionCase {
  std::string text;
  bool valid;
};

class SemanticVersionParse : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SemanticVersionParse, AcceptsExactlyWellFormedVersions) {
  const auto version = parse_semantic_version(GetParam().text);
  EXPECT_EQ(version.has_value(), GetParam().valid);
  if (!version) {
    // A refusal's message quotes the text it refused.
    EXPECT_NE(version.error().text().find(GetParam().text), std::string::npos);
  }
}

// Refusals cover a missing or extra numeric part, leading zeros in a numeric part or a numeric
// pre-release identifier, an empty pre-release or build, an empty identifier, characters other
// than letters, digits and hyphens, a prefix, a trailing space and a number too large to hold.
// Leading zeros are allowed in build identifiers and in alphanumeric ones.
INSTANTIATE_TEST_SUITE_P(
    Table, SemanticVersionParse,
    ::testing::Values(VersionCase{"0.1.1", true}, VersionCase{"10.20.30", true},
                      VersionCase{"1.0.0-alpha.1", true}, VersionCase{"1.0.0-0A.is.legal", true},
                      VersionCase{"1.0.0+build.007", true}, VersionCase{"1.0.0-rc-1+exp.sha.5114f85", true},
                      VersionCase{"", false}, VersionCase{"1.2", false}, VersionCase{"1.2.3.4", false},
                      VersionCase{"01.2.3", false}, VersionCase{"1.2.3-01", false},
                      VersionCase{"1.2.3-", false}, VersionCase{"1.2.3+", false},
                      VersionCase{"1.2.3-alpha..1", false}, VersionCase{"1.2.3-al_pha", false},
                      VersionCase{"v1.2.3", false}, VersionCase{"1.2.3 ", false},
                      VersionCase{"99999999999999999999.0.0", false}));

TEST(SemanticVersionParse, SplitsEveryPart) {
  const auto version = parse_semantic_version("1.22.333-rc.1+linux.x86-64");
  ASSERT_TRUE(version);
  // The pre-release and build parts are split on dots into lists of identifiers; hyphens stay
  // inside identifiers.
  EXPECT_EQ(*version, (SemanticVersion{1, 22, 333, {"rc", "1"}, {"linux", "x86-64"}}));
}

TEST(AppConfig, HoldsTheIdentityAndTheOneWindow) {
  const auto config = build_config();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->product_name, "VPN Orvane");
  EXPECT_EQ(config->version_text, "0.1.1");
  EXPECT_EQ(config->version, (SemanticVersion{0, 1, 1, {}, {}}));
  // Only the suffix of the identifier is checked.
  EXPECT_TRUE(config->identifier.ends_with(".vpn.desktop"));
  EXPECT_EQ(config->package_name, "vpn-orvane-desktop");
  EXPECT_EQ(config->description, "VPN Orvane desktop client");
  EXPECT_EQ(config->authors, std::vector<std::string>{"VPN Orvane"});
  EXPECT_EQ(config->bundle_icons.front(), "icons/32x32.png");

  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& window = config->windows.front();
  EXPECT_EQ(window.title, "VPN Orvane");
  EXPECT_EQ(window.width, 420);
  EXPECT_EQ(window.height, 680);
}

}  // namespace
}  // namespace orvane::app
