#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/http.hpp"
#include "service_fixture.hpp"

namespace orvane::api {
namespace {

using orvane::testing::Answer;
using orvane::testing::FakeService;
using orvane::testing::ScopedEnv;
using orvane::testing::ServiceTest;
using orvane::testing::TempDir;
using ::testing::ElementsAre;

// Builds the full URL of path on the given fake service, in the form that send and redirect error
// texts contain.
std::string url_of(const FakeService& service, std::string_view path) { return service.url() + std::string(path); }

// ---- where the service is ----

os::Environment env_of(std::map<std::string, std::string, std::less<>> variables) {
  return os::Environment(std::move(variables));
}

TEST(Base, IsTheVariableUnchangedOrTheBuiltInOrigin) {
  // With no VPN_API_URL, or with a value containing the byte 0xFF, base falls back to the origin
  // that the test build defines.
  EXPECT_EQ(base(env_of({})), ORVANE_TEST_DEFAULT_ORIGIN);
  EXPECT_EQ(base(env_of({{"VPN_API_URL", "http://h\xff/"}})), ORVANE_TEST_DEFAULT_ORIGIN);
  // Any other value is returned as it is, even an empty one, one padded with spaces, or one with
  // only a port; an empty base later fails as a builder error.
  for (const char* value : {"", " http://example.test/api/ ", "http://127.0.0.1:1/"}) {
    EXPECT_EQ(base(env_of({{"VPN_API_URL", value}})), value);
  }
}

TEST(ServiceFrom, TakesTheBaseAndBothProxiesFromTheEnvironment) {
  // no_proxy is copied into both ProxyChoice values, both time limits default to 30 seconds, and
  // no extra certificate is trusted.
  const Service service = service_from(env_of({{"VPN_API_URL", "http://svc.test"},
                                               {"http_proxy", "http://p:1"},
                                               {"HTTPS_PROXY", "http://s:2"},
                                               {"no_proxy", "local.test"}}));
  EXPECT_EQ(service.base, "http://svc.test");
  EXPECT_EQ(service.http_proxy, (ProxyChoice{"http://p:1", "local.test"}));
  EXPECT_EQ(service.https_proxy, (ProxyChoice{"http://s:2", "local.test"}));
  EXPECT_EQ(service.limits.headers, std::chrono::seconds(30));
  EXPECT_EQ(service.limits.body, std::chrono::seconds(30));
  EXPECT_EQ(service.trusted_pem, std::nullopt);
}

TEST(NormalizeUrl, WritesAbsoluteHttpUrlsAndRefusesTheRest) {
  // The scheme is lowercased, port 443 is dropped for https, and .. segments are resolved, while
  // doubled slashes and escapes such as %2F are kept. Relative, empty, scheme-less, ftp and file
  // inputs give nullopt.
  const std::map<std::string, std::optional<std::string>> cases = {
      {"http://127.0.0.1:8080/me", "http://127.0.0.1:8080/me"},
      {"https://api.example.test:443//me", "https://api.example.test//me"},
      {"HTTP://example.test/devices/a%2Fb", "http://example.test/devices/a%2Fb"},
      {"http://example.test/devices/../me", "http://example.test/me"},
      {"/me", std::nullopt},
      {"", std::nullopt},
      {"example.test/me", std::nullopt},
      {"ftp://example.test/me", std::nullopt},
      {"file:///me", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(http::normalize_url(input), expected) << input;
}

// The service's host is looked up once; every request of the command then goes to that address,
// the one a block in place lets through when it is among the host's addresses.
TEST(PinService, LooksTheHostUpOnceAndPrefersTheAllowedAddress) {
  const Service named{.base = "http://localhost:8787/api"};
  // localhost may resolve to either loopback address first, so either one is accepted.
  const auto pinned = pin_service(named, std::nullopt);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->address == "127.0.0.1" || pinned->address == "::1") << pinned->address;
  EXPECT_EQ(pinned->port, 8787);
  const bool v6 = pinned->address == "::1";
  // resolve has the form host:port:address, with an IPv6 address in brackets.
  EXPECT_EQ(pinned->service.resolve, "localhost:8787:" + (v6 ? "[::1]" : pinned->address));
  EXPECT_EQ(pinned->service.base, named.base);

  // Of the host's addresses, the allowed one; an address it does not have is not taken.
  EXPECT_EQ(pin_service(named, "127.0.0.1")->address, "127.0.0.1");
  EXPECT_EQ(pin_service(named, "203.0.113.9")->address, pinned->address);

  // A numeric host needs no lookup; the default port of the scheme counts.
  const auto numeric = pin_service({.base = "https://[2001:db8::5]"}, std::nullopt);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->address, "2001:db8::5");
  EXPECT_EQ(numeric->port, 443);
  // A numeric host gets no resolve entry.
  EXPECT_EQ(numeric->service.resolve, std::nullopt);

  // Nothing to pin: a host that does not resolve, a proxy that carries the requests, no URL.
  EXPECT_FALSE(pin_service({.base = "http://orvane-nowhere.invalid"}, std::nullopt));
  // Any proxy set for the scheme means nothing is pinned.
  EXPECT_FALSE(pin_service({.base = "http://localhost", .http_proxy = {"http://proxy.test:3128", ""}}, std::nullopt));
  EXPECT_FALSE(pin_service({.base = "not a url"}, std::nullopt));
}

TEST(HeaderValue, RefusesControlCharactersButTab) {
  // Empty strings, tabs, bytes from 0x80 up and printable ASCII pass. LF, CR, NUL (kept by the
  // explicit length of 3), other bytes below 0x20 and 0x7f all fail.
  for (std::string ok : {"", "abc", "a\tb", "caf\xc3\xa9", "\x80", "~ !"}) EXPECT_TRUE(http::header_value_ok(ok)) << ok;
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x1f"), std::string("\x7f")}) {
    EXPECT_FALSE(http::header_value_ok(bad));
  }
}

TEST(ProxyRule, SchemeVariableThenAllProxyUpperCaseFirst) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string scheme;
    ProxyChoice expected;
  };
  // http reads only the HTTP variables and https only the HTTPS ones, and the uppercase spelling
  // wins unless it is empty. ALL_PROXY or all_proxy applies only when no scheme variable is set.
  // NO_PROXY is kept even with no proxy, and again uppercase comes first.
  const std::vector<Case> cases = {
      {{}, "http", {"", ""}},
      {{{"HTTP_PROXY", "http://up:1"}}, "http", {"http://up:1", ""}},
      {{{"http_proxy", "http://low:1"}}, "http", {"http://low:1", ""}},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", {"http://up:1", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http", {"http://low:1", ""}},
      {{{"HTTPS_PROXY", "http://s:1"}}, "http", {"", ""}},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https", {"http://s:1", ""}},
      {{{"https_proxy", "http://s:2"}}, "https", {"http://s:2", ""}},
      {{{"HTTP_PROXY", "http://up:1"}}, "https", {"", ""}},
      {{{"ALL_PROXY", "socks5://a:1"}}, "https", {"socks5://a:1", ""}},
      {{{"all_proxy", "socks5://a:2"}}, "http", {"socks5://a:2", ""}},
      {{{"ALL_PROXY", "socks5://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, "https", {"http://s:1", ""}},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "a.test,b.test"}}, "http", {"http://up:1", "a.test,b.test"}},
      {{{"no_proxy", "*"}}, "http", {"", "*"}},
      {{{"NO_PROXY", "x"}, {"no_proxy", "y"}}, "https", {"", "x"}},
  };
  for (const auto& c : cases) {
    // A failure message names the scheme and how many variables were set.
    EXPECT_EQ(proxy_for(c.scheme, env_of(c.env)), c.expected) << c.scheme << " " << c.env.size();
  }
}

TEST(CaBundle, HoldsThePublicRootAuthorities) {
  const auto bundle = http::ca_bundle();
  std::size_t count = 0;
  // Each search starts one past the last marker, so the loop counts every PEM certificate once,
  // and more than 100 must be present.
  for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
}

// ---- what goes on the wire ----

using Wire = ServiceTest;

TEST_F(Wire, APinnedServiceIsReachedAtItsAddressWithoutALookup) {
  // A name that no resolver knows reaches the service all the same, and the Host header keeps it.
  Service pinned = api_;
  const std::string port = std::to_string(service_.port());
  pinned.base = "http://orvane-pinned.invalid:" + port;
  pinned.resolve = "orvane-pinned.invalid:" + port + ":127.0.0.1";
  const std::string token = service_.add_account("a@example.test", "pw");
  ASSERT_TRUE(list_servers(pinned, token));
  // The Host header keeps the name rather than the address.
  EXPECT_EQ(service_.requests().back().header("host"), "orvane-pinned.invalid:" + port);
}

// A GET without a body and a POST with one both go over HTTP/1.1, carry x-vpn-client, accept and
// authorization exactly once, and never send Expect. Only the POST carries a content-type.
TEST_F(Wire, EveryRequestCarriesTheFixedHeadersOnceOverHttp11) {
  auto token = service_.add_account("a@x.test", "pw");
  ASSERT_TRUE(list_servers(api_, token));
  ASSERT_TRUE(provision(api_, token, "PUB", "de-fra"));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.header_count("x-vpn-client"), 1u);
    EXPECT_EQ(request.header("x-vpn-client"), "desktop");
    EXPECT_EQ(request.header_count("accept"), 1u);
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header_count("authorization"), 1u);
    EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    EXPECT_EQ(request.header_count("expect"), 0u);
  }
  EXPECT_EQ(requests[0].header_count("content-type"), 0u);
  EXPECT_EQ(requests[1].header_count("content-type"), 1u);
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
}

