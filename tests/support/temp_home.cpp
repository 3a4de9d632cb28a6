/*
 * Test helpers that keep each test off the machine's own settings and files. ScopedEnv changes one
 * environment variable and restores it on destruction, TempDir owns a uniquely named folder that
 * is deleted with its contents, and client_env lists the variable changes for a started client.
 * The file helpers throw std::runtime_error on any failure instead of returning codes.
 */
#include "support/temp_home.hpp"

#include <sys/stat.h>
#include <unistd.h>  // mkdtemp on macOS

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvane::testing {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
  // The earlier value is saved before the change, and an empty saved_ makes the destructor unset
  // the variable instead of restoring it.
  if (const char* old = std::getenv(name.c_str())) saved_ = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp fills in the six X characters in place. On failure nothing was created, so throwing
  // leaves no folder to remove.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go to ignored because a destructor must not throw, and whatever cannot be removed stays
  // behind.
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::optional<std::string>> client_env(const TempHome& home, const std::string& api_url) {
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.home().string()}, {"XDG_DATA_HOME", std::nullopt}, {"VPN_API_URL", api_url}};
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    env[name] = std::nullopt;
  }
  return env;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Masking with 07777 drops the file-type bits, so a regular file with mode 0600 yields 0600.
  return info.st_mode & 07777;
}

}  // namespace orvane::testing
