/*
 * Checks, repairs and trims UTF-8, all through one decoder. decode reads one sequence and reports
 * how many bytes it took and whether they were well formed. is_valid_utf8 stops at the first bad
 * sequence; lossy_utf8 replaces each bad stretch with U+FFFD. trim strips the white space that
 * is_white_space accepts from both ends. lossy_trimmed repairs first, so trim then meets only
 * valid text.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace orvane::text {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for an ill-formed sequence, its maximal valid prefix (at least 1)
  bool valid;
};

// Decodes one UTF-8 sequence at the start of non-empty `bytes` (no overlongs, no surrogates).
Decoded decode(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The narrowed ranges for the second byte refuse overlongs (after E0 and F0), surrogates (after
  // ED) and values above U+10FFFF (after F4).
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes never start a sequence.
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // In a truncated sequence, the length is the bytes actually present.
    if (i >= bytes.size()) return {0, i, false};
    const std::uint8_t b = byte(i);
    // The bad byte is not counted, so the next decode starts on it. For E2 82 AC: 2, then
    // (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {0, i, false};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, length, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded decoded = decode(bytes);
    if (!decoded.valid) return false;
    bytes.remove_prefix(decoded.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded decoded = decode(bytes);
    // "\xE2\x82" followed by "A" becomes U+FFFD then "A": the two-byte bad prefix is one
    // replacement.
    out.append(decoded.valid ? bytes.substr(0, decoded.length) : std::string_view("\xEF\xBF\xBD"));
    bytes.remove_prefix(decoded.length);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const Decoded decoded = decode(text);
    if (!decoded.valid || !is_white_space(decoded.code_point)) break;
    text.remove_prefix(decoded.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded decoded = decode(text.substr(start));
    // Trimming stops at a last sequence that is ill-formed, that ends before the text does because
    // of extra continuation bytes, or that is not white space.
    if (!decoded.valid || start + decoded.length != text.size() || !is_white_space(decoded.code_point)) break;
    text.remove_suffix(decoded.length);
  }
  return text;
}

// U+FFFD is not white space, so repaired bytes at either end stay.
std::string lossy_trimmed(std::string_view bytes) { return std::string(trim(lossy_utf8(bytes))); }

}  // namespace orvane::text
