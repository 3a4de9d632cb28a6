// The block for callers that hand over the endpoint, resolvers, mark and service only.

#include <optional>
#include <string>

#include "helper/block.hpp"
#include "helper/pf_anchor.hpp"

namespace orvane::helper {

BlockSettings with_carried_guessed(BlockSettings settings) {
  if (settings.carried.empty() && !settings.service) {
    settings.carried = {{"0.0.0.0", 0, Family::v4}, {"::", 0, Family::v6}};
  }
  return settings;
}

std::string block_rules(const BlockSettings& settings) { return nft_rules(with_carried_guessed(settings)); }

std::string unblock_rules() { return nft_unblock_rules(); }

std::string pf_anchor_rules(const BlockSettings& settings, const std::optional<std::string>& tunnel) {
  BlockSettings guessed = with_carried_guessed(settings);
  guessed.tunnel_interface = tunnel;
  return pf_rules(guessed);
}

}  // namespace orvane::helper
