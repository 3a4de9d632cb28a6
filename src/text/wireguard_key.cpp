/*
 * Checks that text has the printed form of a 32-byte key, without decoding it.
 */
#include "text/wireguard_key.hpp"

namespace orvane::text {

bool is_wireguard_key(std::string_view text) {
  constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    if (kBase64.find(text[i]) == std::string_view::npos) return false;
  }
  // 43 digits carry 258 bits, so the last digit's two low bits must be zero, which means its index
  // is divisible by 4.
  return kBase64.find(text[42]) % 4 == 0;
}

}  // namespace orvane::text
