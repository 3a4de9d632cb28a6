#include "contract/tunnel_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/wireguard_key.hpp"

namespace orvane::contract {
namespace {

using Check = bool (*)(std::string_view);

// A decimal number without sign or leading zeros, within [low, high].
bool is_number(std::string_view value, unsigned low, unsigned high) {
  if (value.empty() || value.size() > 5 || (value.size() > 1 && value[0] == '0')) return false;
  unsigned number = 0;
  const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  return failure == std::errc() && end == value.data() + value.size() && number >= low && number <= high;
}

// A port written whole: decimal, 1 to 65535, without sign or leading zeros.
std::optional<std::uint16_t> parse_port(std::string_view value) {
  if (!is_number(value, 1, 65535)) return std::nullopt;
  std::uint16_t port = 0;
  std::from_chars(value.data(), value.data() + value.size(), port);
  return port;
}

// The items of a comma-separated list, spaces around each comma removed.
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    items.push_back(piece);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

bool is_address(std::string_view value) { return address_family(value) != Family::none; }

// An address, or a network written as an address and a prefix length that fits its family. An
// address alone is the network of just itself.
std::optional<IpNetwork> parse_network(std::string_view value) {
  const std::size_t slash = value.find('/');
  const std::string_view address = value.substr(0, slash);
  IpNetwork network{.address = std::string(address), .prefix = 0, .family = address_family(address)};
  if (network.family == Family::none) return std::nullopt;
  const unsigned whole = network.family == Family::v4 ? 32 : 128;
  network.prefix = whole;
  if (slash == std::string_view::npos) return network;
  const std::string_view length = value.substr(slash + 1);
  if (!is_number(length, 0, whole)) return std::nullopt;
  std::from_chars(length.data(), length.data() + length.size(), network.prefix);
  return network;
}

bool is_address_or_network(std::string_view value) { return parse_network(value).has_value(); }

template <Check item>
bool is_list(std::string_view value, bool may_be_empty) {
  if (value.empty()) return may_be_empty;
  return std::ranges::all_of(list_items(value), item);
}

bool is_address_list(std::string_view value) { return is_list<is_address_or_network>(value, false); }
// An empty DNS line is what the client writes when the service names no resolver; wg-quick
// then leaves the resolver alone.
bool is_dns_list(std::string_view value) { return is_list<is_address>(value, true); }


// host:port, where the host is an IPv4 address, an IPv6 address in brackets or a DNS name.
std::optional<Endpoint> parse_endpoint(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  const auto port = colon == std::string_view::npos ? std::nullopt : parse_port(value.substr(colon + 1));
  if (!port) return std::nullopt;
  Endpoint endpoint;
  endpoint.port = *port;
  std::string_view host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (address_family(host) != Family::v6) return std::nullopt;
    endpoint.family = Family::v6;
  } else if (address_family(host) == Family::v4) {
    endpoint.family = Family::v4;
  } else if (!is_host_name(host)) {
    return std::nullopt;
  }
  endpoint.host = std::string(host);
  return endpoint;
}

bool is_endpoint(std::string_view value) { return parse_endpoint(value).has_value(); }

bool is_keepalive(std::string_view value) { return is_number(value, 0, 65535); }

struct ValueCheck {
  std::string text::TunnelSettings::*setting;
  Check check;
  std::string_view wanted;  // what the value must be, for the refusal message
};

constexpr std::array<ValueCheck, 8> kValueChecks{{
    {&text::TunnelSettings::private_key, text::is_wireguard_key, "a WireGuard key"},
    {&text::TunnelSettings::address, is_address_list, "a list of IP addresses or networks"},
    {&text::TunnelSettings::dns, is_dns_list, "a list of IP addresses"},
    {&text::TunnelSettings::public_key, text::is_wireguard_key, "a WireGuard key"},
    {&text::TunnelSettings::preshared_key, text::is_wireguard_key, "a WireGuard key"},
    {&text::TunnelSettings::endpoint, is_endpoint, "a host and a port"},
    {&text::TunnelSettings::allowed_ips, is_address_list, "a list of IP addresses or networks"},
    {&text::TunnelSettings::keepalive, is_keepalive, "a number of seconds up to 65535"},
}};


// Printable ASCII and line feeds only: a NUL or another control byte would end a check early or
// be read differently by wg-quick than by us.
std::optional<std::size_t> first_foreign_byte(std::string_view text) {
  const auto at = std::ranges::find_if(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != '\n' && (byte < 0x20 || byte > 0x7E);
  });
  if (at == text.end()) return std::nullopt;
  return static_cast<std::size_t>(at - text.begin());
}

