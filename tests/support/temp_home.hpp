#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// No proxy variables, so a proxy set on the machine cannot catch requests to the fake services.
class NoProxyEnv {
 public:
  NoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// A private HOME (and no XDG_DATA_HOME, no proxy), so tests never see the user's files or setup.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return home() / ".local/share/vpn-orvane"; }
  std::filesystem::path state_file() const { return data_dir() / "state.json"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  NoProxyEnv no_proxy_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file, for example 0600.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace orvane::testing
