/*
 * Hands every argument after the program name to run_cli and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "devservice/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::devservice::run_cli(args, std::cout, std::cerr);
}
