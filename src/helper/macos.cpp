// macOS's steps: the block is the pf anchor "com.apple/vpn-orvane" (block.hpp), evaluated through
// the stock main ruleset's `anchor "com.apple/*"` and enabled by a reference of our own; the
// tunnel is the utun interface that wireguard-go's name file names, while that interface exists
// (wireguard-go never removes the file, so a crashed one leaves it behind); a server's name is
// looked up with dscacheutil. wg-quick's copy has no DNS line here either: the helper sets and
// restores the network services' DNS itself, so nothing of it outlives a crash.
//
// Nothing of this has run on a Mac; the README lists what its first run must confirm.
#include "helper/macos.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "contract/paths.hpp"
#include "helper/block.hpp"
#include "helper/platform.hpp"
#include "helper/resolver.hpp"
#include "helper/tools.hpp"
#include "helper/wg_quick.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

const std::string kTunnel(text::kTunnelName);
const std::string kAnchor(kPfAnchor);

std::filesystem::path name_file(const Paths& paths) { return paths.wireguard_run / (kTunnel + ".name"); }

// The utun interface that the name file names, whether or not it still exists.
std::optional<std::string> named_utun(const Paths& paths) {
  const auto content = read_regular(AT_FDCWD, name_file(paths).c_str());
  if (!content) return std::nullopt;
  return utun_of_name_file(*content);
}

bool interface_exists(const Paths& paths, const std::string& interface) {
  if (!paths.interfaces.empty()) {
    struct stat info {};
    return ::lstat((paths.interfaces / interface).c_str(), &info) == 0;
  }
  return ::if_nametoindex(interface.c_str()) != 0;
}

bool tunnel_present(const Paths& paths) {
  struct stat info {};
  if (::lstat(name_file(paths).c_str(), &info) != 0) return errno != ENOENT;  // unsure is present
  const auto utun = named_utun(paths);
  return utun && interface_exists(paths, *utun);
}

// What a killed wireguard-go leaves: its name file and its control socket, named after the utun.
void clear_wireguard_go_leftovers(const Paths& paths) {
  struct stat info {};
  for (const auto& name : {named_utun(paths).value_or(kTunnel) + ".sock", kTunnel + ".sock"}) {
    const auto socket = paths.wireguard_run / name;
    if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());
  }
  const auto name = name_file(paths);
  if (::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(name.c_str());
}

Result<Destination> resolve_endpoint(const contract::Endpoint& endpoint, const Paths& paths) {
  if (endpoint.family != Family::none) return Destination{endpoint.host, endpoint.port, endpoint.family};
  const auto asked = run_tool(paths, "dscacheutil", {"-q", "host", "-a", "name", endpoint.host});
  if (!asked) return std::unexpected(asked.error());
  const auto address = dscacheutil_address(asked->out);
  const Family family = address ? contract::address_family(*address) : Family::none;
  if (!asked->success() || family == Family::none) {
    return failure("Couldn't find the address of the VPN server " + endpoint.host + ".");
  }
  return Destination{*address, endpoint.port, family};
}

// Loads the anchor and takes a fresh reference on pf, then gives the one from before back: pf is
// enabled whatever happened to it meanwhile (disabled by hand, or restarted), and never for a
// moment without our reference.
Result<void> pf_block(const BlockSettings& settings, const Fd& dir, const Paths& paths) {
  const auto main_rules = run_tool(paths, "pfctl", {"-s", "rules"});
  if (!main_rules) return std::unexpected(main_rules.error());
  if (!evaluates_apple_anchors(main_rules->out)) {
    return failure("pf's main ruleset does not evaluate the anchors under com.apple (/etc/pf.conf has no anchor "
                   "\"com.apple/*\" line), so the block would not hold.");
  }
  if (auto loaded = tool(paths, "pfctl", {"-a", kAnchor, "-f", "-"}, pf_rules(settings)); !loaded) return loaded;
  const std::string old_token = read_small(dir, kPfTokenName);
  const auto enabled = run_tool(paths, "pfctl", {"-E"});
  if (!enabled) return std::unexpected(enabled.error());
  const auto token = pf_enable_token(enabled->err + enabled->out);
  if (!enabled->success() || !token) {
    // Without a reference of ours the anchor cannot be trusted to hold; with an old one it still
    // does, and stays for down.
    if (old_token.empty()) (void)tool(paths, "pfctl", {"-a", kAnchor, "-F", "all"});
    const std::string message = tool_message(enabled->err);
    return failure("pfctl -E failed: " + (message.empty() ? std::string("it gave no reference token") : message));
  }
  if (auto kept = write_file(dir, kPfTokenName, *token, 0600); !kept) return kept;
  if (!old_token.empty() && old_token != *token) (void)tool(paths, "pfctl", {"-X", old_token});
  return {};
}

