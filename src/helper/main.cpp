// vpn-orvane-tunnel: the root-owned tunnel helper that the client runs through pkexec.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "helper/macos.hpp"
#include "helper/tunnel_helper.hpp"

int main(int argc, char** argv) {
  // The environment is never read. Files get their modes explicitly; the tools inherit the
  // usual umask, whatever the caller had.
  ::umask(022);
  // Held off for the whole run, so the lock covers every tool run to its end; each run is
  // bounded, so the request still ends soon. The tools themselves start with these unblocked.
  sigset_t held;
  sigemptyset(&held);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, number);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  if (::chdir("/") != 0) {
    std::fputs("vpn-orvane-tunnel: cannot change to /\n", stderr);
    return 1;
  }
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto paths = orvane::helper::system_paths();
#ifdef __APPLE__
  // The tools come with the helper, not from the system: root runs them only from root's folders.
  if (auto trusted = orvane::helper::require_root_tools(paths.tool_path); !trusted) {
    std::fprintf(stderr, "%s\n", trusted.error().text().c_str());
    return 1;
  }
#endif
  const auto result = orvane::helper::run(args, STDIN_FILENO, ::geteuid(), paths);
  if (result) return 0;
  // Exit statuses 126 and 127 belong to pkexec; every failure here is 1 and one line.
  std::fprintf(stderr, "%s\n", result.error().text().c_str());
  return 1;
}
