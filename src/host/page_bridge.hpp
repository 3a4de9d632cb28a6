#pragma once

// The pieces of the page bridge that need no window: the page's origin and the checks against
// it, the script that gives the page its `invoke`, the per-launch secret that every call must
// carry, and the form in which an answer travels back to that script.

#include <string>
#include <string_view>

#include "bridge_types/bridge_types.hpp"
#include "error/app_error.hpp"

namespace orvane::host {

// The page's origin, served from memory under a scheme of its own; the page reaches the bridge
// only from here.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "app://localhost";
static_assert(kPageOrigin.size() == kPageScheme.size() + 3 + kPageHost.size() && kPageOrigin.starts_with(kPageScheme) &&
              kPageOrigin.substr(kPageScheme.size(), 3) == "://" && kPageOrigin.ends_with(kPageHost));

// The name of the script message channel the injected script posts to.
inline constexpr std::string_view kBridgeChannel = "orvane";

inline constexpr std::string_view kBadAnswerMessage = "The command's answer is not valid JSON.";

// A fresh secret from the system's random source: 64 hexadecimal digits.
[[nodiscard]] Result<std::string> make_secret();

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The script injected into the page before its own scripts run: defines `window.orvane` whose
// `invoke(cmd, args)` posts {secret, cmd, args: JSON text} and settles with the host's reply, a
// settlement() text.
std::string bridge_script(std::string_view secret);

// The JSON text the bridge script receives for `answer`: {"ok":true,"value":BODY} for a success
// whose body is one JSON value, else {"ok":false,"error":MESSAGE}, the message being
// kBadAnswerMessage for a success that is no JSON. Always valid UTF-8 without NUL bytes, so a
// toolkit can hand it to the page as a string.
std::string settlement(const Answer& answer);

// Whether `uri` lies within the page's origin.
bool is_page_uri(std::string_view uri);

// Whether an origin given in parts, as a toolkit names a frame's, is the page's; `port` 0 is none.
bool is_page_origin(std::string_view scheme, std::string_view host, long port);

}  // namespace orvane::host
