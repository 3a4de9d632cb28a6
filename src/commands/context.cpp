#include "commands/context.hpp"

#include "contract/paths.hpp"
#include "store/app_dirs.hpp"

#ifndef ORVANE_HELPER_BESIDE_EXECUTABLE
#error "ORVANE_HELPER_BESIDE_EXECUTABLE is set by the build"
#endif

namespace orvane::commands {
namespace {

// Where the system shows its network interfaces to any user. macOS has no such folder: the
// tunnel control asks for the interface that the helper's marker names.
std::optional<std::filesystem::path> interfaces() {
#ifdef __linux__
  return std::filesystem::path("/sys/class/net");
#else
  return std::nullopt;
#endif
}

// The tunnel helper. Linux: the package's build takes only the installed one, a build tree's
// the one built beside it. macOS: only the installed one, always, since osascript runs it as
// root and a build tree is the user's to change.
wg::TunnelHelper tunnel_helper(const std::optional<std::filesystem::path>& executable) {
#ifdef __APPLE__
  const auto search = wg::HelperSearch::installed_only;
#else
  const auto search = ORVANE_HELPER_BESIDE_EXECUTABLE ? wg::HelperSearch::beside_executable
                                                      : wg::HelperSearch::installed_only;
#endif
  return wg::TunnelHelper{.program = wg::find_helper(executable, contract::kInstalledHelper, search),
                          .state_dir = contract::kStateDir};
}

}  // namespace

Context context_from(const os::Environment& env, std::optional<std::filesystem::path> executable,
                     wg::PrivilegedRunner privileged) {
  return Context{
      .service = api::service_from(env),
      .data_dir = store::app_data_dir(env),
      .tunnel = {.executable = executable,
                .privileged = std::move(privileged),
                .interfaces = interfaces(),
                .helper = tunnel_helper(executable)},
  };
}

}  // namespace orvane::commands
