#include "helper/config_check.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <string>

#include "text/wireguard_key.hpp"

namespace orvane::helper {
namespace {

using Check = bool (*)(std::string_view);

// A decimal number without sign or leading zeros, within [low, high].
bool is_number(std::string_view value, unsigned low, unsigned high) {
  if (value.empty() || value.size() > 5 || (value.size() > 1 && value[0] == '0')) return false;
  unsigned number = 0;
  const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  return failure == std::errc() && end == value.data() + value.size() && number >= low && number <= high;
}

enum class Family { none, v4, v6 };

// inet_pton is strict: dotted quads without leading zeros, IPv6 text without zone or prefix.
Family address_family(std::string_view value) {
  if (value.empty() || value.size() > 45) return Family::none;
  const std::string text(value);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return Family::v4;
  if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return Family::v6;
  return Family::none;
}

bool is_address(std::string_view value) { return address_family(value) != Family::none; }

// An address, or a network written as an address and a prefix length that fits its family.
bool is_address_or_network(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return is_address(value);
  const Family family = address_family(value.substr(0, slash));
  if (family == Family::none) return false;
  return is_number(value.substr(slash + 1), 0, family == Family::v4 ? 32 : 128);
}

// Items split at commas, spaces allowed around each comma as wg-quick allows them.
template <Check item>
bool is_list(std::string_view value, bool may_be_empty) {
  if (value.empty()) return may_be_empty;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!item(piece)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool is_address_list(std::string_view value) { return is_list<is_address_or_network>(value, false); }
// An empty DNS line is what the client writes when the service names no resolver; wg-quick
// then leaves the resolver alone.
bool is_dns_list(std::string_view value) { return is_list<is_address>(value, true); }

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

// host:port, where the host is an IPv4 address, an IPv6 address in brackets or a DNS name.
bool is_endpoint(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || !is_number(value.substr(colon + 1), 1, 65535)) return false;
  const std::string_view host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return address_family(host.substr(1, host.size() - 2)) == Family::v6;
  }
  return address_family(host) == Family::v4 || is_host_name(host);
}

bool is_keepalive(std::string_view value) { return is_number(value, 0, 65535); }

struct Line {
  std::string_view key;  // empty for a line that must match `text` whole
  std::string_view text;
  Check check;
  std::string_view wanted;  // what the value must be, for the refusal message
};

constexpr std::array<Line, 11> kLines{{
    {{}, "[Interface]", nullptr, {}},
    {"PrivateKey", {}, text::is_wireguard_key, "a WireGuard key"},
    {"Address", {}, is_address_list, "a list of IP addresses or networks"},
    {"DNS", {}, is_dns_list, "a list of IP addresses"},
    {{}, "", nullptr, {}},
    {{}, "[Peer]", nullptr, {}},
    {"PublicKey", {}, text::is_wireguard_key, "a WireGuard key"},
    {"PresharedKey", {}, text::is_wireguard_key, "a WireGuard key"},
    {"Endpoint", {}, is_endpoint, "a host and a port"},
    {"AllowedIPs", {}, is_address_list, "a list of IP addresses or networks"},
    {"PersistentKeepalive", {}, is_keepalive, "a number of seconds up to 65535"},
}};

std::unexpected<AppError> refuse(std::size_t number, std::string_view why) {
  return std::unexpected(
      AppError("Refused the tunnel configuration: line " + std::to_string(number) + " " + std::string(why) + "."));
}

}  // namespace

Result<void> check_config(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return std::unexpected(AppError("Refused the tunnel configuration: it is larger than " +
                                    std::to_string(kMaxConfigBytes) + " bytes."));
  }
  for (std::size_t index = 0; index < kLines.size(); ++index) {
    const Line& want = kLines[index];
    const std::size_t number = index + 1;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return refuse(number, text.empty() ? "is missing" : "does not end with a line feed");
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);

    if (want.key.empty()) {
      if (line != want.text) {
        return refuse(number, want.text.empty() ? "must be empty" : "must be " + std::string(want.text));
      }
      continue;
    }
    const std::string prefix = std::string(want.key) + " = ";
    if (!line.starts_with(prefix)) return refuse(number, "must start with \"" + prefix + "\"");
    if (!want.check(line.substr(prefix.size()))) {
      return refuse(number, "(" + std::string(want.key) + ") is not " + std::string(want.wanted));
    }
  }
  if (!text.empty()) return std::unexpected(AppError("Refused the tunnel configuration: it has more than 11 lines."));
  return {};
}

}  // namespace orvane::helper
