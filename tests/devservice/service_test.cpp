/*
 * Drives a running DevService over HTTP on loopback. It checks accounts and bearer tokens, the
 * configured location list, device provisioning with WireGuard settings, tunnel address
 * allocation, the cross-origin crash report and address echo endpoints, and state kept across a
 * restart. Each test starts its own service through RunningService, so nothing passes between
 * tests except through an explicit state file. Refusal tables make all their requests while the
 * array is built, in the listed order, and then check them together with expect_refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "devservice/keys.hpp"
#include "devservice/store.hpp"
#include "service_fixture.hpp"
#include "support/temp_home.hpp"

namespace orvane::devservice::testing {
namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;

// Only the public half is sent to the service; the private half is dropped.
std::string new_public_key() { return new_key_pair().public_key; }

// An empty string passes this check, so callers test the length separately.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every refusal carries a readable text under "error".
void expect_refusal(const httplib::Result& result, int status, const std::string& text_part,
                    const std::string& label) {
  // An ASSERT here returns only from this helper, so the caller's loop still checks the remaining
  // cases.
  ASSERT_TRUE(result) << label;
  EXPECT_EQ(result->status, status) << label << ": " << result->body;
  const json body = body_json(result);
  ASSERT_TRUE(body.is_object() && body["error"].is_string()) << label << ": " << result->body;
  // Only a fragment of the error text has to appear, so each case names a distinctive part rather
  // than the whole message.
  EXPECT_NE(body["error"].get<std::string>().find(text_part), std::string::npos)
      << label << ": " << result->body;
}

std::vector<std::string> device_ids(httplib::Client& client, const std::string& token) {
  std::vector<std::string> ids;
  // A null body, from no answer or a non-JSON answer, iterates as empty, which gives no ids
  // instead of throwing.
  for (const auto& device : body_json(client.Get("/devices", bearer(token)))) {
    ids.push_back(device["id"]);
  }
  return ids;
}

TEST(DevServiceAccounts, RegisterLogInAndCheckTheToken) {
  RunningService running;
  httplib::Client client("127.0.0.1", running.port());

  // Mixed case here, with a lower-case login below, shows that addresses match without regard to
  // case. /me returns the address as it was registered.
  const auto token = register_account(client, "Someone@Example.test", "first password");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(token)) << token;

  auto me = client.Get("/me", bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(body_json(me)["email"], "Someone@Example.test");

  // Addresses are matched without regard to case; each login opens another session.
  auto login = client.Post("/auth/login",
                           json{{"email", "someone@example.test"}, {"password", "first password"}}.dump(),
                           "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  const std::string second = body_json(login).value("token", "");
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, token);
  // Both tokens still work, so a new login adds a session and does not replace the earlier one.
  for (const auto& valid : {token, second}) {
    auto check = client.Get("/me", bearer(valid));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 200);
  }
}

TEST(DevServiceAccounts, Refusals) {
  RunningService running;
  httplib::Client client("127.0.0.1", running.port());
  register_account(client, "taken@example.test", "the password");

  const auto post = [&](const char* path, const std::string& body) {
    return client.Post(path, body, "application/json");
  };
  const auto me_with = [&](const std::string& authorization) {
    return client.Get("/me", httplib::Headers{{"Authorization", authorization}});
  };
  // Array elements are initialised in order, so these requests run one after another against a
  // service that already holds the taken account. "e-mail taken" uses upper case to show that the
  // conflict check ignores case.
  const struct {
    const char* label;
    httplib::Result result;
    int status;
    const char* error;
  } cases[] = {
      {"e-mail taken", post("/auth/register", R"({"email":"TAKEN@example.test","password":"another one"})"),
       409, "already exists"},
      {"wrong password", post("/auth/login", R"({"email":"taken@example.test","password":"not the one"})"),
       401, "Wrong e-mail address or password"},
      {"unknown account", post("/auth/login", R"({"email":"nobody@example.test","password":"the password"})"),
       401, "Wrong e-mail address or password"},
      {"body not JSON", post("/auth/register", "email=a@b.c"), 400, "JSON object"},
      {"body an array", post("/auth/login", "[]"), 400, "JSON object"},
      {"e-mail a number", post("/auth/register", R"({"email":5,"password":"the password"})"), 400,
       "\"email\""},
      {"password missing", post("/auth/login", R"({"email":"taken@example.test"})"), 400, "\"password\""},
      {"not an e-mail", post("/auth/register", R"({"email":"nobody","password":"the password"})"), 400,
       "not an e-mail address"},
      {"short password", post("/auth/register", R"({"email":"new@example.test","password":"short"})"),
       400, "8 to 1024"},
      {"no token", client.Get("/me"), 401, "no bearer token"},
      {"unknown token", me_with("Bearer " + std::string(64, 'a')), 401, "not valid"},
      {"other scheme", me_with("Basic dXNlcjpwYXNz"), 401, "no bearer token"},
      {"servers without token", client.Get("/servers"), 401, "no bearer token"},
      {"devices without token", client.Get("/devices"), 401, "no bearer token"},
      {"unknown endpoint", client.Get("/accounts"), 404, "No such endpoint: GET /accounts"},
  };
  for (const auto& c : cases) expect_refusal(c.result, c.status, c.error, c.label);
}

TEST(DevServiceServers, ListsTheConfiguredLocationsInOrder) {
  ServiceOptions options;
  // The second server names only its id and available. The list shows the missing text fields as
  // empty strings, and the first server, which omits available, shows it as true.
  auto config = parse_config(R"({"servers": [
      {"id": "b", "name": "Bee", "city": "Bern", "countryCode": "CH", "tier": "free"},
      {"id": "a", "available": false}]})");
  ASSERT_TRUE(config) << config.error().text();
  options.config = *config;
  RunningService running(options);
  httplib::Client client("127.0.0.1", running.port());
  const auto token = register_account(client, "list@example.test");

  auto result = client.Get("/servers", bearer(token));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The body is compared as exact text, so both the field order and the server order are fixed.
  EXPECT_EQ(result->body,
            R"([{"id":"b","name":"Bee","city":"Bern","countryCode":"CH","tier":"free","available":true},)"
            R"({"id":"a","name":"","city":"","countryCode":"","tier":"","available":false}])");
}

TEST(DevServiceProvisioning, HandsOutTunnelSettings) {
  const auto server_key = new_public_key();
  // An empty server_key means the service's own key is expected. The first two devices of an
  // account get host .2 and then .3 of the subnet. A keepalive of 0 must come back as 0.
  const struct {
    std::string config;
    std::string first_address, second_address, dns, endpoint, allowed_ips, server_key;
    unsigned keepalive;
  } cases[] = {
      // The built-in settings: the tunnel subnet only, never a default route.
      {"{}", "10.66.66.2/32", "10.66.66.3/32", "1.1.1.1", "127.0.0.1:51820", "10.66.66.0/24", "", 25},
      {R"({"subnet": "172.20.0.0/16", "dns": "172.20.0.1", "endpoint": "vpn.example.test:443",
           "allowedIps": "0.0.0.0/0", "persistentKeepalive": 0, "serverPublicKey": ")" + server_key + "\"}",
       "172.20.0.2/32", "172.20.0.3/32", "172.20.0.1", "vpn.example.test:443", "0.0.0.0/0", server_key, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto config = parse_config(c.config);
    ASSERT_TRUE(config) << config.error().text();
    ServiceOptions options;
    options.config = *config;
    RunningService running(options);
    httplib::Client client("127.0.0.1", running.port());
    const auto token = register_account(client, "tunnel@example.test");

    // Both locations are accepted without a servers list, so they come from the built-in settings;
    // the refusal test shows that the same built-in list marks jp-tyo unavailable.
    auto first = provision(client, token, new_public_key(), "de-fra");
    auto second = provision(client, token, new_public_key(), "nl-ams");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 201) << first->body;
    const json one = body_json(first)["wireguard"];
    const json two = body_json(second)["wireguard"];
    EXPECT_EQ(one["address"], c.first_address);
    EXPECT_EQ(two["address"], c.second_address);
    EXPECT_EQ(one["dns"], c.dns);
    const json peer = one["peer"];
    EXPECT_EQ(peer["serverPublicKey"], c.server_key.empty() ? running.service().server_public_key() : c.server_key);
    EXPECT_TRUE(is_wireguard_key(peer["serverPublicKey"].get<std::string>()));
    EXPECT_TRUE(is_wireguard_key(peer["presharedKey"].get<std::string>()));
    // Each device gets its own preshared key.
    EXPECT_NE(peer["presharedKey"], two["peer"]["presharedKey"]);
    EXPECT_EQ(peer["allowedIps"], c.allowed_ips);
    EXPECT_EQ(peer["endpoint"], c.endpoint);
    // The keepalive must be an unsigned JSON number, not a string, before its value is compared.
    ASSERT_TRUE(peer["persistentKeepalive"].is_number_unsigned());
    EXPECT_EQ(peer["persistentKeepalive"].get<unsigned>(), c.keepalive);
  }
}

TEST(DevServiceProvisioning, Refusals) {
  RunningService running;
  httplib::Client client("127.0.0.1", running.port());
  const auto token = register_account(client, "refused@example.test");
  const auto registered_key = new_public_key();
  // This device holds registered_key, which the later "key taken" case reuses.
  ASSERT_EQ(provision(client, token, registered_key, "de-fra")->status, 201);

  const auto post = [&](const std::string& body) {
    return client.Post("/devices", bearer(token), body, "application/json");
  };
  const struct {
    const char* label;
    httplib::Result result;
    int status;
    const char* error;
  } cases[] = {
      {"unknown location", provision(client, token, new_public_key(), "xx-nowhere"), 404,
       "Unknown location \"xx-nowhere\""},
      {"unavailable location", provision(client, token, new_public_key(), "jp-tyo"), 403,
       "\"Japan\" is not available"},
      {"not Base64", provision(client, token, "not a key", "de-fra"), 400, "not a WireGuard key"},
      {"31 bytes", provision(client, token, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "de-fra"), 400,
       "not a WireGuard key"},
      {"key taken", provision(client, token, registered_key, "nl-ams"), 409, "already registered"},
      {"serverId missing", post(json{{"name", "Desktop"}, {"publicKey", new_public_key()}}.dump()), 400,
       "\"serverId\""},
      {"name a number", post(json{{"name", 1}, {"publicKey", new_public_key()}, {"serverId", "de-fra"}}.dump()),
       400, "\"name\""},
      {"no token", client.Post("/devices", "{}", "application/json"), 401, "no bearer token"},
  };
  for (const auto& c : cases) expect_refusal(c.result, c.status, c.error, c.label);
  // After every refusal only the first device exists, so no refused request left a device behind.
  EXPECT_EQ(device_ids(client, token).size(), 1u);
}

TEST(DevServiceDevices, ListRemoveAndReuseAddresses) {
  RunningService running;
  httplib::Client client("127.0.0.1", running.port());
  const auto token = register_account(client, "owner@example.test");
  const auto stranger = register_account(client, "stranger@example.test");

  std::vector<std::string> ids;
  // With the built-in subnet these three devices get .2, .3 and .4, and the list returns them in
  // creation order.
  for (int i = 0; i < 3; ++i) ids.push_back(body_json(provision(client, token, new_public_key(), "de-fra"))["id"]);
  EXPECT_EQ(device_ids(client, token), ids);
  EXPECT_TRUE(device_ids(client, stranger).empty());

  // A device owned by another account answers 404, the same as a device that no longer exists (see
  // "again").
  expect_refusal(client.Delete("/devices/" + ids[1], bearer(stranger)), 404, "No such device", "stranger");
  auto removed = client.Delete("/devices/" + ids[1], bearer(token));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  expect_refusal(client.Delete("/devices/" + ids[1], bearer(token)), 404, "No such device", "again");
  EXPECT_EQ(device_ids(client, token), (std::vector<std::string>{ids[0], ids[2]}));

  // The freed address is the lowest free one, so it is handed out next.
  auto reused = provision(client, stranger, new_public_key(), "nl-ams");
  EXPECT_EQ(body_json(reused)["wireguard"]["address"], "10.66.66.3/32");
  auto listed = body_json(client.Get("/devices", bearer(stranger)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["address"], "10.66.66.3/32");
  EXPECT_EQ(listed[0]["serverId"], "nl-ams");
}

TEST(DevServiceDevices, FullPoolRefusesUntilADeviceGoes) {
  ServiceOptions options;
  // A /30 holds .0 to .3; as with the wider subnets, devices start at .2, so the first gets .2 and
  // the second is refused with 503.
  options.config.subnet = *Ipv4Subnet::parse("10.1.2.0/30");  // room for one device
  RunningService running(options);
  httplib::Client client("127.0.0.1", running.port());
  const auto token = register_account(client, "full@example.test");

  auto first = provision(client, token, new_public_key(), "de-fra");
  EXPECT_EQ(body_json(first)["wireguard"]["address"], "10.1.2.2/32");
  expect_refusal(provision(client, token, new_public_key(), "de-fra"), 503, "No tunnel addresses", "full");
  // Deleting the device frees .2 again, so the next request succeeds.
  ASSERT_EQ(client.Delete("/devices/" + body_json(first)["id"].get<std::string>(), bearer(token))->status, 204);
  EXPECT_EQ(provision(client, token, new_public_key(), "de-fra")->status, 201);
}

TEST(DevServicePage, CrashReportsAndAddressEchoAnswerTheAppOrigin) {
  TempDir dir;
  ServiceOptions options;
  options.config.telemetry_file = dir.path() / "crashes.jsonl";
  RunningService running(options);
  httplib::Client client("127.0.0.1", running.port());
  const httplib::Headers app{{"Origin", "app://localhost"}};
  const httplib::Headers foreign{{"Origin", "https://elsewhere.test"}};

  // A preflight from the app origin gets 204 with matching allow headers on both paths. A foreign
  // origin's preflight is refused with 403.
  for (const char* path : {"/telemetry/crash", "/ip"}) {
    SCOPED_TRACE(path);
    httplib::Headers preflight = app;
    preflight.emplace("Access-Control-Request-Method", "POST");
    preflight.emplace("Access-Control-Request-Headers", "content-type");
    auto allowed = client.Options(path, preflight);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 204);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_NE(allowed->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Headers"), "content-type");
    expect_refusal(client.Options(path, foreign), 403, "origin", "foreign preflight");
  }

  const json report = {{"platform", "other"}, {"appVersion", "0.1.1"}, {"message", "boom"}, {"detail", "at x"}};
  auto sent = client.Post("/telemetry/crash", app, report.dump(), "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 204);
  EXPECT_EQ(sent->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  // A foreign post is still stored but gets no Allow-Origin header. With the refused non-object
  // body, that leaves exactly two stored reports.
  auto unlisted = client.Post("/telemetry/crash", foreign, report.dump(), "application/json");
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->has_header("Access-Control-Allow-Origin"));
  expect_refusal(client.Post("/telemetry/crash", app, "\"text\"", "application/json"), 400, "JSON object",
                 "not an object");

  // The stored reports are read without a token or origin, oldest first.
  const json stored = body_json(client.Get("/telemetry/crash"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["report"], report);
  EXPECT_EQ(stored[0]["remoteAddr"], "127.0.0.1");
  const auto lines = read_file(*options.config.telemetry_file);
  // The telemetry file holds one JSON line per stored report, and its first line matches the first
  // report.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(json::parse(lines.substr(0, lines.find('\n')))["report"], report);

  auto echo = client.Get("/ip?format=json", app);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(body_json(echo), (json{{"ip", "127.0.0.1"}}));
  EXPECT_EQ(echo->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
}

// The first service is destroyed at the end of the inner block, so it has stopped before the file
// is read and a second service starts from it.
TEST(DevServiceState, AccountsAndDevicesSurviveARestart) {
  TempDir dir;
  ServiceOptions options;
  options.state_file = dir.path() / "state.json";
  std::string token, device_id, server_key;
  {
    RunningService running(options);
    httplib::Client client("127.0.0.1", running.port());
    token = register_account(client, "kept@example.test", "kept password");
    device_id = body_json(provision(client, token, new_public_key(), "de-fra"))["id"];
    server_key = running.service().server_public_key();
  }
  // Owner-only, and neither the password nor the token is written down.
  const auto saved = read_file(*options.state_file);
  // The token still works after the restart even though its text is absent from the file.
  EXPECT_EQ(orvane::testing::mode_of(*options.state_file), 0600u);
  EXPECT_EQ(saved.find("kept password"), std::string::npos);
  EXPECT_EQ(saved.find(token), std::string::npos);

  RunningService running(options);
  httplib::Client client("127.0.0.1", running.port());
  EXPECT_EQ(running.service().server_public_key(), server_key);
  EXPECT_EQ(client.Get("/me", bearer(token))->status, 200);
  auto login = client.Post("/auth/login", R"({"email":"kept@example.test","password":"kept password"})",
                           "application/json");
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(device_ids(client, token), std::vector<std::string>{device_id});
  // The restored device keeps .2, so the next device gets .3.
  EXPECT_EQ(body_json(provision(client, token, new_public_key(), "de-fra"))["wireguard"]["address"],
            "10.66.66.3/32");
}

TEST(DevServiceState, DamagedStateFileIsRefused) {
  TempDir dir;
  ServiceOptions options;
  options.state_file = dir.path() / "state.json";
  // "accounts" is a number where the service expects another shape, so loading fails.
  orvane::testing::write_file(*options.state_file, R"({"version": 1, "accounts": 3})");
  // create is called directly because RunningService would throw on this failure.
  auto service = DevService::create(options);
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().text().find("not a state file of this service"), std::string::npos)
      << service.error().text();
}

}  // namespace
}  // namespace orvane::devservice::testing
