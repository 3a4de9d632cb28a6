#pragma once

// The system's resolver configuration around the tunnel: wg-quick hands the tunnel's DNS to
// resolvconf; what a resolvconf that never knew the old nameservers loses is put back here.

#include <string>
#include <string_view>
#include <vector>

#include "helper/paths.hpp"
#include "helper/run_dir.hpp"

namespace orvane::helper {

// The nameserver lines of a resolv.conf, in order.
std::vector<std::string> nameservers(std::string_view resolv_conf);

// Keeps the system's resolver configuration from before the first up in the run folder.
void save_resolver(const Fd& dir, const Paths& paths);

// A resolvconf that never knew the nameservers from before (openresolv with a resolv.conf that a
// DHCP client wrote itself) leaves none, or only the tunnel's, when the tunnel's entry goes.
// Then the file from before comes back; a nameserver that appeared meanwhile is left alone.
void restore_resolver(const Fd& dir, const Paths& paths, const std::vector<std::string>& tunnel_dns);

// wg-quick's name for the tunnel in resolvconf.
std::string resolvconf_name(const Paths& paths);

// The saved configuration's name in the run folder.
inline constexpr const char* kSavedResolverName = "resolv.conf.before";

}  // namespace orvane::helper
