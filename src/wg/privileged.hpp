#pragma once

// How the tunnel control gets root: a runner that the program chooses once, at start, and
// hands down inside wg::Tools. There is no default runner anywhere.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::wg {

// What root is asked to run: a program with its arguments, and what it reads on standard input.
struct PrivilegedRequest {
  std::string program;            // the helper script
  std::vector<std::string> args;  // the verb, then the configuration file's path
  std::string input{};
};

// How a privileged run ended.
struct PrivilegedRun {
  int exit_status = 0;            // -1 when it ended by a signal
  std::string error_output{};     // its standard error, raw bytes
  bool prompt_dismissed = false;  // the runner itself knows that the user dismissed the prompt
};

// Runs the request as root. Fails only when the run cannot be started or waited for.
using PrivilegedRunner = std::function<Result<PrivilegedRun>(const PrivilegedRequest& request)>;

// macOS: osascript with the administrator-privileges AppleScript command; the system shows its
// password prompt. A cancelled prompt says "-128" on standard error. Only the helper script's
// two arguments (the verb and the configuration path) are carried.
PrivilegedRunner osascript_runner(std::string osascript = "/usr/bin/osascript");

// Linux without root: pkexec shows the system's prompt; its exit status 126 means dismissed.
PrivilegedRunner pkexec_runner(std::string pkexec = "/usr/bin/pkexec");

// Runs the request itself with the rights we already have; for a client that is root.
[[nodiscard]] Result<PrivilegedRun> run_directly(const PrivilegedRequest& request);

// The platform's runner, chosen per call: osascript on macOS; on Linux a direct run when the
// effective user is root, else pkexec.
[[nodiscard]] Result<PrivilegedRun> run_as_root(const PrivilegedRequest& request);

}  // namespace orvane::wg
