#pragma once

#include <filesystem>

namespace orvane::store {

// The per-user application data directory, "vpn-orvane" inside the platform's data directory
// (the temporary directory when no home directory is known). Worked out anew on every call;
// nothing is created.
std::filesystem::path app_data_dir();

}  // namespace orvane::store
