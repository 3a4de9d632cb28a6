/*
 * Writes and reads the marker's interface line: render_marker_interface writes the line, and
 * marked_interface scans line by line for the first one starting with "interface ".
 */
#include "contract/marker.hpp"

#include <algorithm>

namespace orvane::contract {
namespace {

constexpr std::string_view kInterfaceWord = "interface ";

}  // namespace

std::string render_marker_interface(std::string_view interface) {
  return std::string(kInterfaceWord) + std::string(interface) + "\n";
}

std::optional<std::string> marked_interface(std::string_view marker) {
  while (!marker.empty()) {
    const std::size_t end = marker.find('\n');
    std::string_view line = marker.substr(0, end);
    // A last line without a line feed consumes the rest, so the loop ends.
    marker.remove_prefix(end == std::string_view::npos ? marker.size() : end + 1);
    if (!line.starts_with(kInterfaceWord)) continue;
    line.remove_prefix(kInterfaceWord.size());
    const bool plain = !line.empty() && line.size() <= 15 && std::ranges::all_of(line, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    // Only the first "interface" line counts: "interface utun4" gives "utun4", but "interface
    // utun-4" gives none even if a later line is plain.
    if (!plain) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace orvane::contract
