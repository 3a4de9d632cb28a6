#pragma once

// The state file as a test arranges and reads it, through the same checked data folder the
// commands use.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "store/data_dir.hpp"
#include "store/state.hpp"

namespace orvane::testing {

// The data folder `dir`, made when missing and held as a changing command holds it.
inline store::DataDir held_data_dir(const std::filesystem::path& dir) {
  return store::DataDir::open(dir, store::Use::change).value();
}

// Saves `state` into the data folder `dir` as a changing command would, creating the folder.
inline Result<void> save_state(const std::filesystem::path& dir, const store::State& state) {
  const auto held = store::DataDir::open(dir, store::Use::change);
  if (!held) return std::unexpected(held.error());
  return store::save(*held, state);
}

// Waits until some process waits for the lock of the data folder `dir` (Linux lists waiters in
// /proc/locks); false when none did within `limit`. Elsewhere it can only wait the time out.
inline bool wait_for_lock_waiter(const std::filesystem::path& dir,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  struct stat info {};
  if (::stat((dir / store::kLockName).c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      // "7: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the arrow marks a waiter.
      if (line.find(" -> FLOCK ") != std::string::npos && (line + " ").find(inode) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace orvane::testing
