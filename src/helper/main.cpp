// vpn-orvane-tunnel: the root-owned tunnel helper that the client runs through pkexec.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "helper/tunnel_helper.hpp"

int main(int argc, char** argv) {
  // The environment is never read; files are root-only from their first byte.
  ::umask(077);
  if (::chdir("/") != 0) {
    std::fputs("vpn-orvane-tunnel: cannot change to /\n", stderr);
    return 1;
  }
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto result = orvane::helper::run(args, STDIN_FILENO, ::geteuid(), orvane::helper::system_paths());
  if (result) return 0;
  // Exit statuses 126 and 127 belong to pkexec; every failure here is 1 and one line.
  std::fprintf(stderr, "%s\n", result.error().text().c_str());
  return 1;
}
