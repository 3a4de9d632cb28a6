/*
 * Builds the helper's failures and runs its outside tools. run_tool starts one through os::run
 * with a cleared environment, the fixed PATH, a process group of its own and the time limit, and
 * fails only when it could not start or was stopped; tool and nft then check the exit status and
 * turn standard error into one line through tool_message. nft uses libnftables when the paths say
 * so, and otherwise runs nft -f - with the script on standard input.
 */
#include "helper/tools.hpp"

#include <cstring>
#include <utility>

#include "helper/nft.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {

std::unexpected<AppError> failure(std::string text) { return std::unexpected(AppError(std::move(text))); }

std::unexpected<AppError> io_failure(std::string_view what, int error_number) {
  return failure(std::string(what) + ": " + std::strerror(error_number));
}

// Rounds up: 1500 ms gives (1500 + 999) / 1000 = 2, so "2 s"; 0 ms gives "0 s".
std::string seconds_of(std::chrono::milliseconds limit) { return std::to_string((limit.count() + 999) / 1000) + " s"; }

std::string tool_message(std::string_view error_output) {
  const std::string text = text::lossy_utf8(error_output);
  std::string message;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    // With no newline left the whole rest is taken, which ends the loop; otherwise the newline
    // itself is dropped too.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Blank lines and "[#]" echoes are skipped: "[#] ip link add wg0\nRTNETLINK answers: File
    // exists\n" gives "RTNETLINK answers: File exists".
    if (line.empty() || line.starts_with("[#]")) continue;
    if (!message.empty()) message += "; ";
    message += line;
  }
  // Control characters left inside a line, such as tabs, become spaces, so the message stays one
  // printable line.
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return message;
}

// Runs a tool with the fixed PATH and nothing else of any environment, in a process group of
// its own (wireguard-go stays behind wg-quick, and must not be hung up with the terminal that
// the client was started from), within the time limit. `what` names the run in messages.
Result<os::Output> run_tool(const Paths& paths, std::string program, std::vector<std::string> args,
                            std::string_view input) {
  // Only the program and its first argument, e.g. "wg-quick down"; built before args is moved
  // away.
  const std::string what = program + (args.empty() ? "" : " " + args.front());
  os::Command command{.program = std::move(program),
                      .args = std::move(args),
                      .path = paths.tool_path,
                      .env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}},
                      .base = os::EnvBase::cleared,
                      .own_process_group = true,
                      .time_limit = paths.tool_limit};
  // Standard input is piped only for non-empty input.
  if (!input.empty()) command.input = os::Input::piped;
  auto ran = os::run(command, input);
  if (!ran) return failure("Couldn't run " + what + ": " + ran.error().text());
  // A stopped run fails here, but a nonzero exit does not; tool and nft judge that.
  if (ran->timed_out) return failure(what + " did not finish within " + seconds_of(paths.tool_limit) + " and was stopped.");
  return ran;
}

Result<void> tool(const Paths& paths, std::string program, std::vector<std::string> args, std::string_view input) {
  const std::string what = program + (args.empty() ? "" : " " + args.front());
  auto ran = run_tool(paths, std::move(program), std::move(args), input);
  if (!ran) return std::unexpected(ran.error());
  if (ran->success()) return {};
  std::string message = tool_message(ran->err);
  // With nothing on standard error, the exit status or the signal stands in.
  if (message.empty()) {
    const auto code = ran->exit_code();
    message = code ? "exit status " + std::to_string(*code) : "ended by a signal";
  }
  return failure(what + " failed: " + message);
}

Result<std::string> nft(const Paths& paths, std::string_view commands) {
  // The library path skips run_tool entirely.
  if (paths.nft == NftRunner::library) return run_nft(commands);
  auto ran = run_tool(paths, "nft", {"-f", "-"}, commands);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success()) {
    const std::string message = tool_message(ran->err);
    return failure("nft -f failed: " + (message.empty() ? std::string("it gave no reason") : message));
  }
  // Standard output is returned only when nft succeeded.
  return std::move(ran->out);
}

}  // namespace orvane::helper
