/*
 * Writes and reads the eleven-line tunnel text by walking kTunnelLines in order. render_tunnel
 * writes each fixed text or "Key = value". parse_tunnel takes one line per table entry, requires
 * fixed lines exactly, and keeps whatever follows the "Key = " prefix. A rendered text whose
 * values hold no line feed parses back to the same settings.
 */
#include "text/tunnel_format.hpp"

namespace orvane::text {
namespace {

std::unexpected<AppError> wrong_line(std::size_t number, std::string_view why) {
  return std::unexpected(AppError("line " + std::to_string(number) + " " + std::string(why)));
}

}  // namespace

std::string render_tunnel(const TunnelSettings& settings) {
  std::string text;
  for (const TunnelLine& line : kTunnelLines) {
    if (line.setting == nullptr) {
      text.append(line.text);
    } else {
      text.append(line.key).append(" = ").append(settings.*line.setting);
    }
    text += '\n';
  }
  return text;
}

Result<TunnelSettings> parse_tunnel(std::string_view text) {
  TunnelSettings settings;
  for (std::size_t index = 0; index < kTunnelLines.size(); ++index) {
    const TunnelLine& want = kTunnelLines[index];
    const std::size_t number = index + 1;
    // Every line, the last included, must end with a line feed.
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return wrong_line(number, text.empty() ? "is missing" : "does not end with a line feed");
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);

    if (want.setting == nullptr) {
      if (line != want.text) return wrong_line(number, want.text.empty() ? "must be empty" : "must be " + std::string(want.text));
      continue;
    }
    const std::string prefix = std::string(want.key) + " = ";
    if (!line.starts_with(prefix)) return wrong_line(number, "must start with \"" + prefix + "\"");
    // The value is kept exactly as written: "DNS =  x" gives " x".
    settings.*want.setting = std::string(line.substr(prefix.size()));
  }
  // Anything after the eleventh line feed, even one more empty line, is refused.
  if (!text.empty()) return std::unexpected(AppError("it has more than 11 lines"));
  return settings;
}

}  // namespace orvane::text
