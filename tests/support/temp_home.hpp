#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::testing {

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private home folder, laid out as the client lays out a user's, so tests never see the user's
// files. Code under test is handed data_dir(); programs started by a test get home() as HOME.
class TempHome {
 public:
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return home() / ".local/share/vpn-orvane"; }
  std::filesystem::path state_file() const { return data_dir() / "state.json"; }

 private:
  TempDir dir_;
};

// The environment changes that start a client program in `home`, its requests going to
// `api_url`, with no data-folder or proxy setting of the machine's.
std::map<std::string, std::optional<std::string>> client_env(const TempHome& home, const std::string& api_url);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file, for example 0600.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace orvane::testing
