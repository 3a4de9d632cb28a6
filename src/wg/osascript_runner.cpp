// macOS's runner: osascript with administrator privileges, behind the system's password prompt,
// running the installed tunnel helper as pkexec does on Linux. The
// configuration goes to the helper's standard input through a pipe of this process's own (a FIFO
// in a private folder): never on a command line and never in a file. The AppleScript reaches
// osascript on its standard input, and the root shell opens the pipe, which carries the key
// straight from here to the helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/paths.hpp"
#include "wg/internal.hpp"
#include "wg/privileged.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;

// 'TEXT' for sh: inside single quotes nothing is special but the quote itself.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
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

// A private folder with one FIFO in it, removed with everything in it when dropped.
class ClientPipe {
 public:
  static Result<ClientPipe> make() {
    std::string folder = (fs::temp_directory_path() / "vpn-orvane-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(AppError::from_errno(errno));
    ClientPipe pipe(folder);
    if (::mkfifo(pipe.path().c_str(), 0600) != 0) return std::unexpected(AppError::from_errno(errno));
    return pipe;
  }
  ClientPipe(ClientPipe&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ClientPipe& operator=(ClientPipe&&) = delete;
  ~ClientPipe() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path path() const { return fs::path(folder_) / "configuration"; }
  // "DEVICE:INODE" of the pipe: the helper reads only the pipe it names.
  Result<std::string> identity() const {
    struct stat info {};
    if (::lstat(path().c_str(), &info) != 0) return std::unexpected(AppError::from_errno(errno));
    return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(info.st_ino));
  }

 private:
  explicit ClientPipe(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// Hands `input` to whoever opens the pipe for reading: the root shell, once the user has
// answered the prompt, however long that takes. Meanwhile osascript's output is collected, so
// it never stalls on a full pipe; when it has ended without a reader, nothing is handed over.
Result<void> hand_over(os::Child& child, const fs::path& pipe, std::string_view input, std::string& out,
                       std::string& err) {
  for (;;) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      auto written = os::write_all_to_pipe(fd, input);
      ::close(fd);
      return written;
    }
    if (errno != ENXIO && errno != EINTR) return std::unexpected(AppError::from_errno(errno));
    if (!child.read_available(std::chrono::milliseconds(100), out, err)) return {};
  }
}

}  // namespace

std::string render_root_line(std::string_view helper, const std::vector<std::string>& args,
                               const std::optional<std::string>& pipe) {
  std::string line;
  // The pipe is ours only while it is a pipe and no link; the helper reads nothing else.
  if (pipe) line = "test -p " + single_quoted(*pipe) + " && test ! -L " + single_quoted(*pipe) + " && ";
  line += "exec " + single_quoted(helper);
  for (const auto& arg : args) line += " " + single_quoted(arg);
  if (pipe) line += " <" + single_quoted(*pipe);
  return line;
}

std::string render_osascript_command(std::string_view shell_line) {
  std::string command = "do shell script \"";
  command.append(escape_for_applescript_string(shell_line));
  command.append("\" with prompt \"");
  command.append(escape_for_applescript_string(kOsascriptPrompt));
  command.append("\" with administrator privileges");
  return command;
}

namespace {

// osascript's own last line, "N:N: execution error: TEXT (NUMBER)", split into everything before
// it, TEXT and NUMBER; none when the last line is not of that form. Anything the script itself
// printed comes before that line.
struct ExecutionError {
  std::string_view before;
  std::string_view text;
  std::string_view number;
};

std::optional<ExecutionError> execution_error(std::string_view error_output) {
  while (!error_output.empty() && std::string_view(" \t\r\n").find(error_output.back()) != std::string_view::npos) {
    error_output.remove_suffix(1);
  }
  const std::size_t line_start = error_output.rfind('\n') + 1;
  std::string_view last = error_output.substr(line_start);
  constexpr std::string_view kError = "execution error: ";
  const std::size_t at = last.find(kError);
  if (at == std::string_view::npos || (at != 0 && !is_script_position(last.substr(0, at)))) return std::nullopt;
  last.remove_prefix(at + kError.size());
  const std::size_t open = last.rfind(" (");
  if (open == std::string_view::npos || !last.ends_with(')')) return std::nullopt;
  const std::string_view number = last.substr(open + 2, last.size() - open - 3);
  const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return ExecutionError{error_output.substr(0, line_start), last.substr(0, open), number};
}

}  // namespace

bool osascript_says_cancelled(std::string_view error_output) {
  // -128 is AppleScript's number for a prompt that the user cancelled.
  const auto error = execution_error(error_output);
  return error && error->number == "-128";
}

std::string osascript_error_text(std::string_view error_output) {
  const auto error = execution_error(error_output);
  if (!error) return std::string(error_output);
  std::string text(error->before);
  for (const char c : error->text) text += c == '\r' ? '\n' : c;
  return text;
}

PrivilegedRunner osascript_runner(std::string osascript) {
  return [osascript = std::move(osascript)](const PrivilegedRequest& request) -> Result<PrivilegedRun> {
    std::optional<ClientPipe> pipe;
    std::vector<std::string> args = request.args;
    if (!request.input.empty()) {
      auto made = ClientPipe::make();
      if (!made) return std::unexpected(made.error());
      pipe.emplace(std::move(*made));
      // Root's shell opens the pipe by its path, which the user's own processes could point
      // elsewhere meanwhile: the helper takes only the pipe named here.
      const auto identity = pipe->identity();
      if (!identity) return std::unexpected(identity.error());
      args.insert(args.end(), {std::string(contract::kPipeOption), *identity});
    }
    const std::string script = render_osascript_command(
        render_root_line(request.program, args, pipe ? std::optional(text_of(pipe->path())) : std::nullopt));
    // The script on osascript's standard input: none of it is on a command line.
    auto child = os::Child::spawn(os::Command{.program = osascript, .input = os::Input::piped});
    if (!child) return std::unexpected(child.error());
    // An osascript that ends before it has read its script says why in its exit status.
    (void)child->write_stdin(script);
    child->close_stdin();
    std::string out, err;
    if (pipe) {
      if (auto handed = hand_over(*child, pipe->path(), request.input, out, err); !handed) {
        return std::unexpected(handed.error());
      }
    }
    auto rest = child->wait_with_output();
    if (!rest) return std::unexpected(rest.error());
    PrivilegedRun ran{.exit_status = rest->exit_code().value_or(-1), .error_output = err + rest->err};
    if (ran.exit_status != 0) {
      ran.prompt_dismissed = osascript_says_cancelled(ran.error_output);
      // Where in the script it failed, and AppleScript's error number, mean nothing to the user.
      ran.error_output = osascript_error_text(ran.error_output);
    }
    return ran;
  };
}

}  // namespace orvane::wg
