// vpn-orvane-invoke: one call of the command bridge from the command line.
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/bridge.hpp"
#include "commands/context.hpp"
#include "os/environment.hpp"
#include "wg/privileged.hpp"

namespace {

// Printed whole by --help on standard output with exit 0; the argument forms and exit codes it
// states are those main returns below.
constexpr std::string_view kUsage = R"(Usage: vpn-orvane-invoke COMMAND [ARGS_JSON]
       vpn-orvane-invoke --start-hook | --exit-hook | --help

Serves one call exactly as the VPN Orvane window serves its page.

COMMAND is one of: status, servers, connect, disconnect.
ARGS_JSON is a JSON object of named arguments (default {}); connect needs
{"serverId": "<location id>"}.

A successful command prints its JSON answer on standard output and exits 0.
A failed command prints its error, a JSON string, on standard output and exits 1.
A call that the bridge refuses (unknown command, missing or wrong argument,
ARGS_JSON that is not a JSON object) prints a message on standard error and exits 2.

--start-hook and --exit-hook run what the window runs at start and on a request
to quit: a tunnel that the state file records as up is taken down. Both exit 0.

The service is VPN_API_URL when set, else the built-in origin. WireGuard tools
are taken from a wg-bin folder beside this program first, then from the
system's program folders.
)";

int fail_usage(std::string_view message) {
  // %.*s takes an explicit length because a string_view need not end in a null byte; usage errors
  // go to standard error so standard output carries only answers.
  std::fprintf(stderr, "vpn-orvane-invoke: %.*s\nTry 'vpn-orvane-invoke --help'.\n",
               static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so only a command alone (2) or a command plus one JSON text (3)
  // gets past here.
  if (argc < 2 || argc > 3) return fail_usage("expected a command and at most one JSON argument object");
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  const auto context = orvane::commands::context_from(orvane::os::Environment::current(), orvane::os::executable_path(),
                                                 orvane::wg::run_as_root);
  if (first == "--start-hook" || first == "--exit-hook") {
    if (argc != 2) return fail_usage("the hooks take no arguments");
    // Whatever the hook does, the exit status is 0, as the usage text promises.
    first == "--start-hook" ? orvane::commands::on_start(context) : orvane::commands::on_exit_request(context);
    return 0;
  }
  // Any other double-dash word is refused here rather than sent to serve as a command; a
  // single-dash word such as -x still goes on as a command.
  if (first.starts_with("--")) return fail_usage("unknown option " + std::string(first));

  // Without a second argument the call gets an empty object, so "vpn-orvane-invoke status" runs
  // with {}.
  const orvane::Answer answer = orvane::commands::serve(context, first, argc == 3 ? argv[2] : "{}");
  switch (answer.outcome) {
    case orvane::Outcome::success:
      std::printf("%s\n", answer.body.c_str());
      return 0;
    case orvane::Outcome::failure:
      // The error as a JSON string, exactly as the page receives it.
      std::printf("%s\n", orvane::AppError(answer.body).to_json().c_str());
      return 1;
    case orvane::Outcome::rejected:
      return fail_usage(answer.body);
  }
  return 2;
}
