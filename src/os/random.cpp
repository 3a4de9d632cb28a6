/*
 * Fills buffers from the kernel's secure generator and turns bytes into hex. random_hex draws
 * `count` bytes through random_bytes and hands them to hex_lower, so its string is always twice
 * `count` characters long.
 */
#include "os/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace orvane::os {

Result<void> random_bytes(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
#ifdef __APPLE__
    // macOS has no getrandom; getentropy fills at most 256 bytes a call.
    const std::size_t want = std::min<std::size_t>(buffer.size() - filled, 256);
    // getentropy reports only success or failure, so a success counts as all `want` bytes and a
    // failure as -1 for the shared check below.
    const ssize_t got = ::getentropy(buffer.data() + filled, want) == 0 ? static_cast<ssize_t>(want) : -1;
#else
    // getrandom may return fewer bytes than asked, so the loop calls again until `filled` reaches
    // the size; an empty buffer skips the loop.
    const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_hex(std::size_t count) {
  std::vector<unsigned char> buffer(count);
  if (auto filled = random_bytes(buffer); !filled) return std::unexpected(filled.error());
  return hex_lower(buffer);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // For byte 0xA7, the high four bits give 'a' and the low four give '7'.
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

}  // namespace orvane::os
