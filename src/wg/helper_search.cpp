// Which tunnel helper the client may run as root.
#include <sys/stat.h>

#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {

namespace fs = std::filesystem;

Result<fs::path> find_helper(const std::optional<fs::path>& executable, const fs::path& installed,
                             HelperSearch search) {
  // The copy beside the executable is used only when that search is asked for and the executable
  // is known. It needs only to be a regular file its owner may execute; its ownership is not
  // checked.
  if (search == HelperSearch::beside_executable && executable) {
    const fs::path beside = executable->parent_path() / kHelperName;
    struct stat info {};
    if (::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0) return beside;
  }
  if (auto trusted = trusted_helper(installed)) return *trusted;
  return std::unexpected(AppError("The tunnel helper " + text_of(installed) +
                                  " is missing, or users other than root can change it; reinstall VPN Orvane."));
}

std::optional<fs::path> trusted_helper(const fs::path& path) {
  std::error_code failure;
  // Links are resolved first, so the ownership walk checks the real file and its real folders.
  const fs::path resolved = fs::canonical(path, failure);
  if (failure) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    return std::nullopt;
  }
  // The file and every folder above it must belong to root and be writable by neither group nor
  // others.
  for (fs::path at = resolved;; at = at.parent_path()) {
    if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::nullopt;
    }
    // The filesystem root is its own parent, which ends the walk.
    if (at == at.parent_path()) return resolved;
  }
}

}  // namespace orvane::wg
