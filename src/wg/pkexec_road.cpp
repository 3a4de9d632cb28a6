// Linux's road to root: the tunnel helper, run through pkexec or, for a client that is root,
// directly. It reads the configuration on its standard input; nothing is written for root to read.
#include "wg/internal.hpp"
#include "wg/road.hpp"

namespace orvane::wg {
namespace {

// pkexec's exit status when the user dismissed its authentication dialog.
constexpr int kPkexecDismissed = 126;

// Without a helper that may be run, nothing runs.
Result<void> run_helper(const Tools& tools, std::vector<std::string> args, std::string_view config) {
  if (!tools.helper.program) return std::unexpected(tools.helper.program.error());
  return run_privileged(tools, PrivilegedRequest{
                                   .program = text_of(*tools.helper.program),
                                   .args = std::move(args),
                                   .input = std::string(config),
                               });
}

Result<void> helper_up(const Tools& tools, std::string_view config,
                       const std::optional<ServiceAddress>& service) {
  std::vector<std::string> args{"up"};
  if (service) args.insert(args.end(), {service->address, std::to_string(service->port)});
  return run_helper(tools, std::move(args), config);
}

Result<void> helper_down(const Tools& tools) { return run_helper(tools, {"down"}, {}); }

}  // namespace

const Road kHelperRoad{.up = helper_up, .down = helper_down};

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
