#include "contract/marker.hpp"

#include "contract/tunnel_check.hpp"

#include <algorithm>

namespace orvane::contract {
namespace {

constexpr std::string_view kServiceWord = "service ";
constexpr std::string_view kInterfaceWord = "interface ";

}  // namespace

std::string render_marker(const std::optional<ServiceAddress>& service) {
  if (!service) return {};
  return std::string(kServiceWord) + service->address + " " + std::to_string(service->port) + "\n";
}

std::optional<ServiceAddress> marked_service(std::string_view marker) {
  while (!marker.empty()) {
    const std::size_t end = marker.find('\n');
    std::string_view line = marker.substr(0, end);
    marker.remove_prefix(end == std::string_view::npos ? marker.size() : end + 1);
    if (!line.starts_with(kServiceWord)) continue;
    line.remove_prefix(kServiceWord.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view address = line.substr(0, space);
    const auto port = parse_port(line.substr(space + 1));
    if (address_family(address) == Family::none || !port) return std::nullopt;
    return ServiceAddress{std::string(address), *port};
  }
  return std::nullopt;
}

std::string render_marker_interface(std::string_view interface) {
  return std::string(kInterfaceWord) + std::string(interface) + "\n";
}

std::optional<std::string> marked_interface(std::string_view marker) {
  while (!marker.empty()) {
    const std::size_t end = marker.find('\n');
    std::string_view line = marker.substr(0, end);
    marker.remove_prefix(end == std::string_view::npos ? marker.size() : end + 1);
    if (!line.starts_with(kInterfaceWord)) continue;
    line.remove_prefix(kInterfaceWord.size());
    const bool plain = !line.empty() && line.size() <= 15 && std::ranges::all_of(line, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!plain) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace orvane::contract
