/*
 * Turns the service's tunnel settings and the new private key into WireGuard configuration text.
 * Six service strings are checked first, and any one holding a control byte stops the render with
 * an error. The values then go unchanged to text::render_tunnel, with the keepalive number written
 * as decimal text.
 */
#include "lib/tunnel_config.hpp"

#include <algorithm>
#include <initializer_list>

#include "text/tunnel_format.hpp"

namespace orvane::lib {
namespace {

bool has_control_character(std::string_view value) {
  return std::ranges::any_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses bytes 0x00 to 0x1F (tab, CR and LF included) and 0x7F; bytes from 0x80 up, as in
    // UTF-8 text, pass.
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

Result<std::string> render_tunnel_config(std::string_view private_key, const api::Wg& settings) {
  const api::Peer& peer = settings.peer;
  for (const std::string* value : {&settings.address, &settings.dns, &peer.serverPublicKey, &peer.presharedKey,
                                   &peer.endpoint, &peer.allowedIps}) {
    if (has_control_character(*value)) return std::unexpected(AppError("The service sent invalid tunnel settings."));
  }
  return text::render_tunnel({
      .private_key = std::string(private_key),
      .address = settings.address,
      .dns = settings.dns,
      .public_key = peer.serverPublicKey,
      .preshared_key = peer.presharedKey,
      .endpoint = peer.endpoint,
      .allowed_ips = peer.allowedIps,
      .keepalive = std::to_string(peer.persistentKeepalive),
  });
}

}  // namespace orvane::lib
