#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "text/wireguard_key.hpp"

// Random identifiers, WireGuard key texts and password hashing, all from libsodium.
namespace orvane::devservice {

// Must run once before anything else here; safe to call again.
[[nodiscard]] Result<void> init_crypto();

// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// Key texts are checked as the client checks them.
using text::is_wireguard_key;

// A fresh pre-shared key: 32 random bytes in standard Base64, as `wg genpsk` prints it.
std::string new_preshared_key();

// A fresh Curve25519 key pair in WireGuard's Base64 form.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
KeyPair new_key_pair();

// Argon2id with a random salt, in libsodium's self-describing string form.
[[nodiscard]] Result<std::string> hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

// Tokens are kept only as this digest, so a saved state file hands out no sessions.
std::string token_digest(std::string_view token);

}  // namespace orvane::devservice
