/*
 * Keeps and restores the DNS of macOS network services through networksetup. set_mac_dns lists the
 * enabled services and reads each one's servers and domains. It merges them with the record
 * already in the keep folder, writes that record, and only then gives each service the tunnel's
 * servers. revert_mac_dns reads the record back, restores the services still on the tunnel's
 * servers, and removes it. render_mac_dns and parse_mac_dns share one format: a "tunnel" line,
 * then three lines per service. Parsing refuses any value that is neither an address nor a host
 * name.
 */
#include "helper/mac_dns.hpp"

#include <algorithm>
#include <utility>

#include "contract/tunnel_check.hpp"
#include "helper/resolver.hpp"
#include "helper/run_dir.hpp"
#include "helper/tools.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

// Splits on '\n' without keeping the newlines; a trailing newline adds no empty last line, but an
// empty line inside is kept, so "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // With no newline left, end is npos: substr takes the rest and the whole text is dropped,
    // which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = text::trim(line)).empty()) {
    words.push_back(line.substr(0, line.find_first_of(" \t")));
    line.remove_prefix(words.back().size());
  }
  return words;
}

// A service's name goes to networksetup as one argument; one that a line cannot hold whole, or
// that networksetup would read as an option, is left alone.
bool plain_service_name(std::string_view name) {
  // Refuses the control characters below 0x20 and DEL, as well as a leading '-'.
  return !name.empty() && name.front() != '-' && std::ranges::none_of(name, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// Servers must be numeric IPv4 or IPv6 addresses; domains must pass is_host_name.
bool fits(std::string_view value, DnsList kind) {
  return kind == DnsList::servers ? contract::address_family(value) != contract::Family::none
                                  : contract::is_host_name(value);
}

// None when networksetup cannot run, exits with failure, or prints a line that parse_dns_list
// refuses.
std::optional<std::vector<std::string>> read_list(const Paths& paths, const std::string& service, DnsList kind) {
  const auto asked =
      run_tool(paths, "networksetup", {kind == DnsList::servers ? "-getdnsservers" : "-getsearchdomains", service});
  if (!asked || !asked->success()) return std::nullopt;
  return parse_dns_list(asked->out, kind);
}

// None when the keep folder cannot be opened or its record does not parse; set_mac_dns then starts
// from an empty record.
std::optional<MacDnsRecord> load_record(const Paths& paths) {
  auto keep = open_keep_dir(paths);
  if (!keep) return std::nullopt;
  return parse_mac_dns(read_small(*keep, kMacDnsName));
}

}  // namespace

// Starts at index 1 to skip the header line. It also strips a trailing carriage return, so CRLF
// output gives the same names.
std::vector<std::string> enabled_services(std::string_view listing) {
  std::vector<std::string> services;
  const auto lines = lines_of(listing);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view name = lines[i];
    if (name.ends_with('\r')) name.remove_suffix(1);
    if (name.starts_with('*') || !plain_service_name(name)) continue;
    services.emplace_back(name);
  }
  return services;
}

// A single bad line rejects the whole list, so a partly read list is never kept.
std::optional<std::vector<std::string>> parse_dns_list(std::string_view output, DnsList kind) {
  std::vector<std::string> values;
  for (std::string_view line : lines_of(output)) {
    line = text::trim(line);
    if (line.empty()) continue;
    // "There aren't any DNS Servers set on Wi-Fi." / "There aren't any Search Domains set on Wi-Fi."
    if (line.starts_with("There aren't any ") && values.empty()) return std::vector<std::string>{};
    if (!fits(line, kind)) return std::nullopt;
    values.emplace_back(line);
  }
  return values;
}

