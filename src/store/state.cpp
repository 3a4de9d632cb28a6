#include "store/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "text/strict_json.hpp"

namespace orvane::store {
namespace {

using TextField = std::optional<std::string> State::*;

constexpr std::array<std::pair<const char*, TextField>, 5> kTextFields{{
    {"anon_email", &State::anon_email},
    {"anon_password", &State::anon_password},
    {"token", &State::token},
    {"server_id", &State::server_id},
    {"private_key", &State::private_key},
}};

std::filesystem::path state_path(const std::filesystem::path& dir) { return dir / "state.json"; }

std::string json_string(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces `path` with `bytes` by way of a private temporary file in the same directory, so a
// crash leaves either the old file or the new one, never half of one.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp_name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp_name.data());  // created 0600
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));

  int failure = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp_name.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp_name.c_str());
    return std::unexpected(AppError::from_errno(failure));
  }
  return {};
}

}  // namespace

std::string encode_state(const State& state) {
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
    if (found == parsed->end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    state.*field = found->get<std::string>();
  }
  if (const auto found = parsed->find("connected"); found != parsed->end()) {
    if (!found->is_boolean()) return std::nullopt;
    state.connected = found->get<bool>();
  }
  return state;
}

State load(const std::filesystem::path& dir) {
  std::ifstream file(state_path(dir), std::ios::binary);
  if (!file) return {};
  const std::string document{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return {};
  return parse_state(document).value_or(State{});
}

Result<void> save(const std::filesystem::path& dir, const State& state) {
  const auto path = state_path(dir);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(AppError::from_io(error));
  return replace_file(path, encode_state(state));
}

}  // namespace orvane::store
