/*
 * Starts an outside program with posix_spawn, passing an argument vector without a shell. The
 * program is looked up through the PATH the child will have, and that PATH can replace the one in
 * the inherited environment. Standard input is either a pipe or /dev/null, and standard output and
 * standard error are either captured through pipes or inherited. Child owns the process id and the
 * parent's pipe ends: spawn creates it, write_stdin and close_stdin may follow, and
 * wait_with_output collects the output until the process is reaped. Destroying a Child or
 * assigning over one that still has a process waits for it first.
 */
#include "wg/process.hpp"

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
#include <utility>

// The parent's variables, copied by child_environment into the child's environment.
extern char** environ;

namespace orvane::wg {
namespace {

// execvp's own fallback when no PATH is set at all.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Wraps an errno value as the error side of a Result, so each failing system call can return it
// directly.
std::unexpected<AppError> io_failure(int error_number) {
  return std::unexpected(AppError::from_errno(error_number));
}

// Leaves fd at -1 in every case, so a second call, for example close_all after close_stdin, closes
// nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever is still open when a start fails half-way.
struct FdSet {
  // A slot holding -1 owns nothing, so the destructor skips pipes that were never made.
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  ~FdSet() {
    for (int& fd : fds) close_fd(fd);
  }
  // Hands a descriptor out and leaves -1 in its slot. The child's ends are never taken, so they
  // close when spawn returns; without that, the parent would never see end of file.
  int take(int index) { return std::exchange(fds[index], -1); }
};

// Both ends are close-on-exec. The dup2 actions in spawn make the copies at 0, 1 and 2 that
// survive exec. Returns 0 on success, or -1 with errno set.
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
  // A name containing a slash is used as given, like execvp does: "./wg" comes back unchanged and
  // is never searched for.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return io_failure(ENOENT);
  // Stays ENOENT unless some directory held a regular file that was not executable. That EACCES is
  // reported only if no later directory succeeds.
  int failure = ENOENT;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    // For the path "/usr/bin::/bin" this yields "/usr/bin", then "" and then "/bin". The empty
    // entry means the current directory.
    std::string dir(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    // Only regular files count, so a directory with the program's name is skipped.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    // The last segment has no colon after it, and it ends the search.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return io_failure(failure);
}

// Without an override, the environment passes through unchanged. With one, every existing PATH
// entry is dropped and a single new one is appended.
std::vector<std::string> child_environment(const std::optional<std::string>& path) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The five-character prefix includes "=", so a variable such as "PATHEXT=" is kept.
    if (path && std::strncmp(*entry, "PATH=", 5) == 0) continue;
    env.emplace_back(*entry);
  }
  if (path) env.push_back("PATH=" + *path);
  return env;
}

// The pointers point into `texts`, so `texts` must outlive the result and must not grow while the
// result is in use.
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
  // Called through syscall with flags 0. Close-on-exec is set afterwards, so later spawns do not
  // inherit the descriptor.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  // With -1, wait_with_output polls with a 50 ms timeout and checks the process on each wakeup.
  return -1;
}

// Reads what is available; closes `fd` at end of file or on a read failure.
void read_some(int& fd, std::string& into) {
  // One read per call, so a busy stream cannot starve the other one in the poll loop.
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
  // The descriptor is made nonblocking, so a descendant that still holds the write end cannot
  // stall this read. The first EAGAIN, end of file or error closes the descriptor and ends the
  // loop.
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

}  // namespace

