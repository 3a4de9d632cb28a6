/*
 * Tests the marker text that records which interface the tunnel uses. render_marker_interface
 * writes a single "interface <name>" line, and marked_interface reads a name back. The reader
 * gives nullopt unless the first "interface " line holds a plain name.
 */
#include "contract/marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::contract {
namespace {

TEST(Marker, NamesTheTunnelInterface) {
  EXPECT_EQ(render_marker_interface("utun7"), "interface utun7\n");
  // Each name must come back unchanged through a render and read round trip.
  for (const std::string name : {"utun7", "wg0", "vpnorvane", "a"}) {
    EXPECT_EQ(marked_interface(render_marker_interface(name)), name) << name;
  }
}

// Any user can write nothing there, but the client reads it as it reads anything from outside:
// only a plain name goes on to the interface lookup.
TEST(Marker, ReadsOnlyAPlainInterfaceName) {
  // Fifteen characters is the longest name accepted, so utun12345678901 passes and one more digit
  // fails. Other lines are skipped, and a malformed first interface line is not rescued by a later
  // good one.
  const struct {
    std::string marker;
    std::optional<std::string> interface;
  } cases[] = {
      {"interface utun7\n", "utun7"},
      {"interface utun7", "utun7"},
      {"dns 10.64.0.1\ninterface utun7\n", "utun7"},
      {"interface utun7\ninterface utun8\n", "utun7"},
      {"interface utun7/\ninterface utun8\n", std::nullopt},
      {"interface utun12345678901\n", "utun12345678901"},
      {"interface utun123456789012\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"dns 10.64.0.1\n", std::nullopt},
      {"interfaces utun7\n", std::nullopt},
      {"Interface utun7\n", std::nullopt},
      {"interface \n", std::nullopt},
      {"interface  utun7\n", std::nullopt},
      {"interface utun7 \n", std::nullopt},
      {"interface utun7\r\n", std::nullopt},
      {"interface ../lo\n", std::nullopt},
      {"interface wg-0\n", std::nullopt},
      {"interface utun\xc3\xa9\n", std::nullopt},
      {std::string("interface utun7\0x\n", 18), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marked_interface(c.marker), c.interface) << c.marker;
}

}  // namespace
}  // namespace orvane::contract
