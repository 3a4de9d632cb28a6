// The switch: `up` and `down` as root, through the tunnel helper, with the configuration on its
// standard input. Nothing is written for root to read, and nothing of the user's runs as root.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

// wg-quick's words for a tunnel that does not exist, where the system cannot be asked directly.
bool says_tunnel_is_gone(const AppError& error) {
  return error.text().find("is not a WireGuard interface") != std::string::npos;
}

// Without a helper that may be run, nothing runs.
Result<void> run_helper(const TunnelControl& control, std::vector<std::string> args, std::string_view config) {
  if (!control.helper.program) return std::unexpected(control.helper.program.error());
  return run_privileged(control, PrivilegedRequest{
                                     .program = text_of(*control.helper.program),
                                     .args = std::move(args),
                                     .input = std::string(config),
                                 });
}

}  // namespace

Result<PrivilegedRun> run_for_status(const os::Command& command, std::string_view input) {
  auto output = os::run(command, input);
  if (!output) return std::unexpected(output.error());
  return PrivilegedRun{.exit_status = output->exit_code().value_or(-1), .error_output = std::move(output->err)};
}

Result<void> run_privileged(const TunnelControl& control, const PrivilegedRequest& request) {
  if (!control.privileged) return std::unexpected(AppError("No way to get administrator rights is set up."));
  const auto ran = control.privileged(request);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status == 0) return {};
  if (ran->prompt_dismissed) return std::unexpected(AppError("Authorization was cancelled."));
  return std::unexpected(AppError("Couldn't start the VPN (administrator access needed): " +
                                  text::lossy_trimmed(ran->error_output)));
}

Result<PrivilegedRun> run_as_root(const PrivilegedRequest& request) {
#ifdef __APPLE__
  return osascript_runner()(request);
#else
  if (::geteuid() == 0) return run_directly(request);
  return pkexec_runner()(request);
#endif
}

Result<void> up(const TunnelControl& control, std::string_view config) {
  return run_helper(control, {"up"}, config);
}

Result<void> down(const TunnelControl& control) {
  if (tunnel_left(control) == TunnelState::absent) return {};
  auto taken_down = run_helper(control, {"down"}, {});
  if (taken_down) return {};
  // It may have gone while we asked; a tunnel that is gone is down, however that came about.
  const auto left = tunnel_left(control);
  if (left == TunnelState::absent || (left == TunnelState::unknown && says_tunnel_is_gone(taken_down.error()))) {
    return {};
  }
  return taken_down;
}

}  // namespace orvane::wg
