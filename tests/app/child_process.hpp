#pragma once

// Starting the window client and the X tools from a test, and reading the client's reports.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace orvane::testing {

// Changes to the parent's environment: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with empty standard input.
Finished run_program(const std::vector<std::string>& argv, const EnvChanges& env = {});

// A running program whose standard output is read line by line and whose standard input
// stays open for writing.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env);
  ~Child();  // kills the program if it is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until a line satisfies `wanted` and returns it; none when the program ends first or
  // `limit` passes (a safety net, not a measurement).
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& wanted,
                                      std::chrono::seconds limit = std::chrono::seconds(90));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  void write_line(const std::string& line);
  void send_signal(int signal);
  // Waits for the end; the exit status, or 128 + signal. Kills the program after `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(120));
  std::string error_output();

  pid_t pid() const { return child_->pid(); }

 private:
  void read_some(std::chrono::milliseconds limit);
  void split_lines();
  bool running();

  std::optional<os::Child> child_;
  bool streams_open_ = true;
  std::string pending_;
  std::string err_text_;
  std::vector<std::string> lines_;
  std::size_t consumed_ = 0;  // lines already offered to wait_for
  std::optional<int> status_;
};

}  // namespace orvane::testing
