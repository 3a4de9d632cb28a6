// Linux's runners: pkexec for a client without root, and a direct run for a client that is root.
#include "wg/internal.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {
namespace {

// pkexec's exit status when the user dismissed its authentication dialog.
constexpr int kPkexecDismissed = 126;

}  // namespace

PrivilegedRunner pkexec_runner(std::string pkexec) {
  return [pkexec = std::move(pkexec)](const PrivilegedRequest& request) -> Result<PrivilegedRun> {
    os::Command command{.program = pkexec, .args = {request.program}};
    command.args.insert(command.args.end(), request.args.begin(), request.args.end());
    auto ran = run_for_status(command, request.input);
    if (ran && ran->exit_status == kPkexecDismissed) ran->prompt_dismissed = true;
    return ran;
  };
}

Result<PrivilegedRun> run_directly(const PrivilegedRequest& request) {
  return run_for_status(os::Command{.program = request.program, .args = request.args}, request.input);
}

}  // namespace orvane::wg
