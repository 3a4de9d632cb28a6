#pragma once

// Where the client finds the tunnel helper and what it leaves for every user to see. The helper
// and the client both take these from here.

#include <string_view>

#include "text/tunnel_format.hpp"

#ifndef ORVANE_TUNNEL_HELPER
#error "ORVANE_TUNNEL_HELPER is set by the build"
#endif

namespace orvane::contract {

// Where the package installs the helper; the install rule and the polkit action name it too.
inline constexpr std::string_view kInstalledHelper = ORVANE_TUNNEL_HELPER;
// The helper's file name, installed or beside a build tree's client.
inline constexpr std::string_view kHelperName = kInstalledHelper.substr(kInstalledHelper.rfind('/') + 1);

// The helper's verbs, its first argument. `up` reads the configuration on standard input; on
// macOS, where root's shell opens the client's pipe by its path, it is followed by kPipeOption
// and the pipe's "DEVICE:INODE", and the helper reads no other. `down` takes nothing more.
inline constexpr std::string_view kUpVerb = "up";
inline constexpr std::string_view kDownVerb = "down";
inline constexpr std::string_view kPipeOption = "--pipe";

// Where any user sees the tunnel's interface while it exists, without root: Linux lists every
// interface here by name. macOS has no such folder, and wireguard-go's name file there (in
// /var/run/wireguard) is root's alone and outlives a crashed wireguard-go: the helper's marker
// names the utun interface instead, and the system is asked whether it exists.
inline constexpr std::string_view kInterfaceDir = "/sys/class/net";

// Readable by every user; the helper keeps its marker here (marker.hpp). macOS keeps such folders
// in /var/run.
#ifdef __APPLE__
inline constexpr std::string_view kStateDir = "/var/run/vpn-orvane-state";
#else
inline constexpr std::string_view kStateDir = "/run/vpn-orvane-state";
#endif
inline constexpr std::string_view kMarkerName = text::kTunnelName;

}  // namespace orvane::contract