// Empties the anchor and gives our reference back, so pf is as enabled as it was before.
Result<void> pf_unblock(const Fd& dir, const Paths& paths) {
  const std::string token = read_small(dir, kPfTokenName);
  // Without our reference the anchor never took effect: nothing of it can hold traffic back.
  if (auto flushed = tool(paths, "pfctl", {"-a", kAnchor, "-F", "all"}); !flushed && !token.empty()) return flushed;
  // Another holder's reference keeps pf on; ours goes. A token that pf no longer knows (pf was
  // restarted meanwhile) has nothing left to give back.
  if (!token.empty() && pf_enable_token("Token : " + token) == token) (void)tool(paths, "pfctl", {"-X", token});
  return remove_file(dir, kPfTokenName);
}

BlockSettings block_for(const Tunnel& tunnel, std::optional<std::string> utun) {
  return {.endpoint = tunnel.endpoint,
          .dns = tunnel.config.dns,
          .carried = tunnel.config.allowed_ips,
          .tunnel_networks = tunnel.config.addresses,
          .tunnel_interface = std::move(utun)};
}

Result<void> bring_up(const Tunnel& tunnel, const Fd& dir, const Paths& paths, const Before& before) {
  // Until wireguard-go has made the new utun, the anchor passes nothing through any tunnel.
  const auto running_utun = before.interface_was_there ? named_utun(paths) : std::nullopt;
  if (auto blocked = pf_block(block_for(tunnel, running_utun), dir, paths); !blocked) {
    return failure("Couldn't load the rules that keep traffic inside the tunnel, so it was not brought up: " +
                   blocked.error().text());
  }
  if (before.interface_was_there) {
    revert_tunnel_dns(before.dns, paths);
    if (!wg_quick_down(dir, paths)) clear_wireguard_go_leftovers(paths);
  } else if (before.had_marker) {
    revert_tunnel_dns(before.dns, paths);
    clear_wireguard_go_leftovers(paths);
  }
  if (auto noted = write_file(dir, kDnsRecordName, dns_record_line(tunnel.dns.method, tunnel.dns.dns), 0600); !noted) return noted;
  if (auto written = write_file(dir, copy_name(), wg_quick_copy(tunnel.config, tunnel.endpoint, std::nullopt), 0600);
      !written) {
    return written;
  }
  if (auto started = wg_quick("up", paths); !started) return started;
  // pf learns the tunnel's utun interface only now; the anchor is loaded again with it, and the
  // marker names it for the client, which cannot read the name file.
  const auto utun = named_utun(paths);
  if (!utun) return failure("wg-quick up left no tunnel interface that wireguard-go names.");
  if (auto marked = write_marker(paths, *utun); !marked) return marked;
  if (auto bound = pf_block(block_for(tunnel, utun), dir, paths); !bound) return bound;
  return set_tunnel_dns(tunnel.dns, paths);
}

Result<void> clear(const Fd& dir, const Paths& paths, bool interface_vanished, const DnsRecord& dns) {
  if (interface_vanished) {
    revert_tunnel_dns(dns, paths);
    clear_wireguard_go_leftovers(paths);
  }
  return pf_unblock(dir, paths);
}

}  // namespace

