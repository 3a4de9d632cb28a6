// The tunnel helper's check of the configuration that root hands to wg-quick. Whatever it
// accepts is exactly the client's eleven lines, in printable ASCII, that render back to the same
// bytes; no value holds a character that the shell in wg-quick or nft would read as syntax; the
// text is refused exactly when the client's check gives a reason, and with that reason; the
// values read from it render back to a text that reads as the same values, and keep to the
// ranges the tunnel may use; and the block built from them names only what the configuration
// holds.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tunnel_check.hpp"
#include "fuzz_checks.hpp"
#include "helper/block.hpp"
#include "text/tunnel_format.hpp"

namespace {

using orvane::fuzz::check;

// What may appear in an accepted value: keys, addresses, networks, names, ports, list commas.
bool plain_value(std::string_view value) {
  for (const char c : value) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("+/=.:-[], ").find(c) != std::string_view::npos;
    if (!fits) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string networks(const std::vector<orvane::contract::IpNetwork>& list) {
  std::vector<std::string> items;
  for (const auto& network : list) items.push_back(network.address + "/" + std::to_string(network.prefix));
  return joined(items);
}

// The values written out again, every network with its length and the lists in one spacing: a
// text of the same values, not necessarily of the same bytes.
std::string rendered(const orvane::contract::TunnelConfig& values) {
  const auto& endpoint = values.endpoint;
  const std::string host = endpoint.family == orvane::contract::Family::v6 ? "[" + endpoint.host + "]" : endpoint.host;
  return "[Interface]\nPrivateKey = " + values.private_key + "\nAddress = " + networks(values.addresses) +
         "\nDNS = " + joined(values.dns) + "\n\n[Peer]\nPublicKey = " + values.public_key +
         "\nPresharedKey = " + values.preshared_key + "\nEndpoint = " + host + ":" + std::to_string(endpoint.port) +
         "\nAllowedIPs = " + networks(values.allowed_ips) +
         "\nPersistentKeepalive = " + std::to_string(values.keepalive) + "\n";
}

// The 16 bytes of an address (IPv4 in the IPv4-mapped form), for the range checks below.
struct Bytes {
  unsigned char at[16] = {};
  bool v4 = false;
};

Bytes bytes_of(const std::string& address) {
  Bytes bytes;
  if (::inet_pton(AF_INET, address.c_str(), bytes.at + 12) == 1) {
    bytes.at[10] = bytes.at[11] = 0xff;
    bytes.v4 = true;
    return bytes;
  }
  check(::inet_pton(AF_INET6, address.c_str(), bytes.at) == 1, "an accepted address reads as one");
  return bytes;
}

bool mapped(const Bytes& bytes) {
  return std::all_of(bytes.at, bytes.at + 10, [](unsigned char b) { return b == 0; }) && bytes.at[10] == 0xff &&
         bytes.at[11] == 0xff;
}

// An interface network inside 10/8, 172.16/12, 192.168/16, 100.64/10 or fc00::/7, its length
// no shorter than the range's.
bool private_network(const orvane::contract::IpNetwork& network) {
  const Bytes bytes = bytes_of(network.address);
  if (!bytes.v4) return (bytes.at[0] & 0xfe) == 0xfc && network.prefix >= 7;
  const unsigned char a = bytes.at[12];
  const unsigned char b = bytes.at[13];
  return (a == 10 && network.prefix >= 8) || (a == 172 && b >= 16 && b <= 31 && network.prefix >= 12) ||
         (a == 192 && b == 168 && network.prefix >= 16) || (a == 100 && b >= 64 && b <= 127 && network.prefix >= 10);
}

// A resolver address that is no unspecified, multicast or broadcast address, nor one mapped.
bool unicast(const std::string& address) {
  const Bytes bytes = bytes_of(address);
  if (bytes.v4 || mapped(bytes)) {
    const unsigned char* v4 = bytes.at + 12;
    const bool zero = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
    const bool all = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
    return !zero && !all && (v4[0] < 224 || v4[0] > 239);
  }
  return bytes.at[0] != 0xff && !std::all_of(bytes.at, bytes.at + 16, [](unsigned char b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvane::fuzz::as_text(data, size);
  const auto values = orvane::contract::check_tunnel(input);
  const auto fault = orvane::contract::config_fault(input);
  check(fault.has_value() == !values, "the values are refused exactly when the client's check gives a reason");
  if (!values) {
    const std::string& message = values.error().text();
    check(message == "Refused the tunnel configuration: " + *fault + ".", "a refusal says so, with the reason");
    check(message.find('\n') == std::string::npos, "a refusal is one line");
    return 0;
  }
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte == '\n' || (byte >= 0x20 && byte <= 0x7E), "only printable ASCII and line feeds pass");
  }
  const auto settings = orvane::text::parse_tunnel(input);
  check(settings.has_value(), "an accepted text reads as the client's lines");
  check(orvane::text::render_tunnel(*settings) == input, "an accepted text is exactly the rendered settings");
  for (const auto& line : orvane::text::kTunnelLines) {
    if (line.setting != nullptr) check(plain_value((*settings).*line.setting), "values hold no syntax");
  }

  // Lengths and spacing written out may take a long list past the size limit; any other text
  // of the values reads as the same values.
  if (const std::string text = rendered(*values); text.size() <= orvane::contract::kMaxConfigBytes) {
    const auto again = orvane::contract::check_tunnel(text);
    check(again.has_value() && *again == *values, "the values render to a text of the same values");
  }
  check(!values->addresses.empty() && !values->allowed_ips.empty(), "an accepted text has addresses and allowed IPs");
  check(std::all_of(values->addresses.begin(), values->addresses.end(), private_network),
        "the interface's addresses are private, shared or unique-local");
  check(std::all_of(values->dns.begin(), values->dns.end(), unicast), "every resolver is a unicast address");

  const auto endpoint = values->endpoint;
  check(endpoint.port != 0 && !endpoint.host.empty(), "an accepted endpoint has a host and a port");
  if (endpoint.family == orvane::contract::Family::none) {
    in_addr ignored{};
    check(::inet_aton(endpoint.host.c_str(), &ignored) == 0, "a host name is never an IPv4 shorthand");
    const std::string last_label = endpoint.host.substr(endpoint.host.rfind('.') + 1);
    check(last_label.find_first_not_of("0123456789") != std::string::npos, "a host name's last label is not a number");
  } else {
    orvane::helper::BlockSettings block{.endpoint = {endpoint.host, endpoint.port, endpoint.family}};
    block.dns = values->dns;
    // What reaches nft's text is numeric addresses only, and the block's shape does not change
    // with them: as many lines as for a fixed endpoint and the same number of resolvers.
    const auto numeric = [](std::string_view value) {
      return !value.empty() && value.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
    };
    check(numeric(block.endpoint.address), "the endpoint in the block is a numeric address");
    for (const auto& server : block.dns) check(numeric(server), "a resolver in the block is a numeric address");
    const std::string rules = orvane::helper::nft_rules(block);
    check(rules.find(endpoint.host) != std::string::npos, "the block names the endpoint");
    orvane::helper::BlockSettings fixed = block;
    fixed.endpoint.address = endpoint.family == orvane::contract::Family::v6 ? "2001:db8::1" : "192.0.2.1";
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    check(lines(rules) == lines(orvane::helper::nft_rules(fixed)), "the block's shape does not depend on the values");
  }
  return 0;
}
