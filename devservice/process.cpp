/*
 * Runs an external tool directly with posix_spawnp, with its standard input, output and error
 * wired to three pipes. A single poll loop feeds the input and drains both outputs until every
 * pipe end is closed, and then waitpid collects the exit status. Fd owns each descriptor, so every
 * early return closes whatever was opened.
 */
#include "devservice/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

extern char** environ;

namespace orvane::devservice {
namespace {

// A file descriptor closed when it goes out of scope or on request.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[nodiscard]] bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child, except for the dup2 copies on descriptors 0 to 2,
  // which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

Result<ToolRun> run_tool(const std::vector<std::string>& argv, std::string_view input) {
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return std::unexpected(AppError::from_errno(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends must be closed, or reads on out_read and err_read
  // would never see end of file.
  in_read.close();
  out_write.close();
  err_write.close();
  if (spawn_error != 0) return std::unexpected(AppError(argv[0] + ": " + std::strerror(spawn_error)));

  // One loop for all three pipes, so a chatty tool can never block on a full pipe.
  ToolRun run;
  std::size_t written = 0;
  // With nothing to send, the child sees end of file on its input at once.
  if (input.empty()) in_write.close();
  while (in_write.open() || out_read.open() || err_read.open()) {
    // A closed Fd shows up here as -1, which poll skips and leaves with revents 0.
    std::array<pollfd, 3> fds{{{in_write.get(), POLLOUT, 0},
                               {out_read.get(), POLLIN, 0},
                               {err_read.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event, POLLERR included, leads to a write attempt; a failed or finishing write closes
    // the pipe.
    if (in_write.open() && fds[0].revents != 0) {
      const ssize_t n = ::write(in_write.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A tool that stops reading early just loses the rest of its input.
      if (n <= 0 || written == input.size()) in_write.close();
    }
    for (auto [index, fd, sink] : {std::tuple{1, &out_read, &run.out}, std::tuple{2, &err_read, &run.err}}) {
      if (!fd->open() || fds[index].revents == 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd->close();
      }
    }
  }

  int status = 0;
  // Retries when a signal interrupts the wait, so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that exits with 3 gives 3; a tool killed by a signal gives -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace orvane::devservice
