#include "lib/context.hpp"

#include "store/app_dirs.hpp"

#ifndef ORVANE_TUNNEL_HELPER
#error "ORVANE_TUNNEL_HELPER is set by the build"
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

}  // namespace

Context context_from(const os::Environment& env, std::optional<std::filesystem::path> executable,
                     wg::PrivilegedRunner privileged) {
  return Context{
      .service = api::service_from(env),
      .data_dir = store::app_data_dir(env),
      .tools = {.executable = std::move(executable),
                .privileged = std::move(privileged),
                .interfaces = interfaces(),
                .helper = wg::trusted_helper(ORVANE_TUNNEL_HELPER)},
  };
}

}  // namespace orvane::lib
