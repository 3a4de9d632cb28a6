#pragma once

// A tunnel configuration that the tunnel helper takes, as settings: tests change what they need
// and render it with the shared table (text::render_tunnel), so the eleven lines are written out
// nowhere in the tests.

#include <string>
#include <string_view>

#include "text/tunnel_format.hpp"

namespace orvane::testing {

inline const std::string kTunnelKeyA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const std::string kTunnelKeyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline const std::string kTunnelKeyC = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

inline text::TunnelSettings tunnel_settings() {
  return {.private_key = kTunnelKeyA,
          .address = "10.66.66.2/32",
          .dns = "10.66.66.1",
          .public_key = kTunnelKeyB,
          .preshared_key = kTunnelKeyC,
          .endpoint = "192.0.2.1:51820",
          .allowed_ips = "10.66.66.0/24",
          .keepalive = "25"};
}

// The configuration text of tunnel_settings(), with `setting` set to `value` when given.
inline std::string tunnel_config(std::string text::TunnelSettings::*setting = nullptr, std::string value = {}) {
  text::TunnelSettings settings = tunnel_settings();
  if (setting != nullptr) settings.*setting = std::move(value);
  return text::render_tunnel(settings);
}

}  // namespace orvane::testing
