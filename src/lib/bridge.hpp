#pragma once

#include <string>
#include <string_view>

namespace orvane::lib {

// How one page call ended.
enum class Outcome {
  success,   // `body` is the command's JSON answer
  failure,   // the command failed: `body` is its error as a JSON string
  rejected,  // the bridge refused the call and ran nothing: `body` is a plain message
};

struct Answer {
  Outcome outcome;
  std::string body;

  bool operator==(const Answer&) const = default;
};

// Serves one call of the page: `command` is matched exactly against the command table and
// `args_json` must be a JSON object. Blocks until the command returns.
Answer serve(std::string_view command, std::string_view args_json);

// What the start hook and the exit callback run.
void on_start();
void on_exit_request();

}  // namespace orvane::lib
