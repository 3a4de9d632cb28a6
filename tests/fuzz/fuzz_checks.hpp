#pragma once

// Helpers of the fuzz targets, written apart from the client's own code so that the two check
// each other. A failed check names itself on standard error and aborts: libFuzzer reports that
// as a crash and keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// RFC 3629, by decoding each code point and refusing overlong forms, surrogates and values
// past U+10FFFF.
inline bool well_formed_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 1;
    char32_t code_point = lead;
    char32_t smallest = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - at < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[at + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

// A document as nlohmann's own lenient parser reads it (last duplicate key wins), with the
// number of keys the text names, the members its objects end up holding, and its deepest
// nesting. More keys than members means some object named a key twice.
struct PlainReading {
  std::optional<nlohmann::json> value;
  std::size_t keys = 0;
  std::size_t members = 0;
  std::size_t depth = 0;
};

inline PlainReading plain_read(std::string_view document) {
  PlainReading reading;
  auto count_keys = [&reading](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key) ++reading.keys;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(document.begin(), document.end(), count_keys,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded()) return reading;

  // Walked without recursion: deep nesting is input like any other.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > reading.depth) reading.depth = depth;
    if (node->is_object()) reading.members += node->size();
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  reading.value = std::move(value);
  return reading;
}

// nlohmann's dump and == recurse; past this depth the checks that use them are skipped so that
// their own stack is never what fails.
inline constexpr std::size_t kRecursiveCheckDepth = 256;

}  // namespace orvane::fuzz
