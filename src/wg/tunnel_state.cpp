// What any user can see of the tunnel without root: its interface, and the helper's marker.
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "contract/marker.hpp"
#include "contract/paths.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_marker(const fs::path& state_dir) {
  std::ifstream file(state_dir / contract::kMarkerName);
  if (!file) return std::nullopt;
  std::string content(contract::kMaxMarkerBytes, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

}  // namespace

TunnelState tunnel_by_marker(const fs::path& state_dir) {
  const auto marker = read_marker(state_dir);
  if (!marker) return TunnelState::absent;
  const auto name = contract::marked_interface(*marker);
  if (!name) return TunnelState::absent;
  return ::if_nametoindex(name->c_str()) != 0 ? TunnelState::present : TunnelState::absent;
}

TunnelState tunnel_present(const TunnelControl& control) {
#ifdef __APPLE__
  // wireguard-go's name file is root's alone and outlives a crashed wireguard-go; the helper's
  // marker names the utun interface instead, and the interface itself tells.
  return tunnel_by_marker(control.helper.state_dir);
#else
  if (!control.interfaces) return TunnelState::unknown;
  struct stat info {};
  if (::lstat((*control.interfaces / kTunnelName).c_str(), &info) == 0) return TunnelState::present;
  return errno == ENOENT ? TunnelState::absent : TunnelState::unknown;
#endif
}

TunnelState block_in_place(const TunnelControl& control) {
  return read_marker(control.helper.state_dir) ? TunnelState::present : TunnelState::absent;
}

TunnelState tunnel_left(const TunnelControl& control) {
  const auto present = tunnel_present(control);
  if (present == TunnelState::present) return present;
  if (block_in_place(control) == TunnelState::present) return TunnelState::present;
  return present;
}

}  // namespace orvane::wg
