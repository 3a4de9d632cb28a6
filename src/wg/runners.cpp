#include <unistd.h>

#include "wg/internal.hpp"
#include "wg/seams.hpp"

namespace orvane::wg {
namespace {

// pkexec's exit status when the user dismissed its authentication dialog.
constexpr int kPkexecDismissed = 126;

Result<PrivilegedRun> run_for_status(Command command) {
  command.input = Input::empty;
  auto output = run(command);
  if (!output) return std::unexpected(output.error());
  return PrivilegedRun{.exit_status = output->exit_code().value_or(-1),
                       .error_output = std::move(output->err)};
}

}  // namespace

PrivilegedRunner osascript_runner(std::string osascript) {
  return [osascript = std::move(osascript)](std::string_view script, std::string_view verb,
                                            std::string_view config_path) {
    return run_for_status(Command{
        .program = osascript,
        .args = {"-e", render_privileged_command(script, verb, config_path)},
    });
  };
}

PrivilegedRunner pkexec_runner(std::string pkexec) {
  return [pkexec = std::move(pkexec)](std::string_view script, std::string_view verb,
                                      std::string_view config_path) -> Result<PrivilegedRun> {
    auto ran = run_for_status(Command{
        .program = pkexec,
        .args = {std::string(script), std::string(verb), std::string(config_path)},
    });
    if (ran && ran->exit_status == kPkexecDismissed) ran->prompt_dismissed = true;
    return ran;
  };
}

Result<PrivilegedRun> run_directly(std::string_view script, std::string_view verb,
                                   std::string_view config_path) {
  return run_for_status(Command{
      .program = std::string(script),
      .args = {std::string(verb), std::string(config_path)},
  });
}

Result<PrivilegedRun> run_as_root(std::string_view script, std::string_view verb,
                                  std::string_view config_path) {
#ifdef __APPLE__
  return osascript_runner()(script, verb, config_path);
#else
  if (::geteuid() == 0) return run_directly(script, verb, config_path);
  return pkexec_runner()(script, verb, config_path);
#endif
}

}  // namespace orvane::wg
