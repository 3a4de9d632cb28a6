#include "helper/in_place.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "contract/tunnel_check.hpp"
#include "helper/tools.hpp"

namespace orvane::helper {
namespace {

using contract::address_family;
using contract::Family;
using contract::list_items;

const std::string kTunnel(text::kTunnelName);

// An interface address as wg-quick takes it ("10.64.0.2/32", or without a length), and its family.
Family interface_address_family(std::string_view item) { return address_family(item.substr(0, item.find('/'))); }

const char* family_flag(Family family) { return family == Family::v6 ? "-6" : "-4"; }

}  // namespace

std::optional<std::string_view> copy_value(std::string_view copy, std::string_view key) {
  std::string start = "\n";
  start.append(key).append(" = ");
  const std::size_t at = copy.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = copy.substr(at + start.size());
  return rest.substr(0, rest.find('\n'));
}

std::string without_key(std::string_view copy, std::string_view key) {
  std::string text(copy);
  std::string start = "\n";
  start.append(key).append(" = ");
  const std::size_t line = text.find(start);
  if (line != std::string::npos) text.erase(line + 1, text.find('\n', line + 1) - line);
  return text;
}

std::optional<unsigned> in_place_mark(std::string_view running_copy, const text::TunnelSettings& settings) {
  const auto allowed = copy_value(running_copy, "AllowedIPs");
  const auto mark = copy_value(running_copy, "FwMark");
  if (!allowed || !mark || *allowed != settings.allowed_ips || copy_value(running_copy, "DNS")) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(mark->data(), mark->data() + mark->size(), value);
  if (error != std::errc() || end != mark->data() + mark->size() || value == 0) return std::nullopt;
  return value;
}

Result<void> switch_in_place(std::string_view running_copy, std::string_view new_copy, const Paths& paths) {
  // wg reads all but the Address line, which is wg-quick's own.
  if (auto set = tool(paths, "wg", {"setconf", kTunnel, "/dev/stdin"}, without_key(new_copy, "Address")); !set) {
    return set;
  }

  std::vector<std::string_view> addresses;
  if (const auto listed = copy_value(new_copy, "Address")) addresses = list_items(*listed);
  for (const auto address : addresses) {
    const Family family = interface_address_family(address);
    if (family == Family::none) return failure("Refused the tunnel address " + std::string(address) + ".");
    if (auto added = tool(paths, "ip", {family_flag(family), "address", "replace", std::string(address), "dev", kTunnel});
        !added) {
      return added;
    }
  }
  // Only once the new ones are there: an interface that loses its last address loses its routes.
  if (const auto listed = copy_value(running_copy, "Address")) {
    for (const auto address : list_items(*listed)) {
      const Family family = interface_address_family(address);
      if (family == Family::none || std::ranges::find(addresses, address) != addresses.end()) continue;
      (void)tool(paths, "ip", {family_flag(family), "address", "del", std::string(address), "dev", kTunnel});
    }
  }

  // A full tunnel's wg-quick table drops packets for the tunnel's addresses that arrive from
  // outside it; it names the addresses, so it is written anew for the new ones.
  const auto tables = run_tool(paths, "nft", {"list", "tables"});
  if (!tables) return std::unexpected(tables.error());
  std::string script;
  for (const auto& [family, name] : {std::pair{Family::v4, "ip"}, std::pair{Family::v6, "ip6"}}) {
    const std::string table = std::string(name) + " wg-quick-" + kTunnel;
    if (tables->out.find("table " + table + "\n") == std::string::npos) continue;
    script += "flush chain " + table + " preraw\n";
    for (const auto address : addresses) {
      if (interface_address_family(address) != family) continue;
      script += "add rule " + table + " preraw iifname != \"" + kTunnel + "\" " + name + " daddr " +
                std::string(address.substr(0, address.find('/'))) + " fib saddr type != local drop\n";
    }
  }
  if (script.empty()) return {};
  return tool(paths, "nft", {"-f", "-"}, script);
}

}  // namespace orvane::helper