// The values of settings that read_config has checked.
TunnelConfig values_of(const text::TunnelSettings& settings) {
  TunnelConfig config;
  config.private_key = settings.private_key;
  config.public_key = settings.public_key;
  config.preshared_key = settings.preshared_key;
  config.endpoint = parse_endpoint(settings.endpoint).value_or(Endpoint{});
  for (const auto item : list_items(settings.address)) {
    config.addresses.push_back(parse_network(item).value_or(IpNetwork{}));
  }
  if (!settings.dns.empty()) {
    for (const auto item : list_items(settings.dns)) config.dns.emplace_back(item);
  }
  for (const auto item : list_items(settings.allowed_ips)) {
    config.allowed_ips.push_back(parse_network(item).value_or(IpNetwork{}));
  }
  std::from_chars(settings.keepalive.data(), settings.keepalive.data() + settings.keepalive.size(), config.keepalive);
  return config;
}

// The networks that an interface address may lie in: private (RFC 1918), shared (RFC 6598) and
// unique-local (RFC 4193). wg-quick makes every Address local to the machine while the tunnel is
// up, so a public one would answer here in place of the host that owns it.
const std::array<IpNetwork, 5>& interface_networks() {
  static const std::array<IpNetwork, 5> networks{{
      {"10.0.0.0", 8, Family::v4},
      {"172.16.0.0", 12, Family::v4},
      {"192.168.0.0", 16, Family::v4},
      {"100.64.0.0", 10, Family::v4},
      {"fc00::", 7, Family::v6},
  }};
  return networks;
}

// Whether all of `network` lies inside one of the interface networks: a shorter prefix would put
// public addresses on the interface's own route.
bool is_interface_network(const IpNetwork& network) {
  return std::ranges::any_of(interface_networks(), [&network](const IpNetwork& range) {
    return network.prefix >= range.prefix && range.contains(network.address);
  });
}

// Whether a resolver could be at `address`: not unspecified, multicast or broadcast, nor an
// IPv4-mapped form of one. The block sends every DNS query to the first resolver, and 0.0.0.0
// there would mean this machine's own port 53.
bool is_unicast(std::string_view address) {
  static const std::array<IpNetwork, 5> refused{{
      {"0.0.0.0", 32, Family::v4},
      {"224.0.0.0", 4, Family::v4},
      {"255.255.255.255", 32, Family::v4},
      {"::", 128, Family::v6},
      {"ff00::", 8, Family::v6},
  }};
  if (std::ranges::any_of(refused, [address](const IpNetwork& range) { return range.contains(address); })) return false;
  static const IpNetwork mapped{"::ffff:0.0.0.0", 96, Family::v6};
  if (!mapped.contains(address)) return true;
  unsigned char bytes[16] = {};
  ::inet_pton(AF_INET6, std::string(address).c_str(), bytes);
  char embedded[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes + 12, embedded, sizeof embedded);
  return is_unicast(embedded);
}