TEST_F(Wire, PathsAreAppendedToTheBaseUnchanged) {
  // A base ending in a slash plus /servers gives //servers, and that target is requested
  // unchanged.
  api_.base = service_.url() + "/";
  service_.script("GET", "//servers", {200, "[]"});
  ASSERT_TRUE(list_servers(api_, "t"));
  EXPECT_THAT(seen(), ElementsAre("GET //servers"));
}

TEST_F(Wire, ABaseThatCannotFormAUrlIsABuilderErrorAndSendsNothing) {
  // Empty, scheme-less and ftp bases each fail as builder error, and the loop ends by checking
  // that nothing was sent.
  for (std::string bad_base : {std::string(""), "127.0.0.1:" + std::to_string(service_.port()),
                               "ftp://127.0.0.1:" + std::to_string(service_.port())}) {
    api_.base = bad_base;
    auto result = list_servers(api_, "t");
    ASSERT_FALSE(result) << bad_base;
    EXPECT_EQ(result.error().text(), "builder error") << bad_base;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Wire, ATokenThatCannotBeAHeaderValueIsABuilderErrorAndSendsNothing) {
  // A CR LF that would start a new header, a lone LF, NUL, DEL and an escape sequence all make the
  // Authorization value invalid.
  for (std::string token : {std::string("t\r\nX-Injected: 1"), std::string("t\n"), std::string("t\0", 2), std::string("t\x7f"), std::string("\x1b[0m")}) {
    auto result = list_servers(api_, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "builder error");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Wire, TabAndNonAsciiTokensAreSent) {
  // These tokens pass header_value_ok, so they are sent byte for byte.
  service_.script("GET", "/servers", {200, "[]"});
  ASSERT_TRUE(list_servers(api_, "a\tb"));
  ASSERT_TRUE(list_servers(api_, "caf\xc3\xa9"));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer a\tb");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer caf\xc3\xa9");
}

// ---- failures below the level of answers ----

using Failures = ServiceTest;

TEST_F(Failures, NoListenerIsASendErrorWithTheUrl) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port());
  api_.base = origin;
  auto result = list_servers(api_, "t");
  ASSERT_FALSE(result);
  // With no listener, the send error names the full request URL.
  EXPECT_EQ(result.error().text(), "error sending request for url (" + origin + "/servers)");
}

