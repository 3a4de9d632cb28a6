#include "lib/tunnel_config.hpp"

#include <algorithm>
#include <format>
#include <initializer_list>

namespace orvane::lib {
namespace {

bool has_control_character(std::string_view value) {
  return std::ranges::any_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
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
  return std::format(
      "[Interface]\n"
      "PrivateKey = {}\n"
      "Address = {}\n"
      "DNS = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "PresharedKey = {}\n"
      "Endpoint = {}\n"
      "AllowedIPs = {}\n"
      "PersistentKeepalive = {}\n",
      private_key, settings.address, settings.dns, peer.serverPublicKey, peer.presharedKey, peer.endpoint,
      peer.allowedIps, peer.persistentKeepalive);
}

}  // namespace orvane::lib
