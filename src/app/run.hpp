#pragma once

#include <functional>
#include <optional>

#include "host/host.hpp"

namespace orvane::app {

// Builds the configuration and the window host, and runs the host until the application exits,
// reporting to `observer` when one is given; `watch`, when given, is the host's watch (the tests'
// notices). Returns the exit status: 101, after one line on standard error, when either cannot be
// built.
int run(host::Observer* observer = nullptr, std::function<std::optional<Notice>()> watch = {});

}  // namespace orvane::app
