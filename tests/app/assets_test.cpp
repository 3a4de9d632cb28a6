/*
 * Checks the embedded page files: lookup by path, with every unknown path falling back to
 * index.html; the table of three compressed entries; the build settings substituted into the
 * script; and the raw window icon.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.hpp"

namespace orvane::app {
namespace {

using orvane::testing::read_file;

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// replaced again. For example, replacing "a" with "aa" in "a" gives "aa".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the page's files must read like once served: the script with the build's settings.
std::string expected_file(const std::string& name) {
  // Reads the source file from ORVANE_UI_DIR; only main.js has placeholders filled with the
  // build's settings.
  std::string text = read_file(std::string(ORVANE_UI_DIR) + "/" + name);
  if (name == "main.js") {
    text = replace_all(text, "@VPN_DEFAULT_API_ORIGIN@", ORVANE_API_ORIGIN);
    text = replace_all(text, "@VPN_IP_ECHO_URL@", ORVANE_IP_ECHO_URL);
    text = replace_all(text, "@PROJECT_VERSION@", ORVANE_VERSION);
  }
  return text;
}

struct LookupCase {
  std::string path;
  std::string file;
  std::string mime;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesTheFileOrElseTheDocument) {
  const auto asset = lookup_asset(GetParam().path);
  ASSERT_TRUE(asset) << asset.error().text();
  EXPECT_EQ(asset->mime, GetParam().mime);
  EXPECT_EQ(asset->bytes, expected_file(GetParam().file));
}

// The leading slash is optional, and matching is exact and case-sensitive. A nested or unknown
// path gets the document, not an error.
INSTANTIATE_TEST_SUITE_P(Paths, AssetLookup,
                         ::testing::Values(LookupCase{"/", "index.html", "text/html"},
                                           LookupCase{"", "index.html", "text/html"},
                                           LookupCase{"/index.html", "index.html", "text/html"},
                                           LookupCase{"index.html", "index.html", "text/html"},
                                           LookupCase{"/main.js", "main.js", "text/javascript"},
                                           LookupCase{"/styles.css", "styles.css", "text/css"},
                                           LookupCase{"/foo", "index.html", "text/html"},
                                           LookupCase{"/ui/main.js", "index.html", "text/html"},
                                           LookupCase{"/MAIN.JS", "index.html", "text/html"}));

TEST(AssetTable, HoldsTheThreeFilesCompressed) {
  const auto entries = asset_entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.key);
    // Keys carry a leading slash. `size` is the served length after substitution, and
    // `stored_size` is smaller.
    EXPECT_EQ(entry.size, expected_file(entry.key.substr(1)).size());
    EXPECT_LT(entry.stored_size, entry.size);
  }
}

TEST(AssetTable, TheScriptCarriesTheBuildSettings) {
  const auto script = lookup_asset("/main.js");
  ASSERT_TRUE(script);
  // No '@' remains, so no placeholder is left unfilled.
  EXPECT_EQ(script->bytes.find('@'), std::string::npos);
  EXPECT_NE(script->bytes.find("const APP_VERSION = '" ORVANE_VERSION "';"), std::string::npos);
  EXPECT_NE(script->bytes.find(std::string(ORVANE_API_ORIGIN) + "/telemetry/crash"), std::string::npos);
}

TEST(WindowIcon, IsRawRgbaOfThirtyTwoSquarePixels) {
  const auto icon = window_icon();
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(icon.size(), 4096u);
  // The alpha byte is the fourth of each pixel; for (16, 16) that is (16·32 + 16)·4 + 3 = 2115.
  const auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);     // round: the corners are clear
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace orvane::app
