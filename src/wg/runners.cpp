/*
 * Builds privileged runners: functions that take a PrivilegedRequest and run it by osascript, by
 * pkexec, or directly. Each one reports the exit status and standard error through run_for_status.
 * run_as_root picks one of them on each call, by platform and effective user.
 */
#include <unistd.h>

#include "os/process.hpp"
#include "wg/internal.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {
namespace {

// pkexec's exit status when the user dismissed its authentication dialog.
constexpr int kPkexecDismissed = 126;

// A process ended by a signal becomes exit status -1. Standard output is dropped and only standard
// error is kept.
Result<PrivilegedRun> run_for_status(os::Command command, std::string_view input) {
  auto output = os::run(command, input);
  if (!output) return std::unexpected(output.error());
  return PrivilegedRun{.exit_status = output->exit_code().value_or(-1),
                       .error_output = std::move(output->err)};
}

}  // namespace

PrivilegedRunner osascript_runner(std::string osascript) {
  return [osascript = std::move(osascript)](const PrivilegedRequest& request) -> Result<PrivilegedRun> {
    // osascript gets no standard input and exactly two arguments, which are rendered into one
    // script passed with -e.
    if (request.args.size() != 2 || !request.input.empty()) {
      return std::unexpected(AppError("osascript carries only the helper script's verb and configuration path."));
    }
    return run_for_status(
        os::Command{
            .program = osascript,
            .args = {"-e", render_privileged_command(request.program, request.args[0], request.args[1])},
        },
        {});
  };
}

PrivilegedRunner pkexec_runner(std::string pkexec) {
  return [pkexec = std::move(pkexec)](const PrivilegedRequest& request) -> Result<PrivilegedRun> {
    // pkexec's argument list is the program, then the request's arguments. The request's input
    // goes to its standard input.
    os::Command command{.program = pkexec, .args = {request.program}};
    command.args.insert(command.args.end(), request.args.begin(), request.args.end());
    auto ran = run_for_status(std::move(command), request.input);
    // Only 126 is marked as dismissed. Other nonzero statuses are left for the caller to report
    // along with standard error.
    if (ran && ran->exit_status == kPkexecDismissed) ran->prompt_dismissed = true;
    return ran;
  };
}

Result<PrivilegedRun> run_directly(const PrivilegedRequest& request) {
  return run_for_status(os::Command{.program = request.program, .args = request.args}, request.input);
}

Result<PrivilegedRun> run_as_root(const PrivilegedRequest& request) {
#ifdef __APPLE__
  return osascript_runner()(request);
#else
  // The effective user is checked on every call, not once at start.
  if (::geteuid() == 0) return run_directly(request);
  return pkexec_runner()(request);
#endif
}

}  // namespace orvane::wg
