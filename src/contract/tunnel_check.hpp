#pragma once

// The one configuration that the tunnel helper hands to wg-quick as root: exactly the eleven
// lines that the client renders, each value from a narrow character set. wg-quick obeys lines
// such as PostUp with a root shell, and reads its file with bash, which drops NUL bytes and
// expands patterns in unquoted words, so anything else is refused before a byte reaches a file.
// The client runs the same check on what it is about to send, so that a configuration the
// helper would refuse never costs the user a password prompt.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "contract/tunnel_config.hpp"
#include "error/app_error.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::contract {

// The client's configuration is a few hundred bytes; a few KiB leaves room for long lists.
inline constexpr std::size_t kMaxConfigBytes = 4096;

// The family of a numeric address written whole (no zone, no prefix, nothing after it).
Family address_family(std::string_view value);

// A DNS name of letters, digits and hyphens: labels of 1 to 63, 253 in all, no hyphen at either
// end of a label.
bool is_host_name(std::string_view value);

// The values of a configuration of the client's own format, every value checked whole and
// parsed once, so that nothing after it reads the text again; else the refusal in one line:
// "Refused the tunnel configuration: " and why.
[[nodiscard]] Result<TunnelConfig> check_tunnel(std::string_view text);

// Why check_tunnel refuses `text`, in a few words ("line 4 (DNS) is not a list of IP
// addresses"); none when it takes it.
std::optional<std::string> config_fault(std::string_view text);

}  // namespace orvane::contract
