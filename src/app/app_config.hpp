#pragma once

// The application's identity and its one window, fixed at build time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "host/host.hpp"

namespace orvane::app {

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build" identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const SemanticVersion&) const = default;
};

[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The window's settings are the host's own: the configuration hands them over unchanged.
using WindowConfig = host::Window;

struct AppConfig {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;  // reverse-domain, ends in ".vpn.desktop"
  std::string program_name;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
};

// Builds the configuration; fails when one of its values is malformed.
[[nodiscard]] Result<AppConfig> build_config();

}  // namespace orvane::app
