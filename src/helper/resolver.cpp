#include "helper/resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "contract/tunnel_check.hpp"
#include "helper/tools.hpp"
#include "os/file_write.hpp"

#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

const std::string kTunnel(text::kTunnelName);
// More would only come from a misconfigured or hostile network; the tunnel's "~." covers the rest.
constexpr std::size_t kMaxRoutedDomains = 32;


// The system's resolver configuration when it is a regular file that we may replace in place;
// none when it is a link (to a resolver daemon's file, which that daemon keeps itself).
std::optional<std::string> read_resolver(const Paths& paths) { return read_regular(AT_FDCWD, paths.resolv_conf.c_str()); }


// Replaces resolv.conf whole, beside and renamed over, with its old mode, so a reader never sees
// half a file. A file that is a mount point (a container's, or a test's) cannot be renamed over:
// that one is written in place.
Result<void> put_resolver(const Paths& paths, std::string_view content) {
  struct stat info {};
  const mode_t mode = ::lstat(paths.resolv_conf.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0644;
  const std::string parent = paths.resolv_conf.parent_path().string();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 &&
      os::replace_file_at(dir.get(), paths.resolv_conf.filename().string(), content, mode)) {
    return {};
  }
  Fd file(::open(paths.resolv_conf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return io_failure("Couldn't write " + paths.resolv_conf.string(), errno);
  if (auto written = os::write_all(file.get(), content); !written) {
    return failure("Couldn't write " + paths.resolv_conf.string() + ": " + written.error().text());
  }
  return {};
}

constexpr std::array<std::pair<Road, std::string_view>, 3> kRoadNames{
    {{Road::resolved, "resolved"}, {Road::resolvconf, "resolvconf"}, {Road::file, "file"}}};

}  // namespace

std::vector<std::string> nameservers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  while (!resolv_conf.empty()) {
    const std::size_t end = resolv_conf.find('\n');
    std::string_view line = text::trim(resolv_conf.substr(0, end));
    resolv_conf.remove_prefix(end == std::string_view::npos ? resolv_conf.size() : end + 1);
    if (!line.starts_with("nameserver")) continue;
    line.remove_prefix(10);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') continue;
    servers.emplace_back(text::trim(line));
  }
  return servers;
}

void save_resolver(const Fd& dir, const Paths& paths) {
  if (const auto content = read_resolver(paths)) (void)write_file(dir, kSavedResolverName, *content, 0600);
}

void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns) {
  const std::string saved = read_small(dir, kSavedResolverName);
  const auto current = read_resolver(paths);
  if (saved.empty() || !current || nameservers(saved).empty() || *current == saved) return;
  for (const auto& server : nameservers(*current)) {
    if (std::ranges::find(tunnel_dns, server) == tunnel_dns.end()) return;
  }
  (void)put_resolver(paths, saved);
}

