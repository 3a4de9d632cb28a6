// macOS's road to root: the helper script, written into the data folder, run by osascript with
// administrator privileges; the tunnel configuration is a file beside it.
#include <algorithm>

#include "wg/internal.hpp"
#include "wg/road.hpp"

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

// "N:N: " before osascript's error text: where in the script it failed.
bool is_script_position(std::string_view text) {
  const auto digits = [&text] {
    const auto end = std::ranges::find_if(text, [](char c) { return c < '0' || c > '9'; });
    const auto count = static_cast<std::size_t>(end - text.begin());
    text.remove_prefix(count);
    return count > 0;
  };
  if (!digits() || !text.starts_with(':')) return false;
  text.remove_prefix(1);
  if (!digits() || text != ": ") return false;
  return true;
}

Result<void> script_up(const Tools& tools, const store::DataDir& dir, std::string_view config,
                       const std::optional<ServiceAddress>&) {
  ensure_bundled_exec(tools);
  // Written before the prompt: a cancelled prompt leaves the new configuration behind.
  if (auto written = dir.replace(kConfigFileName, config, 0600); !written) return std::unexpected(written.error());
  return elevate(tools, dir, "up", text_of(dir.path() / kConfigFileName));
}

Result<void> script_down(const Tools& tools, const store::DataDir& dir) {
  return elevate(tools, dir, "down", text_of(dir.path() / kConfigFileName));
}

}  // namespace

const Road kScriptRoad{.up = script_up, .down = script_down};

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

bool osascript_says_cancelled(std::string_view error_output) {
  while (!error_output.empty() && std::string_view(" \t\r\n").find(error_output.back()) != std::string_view::npos) {
    error_output.remove_suffix(1);
  }
  // -128 is AppleScript's number for a prompt that the user cancelled; anything the script
  // itself printed comes before osascript's own last line.
  const std::string_view last = error_output.substr(error_output.rfind('\n') + 1);
  constexpr std::string_view kError = "execution error: ";
  const std::size_t at = last.find(kError);
  if (at == std::string_view::npos || !last.ends_with(" (-128)")) return false;
  return at == 0 || is_script_position(last.substr(0, at));
}

PrivilegedRunner osascript_runner(std::string osascript) {
  return [osascript = std::move(osascript)](const PrivilegedRequest& request) -> Result<PrivilegedRun> {
    if (request.args.size() != 2 || !request.input.empty()) {
      return std::unexpected(AppError("osascript carries only the helper script's verb and configuration path."));
    }
    auto ran = run_for_status(
        os::Command{
            .program = osascript,
            .args = {"-e", render_privileged_command(request.program, request.args[0], request.args[1])},
        },
        {});
    if (ran && ran->exit_status != 0 && osascript_says_cancelled(ran->error_output)) ran->prompt_dismissed = true;
    return ran;
  };
}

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

}  // namespace orvane::wg
