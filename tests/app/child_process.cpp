#include "app/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
};

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Its own process group, so that a stray helper of a test never outlives it unnoticed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  auto args = argv;
  auto envs = environment_with(env);
  pid_t pid = -1;
  const int failure = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, pointers(args).data(),
                                     pointers(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failure));
  return pid;
}

int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

enum class Read { data, nothing, end };

// Appends what is available on the non-blocking `fd`.
Read drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return Read::data;
  }
  if (n == 0) return Read::end;
  return errno == EAGAIN || errno == EINTR ? Read::nothing : Read::end;
}

}  // namespace

Finished run_program(const std::vector<std::string>& argv, const EnvChanges& env) {
  Child child(argv, env);
  Finished finished;
  finished.status = child.wait();
  for (const auto& line : child.lines()) finished.out += line + "\n";
  finished.err = child.error_output();
  return finished;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  Pipe in, out, err;
  pid_ = spawn(argv, env, in.read, out.write, err.write);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  for (const int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::read_some(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  take_available();
}

// Reads what is there without waiting. Helpers of the program (WebKit's, the accessibility bus)
// may hold the pipes open after it ends, so the end of the program, not of the pipes, counts.
void Child::take_available() {
  while (err_ >= 0) {
    const Read r = drain(err_, err_text_);
    if (r == Read::end) {
      ::close(err_);
      err_ = -1;
    }
    if (r != Read::data) break;
  }
  while (out_ >= 0) {
    const Read r = drain(out_, pending_);
    if (r == Read::end) {
      ::close(out_);
      out_ = -1;
    }
    if (r != Read::data) break;
  }
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  if (out_ < 0 && !pending_.empty()) lines_.push_back(std::exchange(pending_, {}));
}

bool Child::running() {
  if (status_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
  status_ = decode(raw);
  take_available();
  return false;
}

std::optional<std::string> Child::wait_for(const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    while (consumed_ < lines_.size()) {
      const std::string& line = lines_[consumed_++];
      if (wanted(line)) return line;
    }
    if (!running() && consumed_ == lines_.size()) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    read_some(std::chrono::milliseconds(100));
  }
}

void Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(in_, text.data(), text.size());
}

void Child::send_signal(int signal) { ::kill(pid_, signal); }

int Child::wait(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = decode(raw);
      break;
    }
    read_some(std::chrono::milliseconds(100));
  }
  take_available();
  return *status_;
}

std::string Child::error_output() {
  take_available();
  return err_text_;
}

}  // namespace orvane::testing
