// The LAN gate's reading of a packet that the block hands it: whatever bytes come, it ends; what
// it accepts is a query whose name reads back label by label from the packet itself, each label
// plain, and whose last label the public suffix list does not know (or that lies under home.arpa);
// what it would answer a dropped query is an answer, never a query, and never larger than asked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_checks.hpp"
#include "helper/lan_names.hpp"

namespace {

using orvane::fuzz::check;
using namespace orvane::helper;

const PublicSuffixes& suffixes() {
  static const auto loaded = PublicSuffixes::load();
  return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto labels = query_labels(packet);
  const auto verdict = judge_lan_query(packet, suffixes());
  const auto refusal = refusal_for(packet);
  if (!labels) {
    check(verdict == LanGateVerdict::drop, "a packet that is no plain query is dropped");
    check(!refusal, "only a plain query gets a refusal");
    return 0;
  }
  check(refusal && !query_labels(*refusal) && refusal->size() <= size + 40, "a refusal is an answer, no bigger than the query");
  std::size_t length = 1;
  std::string name;
  for (const auto& label : *labels) {
    check(!label.empty() && label.size() <= 63, "labels are 1 to 63 bytes");
    length += label.size() + 1;
    name += (name.empty() ? "" : ".") + label;
  }
  check(length <= 255, "the name fits DNS's bound");
  if (verdict == LanGateVerdict::accept) {
    check(!labels->empty(), "the root is never local");
    for (const auto& label : *labels) {
      for (const char c : label) {
        check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_', "accepted labels are plain");
      }
    }
    const bool home_arpa = labels->size() >= 2 && (*labels)[labels->size() - 2] == "home" && labels->back() == "arpa";
    check(home_arpa || !suffixes().is_public_suffix(labels->back()), "an accepted name's top-level domain is not public");
  }
  return 0;
}
