#include "helper/tunnel_helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "contract/paths.hpp"
#include "contract/tunnel_check.hpp"
#include "helper/macos.hpp"
#include "helper/platform.hpp"
#include "helper/resolver.hpp"
#include "helper/run_dir.hpp"
#include "helper/tools.hpp"
#include "helper/wg_quick.hpp"

namespace orvane::helper {
namespace {

using contract::kMaxConfigBytes;
using contract::kDownVerb;
using contract::kPipeOption;
using contract::kUpVerb;

// The DNS method the run folder records for the running tunnel.
DnsRecord recorded_dns(const Fd& dir) { return parse_dns_record(read_small(dir, kDnsRecordName)).value_or(DnsRecord{}); }

// Takes the running tunnel down, its DNS first, the same way on either system.
Result<void> take_down(const Fd& dir, const Paths& paths, const DnsRecord& dns) {
  revert_tunnel_dns(dns, paths);
  return wg_quick_down(dir, paths);
}

// Everything of the tunnel but its interface, in an order that keeps the marker until the last:
// a failure half-way leaves it saying that something is still there.
Result<void> clear_everything(const PlatformSteps& steps, const Fd& dir, const Paths& paths, bool interface_vanished,
                              const DnsRecord& dns) {
  if (auto cleared = steps.clear(dir, paths, interface_vanished, dns); !cleared) return cleared;
  restore_resolver(dir, paths, dns.dns);
  for (const char* name : {copy_name().c_str(), kRunningName, kSavedResolverName, kDnsRecordName}) {
    if (auto removed = remove_file(dir, name); !removed) return removed;
  }
  remove_marker(paths);
  return {};
}

Result<std::string> read_bounded(int input) {
  std::string bytes;
  char buffer[1024];
  // One byte past the bound is enough to refuse.
  while (bytes.size() <= kMaxConfigBytes) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("Couldn't read the tunnel configuration", errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Result<void> up(std::string_view text, const Paths& paths) {
  auto config = contract::check_tunnel(text);
  if (!config) return std::unexpected(config.error());
  const PlatformSteps& steps = steps_for(paths.platform);
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  // Before anything changes: a system whose resolver the helper cannot serve is told so now.
  const auto method = choose_dns_method(paths, config->dns);
  if (!method) return std::unexpected(method.error());

  const Before before{.had_marker = has_marker(paths),
                      .interface_was_there = steps.tunnel_present(paths),
                      .dns = recorded_dns(*dir),
                      .running = running_tunnel(*dir)};
  // Before anything changes, so that whatever a failure or a crash leaves is found again.
  if (auto marked = write_marker(paths); !marked) return marked;
  if (!before.had_marker) save_resolver(*dir, paths);
  // Only a tunnel that came up whole is recorded as running.
  if (auto forgotten = remove_file(*dir, kRunningName); !forgotten) return forgotten;

  const DnsRecord dns{*method, config->dns};
  auto brought_up = [&]() -> Result<void> {
    auto endpoint = steps.resolve_endpoint(config->endpoint, paths);
    if (!endpoint) return std::unexpected(endpoint.error());
    const Tunnel tunnel{.config = *config, .endpoint = *std::move(endpoint), .dns = dns};
    if (auto done = steps.bring_up(tunnel, *dir, paths, before); !done) return done;
    return record_running_tunnel(*dir, text);
  }();
  if (!brought_up) {
    // A tunnel that was up stays blocked, as one that vanishes does; one that was not leaves
    // nothing behind: wg-quick removes a half-made interface itself, and one it made goes here.
    if (!before.had_marker) {
      if (steps.tunnel_present(paths)) (void)take_down(*dir, paths, dns);
      (void)clear_everything(steps, *dir, paths, /*interface_vanished=*/false, dns);
    }
    (void)remove_file(*dir, copy_name());
  }
  return brought_up;
}

Result<void> down(const Paths& paths) {
  const PlatformSteps& steps = steps_for(paths.platform);
  if (!steps.tunnel_present(paths) && !has_marker(paths)) {
    // A reboot while connected took the tunnel but left what it set of the resolver.
    if (!has_kept_resolver(paths)) return {};
    auto dir = open_run_dir(paths);
    if (!dir) return std::unexpected(dir.error());
    recover_resolver(*dir, paths);
    return {};
  }
  auto dir = open_run_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const auto dns = recorded_dns(*dir);
  if (steps.tunnel_present(paths)) {
    // A tunnel that stays up keeps its block.
    if (auto taken_down = take_down(*dir, paths, dns); !taken_down) return taken_down;
    return clear_everything(steps, *dir, paths, /*interface_vanished=*/false, dns);
  }
  return clear_everything(steps, *dir, paths, /*interface_vanished=*/true, dns);
}

Result<void> run(std::span<const std::string_view> args, int input, uid_t euid, const Paths& paths) {
  const auto usage = [] {
    return failure(
        "Usage: vpn-orvane-tunnel up [--pipe DEVICE:INODE] | down (up reads the tunnel configuration on standard "
        "input).");
  };
  if (args.empty()) return usage();
  const bool is_up = args[0] == kUpVerb && (args.size() == 1 || (args.size() == 3 && args[1] == kPipeOption));
  const bool is_down = args[0] == kDownVerb && args.size() == 1;
  if (!is_up && !is_down) return usage();
  std::optional<PipeIdentity> pipe;
  if (args.size() == 3) {
    pipe = parse_pipe_identity(args[2]);
    if (!pipe) return failure("Refused the pipe's identity: it must be DEVICE:INODE, both decimal.");
  }
  if (euid != 0) return failure("vpn-orvane-tunnel must run as root.");
  if (is_down) return down(paths);
  if (paths.platform == Platform::on_macos) {
    if (auto piped = require_pipe(input, pipe); !piped) return piped;
  }
  auto config = read_bounded(input);
  if (!config) return std::unexpected(config.error());
  return up(*config, paths);
}

}  // namespace orvane::helper
