#include "lib/commands.hpp"

#include "lib/tunnel_config.hpp"
#include "store/state.hpp"
#include "wg/wg.hpp"

namespace orvane::lib {

std::string status(const Context& context) {
  return store::load(context.data_dir).connected ? "connected" : "disconnected";
}

namespace {

// The data folder, held against every other command that changes the state or the tunnel, in
// this process or another, until the command is done.
Result<store::DataDir> hold_data_dir(const Context& context) {
  return store::DataDir::open(context.data_dir, store::Use::change);
}

}  // namespace

// On the helper's road the block may already hold (a switch of location): once the old device
// is gone, the old tunnel carries nothing and DNS may not answer, so the service is looked up
// once, before anything changes, and reached at that address, which the block lets through.
std::optional<api::PinnedService> pin_for_switch(const Context& context) {
  if (!context.tools.helper) return std::nullopt;
  const auto allowed = wg::allowed_service(context.tools);
  return api::pin_service(context.service, allowed ? std::optional(allowed->address) : std::nullopt);
}

Result<void> connect(const Context& context, std::string_view server_id) {
  const auto dir = hold_data_dir(context);
  if (!dir) return std::unexpected(dir.error());
  const auto pinned = pin_for_switch(context);
  const api::Service& service = pinned ? pinned->service : context.service;
  store::State state = store::load(*dir);
  const auto token = api::ensure_session(service, *dir, state);
  if (!token) return std::unexpected(token.error());

  // Best effort: old devices that stay registered do not stop a new connection.
  (void)api::clear_devices(service, *token);

  const auto keys = wg::gen_keys(context.tools);
  if (!keys) return std::unexpected(keys.error());
  const auto provisioned = api::provision(service, *token, keys->public_key, server_id);
  if (!provisioned) return std::unexpected(provisioned.error());

  const auto config = render_tunnel_config(keys->private_key, provisioned->wireguard);
  if (!config) return std::unexpected(config.error());
  const auto exception = pinned ? std::optional(wg::ServiceAddress{pinned->address, pinned->port}) : std::nullopt;
  if (auto brought_up = wg::up(context.tools, *dir, *config, exception); !brought_up) {
    return std::unexpected(brought_up.error());
  }

  state.private_key = keys->private_key;
  state.server_id = std::string(server_id);
  state.connected = true;
  return store::save(*dir, state);
}

Result<std::string> disconnect(const Context& context) {
  const auto dir = hold_data_dir(context);
  if (!dir) return std::unexpected(dir.error());
  if (auto taken_down = wg::down(context.tools, *dir); !taken_down) return std::unexpected(taken_down.error());
  store::State state = store::load(*dir);
  state.connected = false;
  if (auto saved = store::save(*dir, state); !saved) return std::unexpected(saved.error());
  return "disconnected";
}

Result<std::vector<api::Server>> servers(const Context& context) {
  const auto dir = hold_data_dir(context);
  if (!dir) return std::unexpected(dir.error());
  store::State state = store::load(*dir);
  const auto token = api::ensure_session(context.service, *dir, state);
  if (!token) return std::unexpected(token.error());
  return api::list_servers(context.service, *token);
}

void ensure_tunnel_down(const Context& context) {
  // Without a data folder no tunnel of ours was ever brought up, and none is made here.
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(context.data_dir, ignored))) return;
  const auto dir = hold_data_dir(context);
  if (!dir) return;
  store::State state = store::load(*dir);
  // A crash between the privileged run and the save, or a reboot, can leave the record and the
  // tunnel disagreeing; where the system shows what is left of the tunnel (its interface, or the
  // helper's marker of its DNS, rules and block), that decides.
  const auto present = wg::tunnel_left(context.tools);
  if (!state.connected && present != wg::TunnelState::present) return;
  if (present != wg::TunnelState::absent) {
    // Stays recorded as up when this fails, so the next start or exit tries again.
    if (!wg::down(context.tools, *dir)) return;
  }
  state.connected = false;
  (void)store::save(*dir, state);
}

}  // namespace orvane::lib
