#pragma once

// Which names may be asked of the local network's own resolver while the tunnel is up: those
// that the public DNS cannot answer, because their top-level domain is not a public suffix
// (`lan`, `internal`, `home`, `corp`, a single label) or they lie under `home.arpa` (RFC 8375).
// Every other name is asked through the tunnel. The public suffix list (libpsl, with Debian's
// publicsuffix data when it is newer than the library's own) tells the two apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::helper {

class PublicSuffixes {
 public:
  // The newest list the system has; the library's built-in one when there is no file.
  static std::shared_ptr<const PublicSuffixes> load();
  virtual ~PublicSuffixes() = default;
  // `tld` lowercase, one label.
  [[nodiscard]] virtual bool is_public_suffix(const std::string& tld) const = 0;
};

// A domain as resolved or DHCP gives it ("home.lan", "home.lan.", "HOME.Lan"): whether names
// under it stay on the local network. Anything that is not a plain host name is public.
[[nodiscard]] bool is_local_domain(std::string_view domain, const PublicSuffixes& suffixes);

enum class LanGateVerdict { accept, drop };

// A packet as the netfilter queue hands it over (the IP header first): a DNS query over UDP
// whose one question asks for a local name is accepted; everything else (other names, several
// questions, compression, fragments, IPv6 extension headers, anything cut short) is dropped.
[[nodiscard]] LanGateVerdict judge_lan_query(std::span<const std::uint8_t> packet, const PublicSuffixes& suffixes);

// For a query that the gate drops: the answer REFUSED to it, as from the server it was for (an
// IP packet, addresses and ports swapped, the query's id and question). resolved takes REFUSED
// as this server's final word on the name and goes on with the tunnel's answer, where a dropped
// query would leave it waiting out its time-outs and then doubting the server for every name.
// None when the packet is not a plain query.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> refusal_for(std::span<const std::uint8_t> packet);

// The question's name of a DNS message over UDP in an IP packet, in lowercase labels; none when
// the packet is not a plain query with one question.
[[nodiscard]] std::optional<std::vector<std::string>> query_labels(std::span<const std::uint8_t> packet);

}  // namespace orvane::helper
