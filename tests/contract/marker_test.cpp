#include "contract/marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::contract {
namespace {

TEST(Marker, NamesTheServiceTheBlockLetsThrough) {
  EXPECT_EQ(render_marker(std::nullopt), "");
  EXPECT_EQ(marked_service(render_marker(std::nullopt)), std::nullopt);
  for (const ServiceAddress& service : {ServiceAddress{"198.51.100.7", 443}, ServiceAddress{"2001:db8::7", 8443}}) {
    EXPECT_EQ(marked_service(render_marker(service)), service) << service.address;
  }
  EXPECT_EQ(render_marker(ServiceAddress{"198.51.100.7", 443}), "service 198.51.100.7 443\n");
}

// Any user can write nothing there, but the client reads it as it reads anything from outside.
TEST(Marker, ReadsOnlyAWholeNumericServiceLine) {
  const struct {
    std::string marker;
    std::optional<ServiceAddress> service;
  } cases[] = {
      {"service 2001:db8::7 8443\nservice 198.51.100.9 443\n", ServiceAddress{"2001:db8::7", 8443}},
      {"note\nservice 198.51.100.9 443", ServiceAddress{"198.51.100.9", 443}},
      {"", std::nullopt},
      {"services 198.51.100.9 443\n", std::nullopt},
      {"service vpn.example 443\n", std::nullopt},
      {"service 198.51.100.9\n", std::nullopt},
      {"service 198.51.100.9 0\n", std::nullopt},
      {"service 198.51.100.9 65536\n", std::nullopt},
      {"service 198.51.100.9 443 more\n", std::nullopt},
      {"service 198.51.100.9  443\n", std::nullopt},
      {std::string("service 198.51.100.9\0 443\n", 26), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marked_service(c.marker), c.service) << c.marker;
}

}  // namespace
}  // namespace orvane::contract
