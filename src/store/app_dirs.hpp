#pragma once

#include <filesystem>

#include "os/environment.hpp"

namespace orvane::store {

// The per-user application data directory, "vpn-orvane" inside the platform's data directory
// (the temporary directory when no home directory is known). Nothing is created.
std::filesystem::path app_data_dir(const os::Environment& env);

}  // namespace orvane::store
