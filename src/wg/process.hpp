#pragma once

// Running outside tools: argument lists without a shell, a replaced PATH, captured output.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::wg {

enum class Input { empty, piped };
enum class Stream { captured, inherited };

// A process about to be started. A `program` without a slash is looked up through the PATH
// that the child will have, not through ours.
struct Command {
  std::string program{};
  std::vector<std::string> args{};
  // Replaces PATH in the child's environment; the rest of our environment is inherited.
  std::optional<std::string> path{};
  Input input = Input::empty;
  Stream output = Stream::captured;
  Stream error = Stream::captured;
};

struct Output {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // raw bytes; empty when not captured
  std::string err;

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

  bool has_stdin() const { return in_ >= 0; }
  // Writes all of `bytes` to the child's standard input.
  [[nodiscard]] Result<void> write_stdin(std::string_view bytes);
  void close_stdin();

  // Closes standard input, collects the captured streams until the process itself has ended and
  // then stops reading: a daemon it left behind may hold the pipes open for good.
  [[nodiscard]] Result<Output> wait_with_output();

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  void close_all();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts `command`, feeds it nothing and waits for it, however long it takes.
[[nodiscard]] Result<Output> run(const Command& command);

}  // namespace orvane::wg
