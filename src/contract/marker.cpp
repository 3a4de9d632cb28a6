#include "contract/marker.hpp"

#include "contract/tunnel_check.hpp"

namespace orvane::contract {
namespace {

constexpr std::string_view kServiceWord = "service ";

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

}  // namespace orvane::contract
