// The state file reader: a document it takes is a strict JSON object, and the state it reads
// encodes to the fixed layout (brace, the six keys in order one per line, brace, no final line
// break), whose every value reads back as the field it came from, and which parses back to the
// same state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_checks.hpp"
#include "store/state.hpp"
#include "text/strict_json.hpp"

namespace {

using orvane::fuzz::check;
using orvane::store::State;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One text entry's value as written: null or a JSON string.
std::optional<std::string> written_text(std::string_view value) {
  if (value == "null") return std::nullopt;
  const auto parsed = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  check(parsed.is_string(), "a text entry is neither null nor one JSON string");
  return parsed.get<std::string>();
}

void check_layout(const State& state, std::string_view encoded) {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 5> texts{{
      {"anon_email", &state.anon_email},
      {"anon_password", &state.anon_password},
      {"token", &state.token},
      {"server_id", &state.server_id},
      {"private_key", &state.private_key},
  }};
  const auto lines = split_lines(encoded);
  check(lines.size() == 8, "the encoded state is not eight lines");
  check(lines.front() == "{" && lines.back() == "}", "the encoded state is not one braced object");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string prefix = "  \"" + std::string(texts[i].first) + "\": ";
    const std::string_view line = lines[i + 1];
    check(line.starts_with(prefix) && line.ends_with(","), "a text entry is out of place or of the wrong form");
    const auto value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    check(written_text(value) == *texts[i].second, "a text entry does not read back as its field");
  }
  check(lines[6] == (state.connected ? "  \"connected\": true" : "  \"connected\": false"),
        "the connected entry is out of place or wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = orvane::fuzz::as_text(data, size);
  const auto state = orvane::store::parse_state(document);
  if (!state) return 0;

  const auto strict = orvane::text::parse_strict_json(document);
  check(strict && strict->is_object(), "a state was read from a document that is not a strict JSON object");

  const std::string encoded = orvane::store::encode_state(*state);
  check(orvane::fuzz::well_formed_utf8(encoded), "the encoded state is not UTF-8");
  check_layout(*state, encoded);
  check(orvane::store::parse_state(encoded) == state, "the encoded state does not parse back the same");
  return 0;
}
