#pragma once

// The roads to root, one file each behind this interface: how `up` and `down` reach root on a
// platform. switch.cpp picks the road and reads how a privileged run ended.

#include <optional>
#include <string_view>

#include "error/app_error.hpp"
#include "os/process.hpp"
#include "wg/privileged.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {

struct Road {
  Result<void> (*up)(const Tools& tools, std::string_view config, const std::optional<ServiceAddress>& service);
  Result<void> (*down)(const Tools& tools);
};

// Linux and macOS: the tunnel helper, the configuration on its standard input (pkexec_road.cpp;
// osascript's runner in osascript_road.cpp).
extern const Road kHelperRoad;

// Runs `request` through the tools' runner; success, "Authorization was cancelled." when the
// runner says its prompt was dismissed, else what the run said on standard error.
[[nodiscard]] Result<void> run_privileged(const Tools& tools, const PrivilegedRequest& request);

// A runner's own run of `command`: its exit status and standard error.
[[nodiscard]] Result<PrivilegedRun> run_for_status(const os::Command& command, std::string_view input);

}  // namespace orvane::wg
