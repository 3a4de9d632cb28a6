#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/utf8.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

// Creates or replaces the whole file. The mode is set before any byte is written, so a secret
// never sits in a file that others may read.
Result<void> write_whole(const fs::path& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));
  int failure = ::fchmod(fd, mode) == 0 ? 0 : errno;
  while (failure == 0 && !content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) return std::unexpected(AppError::from_errno(failure));
  return {};
}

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
  const std::string shell_line = "\"" + escape_for_shell_quotes(script) + "\" " + std::string(verb) +
                                 " \"" + escape_for_shell_quotes(config_path) + "\"";
  return "do shell script \"" + escape_for_applescript_string(shell_line) +
         "\" with administrator privileges";
}

namespace {

// The data folder with its missing ancestors; a failure shows up when a file is written there.
void make_data_dir(const fs::path& data_dir) {
  std::error_code ignored;
  fs::create_directories(data_dir, ignored);
}

}  // namespace

Result<void> elevate(const Tools& tools, const fs::path& data_dir, std::string_view verb,
                     std::string_view config_path) {
  make_data_dir(data_dir);
  const fs::path script = data_dir / kHelperScriptName;
  // Rewritten on every call: the tool folders may have moved since the last one.
  if (auto written = write_whole(script, render_helper_script(search_path(tools)), 0755); !written) {
    return std::unexpected(written.error());
  }
  if (!tools.privileged) return std::unexpected(AppError("No way to get administrator rights is set up."));

  auto ran = tools.privileged(PrivilegedRequest{
      .program = text_of(script),
      .args = {std::string(verb), std::string(config_path)},
  });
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

Result<void> up(const Tools& tools, const fs::path& data_dir, std::string_view config) {
  ensure_bundled_exec(tools);
  make_data_dir(data_dir);
  const fs::path config_file = data_dir / kConfigFileName;
  // Written before the prompt: a cancelled prompt leaves the new configuration behind.
  if (auto written = write_whole(config_file, config, 0600); !written) return std::unexpected(written.error());
  return elevate(tools, data_dir, "up", text_of(config_file));
}

Result<void> down(const Tools& tools, const fs::path& data_dir) {
  const fs::path config_file = data_dir / kConfigFileName;
  return elevate(tools, data_dir, "down", text_of(config_file));
}

}  // namespace orvane::wg
