#pragma once

// Running other programs: argument lists without a shell, a controlled environment, captured
// output. The one process runner of the client, its tools and its tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::os {

enum class Input { empty, piped };
enum class Stream { captured, inherited };
enum class EnvBase { inherited, cleared };

// A process about to be started. A `program` without a slash is looked up through the PATH
// that the child will have, not through ours.
struct Command {
  std::string program{};
  std::vector<std::string> args{};
  // Replaces PATH in the child's environment.
  std::optional<std::string> path{};
  // Further changes to the child's environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // Whether the child starts from our environment or from an empty one.
  EnvBase base = EnvBase::inherited;
  Input input = Input::empty;
  Stream output = Stream::captured;
  Stream error = Stream::captured;
  // Standard error goes to this file (created or emptied, 0600) instead.
  std::optional<std::filesystem::path> error_file{};
  // Starts the child in a process group of its own, so that signal_group reaches its helpers.
  bool own_process_group = false;
  // How long run() lets it go on: past that, the child (its whole group when it has its own) is
  // killed. None: however long it takes.
  std::optional<std::chrono::milliseconds> time_limit{};
};

struct Output {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // raw bytes; empty when not captured
  std::string err;
  bool timed_out = false;  // killed at its time limit

  bool success() const;
  // The exit status, or none when the process ended by a signal.
  std::optional<int> exit_code() const;
};

// A started process. Dropping one without waiting still waits for it, so no zombie stays.
class Child {
 public:
  [[nodiscard]] static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return in_ >= 0; }
  // Writes all of `bytes` to the child's standard input.
  [[nodiscard]] Result<void> write_stdin(std::string_view bytes);
  void close_stdin();

  // Feeds `input` to standard input (when piped) and closes it, collects the captured streams
  // until the process itself has ended, then takes what the pipes hold and stops reading: a
  // daemon it left behind may hold them open for good. A child that stops reading early just
  // loses the rest of its input.
  // With a `time_limit`, a child still running then is killed with SIGKILL (its whole process
  // group when `group`) and reaped, and the output says timed_out.
  [[nodiscard]] Result<Output> communicate(std::string_view input = {},
                                           std::optional<std::chrono::milliseconds> time_limit = {},
                                           bool group = false);
  // The same with nothing to feed.
  [[nodiscard]] Result<Output> wait_with_output() { return communicate(); }

  // For callers that follow a long-running child as it goes. Waits up to `limit` for output and
  // appends what is available; false once both captured streams have ended.
  bool read_available(std::chrono::milliseconds limit, std::string& out, std::string& err);
  // The wait status once the process has ended, without waiting.
  std::optional<int> poll_end();
  void signal(int number) const;
  // The whole process group; only for a child started with own_process_group.
  void signal_group(int number) const;

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  void close_all();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> ended_;  // wait status, once reaped
};

// Writes all of `bytes` to the pipe `fd`; a reader that has gone is an error, never SIGPIPE.
[[nodiscard]] Result<void> write_all_to_pipe(int fd, std::string_view bytes);

// Starts `command`, feeds it `input` when its input is piped, and waits for it, up to its
// time limit when it has one.
[[nodiscard]] Result<Output> run(const Command& command, std::string_view input = {});

}  // namespace orvane::os
