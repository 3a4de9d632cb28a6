/*
 * Works out which domains of resolved's other links move to the tunnel's link, records those
 * changes in the run folder and decides which of them to undo. plan_lan_links turns resolved's
 * listing into the names routed to the tunnel and the per-link changes. render_lan_links writes
 * those changes as text, and parse_lan_links reads that text back at down. links_to_give_back then
 * keeps only the links whose current domains still equal the recorded after list.
 */
#include "helper/lan_links.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "contract/tunnel_check.hpp"
#include "helper/resolver.hpp"

namespace orvane::helper {
namespace {

// Drops one trailing dot, so "home.lan." and "home.lan" compare equal; "." alone is kept as it is.
std::string bare(std::string_view name) {
  if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// What the record can hold on one line: resolved writes its names escaped, with no blanks.
bool recordable(std::string_view name) {
  return !name.empty() && name.size() <= 254 &&
         std::ranges::all_of(name, [](char c) { return c > ' ' && c < 0x7f; });
}

// Strips trailing dots and orders by name, then search before routing, so the comparison below
// ignores the order in which resolved lists a link's domains.
std::vector<LinkDomain> sorted(std::vector<LinkDomain> domains) {
  for (auto& domain : domains) domain.domain = bare(domain.domain);
  std::ranges::sort(domains, [](const LinkDomain& a, const LinkDomain& b) {
    return a.domain != b.domain ? a.domain < b.domain : a.routing_only < b.routing_only;
  });
  return domains;
}

}  // namespace

LanLinkPlan plan_lan_links(const std::vector<LinkDomain>& listed, int tunnel_ifindex, const PublicSuffixes& suffixes,
                           bool keep_local) {
  LanLinkPlan plan;
  const auto route = [&plan](std::string_view domain) {
    const std::string name = bare(domain);
    // Each name goes in once and none beyond kMaxRoutedDomains; anything that is not a host name
    // is not routed.
    if (contract::is_host_name(name) && plan.tunnel_routed.size() < kMaxRoutedDomains &&
        std::ranges::find(plan.tunnel_routed, name) == plan.tunnel_routed.end()) {
      plan.tunnel_routed.push_back(name);
    }
  };
  std::map<int, LanLinkChange> links;
  for (const auto& item : listed) {
    if (item.ifindex == tunnel_ifindex || !recordable(item.domain)) continue;
    const bool stays = keep_local && is_local_domain(item.domain, suffixes);
    if (!stays) route(item.domain);
    // Global domains come from resolved.conf, the administrator's, not a network's: never changed.
    if (item.ifindex <= 0) continue;
    auto& link = links[item.ifindex];
    link.ifindex = item.ifindex;
    link.before.push_back(item);
    // With keep_local false every domain lands in after, so before and after match in size and no
    // link changes.
    if (stays || !keep_local) link.after.push_back(item);
  }
  for (auto& [index, link] : links) {
    // The map yields the changes in ifindex order; a link that holds only local domains has after
    // as large as before and is left out.
    if (link.after.size() != link.before.size()) plan.changes.push_back(std::move(link));
  }
  return plan;
}

std::string render_lan_links(const std::vector<LanLinkChange>& changes) {
  std::string text;
  for (const auto& change : changes) {
    for (const auto* list : {&change.before, &change.after}) {
      for (const auto& domain : *list) {
        text += std::to_string(change.ifindex) + (list == &change.before ? " before " : " after ") +
                (domain.routing_only ? "routing " : "search ") + domain.domain + "\n";
      }
    }
  }
  return text;
}

std::vector<LanLinkChange> parse_lan_links(std::string_view text) {
  std::vector<LanLinkChange> changes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto word = [&line]() {
      const std::size_t space = line.find(' ');
      const std::string_view first = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      return first;
    };
    // The name is the rest of the line after three words; a line with a bad index, list, kind or
    // name is skipped.
    const std::string_view index_text = word(), list = word(), kind = word(), name = line;
    int index = 0;
    const auto [ptr, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
    if (ec != std::errc() || ptr != index_text.data() + index_text.size() || index <= 0 ||
        (list != "before" && list != "after") || (kind != "search" && kind != "routing") || !recordable(name)) {
      continue;
    }
    // Consecutive lines of one ifindex form one change, as render_lan_links writes them.
    if (changes.empty() || changes.back().ifindex != index) changes.push_back({.ifindex = index, .before = {}, .after = {}});
    auto& target = list == "before" ? changes.back().before : changes.back().after;
    target.push_back({index, std::string(name), kind == "routing"});
  }
  return changes;
}

std::vector<LanLinkChange> links_to_give_back(const std::vector<LanLinkChange>& changes,
                                              const std::vector<LinkDomain>& listed) {
  std::vector<LanLinkChange> back;
  for (const auto& change : changes) {
    std::vector<LinkDomain> now;
    for (const auto& item : listed) {
      if (item.ifindex == change.ifindex) now.push_back(item);
    }
    // A link whose domains changed since the helper set them keeps what it has now.
    if (sorted(now) == sorted(change.after)) back.push_back(change);
  }
  return back;
}

}  // namespace orvane::helper
