// What any user can see of the tunnel without root: its interface, and the helper's marker.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "contract/marker.hpp"
#include "contract/paths.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

std::optional<std::string> read_marker(const TunnelControl& control) {
  std::ifstream file(control.helper.state_dir / contract::kMarkerName);
  if (!file) return std::nullopt;
  std::string content(contract::kMaxMarkerBytes, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

}  // namespace

TunnelState tunnel_present(const TunnelControl& control) {
  if (!control.interfaces) return TunnelState::unknown;
  struct stat info {};
  if (::lstat((*control.interfaces / kTunnelName).c_str(), &info) == 0) return TunnelState::present;
  if (errno != ENOENT) return TunnelState::unknown;
  // macOS: wireguard-go's file that names the utun interface it made for the tunnel.
  if (::lstat((*control.interfaces / (std::string(kTunnelName) + ".name")).c_str(), &info) == 0) {
    return TunnelState::present;
  }
  if (errno == ENOENT) return TunnelState::absent;
  return TunnelState::unknown;
}

TunnelState block_in_place(const TunnelControl& control) {
  return read_marker(control) ? TunnelState::present : TunnelState::absent;
}

TunnelState tunnel_left(const TunnelControl& control) {
  const auto present = tunnel_present(control);
  if (present == TunnelState::present) return present;
  if (block_in_place(control) == TunnelState::present) return TunnelState::present;
  return present;
}

}  // namespace orvane::wg
