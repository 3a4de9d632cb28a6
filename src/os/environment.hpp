#pragma once

// The outside world as the program finds it at start: its environment variables and where its
// own executable lies. Read once, where the program starts, and handed down from there.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::os {

class Environment {
 public:
  // A copy of the process's environment as it is now.
  static Environment current();

  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  // The variable's value, or none when it is not set.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

// The running program's executable with every symbolic link resolved, or none when the system
// cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace orvane::os
