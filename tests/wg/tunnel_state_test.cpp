// The tunnel as macOS sees it, by the interface that the helper's marker names: checked here
// with interfaces that Linux has ("lo") and has not.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "contract/marker.hpp"
#include "contract/paths.hpp"
#include "support/temp_home.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(TunnelByMarker, PresentOnlyWhileTheMarkedInterfaceExists) {
  const struct {
    const char* name;
    std::optional<std::string> marker;  // none: no marker at all
    TunnelState state;
  } cases[] = {
      {"no marker", std::nullopt, TunnelState::absent},
      {"a marker naming an interface that exists", contract::render_marker_interface("lo"), TunnelState::present},
      {"after the other lines", "dns 10.64.0.1\n" + contract::render_marker_interface("lo"), TunnelState::present},
      {"a utun that wireguard-go took with it", contract::render_marker_interface("utun7"), TunnelState::absent},
      {"a marker naming no interface yet", "", TunnelState::absent},
      {"a name that is no plain interface name", "interface ../lo\n", TunnelState::absent},
  };
  for (const auto& c : cases) {
    TempDir state;
    if (c.marker) write_file(state.path() / contract::kMarkerName, *c.marker);
    EXPECT_EQ(tunnel_by_marker(state.path()), c.state) << c.name;
  }
}

}  // namespace
}  // namespace orvane::wg