// A death by a signal counts as failure, as does any nonzero exit status.
bool Output::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> Output::exit_code() const {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

Result<Child> Child::spawn(const Command& command) {
  // The PATH used for lookup is the command's own, else the parent's, else kDefaultPath. Only the
  // command's own PATH is written into the child's environment.
  const char* inherited_path = std::getenv("PATH");
  const std::string child_path = command.path ? *command.path : (inherited_path ? inherited_path : kDefaultPath);
  auto program = resolve(command.program, child_path);
  if (!program) return std::unexpected(program.error());

  // argv[0] is the program as given, not the resolved path.
  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(command.path);
  auto envp = pointers(env_texts);

  // fds: 0/1 standard input, 2/3 standard output, 4/5 standard error (read end, write end).
  FdSet pipes;
  // A pipe is made only for a piped or captured stream. If a later pipe fails, FdSet closes the
  // earlier ones on return.
  if (command.input == Input::piped && make_pipe(&pipes.fds[0]) != 0) return io_failure(errno);
  if (command.output == Stream::captured && make_pipe(&pipes.fds[2]) != 0) return io_failure(errno);
  if (command.error == Stream::captured && make_pipe(&pipes.fds[4]) != 0) return io_failure(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.input == Input::piped) {
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0], STDIN_FILENO);
  } else {
    // Without piped input, a child that reads standard input sees end of file at once. Inherited
    // streams get no action and keep the parent's descriptors.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (command.output == Stream::captured) posix_spawn_file_actions_adddup2(&actions, pipes.fds[3], STDOUT_FILENO);
  if (command.error == Stream::captured) posix_spawn_file_actions_adddup2(&actions, pipes.fds[5], STDERR_FILENO);

  // Tools start with the signal dispositions they expect, whatever the client changed for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and with SIGPIPE at its default action, even if the
  // parent ignores it.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno. It gets the resolved path, so
  // no second PATH search happens.
  const int failure = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return io_failure(failure);

  // Keeps the write end of standard input and the read ends of standard output and standard error.
  // Slots that were never filled pass -1.
  return Child(pid, pipes.take(1), pipes.take(2), pipes.take(4));
}

// The moved-from object keeps pid -1, so its destructor waits for nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Blocks until the current process ends and discards its output, so it is reaped before
    // another one is taken over.
    if (pid_ > 0) (void)wait_with_output();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) (void)wait_with_output();
  close_all();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

Result<void> Child::write_stdin(std::string_view bytes) {
  // EBADF when standard input was not piped or has already been closed.
  if (in_ < 0) return io_failure(EBADF);
  // A child that ends without reading must give us EPIPE, not kill us with SIGPIPE.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocks SIGPIPE for this thread only, so a write to a closed pipe returns EPIPE instead.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    // Blocking writes with partial progress: while the child does not read, this call waits.
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == EPIPE) {
    sigset_t pending;
    // The failed write left SIGPIPE pending. It is consumed with sigwait before the mask is
    // restored, so it is never delivered. Checking sigpending first keeps sigwait from blocking
    // when nothing is pending.
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      int taken = 0;
      sigwait(&pipe_only, &taken);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) return io_failure(failure);
  return {};
}

Result<Output> Child::wait_with_output() {
  // Closing standard input gives the child end of file, so a child that reads until end of input
  // can finish.
  close_stdin();
  Output output;
  // A Child already waited for, or moved from, gets ECHILD.
  if (pid_ <= 0) return io_failure(ECHILD);

  int pidfd = open_pidfd(pid_);
  int failure = 0;
  bool ended = false;
  while (!ended) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    if (count == 0) break;  // both streams closed: a plain wait follows
    const nfds_t pipe_count = count;
    // The process descriptor goes after the pipes, so it sits at index pipe_count.
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};

    // Without a process descriptor, look at the process now and then.
    if (::poll(fds, count, pidfd >= 0 ? -1 : 50) < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    // Entries are matched by descriptor, because a closed stream shifts the ones after it.
    for (nfds_t i = 0; i < pipe_count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_) {
        read_some(out_, output.out);
      } else {
        read_some(err_, output.err);
      }
    }
    // With a process descriptor, waitpid runs only once that descriptor is readable. Without one,
    // it runs after every wakeup or 50 ms timeout.
    if (pidfd >= 0 && fds[pipe_count].revents == 0) continue;
    // Returns 0 while the process runs. Once it is reaped, the loop ends even if the pipes are
    // still open.
    const pid_t done = ::waitpid(pid_, &output.wait_status, WNOHANG);
    if (done == pid_) {
      ended = true;
    } else if (done < 0 && errno != EINTR) {
      failure = errno;
      break;
    }
  }
  close_fd(pidfd);

  if (failure != 0) {
    // Nobody reads any more: close the pipes so a writing child cannot block, then reap it.
    close_all();
    // Errors other than EINTR are ignored here, since `failure` is already set.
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
  // Takes the bytes already written without waiting for end of file, which a descendant holding
  // the pipes may never give.
  drain(out_, output.out);
  drain(err_, output.err);
  // Marks the process as reaped, so the destructor and a second wait do not wait again.
  pid_ = -1;
  close_all();
  if (failure != 0) return io_failure(failure);
  return output;
}

// With piped input, the child sees end of file at once, because wait_with_output closes standard
// input first.
Result<Output> run(const Command& command) {
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output();
}

}  // namespace orvane::wg
