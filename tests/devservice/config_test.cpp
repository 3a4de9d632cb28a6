/*
 * Checks the configuration parser and the command-line parser directly, without starting the
 * program. parse_config takes JSON text and load_config a file path. Both return a result whose
 * error text the tests search for a key phrase, so a message can gain detail without breaking
 * them. parse_listen and parse_args cover the ADDR:PORT form and the remaining options.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "devservice/cli.hpp"
#include "devservice/config.hpp"

namespace orvane::devservice {
namespace {

TEST(DevServiceConfig, EmptyObjectGivesTheDefaults) {
  auto config = parse_config("{}");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->subnet.text(), "10.66.66.0/24");
  // Only the tunnel subnet, never a default route.
  EXPECT_EQ(config->allowed_ips, "10.66.66.0/24");
  EXPECT_EQ(config->persistent_keepalive, 25u);
  EXPECT_EQ(config->cors_origins, std::vector<std::string>{"app://localhost"});
  EXPECT_FALSE(config->server_public_key);
  ASSERT_FALSE(config->locations.empty());
  // The default locations include at least one marked unavailable.
  EXPECT_TRUE(std::any_of(config->locations.begin(), config->locations.end(),
                          [](const Location& l) { return !l.available; }));
}

TEST(DevServiceConfig, AllowedAddressesFollowTheSubnetUnlessGiven) {
  auto narrow = parse_config(R"({"subnet": "10.9.0.0/16"})");
  ASSERT_TRUE(narrow) << narrow.error().text();
  EXPECT_EQ(narrow->allowed_ips, "10.9.0.0/16");
  EXPECT_EQ(ipv4_text(narrow->subnet.server_address()), "10.9.0.1");
  EXPECT_EQ(ipv4_text(narrow->subnet.first_device()), "10.9.0.2");
  EXPECT_EQ(ipv4_text(narrow->subnet.last_device()), "10.9.255.254");

  // An explicit allowedIps is kept as given, even where it differs from the subnet.
  auto wide = parse_config(R"({"subnet": "10.9.0.0/16", "allowedIps": "0.0.0.0/0, ::/0"})");
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->allowed_ips, "0.0.0.0/0, ::/0");
}

TEST(DevServiceConfig, ShippedExampleLoads) {
  // Loads the example file from disk, so any edit to it that breaks parsing fails here.
  auto config = load_config(DEVSERVICE_EXAMPLE_CONFIG);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_GE(config->locations.size(), 2u);
  EXPECT_TRUE(std::any_of(config->locations.begin(), config->locations.end(),
                          [](const Location& l) { return !l.available; }));
}

TEST(DevServiceConfig, BadConfigurationsSayWhatIsWrong) {
  // Each text is paired with a fragment of its expected error. The cases cover JSON shape, unknown
  // keys, subnet form (host bits, prefix range, octet range, leading zero), number and type
  // checks, and the server list rules, duplicate ids among them.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"subnets": "10.0.0.0/24"})", "unknown setting \"subnets\""},
      {R"({"subnet": "10.66.66.1/24"})", "host bits set; use 10.66.66.0/24"},
      {R"({"subnet": "10.66.66.0/31"})", "between /8 and /30"},
      {R"({"subnet": "10.66.300.0/24"})", "must be an IPv4 network"},
      {R"({"subnet": "10.066.66.0/24"})", "must be an IPv4 network"},
      {R"({"persistentKeepalive": -1})", "from 0 to 65535"},
      {R"({"persistentKeepalive": 65536})", "from 0 to 65535"},
      {R"({"persistentKeepalive": "25"})", "from 0 to 65535"},
      {R"({"serverPublicKey": "abc"})", "not a WireGuard key"},
      {R"({"endpoint": ""})", "\"endpoint\" must not be empty"},
      {R"({"corsOrigins": "app://localhost"})", "array of strings"},
      {R"({"servers": {}})", "\"servers\" must be an array"},
      {R"({"servers": [{"name": "x"}]})", "servers[0] needs an \"id\""},
      {R"({"servers": [{"id": ""}]})", "\"servers[0].id\" must not be empty"},
      {R"({"servers": [{"id": "a", "available": "yes"}]})", "servers[0].available must be true or false"},
      {R"({"servers": [{"id": "a", "ping": 3}]})", "unknown setting \"ping\""},
      {R"({"servers": [{"id": "a"}, {"id": "a"}]})", "\"a\" appears twice"},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    // ASSERT ends the test at a wrongly accepted text, before error() is read from a success.
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().text().find(c.error), std::string::npos)
        << c.text << " gave: " << config.error().text();
  }
}

TEST(DevServiceConfig, MissingFileIsNamed) {
  // Here the whole message is matched: the path followed by the system's error text.
  auto config = load_config("/nonexistent/devservice.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "/nonexistent/devservice.json: No such file or directory");
}

TEST(DevServiceArguments, ListenAddresses) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } good[] = {{"127.0.0.1:8787", "127.0.0.1", 8787}, {"0.0.0.0:0", "0.0.0.0", 0}, {"[::1]:9000", "::1", 9000}};
  for (const auto& c : good) {
    auto listen = parse_listen(c.text);
    ASSERT_TRUE(listen) << c.text << ": " << listen.error().text();
    EXPECT_EQ(listen->first, c.host);
    EXPECT_EQ(listen->second, c.port);
  }
  // Rejected: no port, an empty port, no host, a port above 65535, a non-numeric port, and a bare
  // IPv6 address whose colons leave the port unclear.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:x", "::1:80"}) {
    EXPECT_FALSE(parse_listen(bad)) << bad;
  }
}

TEST(DevServiceArguments, OptionsAndTheirMistakes) {
  // Both --listen=VALUE and the separated --config VALUE forms are accepted.
  auto options = parse_args({"--listen=127.0.0.1:0", "--config", "c.json", "--state", "s.json",
                             "--wg-interface", "wg0", "--quiet"});
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->config_file, "c.json");
  EXPECT_EQ(options->state_file, "s.json");
  EXPECT_EQ(options->wg_interface, "wg0");
  EXPECT_TRUE(options->quiet);

  // Interface names fail for a slash or for length; "name-longer-than-15" has 19 characters.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--port", "80"}, "unknown argument \"--port\""},
      {{"--config"}, "--config needs a value"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--wg-interface", "a/b"}, "\"a/b\" is not an interface name"},
      {{"--wg-interface", "name-longer-than-15"}, "is not an interface name"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_FALSE(parsed) << c.args.front();
    EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace orvane::devservice
