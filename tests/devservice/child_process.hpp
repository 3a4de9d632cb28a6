#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace orvane::devservice::testing {

// The service program as a child process, with extra environment variables for it alone.
// Standard error goes to a file so a test can read it after the end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& stderr_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line on standard output, or "" if the program ends or 30 s pass first.
  std::string first_line();
  // Sends SIGTERM unless already ended, then waits; the exit status, or -1 after a signal.
  int stop();
  // Waits for the program to end by itself.
  int wait();

 private:
  std::optional<os::Child> child_;
  std::string out_;
  std::optional<int> status_;
};

}  // namespace orvane::devservice::testing