TEST_F(Failures, TooManyRedirectsAfterTen) {
  // /servers redirects to itself, so the first request and ten redirected ones make 11 requests.
  // The eleventh redirect then fails and names the original URL.
  service_.script("GET", "/servers", {302, "", {{"Location", "/servers"}}});
  auto result = list_servers(api_, "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error following redirect for url (" + url_of(service_, "/servers") + ")");
  EXPECT_EQ(service_.requests().size(), 11u);
}

TEST_F(Failures, TenRedirectsAreFollowed) {
  // The chain is /servers to /r1 by 301, then /r1 through /r9 by 307, and /r10 answers. That makes
  // exactly ten redirects and 11 requests, the most that still succeeds.
  for (int hop = 1; hop < 10; ++hop) {
    service_.script("GET", "/r" + std::to_string(hop), {307, "", {{"Location", "/r" + std::to_string(hop + 1)}}});
  }
  service_.script("GET", "/r10", {200, R"([{"id": "x"}])"});
  service_.script("GET", "/servers", {301, "", {{"Location", url_of(service_, "/r1")}}});
  auto result = list_servers(api_, "t");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->size(), 1u);
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests.back().header("authorization"), "Bearer t");  // same host: still carried
}

TEST_F(Failures, ARedirectThatCannotBeFollowed) {
  // A Location with a non-http scheme ends the chain, and the error names the URL that was being
  // redirected from.
  service_.script("GET", "/servers", {302, "", {{"Location", "ftp://127.0.0.1/servers"}}});
  auto result = list_servers(api_, "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error following redirect for url (" + url_of(service_, "/servers") + ")");
}

