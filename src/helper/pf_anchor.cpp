#include "helper/pf_anchor.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane::helper {

std::optional<std::string> pf_tunnel_interface(std::string_view name_file) {
  if (name_file.ends_with('\n')) name_file.remove_suffix(1);
  if (!name_file.starts_with("utun")) return std::nullopt;
  const std::string_view number = name_file.substr(4);
  // utun0 to utun999 is more than a Mac makes; a longer number is not a name it wrote.
  if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0') ||
      !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(name_file);
}

std::optional<std::string> pf_enable_token(std::string_view pfctl_output) {
  constexpr std::string_view kLabel = "Token : ";
  const std::size_t at = pfctl_output.find(kLabel);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = pfctl_output.substr(at + kLabel.size());
  const std::size_t end = std::min(rest.find_first_not_of("0123456789"), rest.size());
  // A token is a decimal number; one of twenty digits fits pf's 64 bits.
  if (end == 0 || end > 20) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace orvane::helper
