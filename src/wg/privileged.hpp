#pragma once

// How the tunnel control gets root: a runner that the program chooses once, at start, and hands
// down inside wg::TunnelControl. There is no default runner anywhere. Each runner knows its own
// prompt, so each says itself when the user dismissed it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::wg {

// What root is asked to run: a program with its arguments, and what it reads on standard input.
struct PrivilegedRequest {
  std::string program;            // the tunnel helper
  std::vector<std::string> args;  // the verb and what goes with it
  std::string input{};            // the tunnel helper's configuration
};

// How a privileged run ended.
struct PrivilegedRun {
  int exit_status = 0;            // -1 when it ended by a signal
  std::string error_output{};     // its standard error, raw bytes
  bool prompt_dismissed = false;  // the user dismissed the runner's prompt; nothing ran as root
};

// Runs the request as root. Fails only when the run cannot be started or waited for.
using PrivilegedRunner = std::function<Result<PrivilegedRun>(const PrivilegedRequest& request)>;

// macOS: osascript with the administrator-privileges AppleScript command and a prompt that names
// VPN Orvane; the system shows its password prompt. The script goes on osascript's standard
// input, and the request's input to the program's standard input through a private pipe, which
// the program's arguments name after the request's own: contract::kPipeOption "DEVICE:INODE".
PrivilegedRunner osascript_runner(std::string osascript = "/usr/bin/osascript");

// Whether osascript's standard error is its own report of a cancelled prompt: its error form
// "N:N: execution error: TEXT (-128)" as the last line.
bool osascript_says_cancelled(std::string_view error_output);

// osascript's standard error as the user reads it: where its last line is osascript's report
// "N:N: execution error: TEXT (NUMBER)", that line becomes TEXT alone, its carriage returns
// (AppleScript's line ends) line feeds. Anything else is left as it is.
std::string osascript_error_text(std::string_view error_output);

// Linux without root: pkexec shows the system's prompt; its exit status 126 means dismissed.
PrivilegedRunner pkexec_runner(std::string pkexec = "/usr/bin/pkexec");

// Runs the request itself with the rights we already have; for a client that is root.
[[nodiscard]] Result<PrivilegedRun> run_directly(const PrivilegedRequest& request);

// The platform's runner, chosen per call: osascript on macOS; on Linux a direct run when the
// effective user is root, else pkexec.
[[nodiscard]] Result<PrivilegedRun> run_as_root(const PrivilegedRequest& request);

}  // namespace orvane::wg