bool has_resolvconf(const Paths& paths) {
  std::string_view rest = paths.tool_path;
  while (true) {
    const std::size_t end = rest.find(':');
    const std::string folder(rest.substr(0, end));
    if (!folder.empty() && ::access((folder + "/resolvconf").c_str(), X_OK) == 0) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::string tunnel_resolv_conf(const std::vector<std::string>& dns) {
  std::string content = "# Written by vpn-orvane-tunnel while the VPN is connected; the earlier file comes back after.\n";
  for (const auto& server : dns) content += "nameserver " + server + "\n";
  return content;
}

Result<Road> choose_road(const Paths& paths, const std::vector<std::string>& dns) {
  if (dns.empty()) return Road::none;
  // macOS's wg-quick sets the DNS of the network services itself, with networksetup.
  if (paths.platform == Platform::on_macos) return Road::resolvconf;
  // Through a link too: resolved's stub file is a link into /run.
  Fd file(::open(paths.resolv_conf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const std::string followed = [&] {
    std::string content;
    char buffer[4096];
    ssize_t n = 0;
    while (file.get() >= 0 && content.size() < 65536 && (n = ::read(file.get(), buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
  }();
  for (const auto& server : nameservers(followed)) {
    if (server == "127.0.0.53" || server == "127.0.0.54") return Road::resolved;
  }
  if (const auto asked = run_tool(paths, "resolvectl", {"status"}); asked && asked->success()) return Road::resolved;
  if (has_resolvconf(paths)) return Road::resolvconf;
  struct stat info {};
  if (::lstat(paths.resolv_conf.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return failure("Couldn't set the tunnel's DNS: " + paths.resolv_conf.string() +
                   " is not a plain file and no resolver service keeps it; install openresolv.");
  }
  return Road::file;
}

std::string road_line(Road road, const std::vector<std::string>& dns) {
  std::string line;
  for (const auto& [known, name] : kRoadNames) {
    if (known == road) line = std::string(name);
  }
  for (const auto& server : dns) line += " " + server;
  return line + "\n";
}

std::optional<RoadRecord> parse_road(std::string_view line) {
  line = text::trim(line);
  const std::string_view name = line.substr(0, line.find(' '));
  RoadRecord record;
  for (const auto& [known, known_name] : kRoadNames) {
    if (known_name == name) record.road = known;
  }
  if (record.road == Road::none) return std::nullopt;
  line.remove_prefix(name.size());
  while (!(line = text::trim(line)).empty()) {
    const std::string_view server = line.substr(0, line.find(' '));
    // Only what the block would take: numeric addresses, as the checked configuration had them.
    if (contract::address_family(server) == contract::Family::none) return std::nullopt;
    record.dns.emplace_back(server);
    line.remove_prefix(server.size());
  }
  return record;
}

std::vector<std::string> other_links_domains(std::string_view listing) {
  std::vector<std::string> domains;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view owner = line.substr(0, colon);
    if (owner != "Global" && !owner.starts_with("Link ")) continue;
    if (owner.ends_with("(" + kTunnel + ")")) continue;
    std::string_view rest = line.substr(colon + 1);
    while (!(rest = text::trim(rest)).empty()) {
      std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
      rest.remove_prefix(word.size());
      if (word.starts_with('~')) word.remove_prefix(1);
      if (word.ends_with('.')) word.remove_suffix(1);
      const std::string domain(word);
      // What resolved lists comes from DHCP and router advertisements: only plain DNS names pass.
      if (!contract::is_host_name(domain) || std::ranges::find(domains, domain) != domains.end()) continue;
      if (domains.size() == kMaxRoutedDomains) return domains;
      domains.push_back(domain);
    }
  }
  return domains;
}

Result<void> set_tunnel_dns(const RoadRecord& record, const Paths& paths) {
  if (record.road == Road::resolved) {
    std::vector<std::string> servers{"dns", kTunnel};
    servers.insert(servers.end(), record.dns.begin(), record.dns.end());
    if (auto set = tool(paths, "resolvectl", std::move(servers)); !set) return set;
    // resolved sends a name under another link's search domain (a LAN's "home.lan" from DHCP)
    // to that link, which the block refuses: lookups would wait out resolved's time-outs. The
    // same domains as routing domains on the tunnel make it ask the tunnel too, which answers.
    std::vector<std::string> routing{"domain", kTunnel, "~."};
    if (const auto listed = run_tool(paths, "resolvectl", {"domain"}); listed && listed->success()) {
      for (const auto& domain : other_links_domains(listed->out)) routing.push_back("~" + domain);
    }
    if (auto routed = tool(paths, "resolvectl", std::move(routing)); !routed) return routed;
    return tool(paths, "resolvectl", {"default-route", kTunnel, "yes"});
  }
  if (record.road == Road::file) return put_resolver(paths, tunnel_resolv_conf(record.dns));
  if (record.road == Road::resolvconf && paths.platform != Platform::on_macos) {
    // As wg-quick would: the tunnel's servers, ahead of every other interface's and alone.
    std::string servers;
    for (const auto& server : record.dns) servers += "nameserver " + server + "\n";
    return tool(paths, "resolvconf", {"-a", resolvconf_name(paths), "-m", "0", "-x"}, servers);
  }
  return {};
}

void revert_tunnel_dns(const RoadRecord& record, const Paths& paths) {
  if (record.road == Road::resolved) (void)tool(paths, "resolvectl", {"revert", kTunnel});
  if (record.road == Road::resolvconf && paths.platform != Platform::on_macos) {
    (void)tool(paths, "resolvconf", {"-d", resolvconf_name(paths), "-f"});
  }
}

// wg-quick's name for the tunnel in resolvconf: with Debian's resolvconf an interface-order
// pattern such as "tun*" gives it the prefix "tun.".
std::string resolvconf_name(const Paths& paths) {
  const std::string order =
      read_regular(AT_FDCWD, (paths.resolv_conf.parent_path() / "resolvconf/interface-order").c_str()).value_or("");
  std::string_view rest = order;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() < 2 || line.back() != '*') continue;
    const std::string_view stem = line.substr(0, line.size() - 1);
    const bool plain = std::ranges::all_of(stem, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) return std::string(stem) + "." + kTunnel;
  }
  return kTunnel;
}

}  // namespace orvane::helper
