/*
 * Works out the per-user data folder from an Environment. The home is HOME or else the password
 * database entry of the real user. The data folder is Application Support under the home on macOS,
 * and elsewhere an absolute XDG_DATA_HOME or else ~/.local/share. With no home, the first
 * temporary-folder variable that is set is used, or /tmp; "vpn-orvane" is always appended.
 */
#include "store/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::store {
namespace {

namespace fs = std::filesystem;

// A set, non-empty variable as a path.
std::optional<fs::path> path_of(const os::Environment& env, std::string_view name) {
  auto value = env.get(name);
  // An empty variable counts as unset.
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_dir(const os::Environment& env) {
  if (auto home = path_of(env, "HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no bound, so a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> user_data_dir(const os::Environment& env) {
#ifdef __APPLE__
  if (auto home = home_dir(env)) return *home / "Library/Application Support";
#else
  // A relative XDG_DATA_HOME is passed over and the home is used instead.
  if (auto xdg = path_of(env, "XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = home_dir(env)) return *home / ".local/share";
#endif
  return std::nullopt;
}

// The variables the C++ library's temp_directory_path consults, in its order.
fs::path temp_dir(const os::Environment& env) {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (auto dir = path_of(env, name)) return *dir;
  }
  return "/tmp";
}

}  // namespace

fs::path app_data_dir(const os::Environment& env) {
  // With HOME=/home/u on Linux and no XDG_DATA_HOME, this gives /home/u/.local/share/vpn-orvane.
  return user_data_dir(env).value_or(temp_dir(env)) / "vpn-orvane";
}

}  // namespace orvane::store
