/*
 * Tests check_tunnel and config_fault, the reading of tunnel text on the helper's side.
 * check_tunnel returns either the parsed TunnelConfig or an error reading "Refused the tunnel
 * configuration: " followed by config_fault's reason and a period. Each text is built from the
 * shared fixture by changing one field (with) or one substring (replaced), so it differs from the
 * accepted rendering in one spot. Parameterised suites list accepted and refused texts. Table
 * tests pin the parsed values, the reason strings, and the carries, full_tunnel and
 * IpNetwork::contains lookups on the result.
 */
#include "contract/tunnel_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/tunnel_fixture.hpp"

namespace orvane::contract {
namespace {

using testing::kTunnelKeyA;
using testing::kTunnelKeyB;
using testing::kTunnelKeyC;
using Values = text::TunnelSettings;

// render goes through text::render_tunnel with any settings, while with changes one field of the
// fixture settings and renders the result.
std::string render(const Values& v) { return text::render_tunnel(v); }
std::string with(std::string Values::*field, std::string value) { return testing::tunnel_config(field, std::move(value)); }

// Swaps only the first occurrence of from. from must be present, since std::string::replace throws
// std::out_of_range when find returns npos.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text = testing::tunnel_config();
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The name becomes the gtest parameter name through case_name, so within one suite each name must
// be unique and made only of letters, digits and underscores.
struct Case {
  std::string name;
  std::string text;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class Accepted : public ::testing::TestWithParam<Case> {};

TEST_P(Accepted, PassesTheCheck) {
  // The failure message is streamed only when the expectation fails, so error() is read only when
  // checked holds an error.
  const auto checked = check_tunnel(GetParam().text);
  EXPECT_TRUE(checked) << checked.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Accepted,
    ::testing::Values(
        Case{"AsTheClientRendersIt", testing::tunnel_config()},
        Case{"EmptyDnsList", with(&Values::dns, "")},
        Case{"DualStackLists", [] {
               Values v = testing::tunnel_settings();
               // Lists may mix families, and the space after a comma is optional.
               v.address = "10.64.0.2/32, fd00:64::2/128";
               v.dns = "10.64.0.1,fd00:64::1";
               v.allowed_ips = "0.0.0.0/0, ::/0";
               return render(v);
             }()},
        Case{"AddressWithoutPrefix", with(&Values::address, "10.66.66.2")},
        Case{"Ipv6Endpoint", with(&Values::endpoint, "[2001:db8::1]:51820")},
        Case{"HostNameEndpoint", with(&Values::endpoint, "de-fra-1.vpn.example.net:443")},
        Case{"PortExtremes", with(&Values::endpoint, "192.0.2.1:65535")},
        Case{"KeepaliveZero", with(&Values::keepalive, "0")},
        Case{"KeepaliveHighest", with(&Values::keepalive, "65535")}),
    case_name);

// Texts that check_tunnel must refuse. Several suites share this class, and each instantiation's
// prefix keeps their case names apart.
class Refused : public ::testing::TestWithParam<Case> {};

// The helper refuses with the reason that the client gives before any prompt.
TEST_P(Refused, FailsWithOneLine) {
  const auto checked = check_tunnel(GetParam().text);
  ASSERT_FALSE(checked);
  // Every refused text must also have a reason from config_fault, and the refusal must wrap
  // exactly that reason, so the client's warning and the helper's refusal say the same thing.
  const auto fault = config_fault(GetParam().text);
  ASSERT_TRUE(fault);
  EXPECT_EQ(checked.error().text(), "Refused the tunnel configuration: " + *fault + ".");
  EXPECT_EQ(checked.error().text().find('\n'), std::string::npos);
}

// Layout is strict: exactly eleven lines in fixed order, each ending in a line feed alone, each
// key spelled in its exact case with " = " around the equals sign, no comment lines and nothing
// after the last line.
INSTANTIATE_TEST_SUITE_P(
    Structure, Refused,
    ::testing::Values(
        Case{"Empty", ""},
        Case{"PostUpBetweenLines", replaced("DNS = 10.66.66.1\n", "DNS = 10.66.66.1\nPostUp = touch /marker\n")},
        Case{"PostUpAsTwelfthLine", testing::tunnel_config() + "PostUp = touch /marker\n"},
        Case{"LineBreakInsideValue", with(&Values::dns, "10.66.66.1\nPostUp = touch /marker")},
        Case{"EmptyTwelfthLine", testing::tunnel_config() + "\n"},
        Case{"MissingLine", replaced("PresharedKey = " + kTunnelKeyC + "\n", "")},
        Case{"MissingFinalLineFeed", testing::tunnel_config().substr(0, testing::tunnel_config().size() - 1)},
        Case{"ReorderedKeys", replaced("PublicKey = " + kTunnelKeyB + "\nPresharedKey = " + kTunnelKeyC,
                                       "PresharedKey = " + kTunnelKeyC + "\nPublicKey = " + kTunnelKeyB)},
        Case{"UnknownKeyInPlace", replaced("PersistentKeepalive = 25", "Table = 25")},
        Case{"CarriageReturns", replaced("[Interface]\n", "[Interface]\r\n")},
        Case{"NoSpacesAroundEquals", replaced("DNS = ", "DNS=")},
        Case{"LowerCaseKey", replaced("DNS = ", "dns = ")},
        Case{"CommentLine", replaced("\n[Peer]", "# note\n[Peer]")},
        Case{"SectionRenamed", replaced("[Peer]", "[peer]")},
        Case{"NulByte", with(&Values::keepalive, std::string("25\0", 3))},
        Case{"Oversize", [] {
               // AllowedIPs grows one well formed network at a time until the rendering is just
               // past kMaxConfigBytes, so size is the only thing out of bounds.
               Values v = testing::tunnel_settings();
               v.allowed_ips = "10.0.0.0/8";
               while (render(v).size() <= kMaxConfigBytes) v.allowed_ips += ", 10.0.0.0/8";
               return render(v);
             }()}),
    case_name);

// A key must be the standard base64 of 32 bytes: 44 characters ending in one '='. NoPadding keeps
// the length but drops the '='. BitsPastTheKey ends in 'l', value 37 (binary 100101), whose low
// two bits are set, though no 32-byte value sets them.
INSTANTIATE_TEST_SUITE_P(
    Keys, Refused,
    ::testing::Values(
        Case{"Empty", with(&Values::preshared_key, "")},
        Case{"TooShort", with(&Values::private_key, kTunnelKeyA.substr(1))},
        Case{"NoPadding", with(&Values::public_key, kTunnelKeyB.substr(0, 43) + "A")},
        Case{"UrlSafeAlphabet", with(&Values::public_key, "yAnz5TF-lXXJte14tji3zlMNq_hd2rYUIgJBgB3fBmk=")},
        Case{"BitsPastTheKey", with(&Values::private_key, kTunnelKeyA.substr(0, 42) + "l=")},
        Case{"TrailingSpace", with(&Values::private_key, kTunnelKeyA + " ")},
        Case{"ShellText", with(&Values::preshared_key, "$(touch /marker)AAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}),
    case_name);

// Each value is refused when malformed: a prefix beyond 32 or 128, leading zeros in an octet or
// prefix, an empty list item, a name where an address belongs, a network in DNS, shell text in
// AllowedIPs, and a keepalive that is not plain decimal from 0 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Values, Refused,
    ::testing::Values(
        Case{"EmptyAddress", with(&Values::address, "")},
        Case{"AddressPrefixTooLong", with(&Values::address, "10.66.66.2/33")},
        Case{"Ipv6PrefixTooLong", with(&Values::address, "fd00::2/129")},
        Case{"AddressLeadingZero", with(&Values::address, "10.66.066.2/32")},
        Case{"PrefixLeadingZero", with(&Values::address, "10.66.66.2/032")},
        Case{"AddressEmptyItem", with(&Values::address, "10.66.66.2/32,,fd00::2/128")},
        Case{"AddressName", with(&Values::address, "localhost")},
        Case{"DnsHostName", with(&Values::dns, "dns.example")},
        Case{"DnsNetwork", with(&Values::dns, "10.66.66.1/32")},
        Case{"DnsTab", with(&Values::dns, "10.66.66.1\t")},
        Case{"AllowedEmpty", with(&Values::allowed_ips, "")},
        Case{"AllowedShell", with(&Values::allowed_ips, "10.0.0.0/8;touch /marker")},
        Case{"KeepaliveNegative", with(&Values::keepalive, "-1")},
        Case{"KeepaliveTooLarge", with(&Values::keepalive, "65536")},
        Case{"KeepaliveLeadingZero", with(&Values::keepalive, "025")},
        Case{"KeepaliveOff", with(&Values::keepalive, "off")},
        Case{"KeepaliveEmpty", with(&Values::keepalive, "")}),
    case_name);

// bash's `read` in wg-quick drops a NUL and reads on: every value is checked whole, and no byte
// outside printable ASCII gets through anywhere.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Refused,
    ::testing::Values(
        Case{"NulAfterPrivateKey", with(&Values::private_key, kTunnelKeyA + std::string("\0 x", 3))},
        Case{"NulAfterAddress", with(&Values::address, std::string("10.66.66.2/32\0 x", 16))},
        Case{"NulAfterDns", with(&Values::dns, std::string("10.66.66.1\0 $(id>/tmp/P)", 24))},
        Case{"NulAfterPublicKey", with(&Values::public_key, kTunnelKeyB + std::string("\0", 1))},
        Case{"NulAfterPresharedKey", with(&Values::preshared_key, kTunnelKeyC + std::string("\0", 1))},
        Case{"NulAfterEndpointHost", with(&Values::endpoint, std::string("192.0.2.1\0/*/*/*:51820", 22))},
        Case{"NulInBracketedEndpoint", with(&Values::endpoint, std::string("[2001:db8::1\0 x]:51820", 22))},
        Case{"NulAfterAllowed", with(&Values::allowed_ips, std::string("10.66.66.0/24\0 x", 16))},
        Case{"NulAfterKeepalive", with(&Values::keepalive, std::string("25\0", 3))},
        Case{"CarriageReturn", with(&Values::dns, "10.66.66.1\r")},
        Case{"Tab", with(&Values::allowed_ips, "10.66.66.0/24,\t10.0.0.0/8")},
        Case{"Delete", with(&Values::address, "10.66.66.2/32\x7f")},
        Case{"HighByte", with(&Values::endpoint, "vpn\x80.example:51820")},
        Case{"Utf8", with(&Values::endpoint, "vpn\xc3\xa9.example:51820")}),
    case_name);

// A NUL is refused as a byte with its line number, here 4 for DNS, before the text after it is
// looked at.
TEST(CheckTunnel, AForeignByteIsNamedWithItsLine) {
  const auto checked = check_tunnel(with(&Values::dns, std::string("10.66.66.1\0 $(id)", 17)));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "Refused the tunnel configuration: line 4 holds a byte other than printable ASCII.");
}

// The endpoint must be one host:port pair with a port from 1 to 65535 in plain decimal. An IPv6
// host must be bracketed and an IPv4 host must not be. A named host needs non-empty labels, none
// starting with a hyphen and none holding an underscore or space.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, Refused,
    ::testing::Values(
        Case{"NoPort", with(&Values::endpoint, "192.0.2.1")},
        Case{"PortZero", with(&Values::endpoint, "192.0.2.1:0")},
        Case{"PortTooLarge", with(&Values::endpoint, "192.0.2.1:65536")},
        Case{"PortLeadingZero", with(&Values::endpoint, "192.0.2.1:051820")},
        Case{"PortSign", with(&Values::endpoint, "192.0.2.1:+1")},
        Case{"Ipv6WithoutBrackets", with(&Values::endpoint, "2001:db8::1:51820")},
        Case{"BracketsAroundIpv4", with(&Values::endpoint, "[192.0.2.1]:51820")},
        Case{"EmptyHost", with(&Values::endpoint, ":51820")},
        Case{"HostWithSpace", with(&Values::endpoint, "vpn example:51820")},
        Case{"HostLabelHyphen", with(&Values::endpoint, "-vpn.example:51820")},
        Case{"HostEmptyLabel", with(&Values::endpoint, "vpn..example:51820")},
        Case{"HostUnderscore", with(&Values::endpoint, "vpn_1.example:51820")},
        Case{"TwoEndpoints", with(&Values::endpoint, "192.0.2.1:51820, 192.0.2.2:51820")}),
    case_name);

// The values the helper works from: read once, as the text wrote them, with the lengths and the
// endpoint's family made explicit.
TEST(CheckTunnel, ReadsTheValues) {
  // The fixture's values as parsed. Each case copies them and changes only what its text changes.
  const auto base = [] {
    return TunnelConfig{.private_key = kTunnelKeyA,
                        .addresses = {{"10.66.66.2", 32, Family::v4}},
                        .dns = {"10.66.66.1"},
                        .public_key = kTunnelKeyB,
                        .preshared_key = kTunnelKeyC,
                        .endpoint = {"192.0.2.1", 51820, Family::v4},
                        .allowed_ips = {{"10.66.66.0", 24, Family::v4}},
                        .keepalive = 25};
  };
  const struct {
    std::string name;
    std::string text;
    TunnelConfig values;
  } cases[] = {
      {"as the client renders it", testing::tunnel_config(), base()},
      {"dual stack lists", [] {
         Values v = testing::tunnel_settings();
         v.address = "10.64.0.2/32, fd00:64::2/128";
         v.dns = "10.64.0.1,fd00:64::1";
         v.allowed_ips = "0.0.0.0/0, ::/0";
         return render(v);
       }(),
       [&] {
         TunnelConfig c = base();
         // Each list item records its address, its prefix length and its family.
         c.addresses = {{"10.64.0.2", 32, Family::v4}, {"fd00:64::2", 128, Family::v6}};
         c.dns = {"10.64.0.1", "fd00:64::1"};
         c.allowed_ips = {{"0.0.0.0", 0, Family::v4}, {"::", 0, Family::v6}};
         return c;
       }()},
      {"addresses without a length are whole", [] {
         Values v = testing::tunnel_settings();
         v.address = "10.66.66.2,fd00::2";
         v.allowed_ips = "10.66.66.1 ,  fd00::1";
         return render(v);
       }(),
       [&] {
         TunnelConfig c = base();
         // A bare address gets its family's full length, 32 for IPv4 and 128 for IPv6, and spaces
         // on either side of a comma are dropped.
         c.addresses = {{"10.66.66.2", 32, Family::v4}, {"fd00::2", 128, Family::v6}};
         c.allowed_ips = {{"10.66.66.1", 32, Family::v4}, {"fd00::1", 128, Family::v6}};
         return c;
       }()},
      {"a network keeps its address as written", with(&Values::address, "10.66.66.2/24"),
       [&] {
         TunnelConfig c = base();
         c.addresses = {{"10.66.66.2", 24, Family::v4}};
         return c;
       }()},
      {"no resolver", with(&Values::dns, ""),
       [&] {
         TunnelConfig c = base();
         c.dns.clear();
         return c;
       }()},
      {"bracketed IPv6 endpoint", with(&Values::endpoint, "[2001:db8::1]:443"),
       [&] {
         TunnelConfig c = base();
         // The brackets are stripped and the family becomes v6.
         c.endpoint = {"2001:db8::1", 443, Family::v6};
         return c;
       }()},
      {"named endpoint", with(&Values::endpoint, "vpn.example.net:65535"),
       [&] {
         TunnelConfig c = base();
         // A name keeps its text as written and has no family.
         c.endpoint = {"vpn.example.net", 65535, Family::none};
         return c;
       }()},
      {"keepalive off", with(&Values::keepalive, "0"),
       [&] {
         TunnelConfig c = base();
         c.keepalive = 0;
         return c;
       }()},
      {"keepalive highest", with(&Values::keepalive, "65535"),
       [&] {
         TunnelConfig c = base();
         c.keepalive = 65535;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    const auto checked = check_tunnel(c.text);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().text();
    // The parsed TunnelConfig must equal the expected one field by field.
    EXPECT_EQ(*checked, c.values) << c.name;
  }
}

// Values that are well formed but that the tunnel must not use: a public interface address would
// become local to this machine, a resolver that is no single host would take every redirected
// query, and a name that the resolver reads as an IPv4 shorthand is an address that no check saw.
TEST(ConfigFault, RefusesValuesTheTunnelMustNotUse) {
  const std::string address_fault =
      "line 3 (Address) is not a list of private IP addresses or networks (10.0.0.0/8, 172.16.0.0/12, "
      "192.168.0.0/16, 100.64.0.0/10, fc00::/7)";
  const std::string dns_fault = "line 4 (DNS) is not a list of unicast IP addresses";
  // Labels may begin with a digit or look like hex, as in 1vpn or 0x7f.example. A host still fails
  // when the whole name reads as an IPv4 shorthand (short dotted, hex, octal or single-number
  // forms), when it has five numeric parts, or when its last label is all digits.
  const std::string endpoint_fault =
      "line 9 (Endpoint) names a host that is neither a whole IPv4 address nor a DNS name";
  const struct {
    std::string text;
    std::optional<std::string> reason;
  } cases[] = {
      {with(&Values::address, "10.0.0.1/8"), std::nullopt},
      {with(&Values::address, "172.31.255.254/32, 192.168.1.2/24"), std::nullopt},
      {with(&Values::address, "100.127.255.1"), std::nullopt},
      {with(&Values::address, "fd00:64::2/128, fc00::1/7"), std::nullopt},
      {with(&Values::address, "203.0.113.10/32"), address_fault},
      {with(&Values::address, "10.66.66.2/32, 198.51.100.2/32"), address_fault},
      {with(&Values::address, "172.32.0.1/32"), address_fault},
      {with(&Values::address, "100.128.0.1/32"), address_fault},
      {with(&Values::address, "10.66.66.2/7"), address_fault},
      {with(&Values::address, "127.0.0.2"), address_fault},
      {with(&Values::address, "2001:db8::2/128"), address_fault},
      {with(&Values::address, "fe80::2/128"), address_fault},
      {with(&Values::address, "::ffff:10.66.66.2/128"), address_fault},
      {with(&Values::dns, "1.1.1.1, 2606:4700:4700::1111"), std::nullopt},
      {with(&Values::dns, "223.255.255.255, 239.0.0.0"), dns_fault},
      {with(&Values::dns, "0.0.0.0"), dns_fault},
      {with(&Values::dns, "10.66.66.1, ::"), dns_fault},
      {with(&Values::dns, "224.0.0.251"), dns_fault},
      {with(&Values::dns, "255.255.255.255"), dns_fault},
      {with(&Values::dns, "ff02::fb"), dns_fault},
      {with(&Values::dns, "::ffff:0.0.0.0"), dns_fault},
      {with(&Values::dns, "::ffff:224.0.0.1"), dns_fault},
      {with(&Values::dns, "::ffff:10.66.66.1"), std::nullopt},
      {with(&Values::endpoint, "vpn1.example:51820"), std::nullopt},
      {with(&Values::endpoint, "1vpn.example:51820"), std::nullopt},
      {with(&Values::endpoint, "0x7f.example:51820"), std::nullopt},
      {with(&Values::endpoint, "127.1:51820"), endpoint_fault},
      {with(&Values::endpoint, "0x7f.1:51820"), endpoint_fault},
      {with(&Values::endpoint, "0x7f000001:51820"), endpoint_fault},
      {with(&Values::endpoint, "127.0.0x1:51820"), endpoint_fault},
      {with(&Values::endpoint, "2130706433:51820"), endpoint_fault},
      {with(&Values::endpoint, "017700000001:51820"), endpoint_fault},
      {with(&Values::endpoint, "1.2.3.4.5:51820"), endpoint_fault},
      {with(&Values::endpoint, "vpn.example.443:51820"), endpoint_fault},
  };
  // config_fault and check_tunnel must agree on every text: a reason exactly when the check
  // refuses.
  for (const auto& c : cases) {
    EXPECT_EQ(config_fault(c.text), c.reason) << c.text;
    const auto values = check_tunnel(c.text);
    EXPECT_EQ(values.has_value(), !c.reason) << c.text;
    if (!values && c.reason) {
      EXPECT_EQ(values.error().text(), "Refused the tunnel configuration: " + *c.reason + ".");
    }
  }
}

// The client shows the reason before any prompt; the helper says the same in its refusal.
TEST(ConfigFault, IsTheReasonOfTheHelpersRefusal) {
  // The fixture text itself has no fault.
  EXPECT_EQ(config_fault(testing::tunnel_config()), std::nullopt);
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {with(&Values::keepalive, "70000"), "line 11 (PersistentKeepalive) is not a number of seconds up to 65535"},
      {with(&Values::dns, "10.66.66.1, d\xc3\xa9.example"), "line 4 holds a byte other than printable ASCII"},
      {with(&Values::allowed_ips, "0.0.0.0/0\nPostUp = id"), "line 11 must start with \"PersistentKeepalive = \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_fault(c.text), c.reason);
    const auto checked = check_tunnel(c.text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "Refused the tunnel configuration: " + c.reason + ".");
  }
}

// Whether the tunnel carries an address: only a network of the same family that holds it.
TEST(Carries, OnlyANetworkOfTheSameFamilyThatHoldsTheAddress) {
  const struct {
    std::string allowed_ips;
    std::string address;
    bool carried;
    bool full_tunnel;
  } cases[] = {
      {"0.0.0.0/0, ::/0", "203.0.113.10", true, true},
      {"0.0.0.0/0, ::/0", "2001:db8::10", true, true},
      {"0.0.0.0/0", "2001:db8::10", false, true},
      {"::/0", "203.0.113.10", false, true},
      {"::/0", "::ffff:203.0.113.10", true, true},
      {"10.66.66.0/24", "203.0.113.10", false, false},
      {"10.66.66.0/24", "10.66.66.200", true, false},
      {"10.66.66.0/24, 203.0.113.0/25", "203.0.113.10", true, false},
      {"203.0.113.128/25", "203.0.113.10", false, false},
      {"203.0.113.10", "203.0.113.10", true, false},
      {"203.0.113.10/32", "203.0.113.11", false, false},
      {"203.0.113.10/31", "203.0.113.11", true, false},
      {"2001:db8::/33", "2001:db8:8000::1", false, false},
      {"2001:db8::/33", "2001:db8:7fff::1", true, false},
      {"0.0.0.0/0", "not-an-address", false, true},
      {"0.0.0.0/0", "203.0.113.10/32", false, true},
      {"0.0.0.0/0", "", false, true},
  };
  for (const auto& c : cases) {
    const auto values = check_tunnel(with(&Values::allowed_ips, c.allowed_ips));
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(values->carries(c.address), c.carried) << c.allowed_ips << " holds " << c.address;
    EXPECT_EQ(values->full_tunnel(), c.full_tunnel) << c.allowed_ips;
  }
}

// A network compares the bits of its prefix and nothing past them, whatever the address says
// there; a network of no family holds nothing.
TEST(IpNetworkContains, ComparesOnlyThePrefixBits) {
  const struct {
    IpNetwork network;
    std::string address;
    bool inside;
  } cases[] = {
      {{"10.66.66.2", 24, Family::v4}, "10.66.66.255", true},
      {{"10.66.66.2", 23, Family::v4}, "10.66.67.1", true},
      {{"10.66.66.2", 25, Family::v4}, "10.66.66.128", false},
      {{"fd00::1:2", 127, Family::v6}, "fd00::1:3", true},
      {{"fd00::1:2", 127, Family::v6}, "fd00::1:4", false},
      {{"0.0.0.0", 0, Family::v4}, "255.255.255.255", true},
      {{"", 0, Family::none}, "10.66.66.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.network.contains(c.address), c.inside) << c.network.text() << " holds " << c.address;
  }
}

}  // namespace
}  // namespace orvane::contract
