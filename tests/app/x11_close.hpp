#pragma once

#include <string>

namespace orvane::testing {

// Asks a window to close, as a window manager does when the user clicks its close button;
// false when the display cannot be opened.
bool ask_to_close(const std::string& window_id);

}  // namespace orvane::testing
