#pragma once

namespace orvane::lib {

// Builds the configuration and the window host, and runs the host until the application exits.
// Returns the exit status: 101, after one line on standard error, when either cannot be built.
int run();

}  // namespace orvane::lib
