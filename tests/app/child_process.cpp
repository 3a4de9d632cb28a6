/*
 * Runs programs for tests through os::Child, each in its own process group with piped standard
 * input. Output is read in timed chunks into `pending_`, cut into `lines_` at newlines, and the
 * exit status is recorded once in `status_` when the end is seen. wait_for offers each line only
 * once, because `consumed_` carries over between calls. wait stops the whole group after its
 * limit, and the destructor does the same if no status was recorded.
 */
#include "app/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <utility>

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives its code; death by signal gives 128 plus the signal, so SIGKILL (9) gives
// 137.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

// Waits to the end before joining lines, so `out` includes a final line that had no newline, with
// a newline added to every line.
Finished run_program(const std::vector<std::string>& argv, const EnvChanges& env) {
  Child child(argv, env);
  Finished finished;
  finished.status = child.wait();
  for (const auto& line : child.lines()) finished.out += line + "\n";
  finished.err = child.error_output();
  return finished;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  // argv.at(0) throws std::out_of_range on an empty argv.
  auto started = os::Child::spawn(os::Command{
      .program = argv.at(0),
      .args = {argv.begin() + 1, argv.end()},
      .env = env,
      .input = os::Input::piped,
      // Its own process group, so that a stray helper of a test never outlives it unnoticed.
      .own_process_group = true,
  });
  if (!started) throw std::runtime_error("cannot start " + argv[0] + ": " + started.error().text());
  child_.emplace(std::move(*started));
}

Child::~Child() {
  // The group is killed only when no exit status was recorded.
  if (!status_) child_->signal_group(SIGKILL);
}

// Helpers of the program (WebKit's, the accessibility bus) may hold the pipes open after it
// ends, so the end of the program, not of the pipes, counts.
void Child::read_some(std::chrono::milliseconds limit) {
  // Once read_available reports the streams closed, they are never read again, but buffered text
  // is still split.
  if (streams_open_) streams_open_ = child_->read_available(limit, pending_, err_text_);
  split_lines();
}

void Child::split_lines() {
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  // A trailing piece without a newline becomes a line only after the end, since more of it could
  // still arrive before then.
  if (status_ && !pending_.empty()) lines_.push_back(std::exchange(pending_, {}));
}

bool Child::running() {
  if (status_) return false;
  // poll_end gives no value while the program runs.
  if (!child_->poll_end()) return true;
  // Ended: take what the pipes hold now and stop reading them.
  const auto rest = child_->wait_with_output();
  if (rest) {
    pending_ += rest->out;
    err_text_ += rest->err;
  }
  // Only a second poll_end after the end is used to read the status.
  status_ = decode(*child_->poll_end());
  split_lines();
  return false;
}

std::optional<std::string> Child::wait_for(const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // consumed_ moves past the matched line, so the next call starts after it.
    while (consumed_ < lines_.size()) {
      const std::string& line = lines_[consumed_++];
      if (wanted(line)) return line;
    }
    // Gives up only when the program has ended and every line has been offered.
    if (!running() && consumed_ == lines_.size()) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    read_some(std::chrono::milliseconds(100));
  }
}

// Write failures are discarded.
void Child::write_line(const std::string& line) { (void)child_->write_stdin(line + "\n"); }

void Child::send_signal(int signal) { child_->signal(signal); }

int Child::wait(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) {
      // After the kill, reading goes on until the end is seen, so `status_` is set before it is
      // dereferenced.
      child_->signal_group(SIGKILL);
      while (running()) read_some(std::chrono::milliseconds(100));
      break;
    }
    read_some(std::chrono::milliseconds(100));
  }
  return *status_;
}

std::string Child::error_output() {
  // A zero-limit read collects any error text still waiting.
  read_some(std::chrono::milliseconds(0));
  return err_text_;
}

}  // namespace orvane::testing
