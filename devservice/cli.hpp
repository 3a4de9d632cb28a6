#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::devservice {

struct CliOptions {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::optional<std::filesystem::path> config_file;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::string> wg_interface;
  bool quiet = false;
  bool help = false;
};

// ADDR:PORT, with [ADDR]:PORT for IPv6; the port may be 0 for any free port.
[[nodiscard]] Result<std::pair<std::string, int>> parse_listen(const std::string& text);
[[nodiscard]] Result<CliOptions> parse_args(const std::vector<std::string>& args);
std::string usage();

// The whole program: exit status 0 after a clean stop (SIGINT or SIGTERM), 2 for bad arguments
// or a bad configuration, 1 when it cannot listen.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::devservice
