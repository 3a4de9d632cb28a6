/*
 * Checks how ensure_session obtains a token for each stored account state against a fake service.
 * It checks which requests reach the service, in order, what the returned token is, and whether
 * the state file is written. A table of cases drives one parameterised test that compares the
 * in-memory state and the saved state with what the outcome demands. Further tests cover the
 * bearer header, unreachable or refusing services, a failing save, rand_hex and the single-request
 * auth.
 */
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/http.hpp"
#include "service_fixture.hpp"
#include "store/state.hpp"

namespace orvane::api {
namespace {

using orvane::testing::Answer;
using orvane::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Has the same shape as the generated credentials (anon- plus 16 hex digits, a 32-hex-digit
// password), so registered accounts can be told apart only by value.
const std::string kEmail = "anon-0123456789abcdef@" ORVANE_TEST_EMAIL_DOMAIN;
const std::string kPassword = "00112233445566778899aabbccddeeff";

TEST(RandHex, LowerCaseDigitsTwicePerByte) {
  // rand_hex(n) gives 2n lower-case hex digits for n bytes.
  EXPECT_THAT(*rand_hex(8), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_THAT(*rand_hex(16), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(rand_hex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(*rand_hex(16));
  // Twenty draws of 16 bytes are all distinct.
  EXPECT_EQ(seen.size(), 20u);
}

// Adds a check on whether ensure_session wrote the state file at all.
class Session : public orvane::testing::ServiceTest {
 protected:
  bool state_file_written() const { return std::filesystem::exists(home_.state_file()); }
};

// What the service and the state file look like after one ensure_session, by account state.
struct SessionCase {
  std::string name;
  // Arranges the service and returns the state as the command loaded it.
  std::function<store::State(FakeService&)> arrange;
  std::vector<std::string> requests;  // "METHOD path" in order
  // kept: the state is untouched and nothing is saved; relogged: only the token changes, via
  // login; registered: new credentials and a token replace the old ones.
  enum Outcome { kept, relogged, registered } outcome;
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

// Creates a live account and fills every state field, so the cases can show that ensure_session
// changes only the credentials and the token.
store::State logged_in(FakeService& service) {
  store::State state;
  state.anon_email = kEmail;
  state.anon_password = kPassword;
  state.token = service.add_account(kEmail, kPassword);
  state.server_id = "de-fra";
  state.private_key = "KEY";
  state.connected = true;
  return state;
}

const std::vector<SessionCase> kSessionCases = {
    {"NoAccount", [](FakeService&) { return store::State{}; }, {"POST /auth/register"}, SessionCase::registered},
    {"TokenAccepted", logged_in, {"GET /me"}, SessionCase::kept},
    {"TokenRejected",
     [](FakeService& service) {
       auto state = logged_in(service);
       service.revoke_tokens();
       return state;
     },
     {"GET /me", "POST /auth/login"},
     SessionCase::relogged},
    {"TokenCheckServerError",
     [](FakeService& service) {
       // A server error on the token check is treated like a rejection and leads to a login.
       service.script("GET", "/me", {500, R"({"error": "down"})"});
       return logged_in(service);
     },
     {"GET /me", "POST /auth/login"},
     SessionCase::relogged},
    {"EmptyTokenIsChecked",
     [](FakeService& service) {
       auto state = logged_in(service);
       // An empty token is still sent for checking, not treated as absent.
       state.token = "";
       return state;
     },
     {"GET /me", "POST /auth/login"},
     SessionCase::relogged},
    {"TokenThatCannotBeAHeaderIsNotSent",
     [](FakeService& service) {
       auto state = logged_in(service);
       // A token with a newline would inject a header, so the check is skipped and ensure_session
       // goes straight to login.
       state.token = "tok\nX-Other: 1";
       return state;
     },
     {"POST /auth/login"},
     SessionCase::relogged},
    {"CredentialsRejected",
     [](FakeService& service) {
       auto state = logged_in(service);
       // Without the account, login fails and a fresh registration follows.
       service.remove_account(kEmail);
       return state;
     },
     {"GET /me", "POST /auth/login", "POST /auth/register"},
     SessionCase::registered},
    {"LoginAnswerWithoutToken",
     [](FakeService& service) {
       auto state = logged_in(service);
       service.revoke_tokens();
       // A login answer that decodes without a token counts as a failed login and falls through to
       // registration.
       service.script("POST", "/auth/login", {200, R"({"session": "x"})"});
       return state;
     },
     {"GET /me", "POST /auth/login", "POST /auth/register"},
     SessionCase::registered},
    {"LoginAnswerWithNullToken",
     [](FakeService& service) {
       auto state = logged_in(service);
       service.revoke_tokens();
       service.script("POST", "/auth/login", {200, R"({"token": null})"});
       return state;
     },
     {"GET /me", "POST /auth/login", "POST /auth/register"},
     SessionCase::registered},
    {"OnlyEmailStored",
     [](FakeService&) {
       // One credential alone is not enough to log in, so registration is the only request.
       store::State state;
       state.anon_email = kEmail;
       return state;
     },
     {"POST /auth/register"},
     SessionCase::registered},
    {"OnlyPasswordStored",
     [](FakeService&) {
       store::State state;
       state.anon_password = kPassword;
       return state;
     },
     {"POST /auth/register"},
     SessionCase::registered},
};

class SessionStates : public Session, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionStates, RequestsAndStateFile) {
  const auto& c = GetParam();
  store::State loaded = c.arrange(service_);
  const store::State before = loaded;
  // Drops anything the arrange step sent, so `seen()` lists only ensure_session's requests.
  service_.clear_requests();

  auto token = ensure_session(api_, held_dir(), loaded);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_THAT(seen(), ElementsAreArray(c.requests));
  EXPECT_EQ(loaded.token, *token);
  // The returned token is both stored in the state and accepted by the service.
  EXPECT_TRUE(service_.token_valid(*token));

  switch (c.outcome) {
    case SessionCase::kept:
      EXPECT_EQ(loaded, before);
      EXPECT_FALSE(state_file_written());
      break;
    case SessionCase::relogged: {
      store::State expected = before;
      expected.token = *token;
      EXPECT_EQ(loaded, expected);
      // What is on disk matches what is in memory.
      EXPECT_EQ(store::load(home_.data_dir()), expected);
      const auto login = service_.requests().back();
      EXPECT_EQ(login.body, R"({"email":")" + kEmail + R"(","password":")" + kPassword + R"("})");
      // Login sends the stored credentials as compact JSON and no bearer header.
      EXPECT_FALSE(login.header("authorization"));
      break;
    }
    case SessionCase::registered: {
      EXPECT_THAT(*loaded.anon_email, MatchesRegex("anon-[0-9a-f]{16}@" ORVANE_TEST_EMAIL_DOMAIN));
      EXPECT_THAT(*loaded.anon_password, MatchesRegex("[0-9a-f]{32}"));
      // The new email must differ from any stored one, including one stored without a password.
      EXPECT_NE(loaded.anon_email, before.anon_email);
      // The service holds exactly the password that was saved locally.
      EXPECT_EQ(service_.password_of(*loaded.anon_email), loaded.anon_password);
      store::State expected = before;
      expected.anon_email = loaded.anon_email;
      expected.anon_password = loaded.anon_password;
      expected.token = *token;
      EXPECT_EQ(loaded, expected);
      EXPECT_EQ(store::load(home_.data_dir()), expected);
      const auto registration = service_.requests().back();
      EXPECT_EQ(registration.body,
                R"({"email":")" + *loaded.anon_email + R"(","password":")" + *loaded.anon_password + R"("})");
      EXPECT_EQ(registration.header("content-type"), "application/json");
      EXPECT_FALSE(registration.header("authorization"));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AccountStates, SessionStates, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return info.param.name; });

// The body of /me arrives only after 10 seconds. Returning with late_bodies_sent() at zero shows
// that the status alone decided, and that the request carried "Bearer " plus the stored token.
TEST_F(Session, TheTokenCheckSendsTheBearerAndDoesNotWaitForTheBody) {
  auto state = logged_in(service_);
  // A client that read the body would be back only after the body was sent.
  service_.script("GET", "/me", {.status = 200, .body = "{}", .body_delay = std::chrono::seconds(10)});
  auto token = ensure_session(api_, held_dir(), state);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, *state.token);
  EXPECT_EQ(service_.late_bodies_sent(), 0u);
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].header("authorization"), "Bearer " + *state.token);
}

TEST_F(Session, UnreachableServiceReturnsTheRegistrationsErrorAndSavesNothing) {
  // Nothing listens on this port, so every request fails to connect.
  const std::string origin = "http://127.0.0.1:" + std::to_string(orvane::testing::closed_port());
  api_.base = origin;
  auto state = logged_in(service_);
  const auto before = state;
  auto token = ensure_session(api_, held_dir(), state);
  ASSERT_FALSE(token);
  // After the check and the login fail, the error returned is that of the final registration
  // attempt, naming its URL, and the state stays as it was.
  EXPECT_EQ(token.error().text(), "error sending request for url (" + origin + "/auth/register)");
  EXPECT_EQ(state, before);
  EXPECT_FALSE(state_file_written());
}

TEST_F(Session, RefusedRegistrationReturnsTheRefusalAndSavesNothing) {
  // A JSON error message is passed through as is; a non-JSON answer becomes the status line; a
  // token of the wrong type becomes a decoding error.
  const std::vector<std::pair<Answer, std::string>> cases = {
      {{403, R"({"error": "Registrations are closed"})"}, "Registrations are closed"},
      {{503, "<html>busy</html>", {{"Content-Type", "text/html"}}}, "Request failed (503 Service Unavailable)"},
      {{200, R"({"token": 1})"}, "error decoding response body"},
  };
  for (const auto& [answer, expected] : cases) {
    service_.script("POST", "/auth/register", answer);
    store::State state;
    auto token = ensure_session(api_, held_dir(), state);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), expected);
    EXPECT_EQ(state, store::State{});
    EXPECT_FALSE(state_file_written());
  }
}

TEST_F(Session, AFailedSaveIsReturned) {
  // A folder where the state file should be makes every save fail.
  std::filesystem::create_directories(home_.state_file());
  const auto save_error = store::save(held_dir(), store::State{});
  ASSERT_FALSE(save_error);

  auto relogin = logged_in(service_);
  service_.revoke_tokens();
  // The login succeeds, but the failed save is what is returned.
  auto token = ensure_session(api_, held_dir(), relogin);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), save_error.error());

  store::State empty;
  token = ensure_session(api_, held_dir(), empty);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), save_error.error());
  // One account comes from logged_in; the other was registered before its save failed.
  EXPECT_EQ(service_.account_count(), 2u);  // the new account stays on the service, unused
}

// auth sends one POST to the given path and returns the token. On refusal it returns the service's
// message, with no retry.
TEST_F(Session, AuthIsOneRequest) {
  service_.add_account("a@x.test", "right");
  auto token = auth(api_, "/auth/login", "a@x.test", "right");
  ASSERT_TRUE(token);
  EXPECT_TRUE(service_.token_valid(*token));
  auto wrong = auth(api_, "/auth/login", "a@x.test", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Wrong e-mail address or password");
  EXPECT_THAT(seen(), ElementsAre("POST /auth/login", "POST /auth/login"));
}

}  // namespace
}  // namespace orvane::api
