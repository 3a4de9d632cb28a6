#pragma once

// systemd-resolved's interface in-process: it lists `listed` as the Manager's domains, gives the
// tunnel index 7, and notes each call that changes something as one line ("dns 7 10.66.66.1",
// "domains 7 ~. ~home.lan", "default-route 7 yes", "revert 7"). A call whose line starts with
// `fail` fails with "boom". Set domains replace the link's in `listed`.

#include <memory>
#include <string>
#include <vector>

#include "helper/resolved_bus.hpp"

namespace orvane::testing {

class FakeResolvedBus final : public helper::ResolvedBus {
 public:
  bool there = true;
  std::vector<helper::LinkDomain> listed;
  std::vector<std::string> calls;
  std::string fail = "never";

  bool present() override { return there; }
  Result<int> link_index(const std::string& name) override {
    if (!there || name != "orvanevpn") return std::unexpected(AppError("Couldn't find the network interface " + name + "."));
    return 7;
  }
  Result<std::vector<helper::LinkDomain>> domains() override { return listed; }
  Result<void> set_link_dns(int ifindex, const std::vector<std::string>& servers) override {
    std::string line = "dns " + std::to_string(ifindex);
    for (const auto& server : servers) line += " " + server;
    return note(line);
  }
  // As resolved does, the link's domains become these.
  Result<void> set_link_domains(int ifindex, const std::vector<helper::LinkDomain>& domains) override {
    std::string line = "domains " + std::to_string(ifindex);
    for (const auto& domain : domains) line += " " + std::string(domain.routing_only ? "~" : "") + domain.domain;
    if (auto noted = note(line); !noted) return noted;
    std::erase_if(listed, [ifindex](const helper::LinkDomain& d) { return d.ifindex == ifindex; });
    for (const auto& domain : domains) listed.push_back({ifindex, domain.domain, domain.routing_only});
    return {};
  }
  Result<void> set_link_default_route(int ifindex, bool enabled) override {
    return note("default-route " + std::to_string(ifindex) + (enabled ? " yes" : " no"));
  }
  Result<void> revert_link(int ifindex) override { return note("revert " + std::to_string(ifindex)); }

 private:
  Result<void> note(const std::string& line) {
    calls.push_back(line);
    if (line.starts_with(fail)) return std::unexpected(AppError("boom"));
    return {};
  }
};

}  // namespace orvane::testing
