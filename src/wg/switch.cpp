#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "text/utf8.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

// Inside double quotes the shell still gives meaning to these four; a backslash takes it away.
std::string escape_for_shell_quotes(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string escape_for_applescript_string(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// wg-quick's words for a tunnel that does not exist, where the system cannot be asked directly.
bool says_tunnel_is_gone(const AppError& error) {
  return error.text().find("is not a WireGuard interface") != std::string::npos;
}

}  // namespace

std::string render_helper_script(std::string_view search_path) {
  return "#!/bin/sh\n"
         "export PATH=\"" + escape_for_shell_quotes(search_path) + "\"\n"
         "export WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n"
         "CONF=\"$2\"\n"
         "if [ \"$1\" = \"up\" ]; then\n"
         "  wg-quick down \"$CONF\" >/dev/null 2>&1\n"
         "  exec wg-quick up \"$CONF\"\n"
         "elif [ \"$1\" = \"down\" ]; then\n"
         "  exec wg-quick down \"$CONF\"\n"
         "fi\n"
         "exit 64\n";
}

std::string render_privileged_command(std::string_view script, std::string_view verb,
                                      std::string_view config_path) {
  // First the words as the root shell must read them, then that line as an AppleScript string.
  std::string shell_line = "\"";
  shell_line.append(escape_for_shell_quotes(script)).append("\" ").append(verb).append(" \"");
  shell_line.append(escape_for_shell_quotes(config_path)).append("\"");
  std::string command = "do shell script \"";
  command.append(escape_for_applescript_string(shell_line)).append("\" with administrator privileges");
  return command;
}


namespace {

// Runs `request` as root and tells how that ended, as the user reads it.
Result<void> run_privileged(const Tools& tools, const PrivilegedRequest& request) {
  if (!tools.privileged) return std::unexpected(AppError("No way to get administrator rights is set up."));
  const auto ran = tools.privileged(request);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status == 0) return {};
  const std::string error_output = text::lossy_utf8(ran->error_output);
  // -128 is AppleScript's number for a prompt that the user cancelled.
  if (ran->prompt_dismissed || error_output.find("-128") != std::string::npos) {
    return std::unexpected(AppError("Authorization was cancelled."));
  }
  return std::unexpected(AppError("Couldn't start the VPN (administrator access needed): " +
                                  std::string(text::trim(error_output))));
}

// The tunnel helper reads the configuration from its standard input; nothing is written for
// root to read. Without a helper that may be run, nothing runs.
Result<void> run_helper(const Tools& tools, std::vector<std::string> args, std::string_view config) {
  if (!tools.helper->program) return std::unexpected(tools.helper->program.error());
  return run_privileged(tools, PrivilegedRequest{
                                   .program = text_of(*tools.helper->program),
                                   .args = std::move(args),
                                   .input = std::string(config),
                               });
}

std::optional<std::string> read_marker(const Tools& tools) {
  if (!tools.helper) return std::nullopt;
  std::ifstream file(tools.helper->state_dir / kTunnelName);
  if (!file) return std::nullopt;
  std::string content(4096, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

}  // namespace

Result<void> elevate(const Tools& tools, const store::DataDir& dir, std::string_view verb,
                     std::string_view config_path) {
  const fs::path script = dir.path() / kHelperScriptName;
  // Rewritten on every call: the tool folders may have moved since the last one.
  if (auto written = dir.replace(kHelperScriptName, render_helper_script(search_path(tools)), 0755); !written) {
    return std::unexpected(written.error());
  }
  return run_privileged(tools, PrivilegedRequest{
                                   .program = text_of(script),
                                   .args = {std::string(verb), std::string(config_path)},
                               });
}

Result<void> up(const Tools& tools, const store::DataDir& dir, std::string_view config,
                const std::optional<ServiceAddress>& service) {
  if (tools.helper) {
    std::vector<std::string> args{"up"};
    if (service) args.insert(args.end(), {service->address, std::to_string(service->port)});
    return run_helper(tools, std::move(args), config);
  }
  ensure_bundled_exec(tools);
  // Written before the prompt: a cancelled prompt leaves the new configuration behind.
  if (auto written = dir.replace(kConfigFileName, config, 0600); !written) return std::unexpected(written.error());
  return elevate(tools, dir, "up", text_of(dir.path() / kConfigFileName));
}

Result<void> down(const Tools& tools, const store::DataDir& dir) {
  if (tunnel_left(tools) == false) return {};
  auto taken_down = tools.helper ? run_helper(tools, {"down"}, {})
                                 : elevate(tools, dir, "down", text_of(dir.path() / kConfigFileName));
  if (taken_down) return {};
  // It may have gone while we asked; a tunnel that is gone is down, however that came about.
  const auto left = tunnel_left(tools);
  if (left == false || (!left && says_tunnel_is_gone(taken_down.error()))) return {};
  return taken_down;
}

Result<fs::path> find_helper(const std::optional<fs::path>& executable, const fs::path& installed,
                             HelperSearch search) {
  if (search == HelperSearch::beside_executable && executable) {
    const fs::path beside = executable->parent_path() / kHelperName;
    struct stat info {};
    if (::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0) return beside;
  }
  if (auto trusted = trusted_helper(installed)) return *trusted;
  return std::unexpected(AppError("The tunnel helper " + text_of(installed) +
                                  " is missing, or users other than root can change it; reinstall VPN Orvane."));
}

std::optional<fs::path> trusted_helper(const fs::path& path) {
  std::error_code failure;
  const fs::path resolved = fs::canonical(path, failure);
  if (failure) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    return std::nullopt;
  }
  for (fs::path at = resolved;; at = at.parent_path()) {
    if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::nullopt;
    }
    if (at == at.parent_path()) return resolved;
  }
}

std::optional<bool> block_in_place(const Tools& tools) {
  if (!tools.helper) return std::nullopt;
  return read_marker(tools).has_value();
}

std::optional<bool> tunnel_left(const Tools& tools) {
  const auto present = tunnel_present(tools);
  if (present == true || !tools.helper) return present;
  if (block_in_place(tools) == true) return true;
  return present;
}

std::optional<ServiceAddress> allowed_service(const Tools& tools) {
  const auto marker = read_marker(tools);
  if (!marker) return std::nullopt;
  // "service ADDRESS PORT", as the helper writes it.
  std::istringstream lines(*marker);
  std::string word, address;
  unsigned port = 0;
  while (lines >> word) {
    if (word == "service" && lines >> address >> port && port > 0 && port <= 65535) {
      return ServiceAddress{address, static_cast<std::uint16_t>(port)};
    }
  }
  return std::nullopt;
}

std::optional<bool> tunnel_present(const Tools& tools) {
  if (!tools.interfaces) return std::nullopt;
  struct stat info {};
  if (::lstat((*tools.interfaces / kTunnelName).c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::nullopt;
}

}  // namespace orvane::wg
