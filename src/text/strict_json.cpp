#include "text/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace orvane::text {
namespace {

// Whether arrays and objects nest deeper than `limit` anywhere, strings aside. Looked at before
// parsing, since the parser builds a value for every bracket it is given.
bool nests_deeper_than(std::string_view document, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view document) {
  if (document.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(document)) return std::nullopt;
  // nlohmann ends its input at a NUL byte and would never see what follows; JSON has no place
  // for a raw one anyway.
  if (document.find('\0') != std::string_view::npos) return std::nullopt;
  if (nests_deeper_than(document, kMaxJsonDepth)) return std::nullopt;

  using Event = nlohmann::json::parse_event_t;
  std::vector<std::set<std::string>> open_objects;  // an empty entry for each open array
  bool duplicate = false;
  auto watch_keys = [&](int, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        open_objects.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      case Event::value:
        break;
    }
    return true;
  };

  nlohmann::json value = nlohmann::json::parse(document.begin(), document.end(), watch_keys,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace orvane::text
