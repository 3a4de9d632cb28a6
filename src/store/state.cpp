/*
 * Stores State as a fixed JSON text in "state.json" of a DataDir. kTextFields pairs each key with
 * a member pointer, so encode_state and parse_state walk the same five text fields in the same
 * order, and "connected" is handled apart. load reads with a 1 MiB limit and turns any failure
 * into a default State; save goes through DataDir::replace with mode 0600.
 */
#include "store/state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "text/strict_json.hpp"

namespace orvane::store {
namespace {

using TextField = std::optional<std::string> State::*;

// This order is the order of the keys in the written file.
constexpr std::array<std::pair<const char*, TextField>, 5> kTextFields{{
    {"anon_email", &State::anon_email},
    {"anon_password", &State::anon_password},
    {"token", &State::token},
    {"server_id", &State::server_id},
    {"private_key", &State::private_key},
}};

constexpr std::string_view kFileName = "state.json";
// Far beyond any real state; a larger file is not ours.
constexpr std::size_t kReadLimit = 1 << 20;

std::string json_string(const std::string& value) {
  // Invalid UTF-8 in a value becomes U+FFFD instead of making dump throw; other non-ASCII text is
  // written as it is, not escaped.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode_state(const State& state) {
  // A State with only token "t" and connected true gives one key per line, with null for the four
  // other text fields and "connected": true last.
  std::string out = "{\n";
  for (const auto& [key, field] : kTextFields) {
    const auto& value = state.*field;
    out += "  \"";
    out += key;
    out += "\": ";
    out += value ? json_string(*value) : "null";
    out += ",\n";
  }
  out += "  \"connected\": ";
  out += state.connected ? "true" : "false";
  out += "\n}";
  return out;
}

std::optional<State> parse_state(std::string_view document) {
  const auto parsed = text::parse_strict_json(document);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  State state;
  for (const auto& [key, field] : kTextFields) {
    const auto found = parsed->find(key);
    // A missing or null key leaves the field unset; any other type than a string rejects the whole
    // document.
    if (found == parsed->end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    state.*field = found->get<std::string>();
  }
  // A missing "connected" stays false; keys outside the table are ignored.
  if (const auto found = parsed->find("connected"); found != parsed->end()) {
    if (!found->is_boolean()) return std::nullopt;
    state.connected = found->get<bool>();
  }
  return state;
}

State load(const DataDir& dir) {
  const auto document = dir.read(kFileName, kReadLimit);
  // A missing file, a link, a file over the limit or a read error all give the empty State.
  if (!document) return {};
  return parse_state(*document).value_or(State{});
}

State load(const std::filesystem::path& dir) {
  // Use::read neither creates the folder nor takes the lock.
  const auto opened = DataDir::open(dir, Use::read);
  if (!opened) return {};
  return load(*opened);
}

Result<void> save(const DataDir& dir, const State& state) { return dir.replace(kFileName, encode_state(state), 0600); }

}  // namespace orvane::store
