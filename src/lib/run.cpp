/*
 * Runs the window application: it builds the configuration and hands the window host handlers that
 * serve page files from the bundled assets, pass page calls to serve, turn each Answer into a
 * resolve or reject reply, and run the start and exit hooks. It then returns the host's exit
 * status. A configuration or host failure gives status 101 after one line on standard error.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "host/host.hpp"
#include "lib/app_config.hpp"
#include "lib/bridge.hpp"

namespace orvane::lib {
namespace {

constexpr int kFatalStatus = 101;

int fatal(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
  return kFatalStatus;
}

// A failed command's body is its error as a JSON string; the page is given the text itself.
std::string error_text(const std::string& body) {
  // Parsed without exceptions: a body that is not JSON, or is JSON but not a string, is passed on
  // as it stands, while a quoted "No route" becomes the bare text No route.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return json.is_string() ? json.get<std::string>() : body;
}

host::Reply reply_for(const Answer& answer) {
  switch (answer.outcome) {
    case Outcome::success:
      return {host::Reply::Kind::resolve, answer.body};
    case Outcome::failure:
      return {host::Reply::Kind::reject, error_text(answer.body)};
    case Outcome::rejected:
      break;
  }
  // Rejected calls land here: the page gets the bridge's message unchanged, as a reject.
  return {host::Reply::Kind::reject, answer.body};
}

host::Settings host_settings(const AppConfig& config) {
  return {
      .application_id = config.identifier,
      .application_name = config.product_name,
      .program_name = config.program_name,
      .window = config.windows.front(),
  };
}

}  // namespace

int run(host::Observer* observer) {
  const auto config = build_config();
  if (!config) return fatal("vpn-orvane", "invalid application configuration: " + config.error().text());

  const host::Handlers handlers{
      .page_file = [](std::string_view path) -> Result<host::PageFile> {
        auto asset = app::lookup_asset(path);
        if (!asset) return std::unexpected(asset.error());
        return host::PageFile{std::move(asset->bytes), std::move(asset->mime)};
      },
      .serve = [](std::string_view command, std::string_view args_json) {
        return reply_for(serve(command, args_json));
      },
      .on_start = on_start,
      .on_exit_request = on_exit_request,
  };
  const auto status = host::run(host_settings(*config), handlers, observer);
  if (!status) return fatal(config->program_name, status.error().text());
  return *status;
}

}  // namespace orvane::lib
