/*
 * Wires the application together: the built configuration gives the host its settings, and a
 * command context built from the environment feeds the handlers through which the window host
 * reaches the page files, the commands and the start, exit and watch hooks. host::run then holds
 * control until the application exits, and its status becomes the process's.
 */
#include "app/run.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "app/assets.hpp"
#include "host/host.hpp"
#include "app/app_config.hpp"
#include "commands/bridge.hpp"
#include "commands/context.hpp"
#include "os/environment.hpp"
#include "wg/privileged.hpp"

namespace orvane::app {
namespace {

constexpr int kFatalStatus = 101;

// One line "program: message" on standard error, then the status that run documents.
int fatal(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
  return kFatalStatus;
}

host::Settings host_settings(const AppConfig& config) {
  // build_config always supplies exactly one window, so front() has one to take.
  return {
      .application_id = config.identifier,
      .application_name = config.product_name,
      .program_name = config.program_name,
      .window = config.windows.front(),
  };
}

}  // namespace

int run(host::Observer* observer, std::function<std::optional<Notice>()> watch) {
  const auto config = build_config();
  // The program name is a literal here, since no configuration exists to supply it.
  if (!config) return fatal("vpn-orvane", "invalid application configuration: " + config.error().text());

  const commands::Context context = commands::context_from(os::Environment::current(), os::executable_path(), wg::run_as_root);
  // The handlers hold the context by reference; it lives in this frame, which stays until
  // host::run returns. A watch from the caller replaces the connection notices altogether.
  const host::Handlers handlers{
      .page_file = [](std::string_view path) -> Result<host::PageFile> {
        auto asset = lookup_asset(path);
        if (!asset) return std::unexpected(asset.error());
        return host::PageFile{std::move(asset->bytes), std::move(asset->mime)};
      },
      .serve = [&context](std::string_view command, std::string_view args_json) {
        return commands::serve(context, command, args_json);
      },
      .on_start = [&context] { commands::on_start(context); },
      .on_exit_request = [&context] { commands::on_exit_request(context); },
      .watch = watch ? std::move(watch)
                     : std::function<std::optional<Notice>()>([&context] { return commands::connection_notice(context); }),
  };
  const auto status = host::run(host_settings(*config), handlers, observer);
  if (!status) return fatal(config->program_name, status.error().text());
  return *status;
}

}  // namespace orvane::app
