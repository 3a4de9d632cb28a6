// embed_page: a build-time tool. Writes a C++ source file that holds the page's files, each
// compressed with Brotli, and the window icon as raw RGBA pixels.
//
//   embed_page OUT.cpp ICON.png KEY=FILE...
//
// KEY is the file's path within the page's origin ("/index.html").
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The icon must already have exactly this size; it is checked, not scaled.
constexpr int kIconSize = 32;

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> compress(const std::string& input) {
  // Sized for the worst case that Brotli reports for this input, then cut to the size the encoder
  // actually wrote.
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  std::size_t size = out.size();
  // Highest quality with the text hint: the cost falls on the build, while the program only
  // decodes.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The icon as 32×32 straight RGBA rows, 4096 bytes, whatever the PNG's own layout.
std::optional<std::string> icon_rgba(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "embed_page: %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
    return std::nullopt;
  }
  // Gives a new pixbuf with an alpha channel whether or not the PNG had one, so the loaded one can
  // be released at once.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  std::optional<std::string> pixels;
  // Eight bits per sample with alpha present gives the four bytes per pixel that the copy below
  // assumes.
  if (gdk_pixbuf_get_width(rgba) == kIconSize && gdk_pixbuf_get_height(rgba) == kIconSize &&
      gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
    const auto* data = gdk_pixbuf_read_pixels(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    pixels.emplace();
    // Rows are copied one by one because the row stride may carry padding past the 128 pixel
    // bytes; 32 rows of 128 bytes make the 4096.
    for (int row = 0; row < kIconSize; ++row) {
      pixels->append(reinterpret_cast<const char*>(data + row * stride), kIconSize * 4);
    }
  } else {
    std::fprintf(stderr, "embed_page: %s: the window icon must be %dx%d\n", path.c_str(), kIconSize,
                 kIconSize);
  }
  g_object_unref(rgba);
  return pixels;
}

void write_bytes(std::ostream& out, std::string_view name, std::string_view bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte as a decimal number, sixteen to a line, each followed by a comma.
    out << (i % 16 == 0 ? "\n  " : " ") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]))
        << ',';
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Besides the output and the icon, at least one KEY=FILE is needed.
  if (argc < 4) {
    std::fprintf(stderr, "usage: embed_page OUT.cpp ICON.png KEY=FILE...\n");
    // Status 2 for a malformed command line, 1 for a file that cannot be read, compressed or
    // written.
    return 2;
  }
  std::ostringstream source;
  source << "// Made by embed_page at build time from ui/ and icons/.\n"
            "#include \"app/page_data.hpp\"\n\n"
            "namespace orvane::app {\nnamespace {\n\n";

  const auto icon = icon_rgba(argv[2]);
  if (!icon) return 1;
  write_bytes(source, "icon", *icon);

  std::ostringstream table;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto equals = arg.find('=');
    // The key runs up to the first "=", so the file path may itself contain "="; the key must
    // start with "/" as the lookups expect.
    if (equals == std::string_view::npos || arg.substr(0, 1) != "/") {
      std::fprintf(stderr, "embed_page: expected KEY=FILE, got %s\n", argv[i]);
      return 2;
    }
    const std::string key(arg.substr(0, equals));
    const std::string path(arg.substr(equals + 1));
    const auto content = read_whole(path);
    if (!content) {
      std::fprintf(stderr, "embed_page: cannot read %s\n", path.c_str());
      return 1;
    }
    const auto packed = compress(*content);
    if (!packed) {
      std::fprintf(stderr, "embed_page: cannot compress %s\n", path.c_str());
      return 1;
    }
    // Arrays are named by argument position, file_0 for the first KEY=FILE, so their names never
    // depend on the keys.
    const std::string name = "file_" + std::to_string(i - 3);
    write_bytes(source, name, *packed);
    // Each row holds the key, the compressed array with its length taken by sizeof, and the size
    // before compression, which the decoder later checks against.
    table << "    {\"" << key << "\", {" << name << ", sizeof " << name << "}, " << content->size()
          << "},\n";
  }

  source << "\n}  // namespace\n\n"
            "std::span<const StoredFile> stored_files() {\n"
            "  static const StoredFile files[] = {\n"
         << table.str()
         << "  };\n  return files;\n}\n\n"
            "std::span<const unsigned char> window_icon_rgba() { return icon; }\n\n"
            "}  // namespace orvane::app\n";

  // Written only when it changed, so an unchanged page does not rebuild what depends on it.
  const std::string text = source.str();
  // A missing output file reads as none, which never equals the text, so it gets written.
  if (read_whole(argv[1]) == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
