#pragma once

// The page's three files, stored compressed in the program and served from memory.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace orvane::app {

struct Asset {
  std::string bytes;  // decompressed
  std::string mime;
};

// The file for the path of a request to the page's origin: the root, "index.html" and every
// path that names no stored file get the document. Fails only when a stored file is damaged.
[[nodiscard]] Result<Asset> lookup_asset(std::string_view path);

// What the table holds, without decompressing anything.
struct AssetEntry {
  std::string key;  // "/main.js"
  std::size_t stored_size;
  std::size_t size;
};
std::vector<AssetEntry> asset_entries();

// The window icon: straight RGBA rows, window_icon_size by window_icon_size pixels.
inline constexpr int window_icon_size = 32;
std::span<const unsigned char> window_icon();

}  // namespace orvane::app
