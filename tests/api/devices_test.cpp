/*
 * Drives list_servers, clear_devices and provision against a FakeService through the ServiceTest
 * fixture, and checks both what each call returns and which requests the service saw. Each test
 * starts with one account on the fixture's service, and its token is held in token_. script sets
 * the answer for one method and path, and seen() lists each request as method and target, in
 * order. Table cases reuse the same service, so a later script for a route replaces the earlier
 * one. Error texts are compared exactly, so any change in their wording fails these tests.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "service_fixture.hpp"

namespace orvane::api {
namespace {

using orvane::testing::Answer;
using orvane::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds one account to the fixture's service for each test, and every request checked below must
// carry its token as the Bearer value.
class Devices : public orvane::testing::ServiceTest {
 protected:
  // Runs after the ServiceTest base is built, so service_ already exists when the account is
  // added.
  std::string token_ = service_.add_account("a@x.test", "pw");
};

// ---- list_servers ----

TEST_F(Devices, ServersInTheServicesOrderAndForThePage) {
  // With no script, the fake service answers with its default servers.
  auto servers = list_servers(api_, token_);
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), 3u);
  // Turning each Server back into JSON with to_json and comparing the result with the service's
  // default array shows that decoding drops and reorders nothing; array order counts in the
  // comparison.
  nlohmann::ordered_json page = nlohmann::ordered_json::array();
  for (const auto& server : *servers) page.push_back(to_json(server));
  EXPECT_EQ(nlohmann::json::parse(page.dump()), FakeService::default_servers());
  // The third default server is unavailable, and that flag survives decoding.
  EXPECT_FALSE((*servers)[2].available);
  EXPECT_THAT(seen(), ElementsAre("GET /servers"));
  // There is only one request, and it carries the account's token.
  EXPECT_EQ(service_.requests()[0].header("authorization"), "Bearer " + token_);
}

TEST_F(Devices, ServerAnswersAndWhatTheyGive) {
  struct Case {
    Answer answer;
    std::optional<std::vector<Server>> servers;  // none: the error below
    std::string error;
  };
  // A lone id decodes with the four strings empty and available false, so id is the only required
  // key. A missing id, a null name, an object in place of an array, a repeated key or an HTML body
  // all fail decoding. An empty 401 falls back to the status phrase, while a 403 with an error
  // field gives that field's text.
  const std::vector<Case> cases = {
      {{200, "[]"}, std::vector<Server>{}, ""},
      {{200, R"([{"id": "only"}])"}, std::vector<Server>{{"only", "", "", "", "", false}}, ""},
      {{200, R"([{"name": "no id"}])"}, std::nullopt, "error decoding response body"},
      {{200, R"([{"id": "a", "name": null}])"}, std::nullopt, "error decoding response body"},
      {{200, R"({"id": "a"})"}, std::nullopt, "error decoding response body"},
      {{200, R"([{"id": "a", "id": "b"}])"}, std::nullopt, "error decoding response body"},
      {{200, "<html></html>", {{"Content-Type", "text/html"}}}, std::nullopt, "error decoding response body"},
      {{401, ""}, std::nullopt, "Request failed (401 Unauthorized)"},
      {{403, R"({"error": "Account suspended"})"}, std::nullopt, "Account suspended"},
  };
  for (const auto& c : cases) {
    service_.script("GET", "/servers", c.answer);
    auto servers = list_servers(api_, token_);
    // A set c.servers means success is expected; the body is streamed into each failure message to
    // name the failing case.
    if (c.servers) {
      ASSERT_TRUE(servers) << c.answer.body << ": " << servers.error().text();
      EXPECT_EQ(*servers, *c.servers) << c.answer.body;
    } else {
      ASSERT_FALSE(servers) << c.answer.body;
      EXPECT_EQ(servers.error().text(), c.error) << c.answer.body;
    }
  }
}

// ---- clear_devices ----

TEST_F(Devices, EveryDeviceIsRemovedInOrderWhateverEachRemovalGives) {
  // The account gets three devices and a second account gets one; only the first three may be
  // listed and deleted.
  for (const char* id : {"d1", "d2", "d3"}) service_.add_device("a@x.test", id);
  service_.add_device("b@x.test", "not-mine");
  // The second removal is refused with 404, yet the call still succeeds and goes on to d3.
  service_.script("DELETE", "/devices/d2", {404, R"({"error": "gone"})"});
  ASSERT_TRUE(clear_devices(api_, token_));
  // One DELETE goes out per listed device, in the order the list gave.
  EXPECT_THAT(seen(), ElementsAre("GET /devices", "DELETE /devices/d1", "DELETE /devices/d2", "DELETE /devices/d3"));
  for (const auto& request : service_.requests()) EXPECT_EQ(request.header("authorization"), "Bearer " + token_);
  // d2 remains because its refusal kept the service from removing it, and the other account's
  // device was never touched.
  auto left = service_.devices();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "d2");
  EXPECT_EQ(left[1].id, "not-mine");
}

TEST_F(Devices, ARemovalThatGetsNoAnswerDoesNotStopTheNext) {
  // The DELETE for d1 is redirected to a closed port, so it never gets an answer; the call must
  // still succeed and send the DELETE for d2.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port()) + "/x";
  service_.script("GET", "/devices", {200, R"([{"id": "d1"}, {"id": "d2"}])"});
  service_.script("DELETE", "/devices/d1", {307, "", {{"Location", nowhere}}});
  EXPECT_TRUE(clear_devices(api_, token_));
  EXPECT_THAT(seen(), ElementsAre("GET /devices", "DELETE /devices/d1", "DELETE /devices/d2"));
}

TEST_F(Devices, AListThatIsRefusedOrUnreadableRemovesNothing) {
  // Error statuses, an object in place of an array, numeric ids, an entry without an id, a
  // repeated key and non-JSON text each make the list unusable. clear_devices still reports
  // success in each case but sends no DELETE.
  const std::vector<Answer> answers = {
      {500, R"([{"id": "d1"}])"},
      {401, ""},
      {200, R"({"id": "d1"})"},
      {200, R"([{"id": 1}, {"id": 2}])"},
      {200, R"([{"id": "d1"}, {"name": "no id"}])"},
      {200, R"([{"id": "d1", "id": "d2"}])"},
      {200, "not json"},
  };
  for (const auto& answer : answers) {
    // The recorded requests are cleared for each answer, so seen() shows only this round.
    service_.clear_requests();
    service_.script("GET", "/devices", answer);
    EXPECT_TRUE(clear_devices(api_, token_)) << answer.body;
    EXPECT_THAT(seen(), ElementsAre("GET /devices")) << answer.body;
  }
}

TEST_F(Devices, ARefusedListIsNotRead) {
  // A client that read the body would be back only after the body was sent.
  service_.script("GET", "/devices", {.status = 500, .body = R"([{"id": "d1"}])", .body_delay = std::chrono::seconds(10)});
  EXPECT_TRUE(clear_devices(api_, token_));
  EXPECT_EQ(service_.late_bodies_sent(), 0u);
  EXPECT_THAT(seen(), ElementsAre("GET /devices"));
}

TEST_F(Devices, AListThatGetsNoAnswerIsTheOnlyError) {
  // Only a failure to reach the service with the list request becomes an error. A closed port
  // causes it, and the text names the full URL of the list.
  const std::string origin = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port());
  api_.base = origin;
  auto result = clear_devices(api_, token_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + origin + "/devices)");
}

TEST_F(Devices, AnIdentifierCannotNameAnotherEndpoint) {
  // Each id is percent-encoded as a single path segment. Slash, question mark, space and hash are
  // escaped, a percent sign is escaped again, non-ASCII bytes become %XX, and letters, digits,
  // dash, underscore, dot and tilde pass unchanged.
  const std::vector<std::string> ids = {"../me", "a/b?c", "x y#z", "", ".", "..", "%2E%2E", "\xc3\xbc", "plain-id_1.~"};
  for (const auto& id : ids) service_.add_device("a@x.test", id);
  ASSERT_TRUE(clear_devices(api_, token_));
  // The empty id, . and .. get no DELETE at all. As a worked case, %2E%2E goes out as %252E%252E
  // because each % becomes %25.
  EXPECT_THAT(seen(), ElementsAre("GET /devices", "DELETE /devices/..%2Fme", "DELETE /devices/a%2Fb%3Fc",
                                  "DELETE /devices/x%20y%23z", "DELETE /devices/%252E%252E",
                                  "DELETE /devices/%C3%BC", "DELETE /devices/plain-id_1.~"));
  // The service found each one under its own identifier; the dot segments were left alone.
  std::vector<std::string> left;
  for (const auto& device : service_.devices()) left.push_back(device.id);
  // The three ids that get no DELETE remain, in the order they were added.
  EXPECT_THAT(left, ElementsAre("", ".", ".."));
}

// ---- provision ----

TEST_F(Devices, ProvisionPostsTheKeyAndLocationAndGivesTheSettings) {
  // The public key and the location id are posted, and the wireguard block of the answer is
  // decoded into the settings.
  auto settings = provision(api_, token_, "PUBKEY=", "nl-ams");
  ASSERT_TRUE(settings) << settings.error().text();
  const auto wg = FakeService::default_wireguard();
  // Read out as the fields' own types: libc++ finds no == between std::string and a JSON value.
  EXPECT_EQ(settings->wireguard.address, wg["address"].get<std::string>());
  EXPECT_EQ(settings->wireguard.dns, wg["dns"].get<std::string>());
  EXPECT_EQ(settings->wireguard.peer.serverPublicKey, wg["peer"]["serverPublicKey"].get<std::string>());
  EXPECT_EQ(settings->wireguard.peer.presharedKey, wg["peer"]["presharedKey"].get<std::string>());
  EXPECT_EQ(settings->wireguard.peer.allowedIps, wg["peer"]["allowedIps"].get<std::string>());
  // The keepalive is read as an unsigned 32-bit number, the same range that ProvisionFailures
  // probes.
  EXPECT_EQ(settings->wireguard.peer.persistentKeepalive, wg["peer"]["persistentKeepalive"].get<std::uint32_t>());
  EXPECT_EQ(settings->wireguard.peer.endpoint, wg["peer"]["endpoint"].get<std::string>());

  ASSERT_EQ(service_.requests().size(), 1u);
  const auto request = service_.requests()[0];
  EXPECT_EQ(request.method + " " + request.target, "POST /devices");
  // The body is compared as a string, so it must be compact, keep this key order and carry the
  // fixed name Desktop.
  EXPECT_EQ(request.body, R"({"name":"Desktop","publicKey":"PUBKEY=","serverId":"nl-ams"})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer " + token_);
  // The service stored exactly one device, under the key that was sent.
  ASSERT_EQ(service_.devices().size(), 1u);
  EXPECT_EQ(service_.devices()[0].public_key, "PUBKEY=");
}

TEST_F(Devices, ProvisionFailures) {
  // A known but unavailable location, an unknown one and a token the service does not know each
  // give these exact texts.
  EXPECT_EQ(provision(api_, token_, "K", "us-nyc").error().text(), "The location \"United States\" is not available");
  EXPECT_EQ(provision(api_, token_, "K", "nowhere").error().text(), "Unknown location \"nowhere\"");
  EXPECT_EQ(provision(api_, "stale", "K", "de-fra").error().text(), "Your session is not valid; sign in again");

  const std::string peer = R"("serverPublicKey": "S", "presharedKey": "P", "allowedIps": "A", "endpoint": "E")";
  // The keepalive must be a whole number from 0 to 4294967295. A fraction, a negative, 4294967296
  // (one past the 32-bit maximum) and a quoted number each fail decoding.
  for (std::string keepalive : {"25.5", "-1", "4294967296", "\"25\""}) {
    service_.script("POST", "/devices",
                    {200, R"({"wireguard": {"address": "a", "dns": "d", "peer": {)" + peer +
                              ", \"persistentKeepalive\": " + keepalive + "}}}"});
    auto result = provision(api_, token_, "K", "de-fra");
    ASSERT_FALSE(result) << keepalive;
    EXPECT_EQ(result.error().text(), "error decoding response body") << keepalive;
  }
  // A bare 500 with an empty body falls back to the status and its phrase.
  service_.script("POST", "/devices", {500, ""});
  EXPECT_EQ(provision(api_, token_, "K", "de-fra").error().text(), "Request failed (500 Internal Server Error)");
}

TEST_F(Devices, ProvisionIgnoresKeysBesideWireguard) {
  // A 201 status is accepted, and extra keys at the top level and inside wireguard and peer, null
  // values among them, are dropped. A keepalive of 0 is valid.
  service_.script("POST", "/devices",
                  {201, R"({"id": "dev-9", "wireguard": {"address": "a", "dns": "d", "mtu": 1420, "peer": {
                    "serverPublicKey": "S", "presharedKey": "P", "allowedIps": "A", "persistentKeepalive": 0,
                    "endpoint": "E", "note": null}}, "expires": null})"});
  auto result = provision(api_, token_, "K", "de-fra");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (ProvisionResp{Wg{"a", "d", Peer{"S", "P", "A", 0, "E"}}}));
}

}  // namespace
}  // namespace orvane::api
