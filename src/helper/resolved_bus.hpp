#pragma once

// systemd-resolved through its own D-Bus interface (org.freedesktop.resolve1) rather than
// resolvectl's text, which wraps its lists at about 80 columns. The helper asks it for every
// link's domains and sets the tunnel link's servers, domains and default route, by the link's
// index. Tests hand the helper a fake of this interface; nothing but `system_resolved_bus` talks
// to a real bus.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::helper {

// A search or routing domain as resolved keeps it, with its link's index (0: a global one).
struct LinkDomain {
  int ifindex = 0;
  std::string domain;
  bool routing_only = false;
  bool operator==(const LinkDomain&) const = default;
};

class ResolvedBus {
 public:
  virtual ~ResolvedBus() = default;
  // Whether resolved holds its name on the bus now.
  virtual bool present() = 0;
  // The kernel's index of the network interface `name`.
  [[nodiscard]] virtual Result<int> link_index(const std::string& name) = 0;
  // The global domains and every link's (the Manager's Domains property).
  [[nodiscard]] virtual Result<std::vector<LinkDomain>> domains() = 0;
  // Numeric addresses only, as the checked configuration has them.
  [[nodiscard]] virtual Result<void> set_link_dns(int ifindex, const std::vector<std::string>& servers) = 0;
  // The domains' own ifindex is ignored.
  [[nodiscard]] virtual Result<void> set_link_domains(int ifindex, const std::vector<LinkDomain>& domains) = 0;
  [[nodiscard]] virtual Result<void> set_link_default_route(int ifindex, bool enabled) = 0;
  [[nodiscard]] virtual Result<void> revert_link(int ifindex) = 0;
};

// The system bus at its well-known socket, whatever the environment names, connected at its
// first use; each call ends within `limit`. None on a system without systemd (macOS).
std::shared_ptr<ResolvedBus> system_resolved_bus(std::chrono::milliseconds limit);

}  // namespace orvane::helper
