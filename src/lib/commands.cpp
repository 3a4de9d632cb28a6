#include "lib/commands.hpp"

#include "lib/tunnel_config.hpp"
#include "store/state.hpp"
#include "wg/wg.hpp"

namespace orvane::lib {

std::string status() { return store::load().connected ? "connected" : "disconnected"; }

Result<void> connect(std::string_view server_id) {
  store::State state = store::load();
  const auto token = api::ensure_session(state);
  if (!token) return std::unexpected(token.error());

  // Best effort: old devices that stay registered do not stop a new connection.
  (void)api::clear_devices(*token);

  const auto keys = wg::gen_keys();
  if (!keys) return std::unexpected(keys.error());
  const auto provisioned = api::provision(*token, keys->public_key, server_id);
  if (!provisioned) return std::unexpected(provisioned.error());

  const auto config = render_tunnel_config(keys->private_key, provisioned->wireguard);
  if (!config) return std::unexpected(config.error());
  if (auto brought_up = wg::up(*config); !brought_up) return std::unexpected(brought_up.error());

  state.private_key = keys->private_key;
  state.server_id = std::string(server_id);
  state.connected = true;
  return store::save(state);
}

Result<std::string> disconnect() {
  if (auto taken_down = wg::down(); !taken_down) return std::unexpected(taken_down.error());
  store::State state = store::load();
  state.connected = false;
  if (auto saved = store::save(state); !saved) return std::unexpected(saved.error());
  return "disconnected";
}

Result<std::vector<api::Server>> servers() {
  store::State state = store::load();
  const auto token = api::ensure_session(state);
  if (!token) return std::unexpected(token.error());
  return api::list_servers(*token);
}

void ensure_tunnel_down() {
  store::State state = store::load();
  if (!state.connected) return;
  if (!wg::down()) return;  // stays recorded as up, so the next start or exit tries again
  state.connected = false;
  (void)store::save(state);
}

}  // namespace orvane::lib
