/*
 * Turns the build's version text into a checked semantic version and assembles the fixed
 * application configuration around it. parse_semantic_version cuts off build metadata at the first
 * "+", then the pre-release at the first "-" of what is left, and then checks the three numeric
 * core parts, using the helpers in the anonymous namespace for splitting and character checks.
 * build_config fills every other field from compile-time constants and fails only when that
 * version text does not parse.
 */
#include "app/app_config.hpp"

#include <charconv>

#include "app/assets.hpp"

#if !defined(ORVANE_VERSION) || !defined(ORVANE_APP_NAME) || !defined(ORVANE_APP_ID)
#error "ORVANE_VERSION, ORVANE_APP_NAME and ORVANE_APP_ID are set by the build (src/app/identity.cmake)"
#endif

namespace orvane::app {
namespace {

Result<SemanticVersion> bad_version(std::string_view text, std::string_view why) {
  return std::unexpected(AppError("\"" + std::string(text) + "\" is not a semantic version: " + std::string(why) + "."));
}

bool is_alphanumeric_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view part) {
  return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part: digits only, no leading zero, fits in 64 bits.
bool parse_number(std::string_view part, std::uint64_t& out) {
  // "01" and "" are refused before conversion; from_chars then reports result_out_of_range for
  // anything above 18446744073709551615.
  if (!is_digits(part) || (part.size() > 1 && part[0] == '0')) return false;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
  return error == std::errc() && end == part.data() + part.size();
}

// Always yields at least one part: "" gives one empty part, "1..2" gives "1", "" and "2", and a
// trailing separator leaves an empty last part, which the callers refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers after "-" or "+": never empty, only [0-9A-Za-z-]; numeric ones of
// a pre-release carry no leading zero.
bool parse_identifiers(std::string_view text, bool numeric_rule, std::vector<std::string>& out) {
  for (const auto part : split(text, '.')) {
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_alphanumeric_or_hyphen(c)) return false;
    }
    // Only pre-release identifiers keep this rule: "rc.01" fails, while build metadata may hold
    // "001".
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    out.emplace_back(part);
  }
  return true;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;

  // Build metadata is cut off first, so a "-" inside it, as in "1.0.0+a-b", is never taken for a
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(plus + 1), false, version.build)) {
      return bad_version(text, "bad build metadata");
    }
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release, and later hyphens belong to its identifiers:
  // "1.0.0-x-y.2" gives the identifiers "x-y" and "2".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(dash + 1), true, version.pre_release)) {
      return bad_version(text, "bad pre-release");
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return bad_version(text, "expected MAJOR.MINOR.PATCH");
  if (!parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
      !parse_number(core[2], version.patch)) {
    return bad_version(text, "each of MAJOR, MINOR and PATCH must be a number without leading zeros");
  }
  return version;
}

Result<AppConfig> build_config() {
  AppConfig config{
      .product_name = ORVANE_APP_NAME,
      .version_text = ORVANE_VERSION,
      .version = {},
      .identifier = ORVANE_APP_ID,
      .program_name = "vpn-orvane",
      .package_name = "vpn-orvane-desktop",
      .description = "VPN Orvane desktop client",
      .authors = {"VPN Orvane"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .windows = {WindowConfig{
          .title = ORVANE_APP_NAME,
          .width = 420,
          .height = 680,
          .icon_rgba = window_icon(),
          .icon_size = window_icon_size,
      }},
  };
  // The version field starts empty and is filled only from the parsed text, so a malformed build
  // version fails the whole configuration.
  auto version = parse_semantic_version(config.version_text);
  if (!version) return std::unexpected(version.error());
  config.version = std::move(*version);
  return config;
}

}  // namespace orvane::app
