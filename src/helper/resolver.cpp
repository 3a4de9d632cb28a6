/*
 * Sets the tunnel's DNS by one of three methods and keeps the system's resolv.conf from before, so
 * it can be put back exactly. choose_dns_method picks the method from what resolv.conf names and
 * what the system runs. set_tunnel_dns then hands the servers to resolved over D-Bus, to the
 * resolvconf tool, or writes the file itself. The kept record is written to the keep folder before
 * the file changes, in the render_kept/parse_kept format. restore_resolver reads that record back
 * and rewrites the old bytes only while the current file still matches what the helper left.
 * save_resolver, restore_resolver and recover_resolver all take the locked run folder as `dir`.
 */
#include "helper/resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include "contract/tunnel_check.hpp"
#include "helper/lan_links.hpp"
#include "helper/mac_dns.hpp"
#include "helper/tools.hpp"
#include "os/file_write.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

// Owned copy of the tunnel's interface name: the resolved link is looked up by it, and it is the
// default resolvconf entry name.
const std::string kTunnel(text::kTunnelName);
// Written first in every file the file method produces, so it is part of `written` and of the
// byte-for-byte comparison in put_back.
constexpr std::string_view kWrittenHeader =
    "# Written by vpn-orvane-tunnel while the VPN is connected; the earlier file comes back after.\n";

