#include "helper/lan_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "helper/lan_links.hpp"
#include "helper/resolver.hpp"

namespace orvane::helper {
namespace {

const PublicSuffixes& suffixes() {
  static const auto loaded = PublicSuffixes::load();
  return *loaded;
}

TEST(LanNames, OnlyDomainsThePublicDnsCannotAnswerAreLocal) {
  const struct {
    const char* domain;
    bool local;
  } cases[] = {
      {"home.lan", true},      {"HOME.Lan.", true},   {"nas.corp.internal", true}, {"home.arpa", true},
      {"x.home.arpa", true},   {"nas", true},         {"corp", true},         {"com", false},
      {"example.com", false},  {"co.uk", false},      {"in-addr.arpa", false},     {"arpa", false},
      {"x.arpa", false},       {"fritz.box", false},       {".", false},          {"", false},                 {"a..lan", false},
      {"-x.lan", false},       {"x_y.lan", false},    {"home.lan\n", false},       {"\xc3\xa9.lan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_domain(c.domain, suffixes()), c.local) << c.domain;
}

// A DNS query over UDP as resolved sends it, from `labels`, with one EDNS record.
std::vector<std::uint8_t> dns_query(const std::vector<std::string>& labels) {
  std::vector<std::uint8_t> dns{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  for (const auto& label : labels) {
    dns.push_back(static_cast<std::uint8_t>(label.size()));
    dns.insert(dns.end(), label.begin(), label.end());
  }
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  dns.insert(dns.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  return dns;
}

std::vector<std::uint8_t> in_udp4(const std::vector<std::uint8_t>& dns, std::uint16_t port = 53) {
  std::vector<std::uint8_t> packet{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 192, 168, 1, 20, 192, 168, 1, 1};
  const auto length = static_cast<std::uint16_t>(8 + dns.size());
  packet.insert(packet.end(), {0xd4, 0x31, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0});
  packet.insert(packet.end(), dns.begin(), dns.end());
  return packet;
}

std::vector<std::uint8_t> in_udp6(const std::vector<std::uint8_t>& dns) {
  std::vector<std::uint8_t> packet(40, 0);
  packet[0] = 0x60;
  packet[6] = 17;
  const auto length = static_cast<std::uint16_t>(8 + dns.size());
  packet.insert(packet.end(), {0xd4, 0x31, 0, 53, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length), 0, 0});
  packet.insert(packet.end(), dns.begin(), dns.end());
  return packet;
}

TEST(LanGate, LetsOutOnlyPlainQueriesForLocalNames) {
  using V = LanGateVerdict;
  const auto judge = [](const std::vector<std::uint8_t>& packet) { return judge_lan_query(packet, suffixes()); };
  EXPECT_EQ(judge(in_udp4(dns_query({"nas", "home", "lan"}))), V::accept);
  EXPECT_EQ(judge(in_udp4(dns_query({"NAS", "Home", "LAN"}))), V::accept);
  EXPECT_EQ(judge(in_udp6(dns_query({"printer", "home", "arpa"}))), V::accept);
  EXPECT_EQ(judge(in_udp4(dns_query({"_ipp", "_tcp", "home", "lan"}))), V::accept);
  // What a hostile search domain "com" makes resolved ask the LAN.
  EXPECT_EQ(judge(in_udp4(dns_query({"www", "example", "com"}))), V::drop);
  EXPECT_EQ(judge(in_udp6(dns_query({"www", "example", "com"}))), V::drop);
  EXPECT_EQ(judge(in_udp4(dns_query({}))), V::drop) << "the root";
  // A dot inside a label is no label boundary: "evil.com" then "lan" is not under lan's rules,
  // and "home.arpa" as one label is not home.arpa.
  EXPECT_EQ(judge(in_udp4(dns_query({"x", "home.arpa"}))), V::drop);
  EXPECT_EQ(judge(in_udp4(dns_query({"a", std::string("l\0n", 3)}))), V::drop);

  const auto query = in_udp4(dns_query({"nas", "home", "lan"}));
  const auto changed = [&query](std::size_t at, std::uint8_t value) {
    auto packet = query;
    packet[at] = value;
    return packet;
  };
  constexpr std::size_t kDns = 28;
  const std::vector<std::vector<std::uint8_t>> refused{
      {},
      std::vector<std::uint8_t>(query.begin(), query.begin() + 40),  // cut inside the name
      std::vector<std::uint8_t>(query.begin(), query.begin() + 53),  // cut before the type
      in_udp4(dns_query({"nas", "home", "lan"}), 5353),
      changed(9, 6),                    // TCP
      changed(6, 0x20),                 // a first fragment
      changed(7, 0x08),                 // a later fragment
      changed(0, 0x44),                 // a header shorter than IPv4's
      changed(0, 0x75),                 // no IP at all
      changed(kDns + 2, 0x81),          // an answer, not a query
      changed(kDns + 2, 0x29),          // opcode UPDATE
      changed(kDns + 5, 2),             // two questions
      changed(kDns + 7, 1),             // an answer record in a query
      changed(kDns + 12, 0xc0),         // a compression pointer
      changed(kDns + 12, 0x40),         // an extended label type
      changed(kDns + 12, 200),          // a label running past the end
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(judge(refused[i]), V::drop) << "case " << i;
  auto v6_extension = in_udp6(dns_query({"nas", "home", "lan"}));
  v6_extension[6] = 0;  // hop-by-hop options first
  EXPECT_EQ(judge(v6_extension), V::drop);
  // A name longer than DNS allows.
  std::vector<std::string> long_name(5, std::string(60, 'a'));
  long_name.emplace_back("lan");
  EXPECT_EQ(judge(in_udp4(dns_query(long_name))), V::drop);
}

// The one's-complement sum that a receiver checks: 0xffff over a header with its checksum.
std::uint16_t sum_of(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0u);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(LanGate, RefusesAQueryAsItsServerWould) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto query = v6 ? in_udp6(dns_query({"www", "example", "com"})) : in_udp4(dns_query({"www", "example", "com"}));
    if (v6) {
      for (std::size_t i = 8; i < 40; ++i) query[i] = static_cast<std::uint8_t>(i);  // two distinct addresses
    }
    const auto answer = refusal_for(query);
    ASSERT_TRUE(answer);
    const std::size_t ip = v6 ? 40 : 20, source = v6 ? 8 : 12, length = v6 ? 16 : 4;
    // Addresses and ports swapped.
    EXPECT_TRUE(std::equal(answer->begin() + source, answer->begin() + source + length, query.begin() + source + length));
    EXPECT_TRUE(std::equal(answer->begin() + source + length, answer->begin() + source + 2 * length, query.begin() + source));
    EXPECT_EQ((*answer)[ip + 1], 53);
    EXPECT_EQ((*answer)[ip + 2], query[ip]);
    EXPECT_EQ((*answer)[ip + 3], query[ip + 1]);
    // The id, QR, RD kept, REFUSED, the one question and nothing after it.
    const std::size_t dns = ip + 8;
    EXPECT_EQ((*answer)[dns], 0x12);
    EXPECT_EQ((*answer)[dns + 1], 0x34);
    EXPECT_EQ((*answer)[dns + 2], 0x81);
    EXPECT_EQ((*answer)[dns + 3] & 0x0f, 5);
    EXPECT_EQ(query_labels(*answer), std::nullopt) << "an answer is no query";
    const std::size_t question = (1 + 3) + (1 + 7) + (1 + 3) + 1 + 4;  // www.example.com, type, class
    ASSERT_EQ(answer->size(), dns + 12 + question);
    EXPECT_TRUE(std::equal(answer->begin() + dns + 12, answer->end(), query.begin() + dns + 12));
    // Checksums that the receiving stack accepts.
    if (!v6) {
      EXPECT_EQ(sum_of(*answer, 0, 20), 0xffff);
    }
    const std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(answer->size() - ip);
    EXPECT_EQ(sum_of(*answer, ip, answer->size(), sum_of(*answer, source, source + 2 * length) + pseudo), 0xffff);
  }
  EXPECT_EQ(refusal_for(std::vector<std::uint8_t>{0x45, 0, 0}), std::nullopt);
}

TEST(LanLinks, PublicDomainsLeaveTheLocalLinksForTheTunnel) {
  const std::vector<LinkDomain> listed{{0, "corp.example.com", false}, {2, "home.lan", false}, {2, "com", false},
                                       {2, ".", true},                 {3, "office.internal", false},
                                       {4, "Corp.Example.COM.", false}, {4, "x_y.example.com", true},
                                       {7, "tunnel.example.com", false}};
  const auto plan = plan_lan_links(listed, 7, suffixes());
  EXPECT_EQ(plan.tunnel_routed, (std::vector<std::string>{"corp.example.com", "com", "Corp.Example.COM"}));
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0], (LanLinkChange{2, {{2, "home.lan", false}, {2, "com", false}, {2, ".", true}},
                                            {{2, "home.lan", false}}}));
  EXPECT_EQ(plan.changes[1].ifindex, 4);
  EXPECT_TRUE(plan.changes[1].after.empty());

  // Without the gate, every link keeps its domains and the tunnel is asked for all of them too.
  const auto ungated = plan_lan_links(listed, 7, suffixes(), false);
  EXPECT_EQ(ungated.tunnel_routed,
            (std::vector<std::string>{"corp.example.com", "home.lan", "com", "office.internal", "Corp.Example.COM"}));
  EXPECT_TRUE(ungated.changes.empty());

  std::vector<LinkDomain> many;
  for (int i = 0; i < 100; ++i) many.push_back({2, "d" + std::to_string(i) + ".example.com", false});
  EXPECT_EQ(plan_lan_links(many, 7, suffixes()).tunnel_routed.size(), kMaxRoutedDomains);
}

TEST(LanLinks, TheRecordReadsBackAndRefusesWhatItNeverWrites) {
  const std::vector<LanLinkChange> changes{
      {2, {{2, "home.lan", false}, {2, "com", false}, {2, ".", true}}, {{2, "home.lan", false}}},
      {4, {{4, "corp.example.com", true}}, {}}};
  const std::string text = render_lan_links(changes);
  // A link whose domains are all gone has no "after" line, and reads back as such.
  EXPECT_EQ(parse_lan_links(text), changes);
  EXPECT_EQ(parse_lan_links(text + "0 before search a.lan\n-1 after search a.lan\n2 during search a.lan\n"
                                   "2 after both a.lan\n2x after search a.lan\n2 after search a b\n2 after search\n"),
            changes);
}

TEST(LanLinks, OnlyLinksStillAsTheHelperLeftThemAreGivenBack) {
  const std::vector<LanLinkChange> changes{
      {2, {{2, "home.lan", false}, {2, "com", false}}, {{2, "home.lan", false}}},
      {3, {{3, "corp.example.com", false}}, {}},
      {5, {{5, "a.lan", false}, {5, "b.com", false}}, {{5, "a.lan", false}}}};
  // Link 2 as left (names in another order, with a final dot), link 3 given a new domain by DHCP
  // meanwhile, link 5 gone; link 9 was never changed.
  const auto back = links_to_give_back(changes, {{3, "other.lan", false}, {2, "home.lan.", false}, {9, "x.lan", false}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ifindex, 2);
}

}  // namespace
}  // namespace orvane::helper
