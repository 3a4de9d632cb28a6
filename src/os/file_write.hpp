#pragma once

#include <sys/types.h>

#include <string_view>

#include "error/app_error.hpp"

namespace orvane::os {

// Writes all of `bytes` to `fd`, going on after an interrupted write. Fails with the system's reason.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// Replaces the file `name` of the open folder `dir` whole, with `mode` from its first byte and
// never through a link: the bytes go to ".NAME.new" beside it, reach the disk, and are renamed
// over the file, and the folder is synced after, so a crash leaves the old file or the new one.
// A temporary file that a crash left behind is replaced. Fails with the system's reason.
[[nodiscard]] Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode);

}  // namespace orvane::os
