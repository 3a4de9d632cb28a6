#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "store/data_dir.hpp"

namespace orvane::store {

// Everything the client remembers between runs; the file "state.json" in the data directory.
struct State {
  std::optional<std::string> anon_email;
  std::optional<std::string> anon_password;
  std::optional<std::string> token;
  std::optional<std::string> server_id;
  std::optional<std::string> private_key;
  bool connected = false;

  bool operator==(const State&) const = default;
};

// Never fails: a missing, unreadable or damaged file "state.json" in the data folder reads as
// the empty state. The second form opens the folder only to read, for a command that changes
// nothing; one that does holds the folder (Use::change) for all it does.
State load(const DataDir& dir);
State load(const std::filesystem::path& dir);

// Replaces the file whole and atomically, owner-only (0600) from its first byte.
[[nodiscard]] Result<void> save(const DataDir& dir, const State& state);

// The file's exact text, and its strict reading (none for a damaged document).
std::string encode_state(const State& state);
std::optional<State> parse_state(std::string_view document);

}  // namespace orvane::store
