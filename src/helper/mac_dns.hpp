#pragma once

// The tunnel's DNS on macOS, set by the helper with networksetup (networksetup(8)) rather than by
// wg-quick, whose own copy of each service's DNS lives in its memory and is lost with it: after
// a kill or a reboot while connected, every network service kept the tunnel's servers. The
// helper keeps each enabled service's manual DNS servers and search domains in the keep folder
// before it sets the tunnel's servers, and puts them back at disconnect, or at the first request
// after a reboot, on every service that still has the tunnel's servers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "helper/paths.hpp"

namespace orvane::helper {

// One network service's own DNS settings; none set means the network's (DHCP's).
struct ServiceDns {
  std::string service;
  std::vector<std::string> servers;
  std::vector<std::string> domains;
  bool operator==(const ServiceDns&) const = default;
};

// What the keep folder holds: the servers the helper set, and each service as it was before.
struct MacDnsRecord {
  std::vector<std::string> tunnel_dns;
  std::vector<ServiceDns> services;
  bool operator==(const MacDnsRecord&) const = default;
};
inline constexpr const char* kMacDnsName = "mac-dns";

// The enabled services that `networksetup -listallnetworkservices` lists: its first line says
// what the asterisk means, and a disabled service's name starts with one.
std::vector<std::string> enabled_services(std::string_view listing);

// What `networksetup -getdnsservers` (servers: numeric addresses) or `-getsearchdomains`
// (domains: DNS names) prints, one a line; "There aren't any ..." is none. None when it prints
// anything else (an error about the service).
enum class DnsList { servers, domains };
std::optional<std::vector<std::string>> parse_dns_list(std::string_view output, DnsList kind);

// The arguments that give `service` the values back: "Empty" for none.
std::vector<std::string> set_dns_args(const std::string& service, const std::vector<std::string>& values, DnsList kind);

std::string render_mac_dns(const MacDnsRecord& record);
std::optional<MacDnsRecord> parse_mac_dns(std::string_view text);

// Keeps every enabled service's DNS (a service still on the tunnel's servers keeps what was kept
// for it before), then gives each the tunnel's servers.
[[nodiscard]] Result<void> set_mac_dns(const std::vector<std::string>& dns, const Paths& paths);

// Puts back what was kept, on each service that still has the tunnel's servers, and drops it.
void revert_mac_dns(const Paths& paths);

}  // namespace orvane::helper
