#pragma once

// Where the tunnel control meets the machine: the running executable's path and the way the
// helper script gets root. Tests take their place with ScopedSeams.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::wg {

// How a privileged run of the helper script ended.
struct PrivilegedRun {
  int exit_status = 0;            // -1 when it ended by a signal
  std::string error_output{};     // its standard error, raw bytes
  bool prompt_dismissed = false;  // the runner itself knows that the user dismissed the prompt
};

// Runs the helper script as root with the verb and the configuration path as its two arguments.
// Fails only when the run cannot be started or waited for.
using PrivilegedRunner = std::function<Result<PrivilegedRun>(
    std::string_view script, std::string_view verb, std::string_view config_path)>;

// macOS: osascript with the administrator-privileges AppleScript command; the system shows its
// password prompt. A cancelled prompt says "-128" on standard error.
PrivilegedRunner osascript_runner(std::string osascript = "/usr/bin/osascript");

// Linux without root: pkexec shows the system's prompt; its exit status 126 means dismissed.
PrivilegedRunner pkexec_runner(std::string pkexec = "/usr/bin/pkexec");

// Runs the script itself with the rights we already have; for a client that is root.
[[nodiscard]] Result<PrivilegedRun> run_directly(std::string_view script, std::string_view verb,
                                                 std::string_view config_path);

// The platform's runner, chosen per call: osascript on macOS; on Linux a direct run when the
// effective user is root, else pkexec.
[[nodiscard]] Result<PrivilegedRun> run_as_root(std::string_view script, std::string_view verb,
                                                std::string_view config_path);

// The running executable's path, or none when the system cannot tell. Honours ScopedSeams.
std::optional<std::filesystem::path> executable_path();

// The runner that `elevate` uses: the override of ScopedSeams, else `run_as_root`.
PrivilegedRunner privileged_runner();

// `elevate` with the given runner in place of the process-wide one.
[[nodiscard]] Result<void> elevate_with(std::string_view verb, std::string_view config_path,
                                        const PrivilegedRunner& runner);

// Process-wide replacement of the seams for the life of the object; the previous values come
// back afterwards. Unset fields keep what is in place. Nest them last-in first-out.
class ScopedSeams {
 public:
  struct Overrides {
    std::optional<std::filesystem::path> executable{};  // stands for the running executable
    PrivilegedRunner runner{};                           // stands for the platform's runner
  };

  explicit ScopedSeams(Overrides overrides);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  std::optional<std::filesystem::path> saved_executable_;
  PrivilegedRunner saved_runner_;
};

}  // namespace orvane::wg
