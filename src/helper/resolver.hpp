#pragma once

// The tunnel's DNS, set by one of three methods chosen from what the system runs, and taken away
// exactly:
//   resolved    systemd-resolved (resolv.conf names its stub, or it holds its name on the system
//               bus): the tunnel link gets the servers, the routing domain "~." (and the other
//               links' domains, so their names are asked through the tunnel too) and the default
//               route, through resolved's D-Bus interface (resolved_bus.hpp); reverting the link
//               takes them away.
//   resolvconf  openresolv or Debian's resolvconf: the helper hands the servers to it, as
//               wg-quick would. On macOS this method is the helper's own networksetup (mac_dns.hpp).
//   file        no resolver service at all: the helper writes /etc/resolv.conf itself and puts
//               the one from before back, unless something else rewrote it meanwhile.
// wg-quick's copy of the configuration has no DNS line: the helper sets DNS itself, so that a
// switch of location that keeps the servers keeps resolvconf's entry as it is.
//
// What was there before is kept in the keep folder (Paths::keep_dir), which a reboot does not
// empty, with what the helper put in its place: resolv.conf with its owner, group and mode, and
// on macOS each network service's DNS. It comes back at disconnect, or at the first request after
// a reboot that took the tunnel away, as long as what is there is still the helper's own.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "helper/paths.hpp"
#include "helper/resolved_bus.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

enum class DnsMethod { none, resolved, resolvconf, file };

// The method for a tunnel with `dns` servers (none without any); refused with one line before
// anything changes when the system's resolv.conf is nothing the helper may replace.
[[nodiscard]] Result<DnsMethod> choose_dns_method(const Paths& paths, const std::vector<std::string>& dns);

// The method and the servers, as the run folder keeps them for down: "METHOD SERVER...".
std::string dns_record_line(DnsMethod method, const std::vector<std::string>& dns);
struct DnsRecord {
  DnsMethod method = DnsMethod::none;
  std::vector<std::string> dns;
  // resolved, with the block's gate for its queries to local networks (not kept in the record):
  // local names stay with their network's link. Without the gate every domain is the tunnel's.
  bool lan_gate = false;
};
std::optional<DnsRecord> parse_dns_record(std::string_view line);
inline constexpr const char* kDnsRecordName = "resolver";

// The tunnel link's routing domains beside "~." (lan_links.hpp), at most:
// More would only come from a misconfigured or hostile network; the tunnel's "~." covers the rest.
inline constexpr std::size_t kMaxRoutedDomains = 64;

// Gives the running tunnel its DNS. On macOS: every network service's, with networksetup.
[[nodiscard]] Result<void> set_tunnel_dns(const DnsRecord& record, const Paths& paths);

// Before the tunnel goes: resolved forgets the link's settings, resolvconf the tunnel's entry, and
// macOS's network services get their own DNS back. No failure: a link that vanished took
// resolved's along.
void revert_tunnel_dns(const DnsRecord& record, const Paths& paths);

// The nameserver lines of a resolv.conf, in order.
std::vector<std::string> nameservers(std::string_view resolv_conf);

// Keeps the system's resolv.conf from before the first up in the keep folder, after putting back
// one that a tunnel lost in a reboot left there. `dir` is the locked run folder.
void save_resolver(const Fd& dir, const Paths& paths);

// After the tunnel went, the file from before comes back, with its owner, group and mode: on the
// file method when resolv.conf is still byte for byte what the helper wrote; on the resolvconf method
// when it names nothing but the tunnel's servers (what a resolvconf that never knew the
// nameservers from before, such as openresolv with a file that a DHCP client wrote itself,
// leaves). A file that something else wrote meanwhile stays. Either way the kept copy goes.
// On macOS the network services' DNS comes back too.
void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns);

// At the start of every up and down, with the run folder `dir` locked: when no tunnel is marked
// (a reboot took it), whatever the keep folder still holds is put back as restore_resolver would.
void recover_resolver(const Fd& dir, const Paths& paths);

// Whether the keep folder holds anything to put back, seen without making or locking a folder:
// a down with nothing marked needs the run folder only then.
bool has_kept_resolver(const Paths& paths);

// The largest resolv.conf that the helper keeps; the file method refuses a larger one.
inline constexpr std::size_t kMaxResolverBytes = 1 << 20;

// What the keep folder holds of resolv.conf: what was there before the tunnel (`existed`, its
// bytes, owner, group and mode), the method, the tunnel's servers and what the helper wrote.
struct KeptResolver {
  DnsMethod method = DnsMethod::none;
  std::vector<std::string> dns;
  bool existed = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
  std::string before;
  std::string written;
  bool operator==(const KeptResolver&) const = default;
};
std::string render_kept(const KeptResolver& kept);
std::optional<KeptResolver> parse_kept(std::string_view text);
inline constexpr const char* kKeptResolverName = "resolv.conf.kept";

// The keep folder, root's alone, made when missing.
[[nodiscard]] Result<Fd> open_keep_dir(const Paths& paths);

// The resolv.conf that the file method writes.
std::string tunnel_resolv_conf(const std::vector<std::string>& dns);

// resolvconf on the tools' PATH, as wg-quick would find it.
bool has_resolvconf(const Paths& paths);

// wg-quick's name for the tunnel in resolvconf.
std::string resolvconf_name(const Paths& paths);

// Where an older helper kept resolv.conf in the run folder; still read, then removed.
inline constexpr const char* kSavedResolverName = "resolv.conf.before";

}  // namespace orvane::helper
