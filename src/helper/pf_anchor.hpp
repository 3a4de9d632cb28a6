#pragma once

// The pf anchor that holds the block on macOS, "com.apple/vpn-orvane": the stock /etc/pf.conf
// evaluates it through its `anchor "com.apple/*"` line, so the system's main ruleset stays
// untouched. Its rules are pf_rules (block.hpp); here is what the helper reads back from pf and
// wireguard-go.

#include <optional>
#include <string>
#include <string_view>

#include "helper/block.hpp"

namespace orvane::helper {

inline constexpr std::string_view kPfAnchor = "com.apple/vpn-orvane";

// pf_rules for `settings` through `tunnel`, for callers that do not yet say what the tunnel
// carries (block.hpp's with_carried_guessed).
std::string pf_anchor_rules(const BlockSettings& settings, const std::optional<std::string>& tunnel);

// The tunnel interface that wireguard-go's name file names ("utun" and a number, one line);
// none for anything else.
std::optional<std::string> pf_tunnel_interface(std::string_view name_file);

// The reference token that `pfctl -E` prints ("Token : NUMBER"); none when it printed none.
std::optional<std::string> pf_enable_token(std::string_view pfctl_output);

}  // namespace orvane::helper
