#pragma once

// nftables through its library, in the helper's own process: no nft program to find or start.
// Linux only: on macOS it fails.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::helper {

// Runs `commands` (nft's script language) as one transaction; the output ("list tables") when it
// succeeded, else nft's own words on one line, as "nft -f failed: ...".
[[nodiscard]] Result<std::string> run_nft(std::string_view commands);

}  // namespace orvane::helper