std::vector<std::string> set_dns_args(const std::string& service, const std::vector<std::string>& values, DnsList kind) {
  std::vector<std::string> args{kind == DnsList::servers ? "-setdnsservers" : "-setsearchdomains", service};
  // "Empty" is added only for an empty list, so the arguments are either the values or the word
  // Empty, never both.
  if (values.empty()) args.emplace_back("Empty");
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

// "tunnel SERVER...", then per service "service NAME", "servers SERVER..." and "domains NAME...".
std::string render_mac_dns(const MacDnsRecord& record) {
  // Each value gets a leading space; an empty list still gives its head alone, such as
  // "servers\n", which parse_mac_dns reads back as empty.
  const auto joined = [](std::string head, const std::vector<std::string>& values) {
    for (const auto& value : values) head += " " + value;
    return head + "\n";
  };
  std::string text = joined("tunnel", record.tunnel_dns);
  for (const auto& service : record.services) {
    text += "service " + service.service + "\n" + joined("servers", service.servers) + joined("domains", service.domains);
  }
  return text;
}

std::optional<MacDnsRecord> parse_mac_dns(std::string_view text) {
  // A record without its final newline, such as one cut short by a crash mid-write, is refused
  // whole.
  if (!text.ends_with('\n')) return std::nullopt;
  auto lines = lines_of(text);
  const auto values = [](std::string_view line, std::string_view head, DnsList kind) -> std::optional<std::vector<std::string>> {
    auto words = words_of(line);
    if (words.empty() || words.front() != head) return std::nullopt;
    std::vector<std::string> found;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!fits(words[i], kind)) return std::nullopt;
      found.emplace_back(words[i]);
    }
    return found;
  };
  // One tunnel line plus three per service: 7 lines means 2 services, and 6 lines is refused.
  if (lines.empty() || (lines.size() - 1) % 3 != 0) return std::nullopt;
  MacDnsRecord record;
  const auto tunnel = values(lines[0], "tunnel", DnsList::servers);
  if (!tunnel) return std::nullopt;
  record.tunnel_dns = *tunnel;
  for (std::size_t i = 1; i < lines.size(); i += 3) {
    if (!lines[i].starts_with("service ")) return std::nullopt;
    // The name is everything after "service ", spaces included, so names such as "USB 10/100 LAN"
    // survive the round trip.
    const std::string_view name = lines[i].substr(8);
    const auto servers = values(lines[i + 1], "servers", DnsList::servers);
    const auto domains = values(lines[i + 2], "domains", DnsList::domains);
    if (!plain_service_name(name) || !servers || !domains) return std::nullopt;
    record.services.push_back({std::string(name), *servers, *domains});
  }
  return record;
}

Result<void> set_mac_dns(const std::vector<std::string>& dns, const Paths& paths) {
  const auto listed = run_tool(paths, "networksetup", {"-listallnetworkservices"});
  if (!listed) return std::unexpected(listed.error());
  if (!listed->success()) return failure("networksetup -listallnetworkservices failed: " + tool_message(listed->err + listed->out));
  const auto services = enabled_services(listed->out);
  const MacDnsRecord loaded = load_record(paths).value_or(MacDnsRecord{});
  MacDnsRecord record{.tunnel_dns = dns, .services = {}};
  std::vector<std::string> to_set;
  for (const auto& service : services) {
    const auto servers = read_list(paths, service, DnsList::servers);
    const auto domains = read_list(paths, service, DnsList::domains);
    // A service whose DNS cannot be read whole is not changed: it could not be put back.
    if (!servers || !domains) continue;
    const auto kept = std::ranges::find(loaded.services, service, &ServiceDns::service);
    // Still on the tunnel's servers (a switch of location): what was kept for it stays kept.
    if (kept != loaded.services.end() && !loaded.tunnel_dns.empty() && *servers == loaded.tunnel_dns) {
      record.services.push_back(*kept);
    } else {
      record.services.push_back({service, *servers, *domains});
    }
    // Only services whose DNS was read whole get the tunnel's servers.
    to_set.push_back(service);
  }
  // Services kept before that are no longer listed (disabled meanwhile) stay kept for the revert.
  for (const auto& kept : loaded.services) {
    if (std::ranges::find(record.services, kept.service, &ServiceDns::service) == record.services.end()) {
      record.services.push_back(kept);
    }
  }
  // If the keep folder cannot be opened, nothing has been changed yet.
  auto keep = open_keep_dir(paths);
  if (!keep) return std::unexpected(keep.error());
  // Kept before anything changes, so that a crash or a reboot at any moment leaves it to put back.
  if (auto stored = write_file(*keep, kMacDnsName, render_mac_dns(record), 0600); !stored) return stored;
  for (const auto& service : to_set) {
    // Only servers are set; domains are kept for the revert but never changed here. A failure
    // part-way leaves the earlier services changed, and the stored record covers them.
    if (auto set = tool(paths, "networksetup", set_dns_args(service, dns, DnsList::servers)); !set) return set;
  }
  return {};
}

void revert_mac_dns(const Paths& paths) {
  auto keep = open_keep_dir(paths);
  if (!keep) return;
  const auto record = parse_mac_dns(read_small(*keep, kMacDnsName));
  // An unparsable record restores nothing, yet the file is still removed below.
  for (const auto& kept : record ? record->services : std::vector<ServiceDns>{}) {
    // A service that got other servers meanwhile (from its user, say) keeps them.
    if (read_list(paths, kept.service, DnsList::servers) != record->tunnel_dns) continue;
    (void)tool(paths, "networksetup", set_dns_args(kept.service, kept.servers, DnsList::servers));
    // Domains are set only when they differ from what was kept, which saves a networksetup run.
    if (const auto domains = read_list(paths, kept.service, DnsList::domains); domains != kept.domains) {
      (void)tool(paths, "networksetup", set_dns_args(kept.service, kept.domains, DnsList::domains));
    }
  }
  (void)remove_file(*keep, kMacDnsName);
}

}  // namespace orvane::helper
