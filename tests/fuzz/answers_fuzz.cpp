// The service's answer decoders, each given the same body: a record is only ever decoded from a
// strict JSON document, a decoded record written back as the service would send it decodes to
// the same record, and the tunnel settings of a provisioning answer render either as an error or
// as the eleven-line configuration with no line break or carriage return inside a value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/records.hpp"
#include "contract/tunnel_check.hpp"
#include "fuzz_checks.hpp"
#include "commands/tunnel_config.hpp"
#include "text/strict_json.hpp"
#include "text/tunnel_format.hpp"

namespace {

using orvane::fuzz::check;
namespace api = orvane::api;
namespace records = orvane::api::records;

// A key as `wg genkey` prints it; the private key never comes from the service.
constexpr std::string_view kPrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

void check_tunnel_config(const api::Wg& wg) {
  const api::Peer& peer = wg.peer;
  const auto rendered = orvane::commands::render_tunnel_config(kPrivateKey, wg);
  // The settings as received, in the shared format, and what the tunnel helper would say of them.
  const std::string plain = orvane::text::render_tunnel({
      .private_key = std::string(kPrivateKey),
      .address = wg.address,
      .dns = wg.dns,
      .public_key = peer.serverPublicKey,
      .preshared_key = peer.presharedKey,
      .endpoint = peer.endpoint,
      .allowed_ips = peer.allowedIps,
      .keepalive = std::to_string(peer.persistentKeepalive),
  });
  const auto fault = orvane::contract::config_fault(plain);
  if (!rendered) {
    check(fault.has_value(), "tunnel settings that the helper takes were refused");
    check(fault && rendered.error().text() == "The service sent invalid tunnel settings: " + *fault + ".",
          "a refusal gives the helper's reason");
    return;
  }
  check(!fault, "tunnel settings that the helper refuses were rendered");
  const std::string& text = *rendered;
  check(text.ends_with('\n') && std::ranges::count(text, '\n') == 11, "the configuration is not eleven lines");
  check(std::ranges::none_of(text, [](char c) { return c != '\n' && is_control(c); }),
        "the configuration holds a carriage return or another control character");
  check(text == plain, "the configuration's lines are not the settings as received");
}

// Each check_ below says whether the body decoded as its record.
bool check_auth(std::string_view body) {
  const auto token = records::decode_auth(body);
  if (!token) return false;
  const auto again = records::decode_auth(nlohmann::json{{"token", *token}}.dump());
  check(again == token, "a token written back does not decode the same");
  return true;
}

bool check_servers(std::string_view body) {
  const auto servers = records::decode_servers(body);
  if (!servers) return false;
  auto written = nlohmann::ordered_json::array();
  for (const auto& server : *servers) written.push_back(api::to_json(server));
  const auto again = records::decode_servers(written.dump());
  check(again == servers, "locations written back as the page gets them do not decode the same");
  return true;
}

bool check_devices(std::string_view body) {
  const auto devices = records::decode_devices(body);
  if (!devices) return false;
  auto written = nlohmann::json::array();
  for (const auto& device : *devices) written.push_back({{"id", device.id}});
  const auto again = records::decode_devices(written.dump());
  check(again && std::ranges::equal(*again, *devices, {}, &api::DeviceItem::id, &api::DeviceItem::id),
        "devices written back do not decode the same");
  return true;
}

bool check_provision(std::string_view body) {
  const auto answer = records::decode_provision(body);
  if (!answer) return false;
  const api::Wg& wg = answer->wireguard;
  const nlohmann::json written{{"wireguard",
                                {{"address", wg.address},
                                 {"dns", wg.dns},
                                 {"peer",
                                  {{"serverPublicKey", wg.peer.serverPublicKey},
                                   {"presharedKey", wg.peer.presharedKey},
                                   {"allowedIps", wg.peer.allowedIps},
                                   {"endpoint", wg.peer.endpoint},
                                   {"persistentKeepalive", wg.peer.persistentKeepalive}}}}}};
  const auto again = records::decode_provision(written.dump());
  check(again == answer, "a provisioning answer written back does not decode the same");
  check_tunnel_config(wg);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = orvane::fuzz::as_text(data, size);
  const bool strict = orvane::text::parse_strict_json(body).has_value();
  bool decoded = check_auth(body);
  decoded = check_servers(body) || decoded;
  decoded = check_devices(body) || decoded;
  decoded = check_provision(body) || decoded;
  check(strict || !decoded, "a record was decoded from a body that is not strict JSON");
  return 0;
}
