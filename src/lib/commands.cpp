#include "lib/commands.hpp"

#include "lib/tunnel_config.hpp"
#include "store/state.hpp"
#include "wg/wg.hpp"

namespace orvane::lib {

std::string status(const Context& context) {
  return store::load(context.data_dir).connected ? "connected" : "disconnected";
}

Result<void> connect(const Context& context, std::string_view server_id) {
  store::State state = store::load(context.data_dir);
  const auto token = api::ensure_session(context.service, context.data_dir, state);
  if (!token) return std::unexpected(token.error());

  // Best effort: old devices that stay registered do not stop a new connection.
  (void)api::clear_devices(context.service, *token);

  const auto keys = wg::gen_keys(context.tools);
  if (!keys) return std::unexpected(keys.error());
  const auto provisioned = api::provision(context.service, *token, keys->public_key, server_id);
  if (!provisioned) return std::unexpected(provisioned.error());

  const auto config = render_tunnel_config(keys->private_key, provisioned->wireguard);
  if (!config) return std::unexpected(config.error());
  if (auto brought_up = wg::up(context.tools, context.data_dir, *config); !brought_up) {
    return std::unexpected(brought_up.error());
  }

  state.private_key = keys->private_key;
  state.server_id = std::string(server_id);
  state.connected = true;
  return store::save(context.data_dir, state);
}

Result<std::string> disconnect(const Context& context) {
  if (auto taken_down = wg::down(context.tools, context.data_dir); !taken_down) {
    return std::unexpected(taken_down.error());
  }
  store::State state = store::load(context.data_dir);
  state.connected = false;
  if (auto saved = store::save(context.data_dir, state); !saved) return std::unexpected(saved.error());
  return "disconnected";
}

Result<std::vector<api::Server>> servers(const Context& context) {
  store::State state = store::load(context.data_dir);
  const auto token = api::ensure_session(context.service, context.data_dir, state);
  if (!token) return std::unexpected(token.error());
  return api::list_servers(context.service, *token);
}

void ensure_tunnel_down(const Context& context) {
  store::State state = store::load(context.data_dir);
  if (!state.connected) return;
  // Stays recorded as up when this fails, so the next start or exit tries again.
  if (!wg::down(context.tools, context.data_dir)) return;
  state.connected = false;
  (void)store::save(context.data_dir, state);
}

}  // namespace orvane::lib