TEST_F(Failures, ARedirectToNowhereIsASendErrorForTheNewUrl) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port()) + "/elsewhere";
  // The redirect points at a closed port, so the error names that target, not /servers.
  service_.script("GET", "/servers", {302, "", {{"Location", nowhere}}});
  auto result = list_servers(api_, "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + nowhere + ")");
}

TEST_F(Failures, HeadersLaterThanTheLimitAreASendError) {
  // delay holds the headers back five seconds, and with_short_limits gives a header limit that
  // runs out first, which counts as a send error.
  service_.script("GET", "/servers", {.status = 200, .body = "[]", .delay = std::chrono::seconds(5)});
  // Without the limit the answer would arrive after its delay and succeed.
  auto result = list_servers(orvane::testing::with_short_limits(api_), "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + url_of(service_, "/servers") + ")");
}

TEST_F(Failures, ABodyThatDoesNotArriveInFull) {
  struct Case {
    int status;
    Answer answer;
    std::string expected;
  };
  const std::string error = R"({"error": "Service is down"})";
  // body_delay holds the body back, and body_cut ends it after that many bytes. For a 200 either
  // one makes the list undecodable. For a 500 the body counts as incomplete, so its error field is
  // ignored and the status phrase is given.
  const std::vector<Case> cases = {
      {200, {.status = 200, .body = "[]", .body_delay = std::chrono::seconds(5)}, "error decoding response body"},
      {200, {.status = 200, .body = R"([{"id": "x"}])", .body_cut = 5}, "error decoding response body"},
      {500, {.status = 500, .body = error, .body_delay = std::chrono::seconds(5)}, "Request failed (500 Internal Server Error)"},
      {500, {.status = 500, .body = error, .body_cut = 10}, "Request failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    service_.script("GET", "/servers", c.answer);
    auto result = list_servers(orvane::testing::with_short_limits(api_), "t");
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().text(), c.expected);
  }
  // The same 500 read in full gives the service's text.
  service_.script("GET", "/servers", {500, error});
  EXPECT_EQ(list_servers(api_, "t").error().text(), "Service is down");
}

