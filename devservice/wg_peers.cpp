/*
 * Changes a WireGuard interface's peers by running the configured wg program as a child process.
 * Each WgPeers method builds an argument list of program, subcommand and interface and passes it
 * to run_wg. run_wg starts the program without a shell, feeds optional standard input, and turns a
 * launch failure or unsuccessful exit into an error quoting the command and the tool's trimmed
 * complaint. is_interface_name is a separate check of Linux's length and character rules for
 * names.
 */
#include "devservice/wg_peers.hpp"

#include <vector>

#include "devservice/keys.hpp"
#include "os/process.hpp"

namespace orvane::devservice {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // Strips both ends, e.g. "  abc\n" becomes "abc"; text that is all white space becomes empty.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// Runs `wg` (found on PATH), never through a shell; the failure names the command and carries
// the tool's own complaint.
Result<std::string> run_wg(const std::vector<std::string>& argv, std::string_view input) {
  // argv[0] is the program; the remaining entries become its arguments unchanged.
  auto run = os::run(os::Command{.program = argv[0], .args = {argv.begin() + 1, argv.end()}}, input);
  if (!run) return std::unexpected(AppError(argv[0] + ": " + run.error().text()));
  if (!run->success()) {
    std::string reason = trimmed(run->err);
    // When the tool wrote nothing to standard error, the exit status is used instead, or -1 when
    // there is no exit code.
    if (reason.empty()) reason = "exit status " + std::to_string(run->exit_code().value_or(-1));
    return std::unexpected(AppError(command_line(argv) + ": " + reason));
  }
  return trimmed(run->out);
}

}  // namespace

Result<std::string> WgPeers::public_key() const {
  auto key = run_wg({program_, "show", interface_, "public-key"}, {});
  if (!key) return std::unexpected(key.error());
  // Output that is not a well-formed key means the interface has no private key set.
  if (!is_wireguard_key(*key)) {
    return std::unexpected(AppError("interface " + interface_ + " has no private key yet"));
  }
  return key;
}

Result<void> WgPeers::add(const std::string& public_key, const std::string& preshared_key,
                          const std::string& allowed_ip) const {
  // The key goes through a pipe, so it never touches the disk or a command line.
  auto done = run_wg({program_, "set", interface_, "peer", public_key, "preshared-key",
                      "/dev/stdin", "allowed-ips", allowed_ip},
                     preshared_key + "\n");
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> WgPeers::remove(const std::string& public_key) const {
  auto done = run_wg({program_, "set", interface_, "peer", public_key, "remove"}, {});
  if (!done) return std::unexpected(done.error());
  return {};
}

bool is_interface_name(const std::string& name) {
  // 15 bytes is the kernel's interface-name buffer of 16 less its terminating null.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    // c <= ' ' rejects space and control bytes; c >= 127 rejects DEL and every non-ASCII byte.
    if (c <= ' ' || c == '/' || c == ':' || c >= 127) return false;
  }
  return true;
}

}  // namespace orvane::devservice
