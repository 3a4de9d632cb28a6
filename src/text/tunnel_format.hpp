#pragma once

// The tunnel's names and the one configuration format that the client writes and the root
// helper accepts: eleven lines, in this order, one "Key = value" per setting. The client renders
// it and the helper checks it, both from the table below.

#include <array>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace orvane::text {

// wg-quick names the interface after the configuration file, so the two go together.
inline constexpr std::string_view kTunnelName = "orvanevpn";
inline constexpr std::string_view kTunnelFileName = "orvanevpn.conf";

struct TunnelSettings {
  std::string private_key;
  std::string address;
  std::string dns;
  std::string public_key;
  std::string preshared_key;
  std::string endpoint;
  std::string allowed_ips;
  std::string keepalive;

  bool operator==(const TunnelSettings&) const = default;
};

// One line of the format: a fixed text, or a key with the setting that follows " = ".
struct TunnelLine {
  std::string_view key;                  // empty for a fixed line
  std::string TunnelSettings::*setting;  // null for a fixed line
  std::string_view text;                 // what a fixed line must be
};

inline constexpr std::array<TunnelLine, 11> kTunnelLines{{
    {{}, nullptr, "[Interface]"},
    {"PrivateKey", &TunnelSettings::private_key, {}},
    {"Address", &TunnelSettings::address, {}},
    {"DNS", &TunnelSettings::dns, {}},
    {{}, nullptr, ""},
    {{}, nullptr, "[Peer]"},
    {"PublicKey", &TunnelSettings::public_key, {}},
    {"PresharedKey", &TunnelSettings::preshared_key, {}},
    {"Endpoint", &TunnelSettings::endpoint, {}},
    {"AllowedIPs", &TunnelSettings::allowed_ips, {}},
    {"PersistentKeepalive", &TunnelSettings::keepalive, {}},
}};

// The eleven lines, each ended by a line feed, values inserted as they are.
std::string render_tunnel(const TunnelSettings& settings);

// The settings of a text in exactly this format; else which line is wrong, as "line N ...".
// Values are not judged here.
[[nodiscard]] Result<TunnelSettings> parse_tunnel(std::string_view text);

}  // namespace orvane::text
