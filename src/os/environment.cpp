#include "os/environment.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>
#include <system_error>

extern char** environ;

namespace orvane::os {

Environment Environment::current() {
  std::map<std::string, std::string, std::less<>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of a name given twice is the one getenv would see.
    variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return Environment(std::move(variables));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  if (buffer.empty()) return std::nullopt;
  // The path it was started by, links and all: vpn-orvane-invoke started through a link in
  // /usr/local/bin must still find the bundle's wg-bin beside its real self.
  std::error_code failure;
  std::filesystem::path resolved = std::filesystem::canonical(buffer, failure);
  if (failure) return std::filesystem::path(buffer);
  return resolved;
#else
  std::error_code failure;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure || path.empty()) return std::nullopt;
  return path;
#endif
}

}  // namespace orvane::os
