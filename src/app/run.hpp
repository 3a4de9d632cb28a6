#pragma once

namespace orvane::host {
class Observer;
}

namespace orvane::app {

// Builds the configuration and the window host, and runs the host until the application exits,
// reporting to `observer` when one is given. Returns the exit status: 101, after one line on
// standard error, when either cannot be built.
int run(host::Observer* observer = nullptr);

}  // namespace orvane::app
