#include "helper/lan_names.hpp"

#ifndef __APPLE__
#include <libpsl.h>
#endif

#include <algorithm>
#include <cstddef>

#include "contract/tunnel_check.hpp"

namespace orvane::helper {
namespace {

#ifdef __APPLE__
// A Mac has no systemd-resolved, so nothing asks; were it to, every name would count as public.
class NoSuffixList final : public PublicSuffixes {
 public:
  bool is_public_suffix(const std::string&) const override { return true; }
};
#else
class LibpslSuffixes final : public PublicSuffixes {
 public:
  explicit LibpslSuffixes(psl_ctx_t* loaded) : loaded_(loaded) {}
  ~LibpslSuffixes() override {
    if (loaded_ != nullptr) psl_free(loaded_);
  }
  LibpslSuffixes(const LibpslSuffixes&) = delete;
  LibpslSuffixes& operator=(const LibpslSuffixes&) = delete;

  bool is_public_suffix(const std::string& tld) const override {
    const psl_ctx_t* list = loaded_ != nullptr ? loaded_ : psl_builtin();
    // Without the implicit "*" rule: an unknown top-level domain is exactly what is local.
    return list == nullptr || psl_is_public_suffix2(list, tld.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
  }

 private:
  psl_ctx_t* loaded_;  // null: the built-in list, which is not to be freed
};
#endif

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool plain_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool local_labels(const std::vector<std::string>& labels, const PublicSuffixes& suffixes) {
  if (labels.empty() || !std::ranges::all_of(labels, plain_label)) return false;
  const std::size_t count = labels.size();
  if (count >= 2 && labels[count - 2] == "home" && labels[count - 1] == "arpa") return true;
  return !suffixes.is_public_suffix(labels.back());
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::shared_ptr<const PublicSuffixes> PublicSuffixes::load() {
#ifdef __APPLE__
  return std::make_shared<NoSuffixList>();
#else
  return std::make_shared<LibpslSuffixes>(psl_latest(nullptr));
#endif
}

bool is_local_domain(std::string_view domain, const PublicSuffixes& suffixes) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::string lowered;
  for (const char c : domain) lowered += lower(c);
  if (!contract::is_host_name(lowered)) return false;
  std::vector<std::string> labels;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    labels.emplace_back(rest.substr(0, dot));
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  }
  return local_labels(labels, suffixes);
}

std::optional<std::vector<std::string>> query_labels(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  std::size_t udp = 0;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < 20 || packet.size() < header + 8 || packet[9] != 17) return std::nullopt;
    // A fragment carries either no UDP header or only part of the question.
    if ((read16(packet, 6) & 0x3fff) != 0) return std::nullopt;
    udp = header;
  } else if (version == 6) {
    // resolved sends no extension headers; a packet with any is no query of its.
    if (packet.size() < 48 || packet[6] != 17) return std::nullopt;
    udp = 40;
  } else {
    return std::nullopt;
  }
  if (read16(packet, udp + 2) != 53) return std::nullopt;
  const auto dns = packet.subspan(udp + 8);
  // A query (QR 0, opcode QUERY) with one question and no answer or authority records.
  if (dns.size() < 12 || (dns[2] & 0xf8) != 0 || read16(dns, 4) != 1 || read16(dns, 6) != 0 || read16(dns, 8) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> labels;
  std::size_t at = 12;
  std::size_t name_length = 1;
  while (true) {
    if (at >= dns.size()) return std::nullopt;
    const std::size_t length = dns[at++];
    if (length == 0) break;
    // 0xc0 and 0x40 mark a compression pointer or an extended label: never in a question of ours.
    if (length > 63 || at + length > dns.size()) return std::nullopt;
    name_length += length + 1;
    if (name_length > 255) return std::nullopt;
    std::string label;
    for (std::size_t i = 0; i < length; ++i) label += lower(static_cast<char>(dns[at + i]));
    labels.push_back(std::move(label));
    at += length;
  }
  if (at + 4 > dns.size()) return std::nullopt;  // the question's type and class
  return labels;
}

namespace {

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// The Internet checksum (RFC 1071) over `bytes`, added to `sum`.
std::uint32_t add_sum(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
  }
  return sum;
}

std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> refusal_for(std::span<const std::uint8_t> packet) {
  const auto labels = query_labels(packet);
  if (!labels) return std::nullopt;
  const bool v6 = (packet[0] >> 4) == 6;
  const std::size_t ip = v6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const auto dns = packet.subspan(ip + 8);
  std::size_t question = 12;
  for (const auto& label : *labels) question += label.size() + 1;
  question += 1 + 4;  // the root label, type and class
  const std::size_t udp_length = 8 + question;
  const std::size_t header = v6 ? 40 : 20;
  std::vector<std::uint8_t> answer(header + udp_length, 0);
  const std::size_t source = v6 ? 8 : 12;
  const std::size_t address = v6 ? 16 : 4;
  if (v6) {
    answer[0] = 0x60;
    put16(answer, 4, static_cast<std::uint32_t>(udp_length));
    answer[6] = 17;
    answer[7] = 64;
  } else {
    answer[0] = 0x45;
    put16(answer, 2, static_cast<std::uint32_t>(answer.size()));
    answer[8] = 64;
    answer[9] = 17;
  }
  // From the server the query was for, to whoever asked.
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(source + address), address,
              answer.begin() + static_cast<std::ptrdiff_t>(source));
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(source), address,
              answer.begin() + static_cast<std::ptrdiff_t>(source + address));
  if (!v6) put16(answer, 10, folded(add_sum(0, std::span(answer).first(20))));
  const std::size_t udp = header;
  answer[udp] = packet[ip + 2];
  answer[udp + 1] = packet[ip + 3];
  answer[udp + 2] = packet[ip];
  answer[udp + 3] = packet[ip + 1];
  put16(answer, udp + 4, static_cast<std::uint32_t>(udp_length));
  // The query's id, QR set, its RD kept, RA, REFUSED; its one question and nothing else.
  const std::size_t reply = udp + 8;
  answer[reply] = dns[0];
  answer[reply + 1] = dns[1];
  answer[reply + 2] = static_cast<std::uint8_t>(0x80 | (dns[2] & 0x01));
  answer[reply + 3] = 0x80 | 5;
  put16(answer, reply + 4, 1);
  std::copy_n(dns.begin() + 12, question - 12, answer.begin() + static_cast<std::ptrdiff_t>(reply + 12));
  // The UDP checksum over the pseudo-header (both addresses, protocol, length) and the datagram.
  std::uint32_t sum = add_sum(0, std::span(answer).subspan(source, 2 * address));
  sum += 17 + static_cast<std::uint32_t>(udp_length);
  sum = add_sum(sum, std::span(answer).subspan(udp));
  std::uint16_t checksum = folded(sum);
  if (checksum == 0) checksum = 0xffff;
  put16(answer, udp + 6, checksum);
  return answer;
}

LanGateVerdict judge_lan_query(std::span<const std::uint8_t> packet, const PublicSuffixes& suffixes) {
  const auto labels = query_labels(packet);
  return labels && local_labels(*labels, suffixes) ? LanGateVerdict::accept : LanGateVerdict::drop;
}

}  // namespace orvane::helper
