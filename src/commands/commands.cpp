#include "commands/commands.hpp"

#include "commands/tunnel_config.hpp"
#include "store/state.hpp"
#include "wg/wg.hpp"

namespace orvane::commands {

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

Result<void> connect(const Context& context, std::string_view server_id) {
  const auto dir = hold_data_dir(context);
  if (!dir) return std::unexpected(dir.error());
  // The service is looked up once, before anything changes, and every request of the command
  // goes to that address, through whichever tunnel is up at the time.
  const auto pinned = api::pin_service(context.service, std::nullopt);
  const api::Service& service = pinned ? pinned->service : context.service;
  // A switch of location: the tunnel that is up carries these requests (a full tunnel carries
  // the service, and its block lets nothing else out), so its device stays registered until the
  // new tunnel is up, and the old devices go through the new one. Removed first, they would
  // leave a block around a tunnel that carries nothing, and the service out of reach. A first
  // connect has no tunnel yet and clears them first.
  const bool switching = wg::tunnel_present(context.tunnel) == wg::TunnelState::present;
  // A tunnel that vanished leaves its block, which may hold back every request: said plainly,
  // rather than as a request that could not be sent.
  if (!switching && wg::block_in_place(context.tunnel) == wg::TunnelState::present) {
    return std::unexpected(AppError(
        "The VPN connection dropped, and traffic stays held until you disconnect. Disconnect, then connect again."));
  }
  store::State state = store::load(*dir);
  const auto token = api::ensure_session(service, *dir, state);
  if (!token) return std::unexpected(token.error());

  std::vector<api::DeviceItem> old_devices;
  if (switching) {
    // Best effort, as clearing: a list that cannot be had leaves the old devices registered.
    old_devices = api::list_devices(service, *token).value_or(std::vector<api::DeviceItem>{});
  } else {
    // Best effort: old devices that stay registered do not stop a new connection.
    (void)api::clear_devices(service, *token);
  }

  const auto keys = wg::gen_keys(context.tunnel);
  if (!keys) return std::unexpected(keys.error());
  const auto provisioned = api::provision(service, *token, keys->public_key, server_id);
  if (!provisioned) {
    if (!switching) return std::unexpected(provisioned.error());
    return std::unexpected(AppError("The service did not register a new device while this one is connected, so the "
                                    "location was not switched: " +
                                    provisioned.error().text()));
  }

  const auto config = render_tunnel_config(keys->private_key, provisioned->wireguard);
  if (!config) return std::unexpected(config.error());
  if (auto brought_up = wg::up(context.tunnel, *config); !brought_up) {
    // A switch that failed half-way may have taken the old tunnel with it: then the record says
    // so, and the block that the marker shows holds traffic as for a tunnel that vanished.
    if (state.connected && wg::tunnel_present(context.tunnel) == wg::TunnelState::absent) {
      state.connected = false;
      (void)store::save(*dir, state);
    }
    return std::unexpected(brought_up.error());
  }

  state.private_key = keys->private_key;
  state.server_id = std::string(server_id);
  state.connected = true;
  auto saved = store::save(*dir, state);
  api::remove_devices(service, *token, old_devices);
  return saved;
}

Result<std::string> disconnect(const Context& context) {
  const auto dir = hold_data_dir(context);
  if (!dir) return std::unexpected(dir.error());
  if (auto taken_down = wg::down(context.tunnel); !taken_down) return std::unexpected(taken_down.error());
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
  const auto present = wg::tunnel_left(context.tunnel);
  if (!state.connected && present != wg::TunnelState::present) return;
  if (present != wg::TunnelState::absent) {
    // Stays recorded as up when this fails, so the next start or exit tries again.
    if (!wg::down(context.tunnel)) return;
  }
  state.connected = false;
  (void)store::save(*dir, state);
}

}  // namespace orvane::commands
