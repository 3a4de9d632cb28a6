#pragma once

#include <string>
#include <string_view>

#include "lib/context.hpp"

namespace orvane::lib {

// How one page call ended.
enum class Outcome {
  success,   // `body` is the command's JSON answer
  failure,   // the command failed: `body` is its error's message
  rejected,  // the bridge refused the call and ran nothing: `body` is the bridge's message
};

struct Answer {
  Outcome outcome;
  std::string body;

  bool operator==(const Answer&) const = default;
};

// Serves one call of the page: `command` is matched exactly against the command table and
// `args_json` must be a JSON object. Blocks until the command returns.
Answer serve(const Context& context, std::string_view command, std::string_view args_json);

// What the start hook and the exit callback run.
void on_start(const Context& context);
void on_exit_request(const Context& context);

}  // namespace orvane::lib
