// The tunnel helper's check of the configuration that root hands to wg-quick. Whatever it
// accepts is exactly the client's eleven lines, in printable ASCII, that render back to the same
// bytes; no value holds a character that the shell in wg-quick or nft would read as syntax; and
// the block built from it names only what the configuration holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/tunnel_check.hpp"
#include "fuzz_checks.hpp"
#include "helper/block.hpp"
#include "text/tunnel_format.hpp"

namespace {

using orvane::fuzz::check;

// What may appear in an accepted value: keys, addresses, networks, names, ports, list commas.
bool plain_value(std::string_view value) {
  for (const char c : value) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("+/=.:-[], ").find(c) != std::string_view::npos;
    if (!fits) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvane::fuzz::as_text(data, size);
  const auto checked = orvane::contract::check_config(input);
  const auto fault = orvane::contract::config_fault(input);
  check(fault.has_value() == !checked, "the client's check and the helper's agree");
  if (!checked) {
    const std::string& message = checked.error().text();
    check(message == "Refused the tunnel configuration: " + *fault + ".", "a refusal says so, with the reason");
    check(message.find('\n') == std::string::npos, "a refusal is one line");
    return 0;
  }
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte == '\n' || (byte >= 0x20 && byte <= 0x7E), "only printable ASCII and line feeds pass");
  }
  check(orvane::text::render_tunnel(*checked) == input, "an accepted text is exactly the rendered settings");
  for (const auto& line : orvane::text::kTunnelLines) {
    if (line.setting != nullptr) check(plain_value((*checked).*line.setting), "values hold no syntax");
  }

  const auto endpoint = orvane::contract::endpoint_of(*checked);
  check(endpoint.port != 0 && !endpoint.host.empty(), "an accepted endpoint has a host and a port");
  if (endpoint.family != orvane::contract::Family::none) {
    orvane::helper::BlockSettings block{.endpoint = {endpoint.host, endpoint.port, endpoint.family}};
    if (!checked->dns.empty()) {
      for (const auto server : orvane::contract::list_items(checked->dns)) block.dns.emplace_back(server);
    }
    // What reaches nft's text is numeric addresses only, and the block's shape does not change
    // with them: as many lines as for a fixed endpoint and the same number of resolvers.
    const auto numeric = [](std::string_view value) {
      return !value.empty() && value.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
    };
    check(numeric(block.endpoint.address), "the endpoint in the block is a numeric address");
    for (const auto& server : block.dns) check(numeric(server), "a resolver in the block is a numeric address");
    const std::string rules = orvane::helper::block_rules(block);
    check(rules.find(endpoint.host) != std::string::npos, "the block names the endpoint");
    orvane::helper::BlockSettings fixed = block;
    fixed.endpoint.address = endpoint.family == orvane::contract::Family::v6 ? "2001:db8::1" : "192.0.2.1";
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    check(lines(rules) == lines(orvane::helper::block_rules(fixed)), "the block's shape does not depend on the values");
  }
  return 0;
}
