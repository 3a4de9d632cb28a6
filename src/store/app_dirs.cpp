#include "store/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvane::store {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
#ifdef __APPLE__
  if (auto home = home_dir()) return *home / "Library/Application Support";
#else
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = home_dir()) return *home / ".local/share";
#endif
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  std::error_code ignored;
  auto dir = std::filesystem::temp_directory_path(ignored);
  return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

std::filesystem::path app_data_dir() {
  return user_data_dir().value_or(temp_dir()) / "vpn-orvane";
}

}  // namespace orvane::store
