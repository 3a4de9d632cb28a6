#pragma once

// The state file as a test arranges and reads it, through the same checked data folder the
// commands use.

#include <filesystem>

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

}  // namespace orvane::testing
