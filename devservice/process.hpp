#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::devservice {

struct ToolRun {
  int exit_status = -1;  // -1 when the tool was ended by a signal
  std::string out;
  std::string err;
};

// Runs an argument vector (found on PATH when it has no slash), never through a shell, feeding
// `input` on standard input and collecting both outputs. Fails only when it cannot start.
[[nodiscard]] Result<ToolRun> run_tool(const std::vector<std::string>& argv, std::string_view input);

}  // namespace orvane::devservice
