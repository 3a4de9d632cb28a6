#pragma once

// What passes between the commands and whoever carries them to the user: the window's page, or
// vpn-orvane-invoke in a terminal.

#include <string>

namespace orvane {

enum class Outcome {
  success,   // the body is the command's JSON answer
  failure,   // the command failed: the body is its error's message
  rejected,  // the bridge refused the call and ran nothing: the body is the bridge's message
};

// How one call ends. The page's `invoke` resolves with the JSON value of a success and rejects
// with the message of anything else.
struct Answer {
  Outcome outcome;
  std::string body;

  bool operator==(const Answer&) const = default;
};

// A desktop notification. A newer one replaces the one shown before.
struct Notice {
  std::string title;
  std::string body;

  bool operator==(const Notice&) const = default;
};

}  // namespace orvane
