#pragma once

// The table that embed_page generates at build time; read through assets.hpp.

#include <cstddef>
#include <span>
#include <string_view>

namespace orvane::app {

struct StoredFile {
  std::string_view key;                  // path within the page's origin, "/main.js"
  std::span<const unsigned char> brotli; // the file's bytes, compressed
  std::size_t size;                      // its size once decompressed
};

std::span<const StoredFile> stored_files();

std::span<const unsigned char> window_icon_rgba();

}  // namespace orvane::app
