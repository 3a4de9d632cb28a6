/*
 * Runs the service program as a child process for tests, then gives back its first line of
 * standard output and its exit status. The constructor spawns the child once. first_line gathers
 * output into out_, and stop and wait store the status in status_, so the destructor's stop after
 * an earlier wait neither signals nor waits again.
 */
#include "child_process.hpp"

#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace orvane::devservice::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& stderr_file) {
  os::Command command{.program = DEVSERVICE_PROGRAM, .args = args, .error_file = stderr_file};
  for (const auto& [name, value] : env) command.env[name] = value;
  auto started = os::Child::spawn(command);
  if (!started) throw std::runtime_error("cannot start " DEVSERVICE_PROGRAM ": " + started.error().text());
  child_.emplace(std::move(*started));
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::first_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string err;
  while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // A false result from read_available ends polling before the deadline, and out_ keeps whatever
    // had arrived.
    if (!child_->read_available(std::chrono::milliseconds(100), out_, err)) break;
  }
  const auto end = out_.find('\n');
  return end == std::string::npos ? "" : out_.substr(0, end);
}

int ChildProcess::stop() {
  if (!status_) child_->signal(SIGTERM);
  return wait();
}

int ChildProcess::wait() {
  if (!status_) {
    const auto ended = child_->wait_with_output();
    // An empty exit_code or a failed wait both become -1.
    status_ = ended ? ended->exit_code().value_or(-1) : -1;
  }
  return *status_;
}

}  // namespace orvane::devservice::testing
