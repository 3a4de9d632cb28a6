#include "text/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace orvane::text {

std::optional<nlohmann::json> parse_strict_json(std::string_view document) {
  if (document.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(document)) return std::nullopt;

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
