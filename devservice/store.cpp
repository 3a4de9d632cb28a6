/*
 * Keeps the service's accounts and devices in a versioned JSON state file and provides the two
 * lookups the service builds on. load_store treats a missing file as an empty store, and reports
 * any parse or shape failure as an error naming the path. save_store writes the whole document to
 * a sibling ".tmp" file, fsyncs it and renames it over the target, so the old file stays until the
 * new one is complete. email_key and free_address work on the loaded data: one gives the
 * case-folded lookup key, the other the lowest unused device address.
 */
#include "devservice/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace orvane::devservice {
namespace {

using nlohmann::json;

// Written into every file and required exactly on load; a file carrying any other number is
// rejected rather than guessed at.
constexpr int store_version = 1;

json account_json(const Account& account) {
  return {{"id", account.id},
          {"email", account.email},
          {"passwordHash", account.password_hash},
          {"createdAt", account.created_at},
          {"tokenDigests", account.token_digests}};
}

json device_json(const Device& device) {
  return {{"id", device.id},
          {"accountId", device.account_id},
          {"name", device.name},
          {"publicKey", device.public_key},
          {"presharedKey", device.preshared_key},
          {"serverId", device.server_id},
          {"address", ipv4_text(device.address)},
          {"createdAt", device.created_at}};
}

// Reads a state file written by save_store; nlohmann's own exceptions name what is wrong.
StoreData store_from_json(const json& document) {
  // at() throws on a missing key and get<> throws on a wrong type; load_store catches either and
  // wraps it with the path.
  if (document.at("version").get<int>() != store_version) {
    throw std::runtime_error("unsupported version");
  }
  StoreData data;
  for (const auto& entry : document.at("accounts")) {
    data.accounts.push_back({entry.at("id").get<std::string>(), entry.at("email").get<std::string>(),
                             entry.at("passwordHash").get<std::string>(),
                             entry.at("createdAt").get<std::string>(),
                             entry.at("tokenDigests").get<std::vector<std::string>>()});
  }
  for (const auto& entry : document.at("devices")) {
    const auto address_text = entry.at("address").get<std::string>();
    // Addresses are stored as dotted text, so one unparsable address fails the whole load instead
    // of silently dropping a device.
    const auto address = parse_ipv4(address_text);
    if (!address) throw std::runtime_error("bad device address \"" + address_text + "\"");
    data.devices.push_back({entry.at("id").get<std::string>(), entry.at("accountId").get<std::string>(),
                            entry.at("name").get<std::string>(), entry.at("publicKey").get<std::string>(),
                            entry.at("presharedKey").get<std::string>(),
                            entry.at("serverId").get<std::string>(), *address,
                            entry.at("createdAt").get<std::string>()});
  }
  // The key is optional, so files saved before a server key was ever generated still load with the
  // field empty.
  if (document.contains("generatedServerPublicKey")) {
    data.generated_server_public_key = document.at("generatedServerPublicKey").get<std::string>();
  }
  return data;
}

}  // namespace

Result<StoreData> load_store(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A missing file is the first start and yields an empty store; other open failures, such as
    // permission denied, are reported.
    if (errno == ENOENT) return StoreData{};
    return std::unexpected(AppError(path.string() + ": " + std::strerror(errno)));
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  try {
    return store_from_json(json::parse(text));
  } catch (const std::exception& failure) {
    return std::unexpected(AppError(path.string() + ": not a state file of this service (" +
                                    failure.what() + ")"));
  }
}

Result<void> save_store(const std::filesystem::path& path, const StoreData& data) {
  json document = {{"version", store_version}, {"accounts", json::array()}, {"devices", json::array()}};
  for (const auto& account : data.accounts) document["accounts"].push_back(account_json(account));
  for (const auto& device : data.devices) document["devices"].push_back(device_json(device));
  if (data.generated_server_public_key) {
    document["generatedServerPublicKey"] = *data.generated_server_public_key;
  }
  // The replace handler turns invalid UTF-8 in names or e-mails into U+FFFD instead of throwing,
  // so saving never fails on stored text.
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

  const std::string temporary = path.string() + ".tmp";
  // O_TRUNC discards leftovers of an earlier failed save; the 0600 mode applies when the temporary
  // file is newly created.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AppError(temporary + ": " + std::strerror(errno)));
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from the offset reached until
  // the whole text is out.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero count is treated as a failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(AppError(temporary + ": " + std::strerror(saved)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename points the real name at it; errno is kept now
  // because close may overwrite it.
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (::close(fd) != 0 || !synced) {
    // When fsync failed, its error is the one reported, even if close also failed.
    const int saved = synced ? errno : sync_error;
    ::unlink(temporary.c_str());
    return std::unexpected(AppError(temporary + ": " + std::strerror(saved)));
  }
  // rename replaces the target in one step; on failure the temporary file is removed and the
  // previous state file stays as it was.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(AppError(path.string() + ": " + std::strerror(saved)));
  }
  return {};
}

std::string email_key(const std::string& email) {
  std::string key = email;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::optional<std::uint32_t> free_address(const StoreData& data, const Ipv4Subnet& subnet) {
  std::set<std::uint32_t> taken;
  for (const auto& device : data.devices) taken.insert(device.address);
  // Linear scan from the subnet's first device address; if the first two are held, the third is
  // returned, and addresses freed by removed devices are reused first.
  for (std::uint32_t address = subnet.first_device(); address <= subnet.last_device(); ++address) {
    if (!taken.contains(address)) return address;
  }
  return std::nullopt;
}

}  // namespace orvane::devservice
