#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devservice/config.hpp"
#include "error/app_error.hpp"

namespace orvane::devservice {

struct Account {
  std::string id;
  std::string email;          // as registered; looked up without regard to case
  std::string password_hash;  // Argon2id string, never the password
  std::string created_at;
  std::vector<std::string> token_digests;  // oldest first
};

struct Device {
  std::string id;
  std::string account_id;
  std::string name;
  std::string public_key;
  std::string preshared_key;
  std::string server_id;
  std::uint32_t address = 0;
  std::string created_at;
};

// Everything the service remembers; saved whole, like any small state file.
struct StoreData {
  std::vector<Account> accounts;
  std::vector<Device> devices;  // in the order they were added
  // Made up once when neither an interface nor the configuration names the server's key.
  std::optional<std::string> generated_server_public_key;
};

// A missing file is an empty store; a damaged one is an error that names the file.
[[nodiscard]] Result<StoreData> load_store(const std::filesystem::path& path);
// Written whole to a temporary file and renamed over, owner-only: it holds pre-shared keys.
[[nodiscard]] Result<void> save_store(const std::filesystem::path& path, const StoreData& data);

// Lower-cased e-mail address, the key accounts are looked up by.
std::string email_key(const std::string& email);

// The lowest device address of the subnet that no device holds, if any is left.
std::optional<std::uint32_t> free_address(const StoreData& data, const Ipv4Subnet& subnet);

}  // namespace orvane::devservice