// Whether the resolver would read a host name as an IPv4 address: glibc's and macOS's
// getaddrinfo take what inet_aton takes ("127.1", "0x7f.1", "2130706433"), and a last label of
// digits alone is no top-level domain that exists.
bool reads_as_address(std::string_view name) {
  in_addr ignored{};
  if (::inet_aton(std::string(name).c_str(), &ignored) != 0) return true;
  const std::string_view last = name.substr(name.rfind('.') + 1);
  return std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

// "line N (KEY)" of the line that holds `setting`.
std::string line_of(std::string text::TunnelSettings::*setting) {
  const auto line = std::ranges::find(text::kTunnelLines, setting, &text::TunnelLine::setting);
  const std::size_t number = 1 + static_cast<std::size_t>(line - text::kTunnelLines.begin());
  return "line " + std::to_string(number) + " (" + std::string(line->key) + ")";
}

// Why values that are each well formed are still refused, in the order of their lines.
std::optional<std::string> values_fault(const TunnelConfig& config) {
  if (!std::ranges::all_of(config.addresses, is_interface_network)) {
    return line_of(&text::TunnelSettings::address) +
           " is not a list of private IP addresses or networks (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
           "100.64.0.0/10, fc00::/7)";
  }
  if (!std::ranges::all_of(config.dns, is_unicast)) {
    return line_of(&text::TunnelSettings::dns) + " is not a list of unicast IP addresses";
  }
  if (config.endpoint.family == Family::none && reads_as_address(config.endpoint.host)) {
    return line_of(&text::TunnelSettings::endpoint) +
           " names a host that is neither a whole IPv4 address nor a DNS name";
  }
  return std::nullopt;
}

// The values of `text` into `config`; else why it is refused.
std::optional<std::string> read_config(std::string_view text, TunnelConfig& config) {
  if (text.size() > kMaxConfigBytes) return "it is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
  if (const auto at = first_foreign_byte(text)) {
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + *at, '\n'));
    return "line " + std::to_string(line) + " holds a byte other than printable ASCII";
  }
  auto parsed = text::parse_tunnel(text);
  if (!parsed) return parsed.error().text();
  for (const ValueCheck& want : kValueChecks) {
    if (!want.check((*parsed).*want.setting)) return line_of(want.setting) + " is not " + std::string(want.wanted);
  }
  TunnelConfig values = values_of(*parsed);
  if (auto fault = values_fault(values)) return fault;
  config = std::move(values);
  return std::nullopt;
}

}  // namespace

bool is_host_name(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  while (true) {
    const std::size_t dot = value.find('.');
    const std::string_view label = value.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!fits) return false;
    }
    if (dot == std::string_view::npos) return true;
    value.remove_prefix(dot + 1);
  }
}

Family address_family(std::string_view value) {
  // inet_pton reads up to a NUL; every byte of the value must be part of the address.
  if (value.empty() || value.size() > 45 || value.find('\0') != std::string_view::npos) return Family::none;
  const std::string text(value);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return Family::v4;
  if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return Family::v6;
  return Family::none;
}

Result<TunnelConfig> check_tunnel(std::string_view text) {
  TunnelConfig config;
  if (auto fault = read_config(text, config)) {
    return std::unexpected(AppError("Refused the tunnel configuration: " + *fault + "."));
  }
  return config;
}

std::optional<std::string> config_fault(std::string_view text) {
  TunnelConfig config;
  return read_config(text, config);
}

std::string IpNetwork::text() const { return address + "/" + std::to_string(prefix); }

bool IpNetwork::contains(std::string_view other) const {
  if (address_family(other) != family || family == Family::none) return false;
  const int af = family == Family::v4 ? AF_INET : AF_INET6;
  unsigned char wanted[16] = {};
  unsigned char network[16] = {};
  ::inet_pton(af, std::string(other).c_str(), wanted);
  ::inet_pton(af, address.c_str(), network);
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((wanted[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

bool TunnelConfig::full_tunnel() const {
  return std::ranges::any_of(allowed_ips, [](const IpNetwork& network) { return network.is_default(); });
}

bool TunnelConfig::carries(std::string_view other) const {
  return std::ranges::any_of(allowed_ips, [other](const IpNetwork& network) { return network.contains(other); });
}

}  // namespace orvane::contract
