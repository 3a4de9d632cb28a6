/*
 * Serves the page's files from the compressed table that embed_page generates, and decompresses a
 * file on every lookup. lookup_asset maps a request path to a stored key, falls back to the
 * document, and takes the type from the chosen key's extension; asset_entries and window_icon read
 * the same table without decoding it.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include "app/page_data.hpp"

namespace orvane::app {
namespace {

constexpr std::string_view kDocument = "/index.html";

const StoredFile* find(std::string_view key) {
  for (const auto& file : stored_files()) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

std::string mime_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

Result<std::string> decompress(const StoredFile& file) {
  // The buffer holds exactly the recorded size: output longer than that fails the decoder, and
  // shorter output fails the size check.
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return std::unexpected(AppError("The stored page file " + std::string(file.key) + " is damaged."));
  }
  return out;
}

}  // namespace

Result<Asset> lookup_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are stripped first, so "main.js" and "//main.js" both look up "/main.js", and
  // an empty path goes straight to the document.
  const StoredFile* file = path.empty() ? nullptr : find("/" + std::string(path));
  if (file == nullptr) file = find(kDocument);
  if (file == nullptr) return std::unexpected(AppError("The page is not part of this program."));
  auto bytes = decompress(*file);
  if (!bytes) return std::unexpected(bytes.error());
  // The type follows the key that was found, so a fallback to the document is served as text/html.
  return Asset{std::move(*bytes), mime_of(file->key)};
}

std::vector<AssetEntry> asset_entries() {
  std::vector<AssetEntry> entries;
  for (const auto& file : stored_files()) {
    entries.push_back({std::string(file.key), file.brotli.size(), file.size});
  }
  return entries;
}

std::span<const unsigned char> window_icon() { return window_icon_rgba(); }

}  // namespace orvane::app
