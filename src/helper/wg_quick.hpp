#pragma once

// wg-quick and what it is handed: the copy of the configuration in the run folder, rendered from
// the checked values (never from the client's text), and the record of the running tunnel that
// a later switch compares itself with.

#include <optional>
#include <string>

#include "contract/tunnel_config.hpp"
#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// The copy that wg-quick reads; it names the interface after the file.
const std::string& copy_name();

// wg-quick's configuration: the tunnel with `endpoint` (numeric) and, when given, the fwmark of
// its socket. No DNS line: the helper sets the tunnel's DNS itself, on either system.
std::string wg_quick_copy(const contract::TunnelConfig& config, const Destination& endpoint,
                          std::optional<unsigned> mark);

// What `wg setconf` reads: the same without wg-quick's own Address line.
std::string wg_setconf_text(const contract::TunnelConfig& config, const Destination& endpoint,
                            std::optional<unsigned> mark);

// `wg-quick VERB` of the copy.
[[nodiscard]] Result<void> wg_quick(std::string_view verb, const Paths& paths);

// Takes the running tunnel down through its copy; with none left, through a stand-in that names
// the interface (wg-quick takes the name from the file).
[[nodiscard]] Result<void> wg_quick_down(const Fd& dir, const Paths& paths);

// The running tunnel's configuration as this helper checked it, kept beside the copy; none when
// no tunnel of this helper's is recorded (or an older helper's copy runs).
std::optional<contract::TunnelConfig> running_tunnel(const Fd& dir);
[[nodiscard]] Result<void> record_running_tunnel(const Fd& dir, std::string_view checked_text);
inline constexpr const char* kRunningName = "tunnel";

}  // namespace orvane::helper