Paths mac_system_paths() {
  // Only root-owned tools: wg-quick and the Bash 4 it needs come with the helper, never from a
  // Homebrew folder that the user owns. Interfaces are asked of the system.
  return {.tool_path = std::string(kMacToolDir) + ":/usr/bin:/bin:/usr/sbin:/sbin",
          .run_dir = "/var/run/vpn-orvane",
          .state_dir = contract::kStateDir,
          .interfaces = {},
          .resolv_conf = "/etc/resolv.conf",
          .wireguard_run = "/var/run/wireguard",
          .platform = Platform::on_macos,
          .keep_dir = "/Library/Application Support/vpn-orvane"};
}

const PlatformSteps kMacSteps{.tunnel_present = tunnel_present,
                              .resolve_endpoint = resolve_endpoint,
                              .bring_up = bring_up,
                              .clear = clear};

std::optional<std::string> utun_of_name_file(std::string_view name_file) {
  if (name_file.ends_with('\n')) name_file.remove_suffix(1);
  if (!name_file.starts_with("utun")) return std::nullopt;
  const std::string_view number = name_file.substr(4);
  // utun0 to utun999 is more than a Mac makes; a longer number is not a name it wrote.
  if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0') ||
      !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(name_file);
}

std::optional<std::string> pf_enable_token(std::string_view pfctl_output) {
  constexpr std::string_view kLabel = "Token : ";
  const std::size_t at = pfctl_output.find(kLabel);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = pfctl_output.substr(at + kLabel.size());
  const std::size_t end = std::min(rest.find_first_not_of("0123456789"), rest.size());
  // A token is a decimal number; one of twenty digits fits pf's 64 bits.
  if (end == 0 || end > 20) return std::nullopt;
  return std::string(rest.substr(0, end));
}

bool evaluates_apple_anchors(std::string_view main_rules) {
  while (!main_rules.empty()) {
    const std::size_t end = main_rules.find('\n');
    const std::string_view line = text::trim(main_rules.substr(0, end));
    main_rules.remove_prefix(end == std::string_view::npos ? main_rules.size() : end + 1);
    // pfctl prints the stock line as `anchor "com.apple/*" all`.
    if (line == "anchor \"com.apple/*\"" || line.starts_with("anchor \"com.apple/*\" ")) return true;
  }
  return false;
}

std::optional<PipeIdentity> parse_pipe_identity(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits, auto& value) {
    if (digits.empty() || digits.size() > 20) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) return std::nullopt;
  return PipeIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

Result<void> require_pipe(int input, const std::optional<PipeIdentity>& expected) {
  struct stat info {};
  if (::fstat(input, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    return failure("Refused the tunnel configuration: it must come through a pipe.");
  }
  if (expected && (info.st_dev != expected->device || info.st_ino != expected->inode)) {
    return failure("Refused the tunnel configuration: it came through another pipe than the one the client made.");
  }
  return {};
}

Result<void> require_root_tools(std::string_view tool_path) {
  while (!tool_path.empty()) {
    const std::size_t end = tool_path.find(':');
    const std::filesystem::path folder(tool_path.substr(0, end));
    tool_path.remove_prefix(end == std::string_view::npos ? tool_path.size() : end + 1);
    // Through the links (/bin, /var), which only the owners of their folders can change.
    std::error_code missing;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, missing);
    if (missing) {
      return failure("Refused to run tools from " + folder.string() + ": it is missing; reinstall VPN Orvane.");
    }
    for (std::filesystem::path at = resolved;; at = at.parent_path()) {
      struct stat info {};
      if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failure("Refused to run tools from " + folder.string() + ": users other than root can change " +
                       at.string() + "; reinstall VPN Orvane.");
      }
      if (at == at.parent_path()) break;
    }
  }
  return {};
}

std::optional<std::string> dscacheutil_address(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    for (const std::string_view label : {"ip_address:", "ipv6_address:"}) {
      if (line.starts_with(label)) return std::string(text::trim(line.substr(label.size())));
    }
  }
  return std::nullopt;
}

}  // namespace orvane::helper
