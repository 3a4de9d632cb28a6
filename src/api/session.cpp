// The anonymous account and its session.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/http.hpp"
#include "api/records.hpp"
#include "os/random.hpp"

namespace orvane::api {

Result<std::string> rand_hex(std::size_t bytes) { return os::random_hex(bytes); }

Result<std::string> auth(const Service& service, std::string_view path, std::string_view email,
                         std::string_view password) {
  // An ordered object keeps "email" before "password"; the replace handler turns bytes that are
  // not UTF-8 into U+FFFD instead of throwing.
  const nlohmann::ordered_json body = {{"email", email}, {"password", password}};
  http::Request request;
  request.method = "POST";
  request.path = std::string(path);
  request.json = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto answer = http::client(service).send(request);
  if (!answer) return std::unexpected(answer.error());
  // A non-success status becomes the error that http::err_from builds from the whole answer.
  if (!answer->success()) return std::unexpected(http::err_from(std::move(*answer)));
  // A body cut short is never decoded, so it ends in the same decode error as a malformed record.
  auto token = answer->body_complete ? records::decode_auth(answer->body) : std::nullopt;
  if (!token) return std::unexpected(AppError(std::string(http::kDecodeError)));
  return *token;
}

Result<std::string> ensure_session(const Service& service, const store::DataDir& dir, store::State& state) {
  // 1. Token check; any failure only means the token is no good.
  if (state.token) {
    http::Request check;
    check.path = "/me";
    check.bearer = *state.token;
    check.body = http::BodyUse::skip;
    auto answer = http::client(service).send(check);
    // Any error or non-success answer falls through to a login; the stale token stays in `state`
    // until a later step replaces it.
    if (answer && answer->success()) return *state.token;
  }

  // 2. Log in again with the stored credentials; a failure is dropped.
  if (state.anon_email && state.anon_password) {
    if (auto token = auth(service, "/auth/login", *state.anon_email, *state.anon_password)) {
      state.token = *token;
      // A failed save fails the whole call, although the new token itself works.
      if (auto saved = store::save(dir, state); !saved) return std::unexpected(saved.error());
      return *token;
    }
  }

  // 3. A new anonymous account.
  const auto local = rand_hex(8);
  if (!local) return std::unexpected(local.error());
  const auto password = rand_hex(16);
  if (!password) return std::unexpected(password.error());
  const std::string email = "anon-" + *local + "@" + std::string(http::anon_email_domain());
  auto token = auth(service, "/auth/register", email, *password);
  if (!token) return std::unexpected(token.error());
  // The credentials reach the state only after the service accepted the registration, so a failed
  // register leaves the stored account as it was.
  state.anon_email = email;
  state.anon_password = *password;
  state.token = *token;
  if (auto saved = store::save(dir, state); !saved) return std::unexpected(saved.error());
  return *token;
}

}  // namespace orvane::api
