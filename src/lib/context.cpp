#include "lib/context.hpp"

#include "store/app_dirs.hpp"

namespace orvane::lib {

Context context_from(const os::Environment& env, std::optional<std::filesystem::path> executable,
                     wg::PrivilegedRunner privileged) {
  return Context{
      .service = api::service_from(env),
      .data_dir = store::app_data_dir(env),
      .tools = {.executable = std::move(executable), .privileged = std::move(privileged)},
  };
}

}  // namespace orvane::lib
