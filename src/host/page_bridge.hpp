#pragma once

// The pieces of the page bridge that need no window: the script that gives the page its
// `invoke`, the per-launch secret that every call must carry, and the origin check.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::host {

// The name of the script message channel the injected script posts to.
inline constexpr std::string_view kBridgeChannel = "orvane";

// A fresh secret from the system's random source: 64 hexadecimal digits.
[[nodiscard]] Result<std::string> make_secret();

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The script injected into the page before its own scripts run: defines `window.orvane` whose
// `invoke(cmd, args)` posts {secret, cmd, args: JSON text} and settles with the host's answer
// {ok: true, value} or {ok: false, error}.
std::string bridge_script(std::string_view secret);

// Whether `uri` lies within the page's origin.
bool is_page_uri(std::string_view uri);

}  // namespace orvane::host
