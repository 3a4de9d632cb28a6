/*
 * Checks the JSON decoders and encoders for the service's records: the auth token, the server
 * list, the device list and the provisioning answer, plus path-segment escaping and the encoding
 * of a server. Every decoder returns no value for any malformed input rather than a partial
 * record. That covers a wrong top-level shape, wrong or null types, repeated keys at any depth
 * (even inside values it ignores), text after the document, a byte-order mark and bytes that are
 * not UTF-8. Keys a record does not hold are ignored.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/records.hpp"

namespace orvane::api::records {
namespace {

TEST(DecodeAuth, TakesTheTokenAndNothingElse) {
  EXPECT_EQ(decode_auth(R"({"token": "abc"})"), "abc");
  // An empty string is still a token, and keys beside it are ignored.
  EXPECT_EQ(decode_auth(R"({"token": "", "user": {"id": 1}})"), "");
  // Each body fails for one reason: the key is missing, null or a number, the top level is not an
  // object, the body is empty, the key repeats, text follows the object, a byte-order mark leads,
  // a string holds an invalid UTF-8 byte, or a key repeats inside an ignored value.
  for (std::string body : {R"({})", R"({"token": null})", R"({"token": 5})", R"(["abc"])", R"("abc")", "",
                           R"({"token": "a", "token": "b"})", R"({"token": "a"} x)", "\xEF\xBB\xBF{\"token\": \"a\"}",
                           "{\"token\": \"\xff\"}", R"({"token": "a", "x": {"k": 1, "k": 2}})"}) {
    EXPECT_EQ(decode_auth(body), std::nullopt) << body;
  }
}

TEST(DecodeServers, RequiresIdAndDefaultsTheRest) {
  auto servers = decode_servers(R"([
    {"id": "de", "name": "Germany", "city": "Berlin", "countryCode": "DE", "tier": "free", "available": true,
     "load": 0.4, "extra": {"nested": [1, 2]}},
    {"id": "only"}
  ])");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  // "load" and "extra" have no place in a Server and are dropped, while "available" keeps its
  // boolean.
  EXPECT_EQ((*servers)[0], (Server{"de", "Germany", "Berlin", "DE", "free", true}));
  // Only "id" is required; the four missing strings become empty and "available" becomes false.
  EXPECT_EQ((*servers)[1], (Server{"only", "", "", "", "", false}));
  EXPECT_EQ(decode_servers("[]"), std::vector<Server>{});
}

// A null is not taken as a missing optional key, and no value is coerced ("true" or 1 for a
// boolean). One bad entry rejects the whole list, and so does any top level that is not a single
// array.
TEST(DecodeServers, OneBadLocationFailsTheWholeList) {
  const std::vector<std::string> bodies = {
      R"([{"name": "no id"}])",
      R"([{"id": null}])",
      R"([{"id": 7}])",
      R"([{"id": "a"}, {"id": "b", "name": null}])",
      R"([{"id": "a", "city": 1}])",
      R"([{"id": "a", "countryCode": false}])",
      R"([{"id": "a", "tier": []}])",
      R"([{"id": "a", "available": "true"}])",
      R"([{"id": "a", "available": null}])",
      R"([{"id": "a", "available": 1}])",
      R"([{"id": "a", "id": "b"}])",
      R"([{"id": "a", "extra": {"k": 1, "k": 2}}])",
      R"([{"id": "a"}, "b"])",
      R"([null])",
      R"({"servers": [{"id": "a"}]})",
      R"({"id": "a"})",
      "null",
      "",
      "[{\"id\": \"a\"}] []",
  };
  for (const auto& body : bodies) EXPECT_EQ(decode_servers(body), std::nullopt) << body;
}

TEST(DecodeDevices, RequiresStringIds) {
  auto devices = decode_devices(R"([{"id": "d1", "name": "Desktop"}, {"id": "d2"}])");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, "d1");
  EXPECT_EQ((*devices)[1].id, "d2");
  for (std::string body : {R"([{"id": 1}])", R"([{}])", R"({"id": "d1"})", R"([{"id": "a", "id": "b"}])", "x"}) {
    EXPECT_EQ(decode_devices(body), std::nullopt) << body;
  }
}

// Builds a valid provisioning body with `keepalive` spliced raw into the JSON, so the test can
// pass malformed number text. `extra` lands inside the outer object after "wireguard", so it must
// begin with a comma.
std::string provision_body(const std::string& keepalive, const std::string& extra = "") {
  return R"({"wireguard": {"address": "10.0.0.2/32", "dns": "10.0.0.1", "peer": {"serverPublicKey": "S",
    "presharedKey": "P", "allowedIps": "0.0.0.0/0", "persistentKeepalive": )" +
         keepalive + R"(, "endpoint": "e:51820"}})" + extra + "}";
}

TEST(DecodeProvision, TakesEveryRequiredValue) {
  auto decoded = decode_provision(provision_body("25", R"(, "id": "dev-1", "expires": null)"));
  ASSERT_TRUE(decoded);
  // "id" and "expires" (even null) are ignored; the result holds only the WireGuard settings.
  EXPECT_EQ(*decoded, (ProvisionResp{Wg{"10.0.0.2/32", "10.0.0.1", Peer{"S", "P", "0.0.0.0/0", 25, "e:51820"}}}));
}

TEST(DecodeProvision, KeepAliveIsAWholeNumberOfThirtyTwoBits) {
  // Only plain integer text from 0 to 4294967295 is accepted; "-0" counts as 0. A decimal point or
  // an exponent is refused even when the value is whole, as are strings, null and booleans.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},          {"4294967295", 4294967295u}, {"-0", 0u},          {"25.5", std::nullopt},
      {"25.0", std::nullopt}, {"2.5e1", std::nullopt},  {"1e2", std::nullopt}, {"-1", std::nullopt},
      {"4294967296", std::nullopt}, {"18446744073709551616", std::nullopt}, {"\"25\"", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_provision(provision_body(text));
    if (expected) {
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(decoded->wireguard.peer.persistentKeepalive, *expected) << text;
    } else {
      EXPECT_EQ(decoded, std::nullopt) << text;
    }
  }
}

TEST(DecodeProvision, RefusesMissingNullMistypedAndRepeatedKeys) {
  // A complete peer with all five keys, reused by the bodies below so each body breaks one thing.
  const std::string peer = R"("serverPublicKey": "S", "presharedKey": "P", "allowedIps": "A", "persistentKeepalive": 1, "endpoint": "E")";
  // Each body lacks a key, nulls or mistypes one, repeats one at some level (including an ignored
  // array of objects), or wraps a valid object in an array.
  const std::vector<std::string> bodies = {
      R"({})",
      R"({"wireguard": null})",
      R"({"wireguard": {"address": "a", "dns": "d"}})",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": null}})",
      R"({"wireguard": {"dns": "d", "peer": {)" + peer + "}}}",
      R"({"wireguard": {"address": null, "dns": "d", "peer": {)" + peer + "}}}",
      R"({"wireguard": {"address": "a", "dns": 1, "peer": {)" + peer + "}}}",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": {"serverPublicKey": "S", "presharedKey": "P", "allowedIps": "A", "persistentKeepalive": 1}}})",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": {"serverPublicKey": "S", "presharedKey": null, "allowedIps": "A", "persistentKeepalive": 1, "endpoint": "E"}}})",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": {)" + peer + R"(, "endpoint": "F"}}})",
      R"({"wireguard": {"address": "a", "address": "b", "dns": "d", "peer": {)" + peer + "}}}",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": {)" + peer + R"(}}, "wireguard": {}})",
      R"({"wireguard": {"address": "a", "dns": "d", "peer": {)" + peer + R"(}}, "x": [{"a": 1, "a": 1}]})",
      R"([{"wireguard": {"address": "a", "dns": "d", "peer": {)" + peer + "}}}]",
  };
  for (const auto& body : bodies) EXPECT_EQ(decode_provision(body), std::nullopt) << body;
}

// Letters, digits and "-._~" are kept; every other byte becomes "%" plus two upper-case hex
// digits. A two-byte UTF-8 character therefore becomes two escapes.
TEST(PathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev-1.a_b~C9", "dev-1.a_b~C9"},
      {"../me", "..%2Fme"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"a#b%c d", "a%23b%25c%20d"},
      {"\xc3\xbc", "%C3%BC"},
      {"...", "..."},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(path_segment(id), expected) << id;
  // Only "", "." and ".." count as dot segments; "..." and an escaped dot do not.
  for (std::string dot : {"", ".", ".."}) EXPECT_TRUE(is_dot_segment(dot)) << dot;
  for (std::string other : {"...", ".a", "a.", "%2E"}) EXPECT_FALSE(is_dot_segment(other)) << other;
}

// to_json writes exactly the six Server fields in declaration order, and dump() gives compact
// output with no spaces.
TEST(ServerJson, ExactlySixKeysInOrder) {
  const auto encoded = to_json(Server{"de", "Germany", "Berlin", "DE", "free", true}).dump();
  EXPECT_EQ(encoded, R"({"id":"de","name":"Germany","city":"Berlin","countryCode":"DE","tier":"free","available":true})");
  EXPECT_EQ(to_json(Server{"x", "", "", "", "", false}).dump(), R"({"id":"x","name":"","city":"","countryCode":"","tier":"","available":false})");
}

}  // namespace
}  // namespace orvane::api::records
