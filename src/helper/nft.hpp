#pragma once
#include <string>
#include <string_view>
#include "error/app_error.hpp"
namespace orvane::helper {
[[nodiscard]] Result<std::string> run_nft(std::string_view commands);
}
