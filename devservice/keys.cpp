#include "devservice/keys.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace orvane::devservice {
namespace {

// Argon2id at two passes over 8 MiB: about 15 ms a hash instead of 170 ms at libsodium's
// "interactive" 64 MiB. Every connect of the client may log in, tests register many accounts,
// and the client's own passwords are 128 random bits, which no hash setting makes weaker.
constexpr unsigned long long password_ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t password_mem = 8u << 20;

std::string to_base64(const unsigned char* data, std::size_t size) {
  std::vector<char> out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::vector<char> out(size * 2 + 1);
  sodium_bin2hex(out.data(), out.size(), data, size);
  return std::string(out.data());
}

}  // namespace

Result<void> init_crypto() {
  if (sodium_init() < 0) return std::unexpected(AppError("cannot initialise libsodium"));
  return {};
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return to_hex(buffer.data(), buffer.size());
}

std::string new_preshared_key() {
  std::array<unsigned char, crypto_scalarmult_BYTES> key{};
  randombytes_buf(key.data(), key.size());
  std::string text = to_base64(key.data(), key.size());
  sodium_memzero(key.data(), key.size());
  return text;
}

KeyPair new_key_pair() {
  std::array<unsigned char, crypto_scalarmult_SCALARBYTES> secret{};
  std::array<unsigned char, crypto_scalarmult_BYTES> open{};
  randombytes_buf(secret.data(), secret.size());
  // Clamped as WireGuard clamps it, so `wg pubkey` agrees with the public half.
  secret[0] &= 248;
  secret[31] = static_cast<unsigned char>((secret[31] & 127) | 64);
  crypto_scalarmult_base(open.data(), secret.data());
  KeyPair pair{to_base64(secret.data(), secret.size()), to_base64(open.data(), open.size())};
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

Result<std::string> hash_password(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), password_ops, password_mem) !=
      0) {
    return std::unexpected(AppError("out of memory while hashing a password"));
  }
  return std::string(out.data());
}

bool verify_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return to_hex(digest.data(), digest.size());
}

}  // namespace orvane::devservice
