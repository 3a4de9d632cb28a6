#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>

extern char** environ;

namespace orvane::os {
namespace {

// execvp's own fallback when no PATH is set at all.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::unexpected<AppError> io_failure(int error_number) {
  return std::unexpected(AppError::from_errno(error_number));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever is still open when a start fails half-way.
struct FdSet {
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  ~FdSet() {
    for (int& fd : fds) close_fd(fd);
  }
  int take(int index) { return std::exchange(fds[index], -1); }
};

int make_pipe(int* ends) {
#ifdef __linux__
  return ::pipe2(ends, O_CLOEXEC);
#else
  if (::pipe(ends) != 0) return -1;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// The executable that the child's PATH names, in the manner of execvp but with the child's PATH.
Result<std::string> resolve(const std::string& program, std::string_view path) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return io_failure(ENOENT);
  int failure = ENOENT;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    std::string dir(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return io_failure(failure);
}

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The child's environment as NAME=value texts.
std::vector<std::string> child_environment(const Command& command) {
  auto changes = command.env;
  if (command.path) changes["PATH"] = *command.path;
  std::vector<std::string> env;
  if (command.base == EnvBase::inherited) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!changes.contains(name_of(*entry))) env.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The PATH that the child will see.
std::string child_path(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return kDefaultPath;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A descriptor that becomes readable when the process ends; -1 where the system has none.
int open_pidfd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Reads what is available; closes `fd` at end of file or on a read failure.
void read_some(int& fd, std::string& into) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

// Takes what the pipe holds right now and stops, whoever still holds its other end.
void drain(int& fd, std::string& into) {
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (fd >= 0) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      close_fd(fd);
    }
  }
}

// One write to a pipe whose reader may be gone: that must give us EPIPE, not kill us with
// SIGPIPE. Returns the bytes written, or -1 with errno set.
ssize_t write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n = -1;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  // Whatever the write returned: a reader that left after part of the bytes went still raises
  // SIGPIPE, and it must not reach us when the mask comes back.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    int taken = 0;
    sigwait(&pipe_only, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

}  // namespace

bool Output::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> Output::exit_code() const {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

Result<Child> Child::spawn(const Command& command) {
  auto env_texts = child_environment(command);
  auto program = resolve(command.program, child_path(env_texts));
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  // fds: 0/1 standard input, 2/3 standard output, 4/5 standard error (read end, write end).
  FdSet pipes;
  const bool capture_error = command.error == Stream::captured && !command.error_file;
  if (command.input == Input::piped && make_pipe(&pipes.fds[0]) != 0) return io_failure(errno);
  if (command.output == Stream::captured && make_pipe(&pipes.fds[2]) != 0) return io_failure(errno);
  if (capture_error && make_pipe(&pipes.fds[4]) != 0) return io_failure(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.input == Input::piped) {
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (command.output == Stream::captured) posix_spawn_file_actions_adddup2(&actions, pipes.fds[3], STDOUT_FILENO);
  if (command.error_file) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, command.error_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  } else if (capture_error) {
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[5], STDERR_FILENO);
  }

  // Children get only the three standard streams: a descriptor that we (or a library of ours)
  // opened without close-on-exec must not reach a tool that runs as root, or a daemon that stays.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  // Children start with default handling of every signal and nothing blocked, whatever we
  // changed for ourselves: a shell cannot trap a signal that was ignored when it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigfillset(&default_signals);
  sigdelset(&default_signals, SIGKILL);
  sigdelset(&default_signals, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  // Apple's way to the same end: only the descriptors that the file actions name are inherited.
  // That closes the standard streams the child shares with us too, unless they are named.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (command.output == Stream::inherited) posix_spawn_file_actions_addinherit_np(&actions, STDOUT_FILENO);
  if (command.error == Stream::inherited && !command.error_file) {
    posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
  }
#endif
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return io_failure(failure);

  return Child(pid, pipes.take(1), pipes.take(2), pipes.take(4));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      ended_(std::exchange(other.ended_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !ended_) (void)wait_with_output();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !ended_) (void)wait_with_output();
  close_all();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

Result<void> write_all_to_pipe(int fd, std::string_view bytes) {
  if (fd < 0) return io_failure(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = write_to_pipe(fd, bytes);
    if (n < 0) return io_failure(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Child::write_stdin(std::string_view bytes) { return write_all_to_pipe(in_, bytes); }

Result<Output> Child::communicate(std::string_view input, std::optional<std::chrono::milliseconds> time_limit,
                                  bool group) {
  if (input.empty()) close_stdin();
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  Output output;
  if (pid_ <= 0) return io_failure(ECHILD);

  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
  // Milliseconds to the deadline for poll, -1 without one; `fallback` when there is no deadline.
  const auto wait_ms = [&deadline](int fallback) {
    if (!deadline) return fallback;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const long long bounded = left < 0 ? 0 : left;
    return fallback < 0 ? static_cast<int>(std::min<long long>(bounded, 60'000))
                        : static_cast<int>(std::min<long long>(bounded, fallback));
  };
  const auto past_deadline = [&deadline] { return deadline && Clock::now() >= *deadline; };

  int pidfd = ended_ ? -1 : open_pidfd(pid_);
  int failure = 0;
  bool ended = ended_.has_value();
  while (!ended && !past_deadline()) {
    pollfd fds[4];
    nfds_t count = 0;
    if (in_ >= 0) fds[count++] = {in_, POLLOUT, 0};
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    const nfds_t stream_count = count;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    // Nothing to feed or collect and no deadline: a plain wait follows.
    if (stream_count == 0 && !deadline) break;

    // Without a process descriptor, look at the process now and then.
    if (::poll(fds, count, wait_ms(pidfd >= 0 ? -1 : 50)) < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    for (nfds_t i = 0; i < stream_count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_) {
        const ssize_t n = write_to_pipe(in_, input);
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN) || input.empty()) close_stdin();
      } else if (fds[i].fd == out_) {
        read_some(out_, output.out);
      } else {
        read_some(err_, output.err);
      }
    }
    if (pidfd >= 0 && fds[stream_count].revents == 0) continue;
    const pid_t done = ::waitpid(pid_, &output.wait_status, WNOHANG);
    if (done == pid_) {
      ended = true;
    } else if (done < 0 && errno != EINTR) {
      failure = errno;
      break;
    }
  }
  close_fd(pidfd);
  close_stdin();

  if (!ended && !ended_ && failure == 0 && past_deadline()) {
    // Its helpers too: a daemon it started in its group must not outlive the request.
    if (group) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    output.timed_out = true;
    close_all();
  }
  if (ended_) {
    output.wait_status = *ended_;
  } else if (failure != 0) {
    // Nobody reads any more: close the pipes so a writing child cannot block, then reap it.
    close_all();
    while (::waitpid(pid_, &output.wait_status, 0) < 0 && errno == EINTR) {
    }
  } else if (!ended) {
    while (::waitpid(pid_, &output.wait_status, 0) < 0) {
      if (errno != EINTR) {
        failure = errno;
        break;
      }
    }
  }
  drain(out_, output.out);
  drain(err_, output.err);
  ended_ = output.wait_status;
  close_all();
  if (failure != 0) return io_failure(failure);
  return output;
}

bool Child::read_available(std::chrono::milliseconds limit, std::string& out, std::string& err) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
  if (count == 0) return false;
  if (::poll(fds, count, static_cast<int>(limit.count())) > 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_) {
        read_some(out_, out);
      } else {
        read_some(err_, err);
      }
    }
  }
  return out_ >= 0 || err_ >= 0;
}

std::optional<int> Child::poll_end() {
  if (!ended_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = status;
  }
  return ended_;
}

void Child::signal(int number) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, number);
}

void Child::signal_group(int number) const {
  if (pid_ > 0) ::kill(-pid_, number);
}

Result<Output> run(const Command& command, std::string_view input) {
  Command started = command;
  if (!input.empty()) started.input = Input::piped;
  auto child = Child::spawn(started);
  if (!child) return std::unexpected(child.error());
  return child->communicate(input, command.time_limit, command.own_process_group);
}

}  // namespace orvane::os
