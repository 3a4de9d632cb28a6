#include "lib/tunnel_config.hpp"

#include <algorithm>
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
  std::string text;
  const auto line = [&text](std::string_view key, std::string_view value) {
    text.append(key).append(" = ").append(value).append("\n");
  };
  text += "[Interface]\n";
  line("PrivateKey", private_key);
  line("Address", settings.address);
  line("DNS", settings.dns);
  text += "\n[Peer]\n";
  line("PublicKey", peer.serverPublicKey);
  line("PresharedKey", peer.presharedKey);
  line("Endpoint", peer.endpoint);
  line("AllowedIPs", peer.allowedIps);
  line("PersistentKeepalive", std::to_string(peer.persistentKeepalive));
  return text;
}

}  // namespace orvane::lib
