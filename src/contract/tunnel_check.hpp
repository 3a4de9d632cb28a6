#pragma once

// The one configuration that the tunnel helper hands to wg-quick as root: exactly the eleven
// lines that the client renders, each value from a narrow character set. wg-quick obeys lines
// such as PostUp with a root shell, and reads its file with bash, which drops NUL bytes and
// expands patterns in unquoted words, so anything else is refused before a byte reaches a file.
// The client runs the same check on what it is about to send, so that a configuration the
// helper would refuse never costs the user a password prompt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tunnel_config.hpp"
#include "error/app_error.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::contract {

// The client's configuration is a few hundred bytes; a few KiB leaves room for long lists.
inline constexpr std::size_t kMaxConfigBytes = 4096;

// The family of a numeric address written whole (no zone, no prefix, nothing after it).
Family address_family(std::string_view value);

// A port written whole: decimal, 1 to 65535, without sign or leading zeros.
std::optional<std::uint16_t> parse_port(std::string_view value);

// A DNS name of letters, digits and hyphens: labels of 1 to 63, 253 in all, no hyphen at either
// end of a label.
bool is_host_name(std::string_view value);

// The items of a comma-separated list, spaces around each comma removed.
std::vector<std::string_view> list_items(std::string_view value);

// The settings of a configuration of the client's own format, every value checked whole; else
// the refusal in one line: "Refused the tunnel configuration: " and why.
[[nodiscard]] Result<text::TunnelSettings> check_config(std::string_view text);

// The same check as check_config, read into values: every value parsed once, so that nothing
// after it reads the text again.
[[nodiscard]] Result<TunnelConfig> check_tunnel(std::string_view text);

// Why check_config refuses `text`, in a few words ("line 4 (DNS) is not a list of IP
// addresses"); none when it takes it.
std::optional<std::string> config_fault(std::string_view text);

// The endpoint of a checked configuration.
Endpoint endpoint_of(const text::TunnelSettings& settings);

// Whether one of the networks of `allowed_ips` (a checked AllowedIPs list) holds `address`, so
// that the tunnel carries traffic to it.
bool routes_through(std::string_view allowed_ips, std::string_view address);

}  // namespace orvane::contract
