#pragma once

// The steps that differ between the systems, as wireguard-tools keeps linux.bash and darwin.bash
// apart: each system's file (linux.cpp, macos.cpp) fills this table, and the helper's requests
// (helper.cpp) run the same flow on either. The check of the configuration, the lock, the marker
// and the resolver's saved file are the helper's own and shared.

#include <optional>

#include "contract/tunnel_config.hpp"
#include "error/app_error.hpp"
#include "helper/block.hpp"
#include "helper/paths.hpp"
#include "helper/resolver.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// The tunnel that `up` brings up: the checked configuration, its endpoint as an address, and how
// its DNS is set.
struct Tunnel {
  contract::TunnelConfig config;
  Destination endpoint;
  DnsRecord dns;
};

// What was in place when the request began.
struct Before {
  bool had_marker = false;
  bool interface_was_there = false;
  DnsRecord dns;                                  // the old tunnel's
  std::optional<contract::TunnelConfig> running;  // the old tunnel, as this helper recorded it
};

struct PlatformSteps {
  // Whether the tunnel's interface exists; unsure counts as present, so wg-quick down says what
  // is wrong.
  bool (*tunnel_present)(const Paths& paths);
  // A DNS name looked up once, while the old tunnel (if any) still carries DNS.
  Result<Destination> (*resolve_endpoint)(const contract::Endpoint& endpoint, const Paths& paths);
  // Loads the block and brings the tunnel up behind it, taking a running one's place.
  Result<void> (*bring_up)(const Tunnel& tunnel, const Fd& dir, const Paths& paths, const Before& before);
  // Everything of the tunnel but its interface and the shared files: what a vanished tunnel
  // left, and the block. A block that is still there must not be reported gone.
  Result<void> (*clear)(const Fd& dir, const Paths& paths, bool interface_vanished, const DnsRecord& dns);
};

extern const PlatformSteps kLinuxSteps;
extern const PlatformSteps kMacSteps;

inline const PlatformSteps& steps_for(Platform platform) {
  return platform == Platform::on_macos ? kMacSteps : kLinuxSteps;
}

}  // namespace orvane::helper
