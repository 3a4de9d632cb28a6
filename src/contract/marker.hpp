#pragma once

// The marker: a file in the helper's state folder (paths.hpp), there from before `up` changes
// anything until `down` has cleared everything, so that any user can see without root that
// something of the tunnel may be in place. Where the system names the tunnel interface itself,
// a line names it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::contract {

// A marker is a line or two; a reader takes no more than this.
inline constexpr std::size_t kMaxMarkerBytes = 4096;

// The tunnel interface's own name where the system gives it one (macOS's utunN, which only root
// can read from wireguard-go's name file): "interface NAME" and a line feed. The client sees the
// tunnel there by that interface's existence.
std::string render_marker_interface(std::string_view interface);

// The interface that a marker's first "interface" line names, when that is a plain interface
// name (letters and digits, up to 15); none otherwise.
std::optional<std::string> marked_interface(std::string_view marker);

}  // namespace orvane::contract