TEST_F(Failures, HostileAnswersEndAtTheirBoundWithTheDecodingText) {
  // One byte past kMaxBodyBytes, so every oversized body here is refused however it would parse.
  const std::size_t big = http::kMaxBodyBytes + 1;
  // Builds 100 nested empty arrays.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a body of brackets beyond the bound", {200, std::string(big, '[')}, "error decoding response body"},
      {"a body of spaces beyond the bound", {200, std::string(big, ' ') + "[]"}, "error decoding response body"},
      {"nesting deeper than any answer", {200, deep}, "error decoding response body"},
      {"a refusal beyond the bound", {500, R"({"error": ")" + std::string(big, 'x') + R"("})"},
       "Request failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    service_.script("GET", "/servers", c.answer);
    const auto result = list_servers(api_, "t");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.expected) << c.name;
  }

  // A long list of real locations is far inside the bound.
  nlohmann::json many = nlohmann::json::array();
  // Each entry carries only id and city, and all 2000 must come back.
  for (int i = 0; i < 2000; ++i) many.push_back({{"id", "loc-" + std::to_string(i)}, {"city", "City " + std::to_string(i)}});
  service_.script("GET", "/servers", {200, many.dump()});
  const auto listed = list_servers(api_, "t");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 2000u);
}

// ---- TLS ----

TEST(Tls, ACertificateOutsideTheBuiltInAuthoritiesIsRefused) {
  // A separate HTTPS fake service with its own certificate, built apart from the fixture.
  FakeService service(FakeService::Transport::https);
  Service api{.base = service.url()};
  // Even when the machine's own trust settings name the certificate, they are not consulted.
  TempDir dir;
  orvane::testing::write_file(dir.path() / "cert.pem", service.certificate_pem());
  // SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE all name this certificate while the ScopedEnv
  // objects live.
  ScopedEnv cert_file("SSL_CERT_FILE", (dir.path() / "cert.pem").string());
  ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", (dir.path() / "cert.pem").string());

  auto result = list_servers(api, "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + service.url() + "/servers)");
  // The refusal happens before any request reaches the service.
  EXPECT_TRUE(service.requests().empty());

  // The handshake itself works once the certificate is the trusted one.
  Service trusting = api;
  // Setting trusted_pem to the service's own certificate lets the default three servers come back.
  trusting.trusted_pem = service.certificate_pem();
  auto token = service.add_account("a@x.test", "pw");
  auto trusted = list_servers(trusting, token);
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->size(), 3u);
}

// ---- proxies ----

using Proxies = ServiceTest;

TEST_F(Proxies, HttpRequestsGoThroughTheProxyOfEitherSpelling) {
  // A second fake service acts as the proxy and records what it is asked for.
  FakeService proxy;
  const std::string target = "http://service.invalid/servers";
  // Through a proxy the target is the full URL, so the script is keyed on it, and the name
  // service.invalid only has to reach the proxy.
  proxy.script("GET", target, {200, "[]"});
  api_.base = "http://service.invalid";
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    proxy.clear_requests();
    api_.http_proxy = proxy_for("http", env_of({{name, proxy.url()}}));
    auto result = list_servers(api_, "t");
    ASSERT_TRUE(result) << name << ": " << result.error().text();
    ASSERT_EQ(proxy.requests().size(), 1u) << name;
    EXPECT_EQ(proxy.requests()[0].target, target) << name;
    // The fixed headers still reach the proxy.
    EXPECT_EQ(proxy.requests()[0].header("x-vpn-client"), "desktop") << name;
  }
}

TEST_F(Proxies, NoProxyOfEitherSpellingGoesDirect) {
  // The proxy is on a closed port, so success is possible only without it.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port());
  api_.http_proxy = proxy_for("http", env_of({{"HTTP_PROXY", dead_proxy}}));
  service_.script("GET", "/servers", {200, "[]"});
  {
    // With the proxy alone, the send fails and names the service URL.
    auto result = list_servers(api_, "t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "error sending request for url (" + url_of(service_, "/servers") + ")");
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    api_.http_proxy = proxy_for("http", env_of({{"HTTP_PROXY", dead_proxy}, {name, "127.0.0.1"}}));
    EXPECT_TRUE(list_servers(api_, "t")) << name;
  }
  // Only the two direct requests reached the service.
  EXPECT_EQ(service_.requests().size(), 2u);
}

}  // namespace
}  // namespace orvane::api
