/*
 * Turns the command line into a running development service. parse_args reads each option, using
 * parse_listen for the address. run_cli loads an optional JSON configuration into ServiceOptions,
 * then creates and binds the DevService, prints the bound address and serves until a stop signal
 * arrives. SIGINT and SIGTERM are blocked first and taken by a waiter thread with sigwait, which
 * calls stop() while the main thread sits in run(). Exit status 2 means bad arguments, a bad
 * configuration or a failed service creation; 1 means listening or serving failed.
 */
#include "devservice/cli.hpp"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <thread>

#include "devservice/config.hpp"
#include "devservice/service.hpp"
#include "devservice/wg_peers.hpp"

namespace orvane::devservice {
namespace {

constexpr const char* program = "vpn-orvane-devservice";

}  // namespace

// run_cli prints this to out for --help or -h, even alongside other options, but only when every
// argument parses.
std::string usage() {
  return std::string("Usage: ") + program + R"( [OPTION]...
Account and provisioning service for developing and testing the VPN Orvane client.

  --listen ADDR:PORT    where to listen (default 127.0.0.1:8787; port 0 picks a free port)
  --config FILE         JSON settings: locations, tunnel subnet, DNS, endpoint, keep-alive,
                        allowed addresses, server key, CORS origins, crash report file
  --state FILE          keep accounts and devices in FILE and reload them at start
  --wg-interface NAME   add and remove each device as a peer of this WireGuard interface
                        with `wg set`; the server key is read from the interface
  --quiet               no request log on standard error
  --help                show this text

Prints "listening on http://ADDR:PORT" once it accepts requests; stops on SIGINT or SIGTERM.
)";
}

// Splits at the last colon so that an IPv6 host keeps its own colons: "[::1]:8080" gives host
// "::1" and port 8080. "::1:8080" is refused because a host without brackets may not hold a colon,
// and ":8080" is refused because the host is empty.
Result<std::pair<std::string, int>> parse_listen(const std::string& text) {
  const auto complaint = AppError("--listen needs ADDR:PORT, for example 127.0.0.1:8787, not \"" + text + "\"");
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected(complaint);
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // The brackets need something between them, so "[]:80" is refused.
    if (host.size() < 3 || host.back() != ']') return std::unexpected(complaint);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected(complaint);
  }
  const auto digits = text.substr(colon + 1);
  int port = -1;
  // from_chars must consume every digit, so "80x" and an empty port both fail. The range check
  // lets 0 (any free port) through 65535 pass and turns a leading minus away.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > 65535) {
    return std::unexpected(complaint);
  }
  return std::pair{host, port};
}

// Accepts both "--name value" and "--name=value". The split at '=' applies only to arguments
// starting with "--", so "-h=x" stays one unknown name. A repeated option overwrites the earlier
// value.
Result<CliOptions> parse_args(const std::vector<std::string>& args) {
  CliOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const bool takes_value = name == "--listen" || name == "--config" || name == "--state" ||
                             name == "--wg-interface";
    if (takes_value && !value) {
      if (i + 1 == args.size()) return std::unexpected(AppError(name + " needs a value"));
      // The next argument is taken as the value even when it starts with dashes: "--state --quiet"
      // stores the file name "--quiet".
      value = args[++i];
    }
    // Catches forms such as "--quiet=1" or "--help=x".
    if (!takes_value && value) return std::unexpected(AppError(name + " takes no value"));

    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--listen") {
      auto listen = parse_listen(*value);
      if (!listen) return std::unexpected(listen.error());
      std::tie(options.host, options.port) = *listen;
    } else if (name == "--config" || name == "--state") {
      // An empty name, as from "--state=", is refused rather than stored.
      if (value->empty()) return std::unexpected(AppError(name + " needs a file name"));
      (name == "--config" ? options.config_file : options.state_file) = *value;
    } else if (name == "--wg-interface") {
      if (!is_interface_name(*value)) {
        return std::unexpected(AppError("\"" + *value + "\" is not an interface name"));
      }
      options.wg_interface = *value;
    } else {
      return std::unexpected(AppError("unknown argument \"" + name + "\" (see --help)"));
    }
  }
  return options;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fail = [&](const AppError& error, int status) {
    err << program << ": " << error.text() << std::endl;
    return status;
  };
  auto options = parse_args(args);
  if (!options) return fail(options.error(), 2);
  if (options->help) {
    out << usage();
    return 0;
  }

  // The configuration is read before signals are blocked or the service is created, so a bad file
  // ends the program with status 2 before anything listens.
  ServiceOptions service_options;
  if (options->config_file) {
    auto config = load_config(*options->config_file);
    if (!config) return fail(config.error(), 2);
    service_options.config = std::move(*config);
  }
  service_options.state_file = options->state_file;
  service_options.wg_interface = options->wg_interface;
  service_options.log_requests = !options->quiet;

  // Blocked before any thread starts, so only the waiting thread below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = DevService::create(std::move(service_options));
  if (!service) return fail(service.error(), 2);
  auto port = (*service)->bind(options->host, options->port);
  if (!port) return fail(port.error(), 1);

  // The host is printed as given, and a colon marks it as IPv6, which a URL needs in brackets. The
  // port printed is the one actually bound, so with port 0 it shows the port the system picked.
  const bool ipv6 = options->host.find(':') != std::string::npos;
  out << "listening on http://" << (ipv6 ? "[" + options->host + "]" : options->host) << ":"
      << *port << std::endl;

  // Captures stop_signals and service by reference; both outlive the thread because it is joined
  // before run_cli returns.
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    (*service)->stop();
  });
  // Blocks until stop() ends the server or listening fails.
  auto served = (*service)->run();
  // Wakes the waiter if the server ended by itself; after a signal it is already gone.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // The waiter is already joined here, so no thread outlives service on either return.
  if (!served) return fail(served.error(), 1);
  return 0;
}

}  // namespace orvane::devservice
