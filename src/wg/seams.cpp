/*
 * Holds a process-wide, mutex-guarded override for the executable path and the privileged runner.
 * Each accessor returns the override when one is set, else the system's value. ScopedSeams swaps
 * overrides in and puts the saved values back in its destructor.
 */
#include "wg/seams.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

struct SeamState {
  std::mutex lock;
  std::optional<fs::path> executable;
  PrivilegedRunner runner;
};

// A function-local static is built on first use, with thread-safe initialisation.
SeamState& overrides() {
  static SeamState instance;
  return instance;
}

std::optional<fs::path> system_executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // The first call only reports the size needed. The second fills the buffer, which is then cut at
  // the first NUL.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  if (buffer.empty()) return std::nullopt;
  return fs::path(buffer);
#else
  std::error_code failure;
  // Linux reads the /proc/self/exe link. An error or an empty result gives none.
  fs::path path = fs::read_symlink("/proc/self/exe", failure);
  if (failure || path.empty()) return std::nullopt;
  return path;
#endif
}

}  // namespace

std::optional<fs::path> executable_path() {
  {
    std::lock_guard guard(overrides().lock);
    // The lock is released before the system lookup, and the override is returned as a copy.
    if (overrides().executable) return overrides().executable;
  }
  return system_executable_path();
}

PrivilegedRunner privileged_runner() {
  std::lock_guard guard(overrides().lock);
  // An empty std::function counts as no override.
  if (overrides().runner) return overrides().runner;
  return run_as_root;
}

ScopedSeams::ScopedSeams(Overrides replacement) {
  auto& current = wg::overrides();
  std::lock_guard guard(current.lock);
  // Both values are saved even when the replacement leaves a field unset, so the destructor
  // restores exactly what was there.
  saved_executable_ = current.executable;
  saved_runner_ = current.runner;
  if (replacement.executable) current.executable = std::move(replacement.executable);
  if (replacement.runner) current.runner = std::move(replacement.runner);
}

ScopedSeams::~ScopedSeams() {
  auto& current = wg::overrides();
  std::lock_guard guard(current.lock);
  current.executable = std::move(saved_executable_);
  current.runner = std::move(saved_runner_);
}

}  // namespace orvane::wg
