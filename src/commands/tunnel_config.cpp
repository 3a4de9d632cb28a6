#include "commands/tunnel_config.hpp"

#include "contract/tunnel_check.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::commands {

Result<std::string> render_tunnel_config(std::string_view private_key, const api::Wg& settings) {
  const api::Peer& peer = settings.peer;
  std::string config = text::render_tunnel({
      .private_key = std::string(private_key),
      .address = settings.address,
      .dns = settings.dns,
      .public_key = peer.serverPublicKey,
      .preshared_key = peer.presharedKey,
      .endpoint = peer.endpoint,
      .allowed_ips = peer.allowedIps,
      .keepalive = std::to_string(peer.persistentKeepalive),
  });
  // The helper's own check: what it would refuse ends here, before anyone is asked for rights.
  if (const auto fault = contract::config_fault(config)) {
    return std::unexpected(AppError("The service sent invalid tunnel settings: " + *fault + "."));
  }
  return config;
}

}  // namespace orvane::commands
