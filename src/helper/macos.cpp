#include "helper/macos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/pf_anchor.hpp"
#include "helper/tools.hpp"
#include "text/tunnel_format.hpp"
#include "text/utf8.hpp"

namespace orvane::helper {
namespace {

const std::string kTunnel(text::kTunnelName);

std::filesystem::path name_file(const Paths& paths) { return paths.wireguard_run / (kTunnel + ".name"); }

}  // namespace

bool tunnel_name_file_exists(const Paths& paths) {
  struct stat info {};
  // Unsure is treated as present: wg-quick down then says what is wrong.
  return ::lstat(name_file(paths).c_str(), &info) == 0 || errno != ENOENT;
}

std::optional<std::string> tunnel_interface(const Paths& paths) {
  const auto content = read_regular(AT_FDCWD, name_file(paths).c_str());
  if (!content) return std::nullopt;
  return pf_tunnel_interface(*content);
}

Result<void> pf_block(const BlockSettings& settings, const Fd& dir, const Paths& paths) {
  const std::string anchor(kPfAnchor);
  if (auto loaded = tool(paths, "pfctl", {"-a", anchor, "-f", "-"}, pf_anchor_rules(settings, tunnel_interface(paths)));
      !loaded) {
    return loaded;
  }
  if (!read_small(dir, kPfTokenName).empty()) return {};
  const auto enabled = run_tool(paths, "pfctl", {"-E"});
  if (!enabled) return std::unexpected(enabled.error());
  const auto token = pf_enable_token(enabled->err + enabled->out);
  if (!enabled->success() || !token) {
    (void)tool(paths, "pfctl", {"-a", anchor, "-F", "all"});
    const std::string message = tool_message(enabled->err);
    return failure("pfctl -E failed: " + (message.empty() ? std::string("it gave no reference token") : message));
  }
  return write_file(dir, kPfTokenName, *token, 0600);
}

Result<void> pf_unblock(const Fd& dir, const Paths& paths) {
  const std::string token = read_small(dir, kPfTokenName);
  // Without our reference the anchor never took effect: nothing of it can hold traffic back.
  if (auto flushed = tool(paths, "pfctl", {"-a", std::string(kPfAnchor), "-F", "all"}); !flushed && !token.empty()) {
    return flushed;
  }
  // Another holder's reference keeps pf on; ours goes. A token that pf no longer knows (pf was
  // restarted meanwhile) has nothing left to give back.
  if (!token.empty() && pf_enable_token("Token : " + token) == token) (void)tool(paths, "pfctl", {"-X", token});
  return remove_file(dir, kPfTokenName);
}

void clear_wireguard_go_leftovers(const Paths& paths) {
  struct stat info {};
  const auto name = name_file(paths);
  if (::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(name.c_str());
  const auto socket = paths.wireguard_run / (kTunnel + ".sock");
  if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.c_str());
}

Result<void> require_pipe(int input) {
  struct stat info {};
  if (::fstat(input, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    return failure("Refused the tunnel configuration: it must come through a pipe.");
  }
  return {};
}

Result<void> require_root_tools(std::string_view tool_path) {
  while (!tool_path.empty()) {
    const std::size_t end = tool_path.find(':');
    const std::filesystem::path folder(tool_path.substr(0, end));
    tool_path.remove_prefix(end == std::string_view::npos ? tool_path.size() : end + 1);
    // Through the links (/bin, /var), which only the owners of their folders can change.
    std::error_code missing;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, missing);
    if (missing) {
      return failure("Refused to run tools from " + folder.string() + ": it is missing; reinstall VPN Orvane.");
    }
    for (std::filesystem::path at = resolved;; at = at.parent_path()) {
      struct stat info {};
      if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failure("Refused to run tools from " + folder.string() + ": users other than root can change " +
                       at.string() + "; reinstall VPN Orvane.");
      }
      if (at == at.parent_path()) break;
    }
  }
  return {};
}

std::optional<std::string> dscacheutil_address(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    for (const std::string_view label : {"ip_address:", "ipv6_address:"}) {
      if (line.starts_with(label)) return std::string(text::trim(line.substr(label.size())));
    }
  }
  return std::nullopt;
}

}  // namespace orvane::helper