// A file of the keep folder, whole up to `limit` bytes; none when it is not there, not a regular
// file or larger.
std::optional<std::string> read_whole(int dir, const char* name, std::size_t limit) {
  // O_NOFOLLOW refuses a symlink at that name, and O_NONBLOCK keeps a FIFO from blocking the open;
  // fstat then turns away anything that is not a regular file.
  Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[16384];
  ssize_t n = 0;
  // Reads to end of file and retries on EINTR; any other error, or crossing `limit`, gives none
  // rather than part of the file, e.g. with limit 10 a 12-byte file fails on the read that brings
  // the total past 10.
  while ((n = ::read(file.get(), buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// resolv.conf as it is now, never through a link.
struct Current {
  // Starts as `other`, so every early return that sets no kind reports a file the helper can't
  // keep: an open failure other than ENOENT, a non-regular file, or a read error.
  enum class Kind { absent, regular, too_large, other } kind = Kind::other;
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  // Only permission and set-id bits are held (st_mode & 07777); for an absent file the defaults
  // stay, which kept_from carries into the record.
  mode_t mode = 0644;
};

// Opens without following links, so a resolv.conf that is a symlink reads as `other`, and ENOENT
// becomes `absent`. Owner, group and mode are taken before reading, so they are set even when the
// file turns out too large.
Current read_current(const Paths& paths) {
  Current current;
  Fd file(::open(paths.resolv_conf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0) {
    if (errno == ENOENT) current.kind = Current::Kind::absent;
    return current;
  }
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return current;
  current.uid = info.st_uid;
  current.gid = info.st_gid;
  current.mode = info.st_mode & 07777;
  char buffer[16384];
  ssize_t n = 0;
  while ((n = ::read(file.get(), buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return current;
    // Past kMaxResolverBytes the file is reported too_large with `bytes` holding only part of it;
    // kept_from copies bytes only for `regular`.
    if (current.bytes.size() + static_cast<std::size_t>(n) > kMaxResolverBytes) {
      current.kind = Current::Kind::too_large;
      return current;
    }
    current.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  current.kind = Current::Kind::regular;
  return current;
}

// Replaces resolv.conf whole, beside and renamed over, with the owner, group and mode given, so
// a reader never sees half a file. A file that is a mount point (a container's, or a test's)
// cannot be renamed over: that one is written in place, and keeps its own.
Result<void> put_resolver(const Paths& paths, std::string_view content, uid_t uid, gid_t gid, mode_t mode) {
  // The temporary file sits in the same folder, so renameat stays on one filesystem and replaces
  // atomically; e.g. /etc/resolv.conf gives /etc/.resolv.conf.vpn-orvane.
  const std::string name = paths.resolv_conf.filename().string();
  const std::string beside = "." + name + ".vpn-orvane";
  Fd dir(::open(paths.resolv_conf.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    (void)::unlinkat(dir.get(), beside.c_str(), 0);
    // O_CREAT|O_EXCL after the unlink makes sure a leftover under that name is never written
    // through, and 0600 keeps it private until fchmod sets the final mode.
    Fd file(::openat(dir.get(), beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode after the owner: a change of owner clears the set-id bits.
    const bool ready = file.get() >= 0 && os::write_all(file.get(), content).has_value() &&
                       ::fchown(file.get(), uid, gid) == 0 && ::fchmod(file.get(), mode) == 0 &&
                       ::fsync(file.get()) == 0;
    // Only a fully written, chowned, chmodded and synced file replaces the old one; the directory
    // fsync makes the rename itself durable.
    if (ready && ::renameat(dir.get(), beside.c_str(), dir.get(), name.c_str()) == 0) {
      (void)::fsync(dir.get());
      return {};
    }
    // On any failure the temporary file goes and the code falls through to writing in place, the
    // path a bind-mounted file takes since renaming over a mount point fails.
    if (file.get() >= 0) (void)::unlinkat(dir.get(), beside.c_str(), 0);
  }
  // O_TRUNC keeps the existing inode and with it the file's own owner, group and mode; uid, gid
  // and mode are not applied on this path.
  Fd file(::open(paths.resolv_conf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return io_failure("Couldn't write " + paths.resolv_conf.string(), errno);
  if (auto written = os::write_all(file.get(), content); !written) {
    return failure("Couldn't write " + paths.resolv_conf.string() + ": " + written.error().text());
  }
  return {};
}

// One table serves method_name, dns_record_line and parse_dns_record, so the record line, the kept
// record's first word and their parsing agree; DnsMethod::none has no entry.
constexpr std::array<std::pair<DnsMethod, std::string_view>, 3> kDnsMethodNames{
    {{DnsMethod::resolved, "resolved"}, {DnsMethod::resolvconf, "resolvconf"}, {DnsMethod::file, "file"}}};

// Returns "none" for DnsMethod::none; parse_kept takes that word back as none without looking it
// up.
std::string_view method_name(DnsMethod method) {
  for (const auto& [known, name] : kDnsMethodNames) {
    if (known == method) return name;
  }
  return "none";
}

// Splits at single spaces after trimming, e.g. "kept file 1" gives three views into `line`, whose
// storage must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = text::trim(line)).empty()) {
    words.push_back(line.substr(0, line.find(' ')));
    line.remove_prefix(words.back().size());
  }
  return words;
}

// Succeeds only when the whole word parses in `base`: "12x", "" or a value out of Number's range
// give none.
template <class Number>
std::optional<Number> number_of(std::string_view word, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

std::optional<KeptResolver> load_kept(const Fd& keep) {
  // The limit allows both bodies at kMaxResolverBytes each, plus 4096 bytes for the header line; a
  // missing, larger or unparsable record all come out as none.
  const auto text = read_whole(keep.get(), kKeptResolverName, 2 * kMaxResolverBytes + 4096);
  return text ? parse_kept(*text) : std::nullopt;
}

Result<void> store_kept(const Paths& paths, const KeptResolver& kept) {
  auto keep = open_keep_dir(paths);
  if (!keep) return std::unexpected(keep.error());
  return write_file(*keep, kKeptResolverName, render_kept(kept), 0600);
}

// Only a regular file counts as existed and gives its bytes; for an absent one the owner, group
// and mode are Current's defaults (0, 0, 0644). The caller fills in method, dns and written.
KeptResolver kept_from(const Current& current) {
  KeptResolver kept;
  kept.existed = current.kind == Current::Kind::regular;
  kept.uid = current.uid;
  kept.gid = current.gid;
  kept.mode = current.mode;
  if (kept.existed) kept.before = current.bytes;
  return kept;
}

// Puts back what `kept` holds while resolv.conf is still the helper's own.
void put_back(const KeptResolver& kept, const Paths& paths) {
  // Read without following links: a resolv.conf that is now a link, too large or gone is left
  // untouched.
  const Current current = read_current(paths);
  if (current.kind != Current::Kind::regular) return;
  bool ours = false;
  // File method: ours only when the bytes equal exactly what was written, header included.
  if (kept.method == DnsMethod::file) ours = current.bytes == kept.written;
  if (kept.method == DnsMethod::resolvconf && kept.existed && current.bytes != kept.before) {
    ours = std::ranges::all_of(nameservers(current.bytes), [&](const std::string& server) {
      return std::ranges::find(kept.dns, server) != kept.dns.end();
    });
  }
  if (!ours) return;
  // A file that did not exist before was created by the helper, so it is removed rather than
  // rewritten.
  if (kept.existed) {
    (void)put_resolver(paths, kept.before, kept.uid, kept.gid, kept.mode);
  } else {
    (void)::unlink(paths.resolv_conf.c_str());
  }
}

// An older helper kept the file in the run folder, with no record of what it wrote.
void restore_from_run_folder(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns) {
  // A saved copy with no nameserver lines is ignored. The record takes the present owner, group
  // and mode, so a rewrite keeps them, and put_back still rewrites only when the file names
  // nothing but tunnel_dns.
  const std::string saved = read_small(dir, kSavedResolverName);
  if (saved.empty() || nameservers(saved).empty()) return;
  KeptResolver kept = kept_from(read_current(paths));
  kept.method = DnsMethod::resolvconf;
  kept.dns = tunnel_dns;
  kept.existed = true;
  kept.before = saved;
  put_back(kept, paths);
}

// Order on the tunnel link: servers, then routing domains, then default route. Other links'
// domains change only after the plan is noted in the run folder.
Result<void> set_resolved_dns(const DnsRecord& record, const Paths& paths) {
  if (!paths.resolved_bus) return failure("Couldn't set the tunnel's DNS: systemd-resolved is not on the system bus.");
  ResolvedBus& bus = *paths.resolved_bus;
  const auto index = bus.link_index(kTunnel);
  if (!index) return std::unexpected(index.error());
  if (auto set = bus.set_link_dns(*index, record.dns); !set) return set;
  // Every name goes to the tunnel ("~.") but those under a local network's local domains, which
  // stay with that network's link (lan_links.hpp); its public domains move here, so that names
  // under them go through the tunnel alone.
  // Without the gate, the block refuses every query to a local network's resolver: names under
  // the networks' domains are asked of the tunnel too, which answers at once.
  const auto listed = bus.domains();
  // If the bus can't list domains, the plan stays empty: only "~." goes to the tunnel and no other
  // link is touched.
  LanLinkPlan plan;
  if (listed) plan = plan_lan_links(*listed, *index, *PublicSuffixes::load(), record.lan_gate);
  // As in resolved's SetLinkDomains, the flag marks a routing-only domain, so "." with true is the
  // "~." catch-all.
  std::vector<LinkDomain> routing{{*index, ".", true}};
  for (const auto& domain : plan.tunnel_routed) routing.push_back({*index, domain, true});
  if (auto routed = bus.set_link_domains(*index, routing); !routed) return routed;
  if (auto defaulted = bus.set_link_default_route(*index, true); !defaulted) return defaulted;
  // With no other link to change, nothing is noted, so give_back_lan_links later finds no file and
  // does nothing.
  if (plan.changes.empty()) return {};
  auto dir = open_own_dir(paths.run_dir, 0700);
  if (!dir) return std::unexpected(dir.error());
  // Noted before any link changes, so that down gives back whatever was taken.
  if (auto noted = write_file(*dir, kLanLinksName, render_lan_links(plan.changes), 0600); !noted) return noted;
  for (const auto& change : plan.changes) {
    // A link that went meanwhile took its domains along.
    (void)bus.set_link_domains(change.ifindex, change.after);
  }
  return {};
}

// The local networks' links get back the domains that up took, unless something set others.
void give_back_lan_links(const Paths& paths) {
  // No note means nothing to give back, either because up changed no other link or because down
  // already ran.
  auto dir = open_own_dir(paths.run_dir, 0700);
  if (!dir || !has_file(*dir, kLanLinksName)) return;
  // resolved_bus is used unchecked; revert_tunnel_dns, the caller, checks it first.
  const auto listed = paths.resolved_bus->domains();
  // The note is removed even when the domains couldn't be listed, so a later down doesn't retry.
  if (listed) {
    // links_to_give_back compares each noted change with the domains each link has now, and only
    // the changes it returns are restored.
    for (const auto& change : links_to_give_back(parse_lan_links(read_small(*dir, kLanLinksName)), *listed)) {
      (void)paths.resolved_bus->set_link_domains(change.ifindex, change.before);
    }
  }
  (void)remove_file(*dir, kLanLinksName);
}

Result<void> set_file_dns(const DnsRecord& record, const Paths& paths) {
  auto keep = open_keep_dir(paths);
  if (!keep) return std::unexpected(keep.error());
  // Both the current file and any earlier record are read before anything is written, so the
  // choice below sees the state from before this up.
  const Current current = read_current(paths);
  const auto loaded = load_kept(*keep);
  KeptResolver kept;
  // Still the helper's own (a switch of location): what was there before stays what was kept.
  if (loaded && loaded->method == DnsMethod::file && current.kind == Current::Kind::regular &&
      current.bytes == loaded->written) {
    kept = *loaded;
  } else if (current.kind == Current::Kind::regular || current.kind == Current::Kind::absent) {
    // Otherwise the present file, or its absence, becomes what comes back; a record from another
    // method, or one whose written no longer matches, is replaced.
    kept = kept_from(current);
  } else {
    // A too-large or non-regular resolv.conf is refused before the record or the file changes.
    return failure("Couldn't set the tunnel's DNS: " + paths.resolv_conf.string() +
                   (current.kind == Current::Kind::too_large ? " is larger than 1 MiB, too large to keep and put back whole."
                                                             : " is not a plain file that the helper can keep."));
  }
  kept.method = DnsMethod::file;
  kept.dns = record.dns;
  // The servers are in `written`; put_back compares the file against these bytes.
  kept.written = tunnel_resolv_conf(record.dns);
  // Kept before the file changes: whatever moment a crash picks, what is there is either the
  // file from before or the one the record names.
  if (auto stored = write_file(*keep, kKeptResolverName, render_kept(kept), 0600); !stored) return stored;
  // A file the helper creates gets owner 0, group 0 and mode 0644; one it replaces keeps the
  // owner, group and mode it had.
  return kept.existed ? put_resolver(paths, kept.written, kept.uid, kept.gid, kept.mode)
                      : put_resolver(paths, kept.written, 0, 0, 0644);
}

}  // namespace

std::string render_kept(const KeptResolver& kept) {
  char mode[8];
  // A mode of at most 07777 is four octal digits, so mode[8] always holds it.
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(kept.mode & 07777));
  std::string text = "kept " + std::string(method_name(kept.method)) + " " + (kept.existed ? "1" : "0") + " " +
                     std::to_string(kept.uid) + " " + std::to_string(kept.gid) + " " + mode + " " +
                     std::to_string(kept.before.size()) + " " + std::to_string(kept.written.size());
  for (const auto& server : kept.dns) text += " " + server;
  return text + "\n" + kept.before + kept.written;
}

// Mirrors render_kept; anything out of shape gives none rather than part of a record.
std::optional<KeptResolver> parse_kept(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const auto words = words_of(text.substr(0, end));
  text.remove_prefix(end + 1);
  // The eight fixed words are required; any further words are servers.
  if (words.size() < 8 || words[0] != "kept" || (words[2] != "0" && words[2] != "1")) return std::nullopt;
  KeptResolver kept;
  // The method word goes through parse_dns_record, which accepts a bare method name with no
  // servers.
  if (words[1] != "none") {
    const auto record = parse_dns_record(words[1]);
    if (!record) return std::nullopt;
    kept.method = record->method;
  }
  kept.existed = words[2] == "1";
  const auto uid = number_of<uid_t>(words[3]);
  const auto gid = number_of<gid_t>(words[4]);
  const auto mode = number_of<unsigned>(words[5], 8);
  const auto before = number_of<std::size_t>(words[6]);
  const auto written = number_of<std::size_t>(words[7]);
  // The sizes must account for every byte after the header, so a truncated or padded record is
  // refused, e.g. sizes 20 and 120 need exactly 140 bytes.
  if (!uid || !gid || !mode || *mode > 07777 || !before || !written || *before + *written != text.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 8; i < words.size(); ++i) {
    // Server words must be numeric addresses of either family, the same check parse_dns_record
    // applies.
    if (contract::address_family(words[i]) == contract::Family::none) return std::nullopt;
    kept.dns.emplace_back(words[i]);
  }
  kept.uid = *uid;
  kept.gid = *gid;
  kept.mode = static_cast<mode_t>(*mode);
  // Because the sizes add up to text.size(), `before` takes the first *before bytes and `written`
  // takes all the rest.
  kept.before = std::string(text.substr(0, *before));
  kept.written = std::string(text.substr(*before));
  return kept;
}

// An empty keep_dir falls back to the run folder.
Result<Fd> open_keep_dir(const Paths& paths) {
  return open_own_dir(paths.keep_dir.empty() ? paths.run_dir : paths.keep_dir, 0700);
}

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
  // Whatever is kept is from a tunnel that a reboot took away.
  restore_resolver(dir, paths, {});
  // Read after that restore, so what is kept is the file once any leftover has been put back. A
  // link, a non-regular file or a too-large file is not kept, and a failed store is ignored.
  const Current current = read_current(paths);
  if (current.kind == Current::Kind::regular || current.kind == Current::Kind::absent) {
    (void)store_kept(paths, kept_from(current));
  }
}

// The keep folder's record wins; the run folder's saved copy is used only when no record loads.
// Both are removed afterwards (the record only when the keep folder opens), so a restore happens
// once.
void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns) {
  if (auto keep = open_keep_dir(paths)) {
    if (const auto kept = load_kept(*keep)) {
      put_back(*kept, paths);
    } else {
      restore_from_run_folder(dir, paths, tunnel_dns);
    }
    (void)remove_file(*keep, kKeptResolverName);
  }
  (void)remove_file(dir, kSavedResolverName);
  // On macOS the network services' DNS is reverted here as well.
  if (paths.platform == Platform::on_macos) revert_mac_dns(paths);
}

// lstat only, so neither folder is created; a symlink at either name counts as well. The macOS DNS
// record counts the same as the resolv.conf record.
bool has_kept_resolver(const Paths& paths) {
  const auto& keep = paths.keep_dir.empty() ? paths.run_dir : paths.keep_dir;
  struct stat info {};
  return ::lstat((keep / kKeptResolverName).c_str(), &info) == 0 || ::lstat((keep / kMacDnsName).c_str(), &info) == 0;
}

// tunnel_dns is empty here, so a saved copy from the run folder comes back only when the current
// file names no nameserver at all.
void recover_resolver(const Fd& dir, const Paths& paths) {
  if (!has_marker(paths)) restore_resolver(dir, paths, {});
}

// Splits tool_path at ':' and skips empty entries; e.g. "/usr/sbin::/sbin" checks
// /usr/sbin/resolvconf, then /sbin/resolvconf.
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
  std::string content(kWrittenHeader);
  for (const auto& server : dns) content += "nameserver " + server + "\n";
  return content;
}

Result<DnsMethod> choose_dns_method(const Paths& paths, const std::vector<std::string>& dns) {
  // A tunnel without servers leaves DNS alone, and every later step returns early on none.
  if (dns.empty()) return DnsMethod::none;
  // macOS: the helper sets every network service's DNS itself, with networksetup.
  if (paths.platform == Platform::on_macos) return DnsMethod::resolvconf;
  // Through a link too: resolved's stub file is a link into /run.
  Fd file(::open(paths.resolv_conf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Reads at most until a read brings the content to 64 KiB or more, which is enough to find the
  // stub; an error or EINTR simply ends the read.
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
    if (server == "127.0.0.53" || server == "127.0.0.54") return DnsMethod::resolved;
  }
  // resolved present on the bus wins even when resolv.conf doesn't name its stub.
  if (paths.resolved_bus && paths.resolved_bus->present()) return DnsMethod::resolved;
  if (has_resolvconf(paths)) return DnsMethod::resolvconf;
  struct stat info {};
  // lstat here: a link or other non-regular resolv.conf is something the file method can't keep,
  // so it is refused before any change.
  if (::lstat(paths.resolv_conf.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return failure("Couldn't set the tunnel's DNS: " + paths.resolv_conf.string() +
                   " is not a plain file and no resolver service keeps it; install openresolv.");
  }
  if (read_current(paths).kind == Current::Kind::too_large) {
    return failure("Couldn't set the tunnel's DNS: " + paths.resolv_conf.string() +
                   " is larger than 1 MiB, too large to keep and put back whole.");
  }
  return DnsMethod::file;
}

// DnsMethod::none has no entry, so its line is the servers alone (or just "\n"), and
// parse_dns_record gives none for it.
std::string dns_record_line(DnsMethod method, const std::vector<std::string>& dns) {
  std::string line;
  for (const auto& [known, name] : kDnsMethodNames) {
    if (known == method) line = std::string(name);
  }
  for (const auto& server : dns) line += " " + server;
  return line + "\n";
}

std::optional<DnsRecord> parse_dns_record(std::string_view line) {
  line = text::trim(line);
  const std::string_view name = line.substr(0, line.find(' '));
  DnsRecord record;
  for (const auto& [known, known_name] : kDnsMethodNames) {
    if (known_name == name) record.method = known;
  }
  if (record.method == DnsMethod::none) return std::nullopt;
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

Result<void> set_tunnel_dns(const DnsRecord& record, const Paths& paths) {
  if (record.method == DnsMethod::none) return {};
  // macOS goes first, whatever the recorded method.
  if (paths.platform == Platform::on_macos) return set_mac_dns(record.dns, paths);
  if (record.method == DnsMethod::resolved) return set_resolved_dns(record, paths);
  if (record.method == DnsMethod::file) return set_file_dns(record, paths);
  // As wg-quick would: the tunnel's servers, ahead of every other interface's and alone.
  if (auto keep = open_keep_dir(paths)) {
    // What restore_resolver needs to tell resolvconf's leftovers from a file written meanwhile.
    if (auto kept = load_kept(*keep); kept && kept->method != DnsMethod::file) {
      // A record with method none, as save_resolver stores it, becomes resolvconf with the
      // tunnel's servers. A file-method record is left alone, and without a record nothing is
      // written.
      kept->method = DnsMethod::resolvconf;
      kept->dns = record.dns;
      (void)write_file(*keep, kKeptResolverName, render_kept(*kept), 0600);
    }
  }
  // The servers reach resolvconf on standard input as a resolv.conf fragment, with -m 0 and -x as
  // wg-quick passes them.
  std::string servers;
  for (const auto& server : record.dns) servers += "nameserver " + server + "\n";
  return tool(paths, "resolvconf", {"-a", resolvconf_name(paths), "-m", "0", "-x"}, servers);
}

void revert_tunnel_dns(const DnsRecord& record, const Paths& paths) {
  if (record.method == DnsMethod::none) return;
  if (paths.platform == Platform::on_macos) return revert_mac_dns(paths);
  // The lan links get their domains back only after the tunnel link has forgotten its settings;
  // the file method reverts nothing here, since restore_resolver puts the file back.
  if (record.method == DnsMethod::resolved && paths.resolved_bus) {
    if (const auto index = paths.resolved_bus->link_index(kTunnel)) (void)paths.resolved_bus->revert_link(*index);
    give_back_lan_links(paths);
  }
  // Run with -f, as wg-quick runs it, so an entry that is already gone is not an error.
  if (record.method == DnsMethod::resolvconf) (void)tool(paths, "resolvconf", {"-d", resolvconf_name(paths), "-f"});
}

// wg-quick's name for the tunnel in resolvconf: with Debian's resolvconf an interface-order
// pattern such as "tun*" gives it the prefix "tun.".
std::string resolvconf_name(const Paths& paths) {
  // A missing or unreadable interface-order gives "", and so the plain tunnel name.
  const std::string order =
      read_regular(AT_FDCWD, (paths.resolv_conf.parent_path() / "resolvconf/interface-order").c_str()).value_or("");
  std::string_view rest = order;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Lines are not trimmed: only one ending in '*' with something before it counts, and the first
    // whose stem is letters, digits and '-' wins. E.g. "tun*" gives "tun." plus the tunnel name,
    // while "wg[0-9]*" is skipped.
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
