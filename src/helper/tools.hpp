#pragma once

// The tools the helper runs as root (wg-quick, nft, ip, wg, resolvconf, getent): each with a fixed
// PATH and nothing else of any environment, bounded in time, its failure one line for the user.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "helper/paths.hpp"
#include "os/process.hpp"

namespace orvane::helper {

std::unexpected<AppError> failure(std::string text);
std::unexpected<AppError> io_failure(std::string_view what, int error_number);

// "N s", rounded up.
std::string seconds_of(std::chrono::milliseconds limit);

// A tool's standard error without wg-quick's echo of each command ("[#] ..."), on one line.
std::string tool_message(std::string_view error_output);

// Runs a tool within the time limit, in a process group of its own; fails only when it could not
// run or was stopped. `input`, when not empty, goes to its standard input.
[[nodiscard]] Result<os::Output> run_tool(const Paths& paths, std::string program, std::vector<std::string> args,
                                          std::string_view input = {});

// The run must have succeeded; else its own words on one line.
[[nodiscard]] Result<void> tool(const Paths& paths, std::string program, std::vector<std::string> args,
                                std::string_view input = {});

// nft with `commands` (a script, or "list tables"), in one transaction; its output. The real
// program loads through libnftables in its own process; tests run the stand-in tool of their PATH.
[[nodiscard]] Result<std::string> nft(const Paths& paths, std::string_view commands);

}  // namespace orvane::helper
