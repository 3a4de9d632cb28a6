#include "lib/context.hpp"

#include "contract/paths.hpp"
#include "store/app_dirs.hpp"

#ifndef ORVANE_HELPER_BESIDE_EXECUTABLE
#error "ORVANE_HELPER_BESIDE_EXECUTABLE is set by the build"
#endif

namespace orvane::lib {
namespace {

// Where the system shows its network interfaces to any user.
std::optional<std::filesystem::path> interfaces() {
#ifdef __linux__
  return std::filesystem::path("/sys/class/net");
#else
  return std::nullopt;
#endif
}

// Linux: the tunnel helper; the package's build takes only the installed one, a build tree's
// the one built beside it. macOS: the helper script through osascript.
std::optional<wg::TunnelHelper> tunnel_helper(const std::optional<std::filesystem::path>& executable) {
#ifdef __linux__
  const auto search = ORVANE_HELPER_BESIDE_EXECUTABLE ? wg::HelperSearch::beside_executable
                                                      : wg::HelperSearch::installed_only;
  return wg::TunnelHelper{.program = wg::find_helper(executable, contract::kInstalledHelper, search),
                          .state_dir = contract::kStateDir};
#else
  (void)executable;
  return std::nullopt;
#endif
}

}  // namespace

Context context_from(const os::Environment& env, std::optional<std::filesystem::path> executable,
                     wg::PrivilegedRunner privileged) {
  return Context{
      .service = api::service_from(env),
      .data_dir = store::app_data_dir(env),
      .tools = {.executable = executable,
                .privileged = std::move(privileged),
                .interfaces = interfaces(),
                .helper = tunnel_helper(executable)},
  };
}

}  // namespace orvane::lib
