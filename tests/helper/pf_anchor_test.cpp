/*
 * Checks the two parsers that read pf's text, the anchor file's tunnel name and pfctl's enable
 * output, against table cases that each give the input and the expected result, with none meaning
 * refused.
 */
#include "helper/pf_anchor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::helper {
namespace {

TEST(PfAnchorNames, OnlyAUtunNameIsATunnelInterface) {
  const struct {
    std::string_view file;
    // Expected name; none means the file must be refused, as with a leading zero, four digits,
    // extra lines or an empty file.
    std::optional<std::string> interface;
  } cases[] = {
      {"utun4\n", "utun4"},
      {"utun12", "utun12"},
      {"utun0\n", "utun0"},
      {"utun\n", std::nullopt},
      {"utun04\n", std::nullopt},
      {"utun1234\n", std::nullopt},
      {"en0\n", std::nullopt},
      {"utun4\n\n", std::nullopt},
      {"utun4 all\npass out quick all\n", std::nullopt},
      {"utun4;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pf_tunnel_interface(c.file), c.interface) << c.file;
}

TEST(PfAnchorNames, TheTokenIsTheNumberPfctlPrints) {
  EXPECT_EQ(pf_enable_token("No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 16440108374478585217\n"),
            "16440108374478585217");
  EXPECT_EQ(pf_enable_token("pf already enabled\nToken : 7\n"), "7");
  EXPECT_EQ(pf_enable_token("pf enabled\n"), std::nullopt);
  EXPECT_EQ(pf_enable_token("Token : \n"), std::nullopt);
  // Twenty-one digits are refused, while the twenty digits above pass.
  EXPECT_EQ(pf_enable_token("Token : 123456789012345678901\n"), std::nullopt);
}

}  // namespace
}  // namespace orvane::helper
