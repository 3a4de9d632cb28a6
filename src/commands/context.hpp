#pragma once

// Everything the commands need of the world outside, in one value. A program builds it once
// when it starts (context_from) and hands it to every command; tests build their own.

#include <filesystem>
#include <optional>

#include "api/api.hpp"
#include "os/environment.hpp"
#include "wg/wg.hpp"

namespace orvane::commands {

struct Context {
  api::Service service;            // where the account and provisioning service is
  std::filesystem::path data_dir;  // holds state.json and its lock
  wg::TunnelControl tunnel;        // the WireGuard tools, the tunnel helper and the way to root
};

// The context of a program started with `env`, from `executable`, getting root through
// `privileged`. This is the one place where the environment steers the client: VPN_API_URL,
// the proxy variables, HOME, XDG_DATA_HOME and the temporary-folder variables.
Context context_from(const os::Environment& env, std::optional<std::filesystem::path> executable,
                     wg::PrivilegedRunner privileged);

}  // namespace orvane::commands
