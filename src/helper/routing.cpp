/*
 * Picks the routing table and mark for the tunnel. From a noted mark, it also removes what
 * wg-quick may have left for this tunnel: ip rules, nftables tables, the resolvconf entry and a
 * stale control socket. choose_fwmark probes tables with `ip route show`, and note_fwmark stores
 * the choice in the run folder. noted_fwmark and clear_wg_quick_leftovers read that choice back,
 * so the mark must be noted before cleanup can find its rules.
 */
#include "helper/routing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/resolver.hpp"
#include "helper/tools.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;

const std::string kTunnel(text::kTunnelName);
constexpr std::array<const char*, 2> kFamilies = {"-4", "-6"};

// The lines of `ip rule show` as (priority, the rest).
std::vector<std::pair<unsigned, std::string>> rules_of(const Paths& paths, const char* family) {
  std::vector<std::pair<unsigned, std::string>> rules;
  const auto shown = run_tool(paths, "ip", {family, "rule", "show"});
  if (!shown || !shown->success()) return rules;
  std::string_view rest = shown->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    unsigned priority = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), priority);
    if (error != std::errc() || stop == line.data() + line.size() || *stop != ':') continue;
    rules.emplace_back(priority, std::string(text::trim(line.substr(static_cast<std::size_t>(stop - line.data()) + 1))));
  }
  return rules;
}

// Blank, non-numeric or zero text counts as nothing noted.
std::optional<unsigned> read_number(const Fd& dir, const char* name) {
  const std::string text(text::trim(read_small(dir, name)));
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Lowercase hex with "0x", as ip prints fwmarks, e.g. 51820 gives "0xca6c".
std::string hex(unsigned value) {
  char text[16];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, 16);
  (void)error;
  return "0x" + std::string(text, end);
}

}  // namespace

// A full tunnel's mark is its table number. A table counts as taken once either family lists a
// route in it, and an ip that can't run fails at once.
Result<unsigned> choose_fwmark(const Paths& paths, bool full_tunnel) {
  if (!full_tunnel) return kSplitTunnelMark;
  // The table wg-quick would take itself: the first from 51820 on with no route in either family.
  for (unsigned table = 51820; table < 51820 + 256; ++table) {
    const auto v4 = run_tool(paths, "ip", {"-4", "route", "show", "table", std::to_string(table)});
    if (!v4) return std::unexpected(v4.error());
    if (!text::trim(v4->out).empty()) continue;
    const auto v6 = run_tool(paths, "ip", {"-6", "route", "show", "table", std::to_string(table)});
    if (!v6) return std::unexpected(v6.error());
    if (text::trim(v6->out).empty()) return table;
  }
  return failure("Couldn't find a free routing table for the tunnel.");
}

Result<void> note_fwmark(const Fd& dir, unsigned mark) {
  return write_file(dir, kFwmarkName, std::to_string(mark) + "\n", 0600);
}

std::optional<unsigned> noted_fwmark(const Fd& dir) { return read_number(dir, kFwmarkName); }

void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths) {
  // Only rules of the exact shape that wg-quick gave this tunnel: "not fwmark N lookup N", and
  // the "suppress_prefixlength 0" rule it added just before that one; an administrator's rule,
  // at any priority, is never of both shapes at once.
  if (const auto table = read_number(dir, kFwmarkName)) {
    const std::string number = std::to_string(*table);
    // Matches ip's text for wg-quick's rule exactly, e.g. table 51820 gives "not from all fwmark
    // 0xca6c lookup 51820".
    const std::string ours = "not from all fwmark " + hex(*table) + " lookup " + number;
    for (const char* family : kFamilies) {
      const auto rules = rules_of(paths, family);
      for (const auto& [priority, rule] : rules) {
        if (rule != ours) continue;
        (void)tool(paths, "ip", {family, "rule", "delete", "priority", std::to_string(priority), "not", "fwmark", number,
                                 "table", number});
        // The suppressor must sit exactly one priority below the matched rule, e.g. 32763 under
        // 32764, looked up in the list read before any deletion.
        const bool suppressor = std::ranges::any_of(rules, [&, p = priority](const auto& other) {
          return other.first + 1 == p && other.second == "from all lookup main suppress_prefixlength 0";
        });
        if (suppressor) {
          (void)tool(paths, "ip", {family, "rule", "delete", "priority", std::to_string(priority - 1), "table", "main",
                                   "suppress_prefixlength", "0"});
        }
      }
    }
  }
  // Table names are matched as whole lines of `list tables`, and both deletions go to nft in one
  // script.
  if (const auto tables = nft(paths, "list tables\n")) {
    std::string script;
    for (const char* family : {"ip", "ip6"}) {
      const std::string table = std::string("table ") + family + " wg-quick-" + kTunnel;
      if (tables->find(table + "\n") != std::string::npos) script += "delete " + table + "\n";
    }
    if (!script.empty()) (void)nft(paths, script);
  }
  (void)tool(paths, "resolvconf", {"-d", resolvconf_name(paths), "-f"});
  // A wireguard-go that was killed leaves its control socket behind.
  const fs::path socket = paths.wireguard_run / (kTunnel + ".sock");
  struct stat info {};
  // lstat and S_ISSOCK make sure only a socket is unlinked, never a link or a plain file.
  if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());
}

}  // namespace orvane::helper
