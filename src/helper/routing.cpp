#include "helper/routing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "helper/resolver.hpp"
#include "helper/tools.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;

const std::string kTunnel(text::kTunnelName);
// Our routing rule for the service exception: ahead of wg-quick's, which take the numbers just
// below the main table's 32766.
constexpr const char* kServiceRulePriority = "32000";

constexpr std::array<const char*, 2> kFamilies = {"-4", "-6"};

// Deletes rules matching `selector` while `ip rule show` lists one containing `listed`.
void delete_rules(const Paths& paths, const char* family, std::string_view listed, std::vector<std::string> selector) {
  for (int tries = 0; tries < 16; ++tries) {
    const auto shown = run_tool(paths, "ip", {family, "rule", "show"});
    if (!shown || !shown->success() || shown->out.find(listed) == std::string::npos) return;
    std::vector<std::string> args{family, "rule", "delete"};
    args.insert(args.end(), selector.begin(), selector.end());
    if (!tool(paths, "ip", std::move(args))) return;
  }
}

std::optional<unsigned> read_fwmark(const Fd& dir) {
  const std::string text(text::trim(read_small(dir, kFwmarkName)));
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

void remove_service_rules(const Paths& paths) {
  for (const char* family : kFamilies) {
    delete_rules(paths, family, std::string(kServiceRulePriority) + ":", {"priority", kServiceRulePriority});
  }
}

Result<void> add_service_rule(const Destination& service, const Paths& paths) {
  return tool(paths, "ip",
              {service.family == Family::v6 ? "-6" : "-4", "rule", "add", "to", service.address, "ipproto", "tcp",
               "dport", std::to_string(service.port), "lookup", "main", "priority", kServiceRulePriority});
}

void note_fwmark(const Fd& dir, const Paths& paths) {
  const auto shown = run_tool(paths, "wg", {"show", kTunnel, "fwmark"});
  if (!shown || !shown->success()) return;
  const std::string mark(text::trim(shown->out));
  unsigned value = 0;
  const int base = mark.starts_with("0x") ? 16 : 10;
  const char* begin = mark.data() + (base == 16 ? 2 : 0);
  const auto [end, error] = std::from_chars(begin, mark.data() + mark.size(), value, base);
  if (error == std::errc() && end == mark.data() + mark.size() && value != 0) {
    (void)write_file(dir, kFwmarkName, std::to_string(value) + "\n", 0600);
  } else {
    (void)remove_file(dir, kFwmarkName);
  }
}

void clear_wg_quick_leftovers(const Fd& dir, const Paths& paths) {
  if (const auto table = read_fwmark(dir)) {
    const std::string number = std::to_string(*table);
    for (const char* family : kFamilies) {
      const auto shown = run_tool(paths, "ip", {family, "rule", "show"});
      if (!shown || !shown->success() || shown->out.find("lookup " + number) == std::string::npos) continue;
      delete_rules(paths, family, "lookup " + number, {"table", number});
      // One suppressing rule of the two that each full tunnel adds; another tunnel's stays.
      if (shown->out.find("suppress_prefixlength 0") != std::string::npos) {
        (void)tool(paths, "ip", {family, "rule", "delete", "table", "main", "suppress_prefixlength", "0"});
      }
    }
  }
  const auto tables = run_tool(paths, "nft", {"list", "tables"});
  if (tables && tables->success()) {
    std::string script;
    for (const char* family : {"ip", "ip6"}) {
      const std::string table = std::string("table ") + family + " wg-quick-" + kTunnel;
      if (tables->out.find(table + "\n") != std::string::npos) script += "delete " + table + "\n";
    }
    if (!script.empty()) (void)tool(paths, "nft", {"-f", "-"}, script);
  }
  (void)tool(paths, "resolvconf", {"-d", resolvconf_name(paths), "-f"});
  // A wireguard-go that was killed leaves its control socket behind.
  const fs::path socket = paths.wireguard_run / (kTunnel + ".sock");
  struct stat info {};
  if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());
}

}  // namespace orvane::helper
