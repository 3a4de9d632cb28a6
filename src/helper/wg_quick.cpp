#include "helper/wg_quick.hpp"

#include "contract/tunnel_check.hpp"
#include "helper/tools.hpp"
#include "text/tunnel_format.hpp"

namespace orvane::helper {
namespace {

std::string joined(const std::vector<contract::IpNetwork>& networks) {
  std::string text;
  for (const auto& network : networks) text += (text.empty() ? "" : ", ") + network.text();
  return text;
}

std::string endpoint_text(const Destination& endpoint) {
  const std::string host = endpoint.family == Family::v6 ? "[" + endpoint.address + "]" : endpoint.address;
  return host + ":" + std::to_string(endpoint.port);
}

std::string render(const contract::TunnelConfig& config, const Destination& endpoint, std::optional<unsigned> mark,
                   bool with_address) {
  std::string text = "[Interface]\nPrivateKey = " + config.private_key + "\n";
  if (with_address) text += "Address = " + joined(config.addresses) + "\n";
  if (mark) text += "FwMark = " + std::to_string(*mark) + "\n";
  text += "\n[Peer]\nPublicKey = " + config.public_key + "\nPresharedKey = " + config.preshared_key +
          "\nEndpoint = " + endpoint_text(endpoint) + "\nAllowedIPs = " + joined(config.allowed_ips) +
          "\nPersistentKeepalive = " + std::to_string(config.keepalive) + "\n";
  return text;
}

// What wg-quick down needs when the copy of a running tunnel is gone: the interface's name,
// which it takes from the file's.
constexpr std::string_view kStandInCopy = "[Interface]\n";

}  // namespace

const std::string& copy_name() {
  static const std::string name(text::kTunnelFileName);
  return name;
}

std::string wg_quick_copy(const contract::TunnelConfig& config, const Destination& endpoint,
                          std::optional<unsigned> mark) {
  return render(config, endpoint, mark, /*with_address=*/true);
}

std::string wg_setconf_text(const contract::TunnelConfig& config, const Destination& endpoint,
                            std::optional<unsigned> mark) {
  return render(config, endpoint, mark, /*with_address=*/false);
}

Result<void> wg_quick(std::string_view verb, const Paths& paths) {
  return tool(paths, "wg-quick", {std::string(verb), (paths.run_dir / copy_name()).string()});
}

Result<void> wg_quick_down(const Fd& dir, const Paths& paths) {
  if (!has_file(dir, copy_name())) {
    if (auto written = write_file(dir, copy_name(), kStandInCopy, 0600); !written) return written;
  }
  if (auto done = wg_quick("down", paths); !done) return done;
  return remove_file(dir, copy_name());
}

std::optional<contract::TunnelConfig> running_tunnel(const Fd& dir) {
  // Our own file in root's folder, but checked again all the same: it is cheap, and a record
  // from another version of the helper is then simply not used.
  auto config = contract::check_tunnel(read_small(dir, kRunningName));
  if (!config) return std::nullopt;
  return *std::move(config);
}

Result<void> record_running_tunnel(const Fd& dir, std::string_view checked_text) {
  return write_file(dir, kRunningName, checked_text, 0600);
}

}  // namespace orvane::helper
