// The tunnel helper's own code in place of vpn-orvane-tunnel, for the tests' way to root. A link
// to this program stands where the client looks for the helper, <tmp>/<exe>/vpn-orvane-tunnel
// (fake_tools.hpp); it keeps its folders in <tmp>/fake and runs only the stand-in tools of
// <tmp>/fake/tools, the whole of its PATH. It notes its arguments, and what `up` read, for the
// tests to look at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "helper/tunnel_helper.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  ::umask(022);
  if (argc < 1 || argv[0][0] != '/') {
    std::fputs("stand-in helper: must be started by its absolute path\n", stderr);
    return 1;
  }
  const fs::path fake = fs::path(argv[0]).parent_path().parent_path() / "fake";
  const std::vector<std::string_view> args(argv + 1, argv + argc);

  std::ofstream noted_args(fake / "helper.args", std::ios::trunc);
  for (const auto arg : args) noted_args << arg << '\n';
  noted_args.close();

  // What `up` reads goes through a file, so that the tests see exactly the bytes it was given.
  int input = STDIN_FILENO;
  if (!args.empty() && args[0] == "up") {
    const fs::path noted = fake / "helper.input";
    {
      std::ofstream copy(noted, std::ios::binary | std::ios::trunc);
      copy << std::cin.rdbuf();
    }
    input = ::open(noted.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      std::fputs("stand-in helper: cannot read back its input\n", stderr);
      return 1;
    }
  }

  const orvane::helper::Paths paths{
      .tool_path = (fake / "tools").string(),
      .run_dir = fake / "run",
      .state_dir = fake / "state",
      .interfaces = fake / "net",
      .resolv_conf = fake / "resolv.conf",
      .wireguard_run = fake / "wireguard",
  };
  // The tests' way to root runs it as the current user; it stands for the helper run as root.
  const auto result = orvane::helper::run(args, input, 0, paths);
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().text().c_str());
  return 1;
}
