#include "helper/resolver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

const std::string kTunnel(text::kTunnelName);

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The system's resolver configuration when it is a regular file that we may replace in place;
// none when it is a link (to a resolver daemon's file, which that daemon keeps itself).
std::optional<std::string> read_resolver(const Paths& paths) { return read_regular(AT_FDCWD, paths.resolv_conf.c_str()); }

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
  if (saved.empty() || !current || nameservers(saved).empty()) return;
  for (const auto& server : nameservers(*current)) {
    if (std::ranges::find(tunnel_dns, server) == tunnel_dns.end()) return;
  }
  // In place: the file may be a mount point, and readers look at it by name.
  Fd file(::open(paths.resolv_conf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() >= 0) (void)write_all(file.get(), saved);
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
