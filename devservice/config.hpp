#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::devservice {

// One VPN location as the client lists it.
struct Location {
  std::string id;
  std::string name;
  std::string city;
  std::string country_code;
  std::string tier;
  bool available = true;
};

// An IPv4 network such as 10.66.66.0/24: the server takes the first host, devices the rest.
struct Ipv4Subnet {
  std::uint32_t network = 0;
  int prefix = 0;

  [[nodiscard]] static Result<Ipv4Subnet> parse(std::string_view text);
  std::string text() const;
  std::uint32_t server_address() const { return network + 1; }
  std::uint32_t first_device() const { return network + 2; }
  // The last address below the broadcast address.
  std::uint32_t last_device() const;
  bool contains(std::uint32_t address) const;
};

std::string ipv4_text(std::uint32_t address);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

struct ServiceConfig {
  std::vector<Location> locations;
  Ipv4Subnet subnet;
  std::string dns;
  std::string endpoint;
  std::uint32_t persistent_keepalive = 25;
  // Handed to clients as their AllowedIPs: the tunnel subnet unless widened on purpose.
  std::string allowed_ips;
  // Used when no WireGuard interface is managed; otherwise the interface's own key wins.
  std::optional<std::string> server_public_key;
  std::vector<std::string> cors_origins;
  std::optional<std::filesystem::path> telemetry_file;
};

// Four locations (two unavailable), 10.66.66.0/24, keep-alive 25, CORS for the app's page.
ServiceConfig default_config();

// Settings left out keep their default; unknown settings are refused so typos show.
[[nodiscard]] Result<ServiceConfig> parse_config(std::string_view text);
[[nodiscard]] Result<ServiceConfig> load_config(const std::filesystem::path& path);

}  // namespace orvane::devservice
