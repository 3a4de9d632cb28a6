#include <sys/stat.h>

#include <array>

#include "text/utf8.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

// Inside a macOS bundle the executable sits in Contents/MacOS, hence the first two.
constexpr std::array<std::string_view, 4> kCandidates = {
    "../Resources/wg-bin", "../Resources/resources/wg-bin", "wg-bin", "resources/wg-bin"};
constexpr std::array<std::string_view, 4> kMarkers = {"wg-quick", "wg", "wireguard.exe", "wg.exe"};
constexpr std::array<std::string_view, 3> kShippedTools = {"wg", "wg-quick", "wireguard-go"};
constexpr std::array<std::string_view, 6> kSystemDirs = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// Any kind of entry, symbolic links followed; what cannot be examined counts as absent.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string text_of(const fs::path& path) { return text::lossy_utf8(path.native()); }

std::optional<fs::path> bundled_path(const TunnelControl& control) {
  if (!control.executable) return std::nullopt;
  const fs::path folder = control.executable->parent_path();
  if (folder.empty()) return std::nullopt;
  for (const auto candidate : kCandidates) {
    // Joined as text: the ".." stays in.
    const fs::path dir = folder / candidate;
    for (const auto marker : kMarkers) {
      if (entry_exists(dir / marker)) return dir;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bundled_dir(const TunnelControl& control) {
  const auto dir = bundled_path(control);
  if (!dir) return std::nullopt;
  return text_of(*dir);
}

void ensure_bundled_exec(const TunnelControl& control) {
  const auto dir = bundled_path(control);
  if (!dir) return;
  for (const auto tool : kShippedTools) {
    const fs::path path = *dir / tool;
    if (entry_exists(path)) ::chmod(path.c_str(), 0755);
  }
}

std::vector<std::string> bin_dirs(const TunnelControl& control) {
  std::vector<std::string> dirs;
  if (auto shipped = bundled_dir(control)) dirs.push_back(std::move(*shipped));
  dirs.insert(dirs.end(), kSystemDirs.begin(), kSystemDirs.end());
  return dirs;
}

std::string search_path(const TunnelControl& control) {
  std::string joined;
  for (const auto& dir : bin_dirs(control)) {
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return joined;
}

os::Command command(const TunnelControl& control) {
  os::Command wg{.program = "wg"};
  for (const auto& dir : bin_dirs(control)) {
    const fs::path candidate = fs::path(dir) / "wg";
    if (entry_exists(candidate)) {
      wg.program = text_of(candidate);
      break;
    }
  }
  // A bare "wg" is looked up through the same folders and fails there with "not found".
  wg.path = search_path(control);
  return wg;
}

}  // namespace orvane::wg
