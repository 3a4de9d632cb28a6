// The anonymous account and its session.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/http.hpp"
#include "api/records.hpp"

namespace orvane::api {
namespace {

// Fills `buffer` from the kernel's secure generator. Without one no safe credentials can be
// made, so the program stops rather than make guessable ones.
void fill_random(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == buffer.size()) return;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (urandom.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()))) return;
  std::abort();
}

}  // namespace

std::string rand_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  fill_random(buffer);
  return records::hex_lower(buffer);
}

Result<std::string> auth(std::string_view path, std::string_view email, std::string_view password,
                         const http::Options& options) {
  const nlohmann::ordered_json body = {{"email", email}, {"password", password}};
  http::Request request;
  request.method = "POST";
  request.path = std::string(path);
  request.json = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto answer = http::client(options).send(base(), request);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(http::err_from(std::move(*answer)));
  auto token = answer->body_complete ? records::decode_auth(answer->body) : std::nullopt;
  if (!token) return std::unexpected(AppError(std::string(http::kDecodeError)));
  return *token;
}

Result<std::string> auth(std::string_view path, std::string_view email, std::string_view password) {
  return auth(path, email, password, http::Options{});
}

Result<std::string> ensure_session(store::State& state, const http::Options& options) {
  // 1. Token check; any failure only means the token is no good.
  if (state.token) {
    http::Request check;
    check.path = "/me";
    check.bearer = *state.token;
    check.body = http::BodyUse::skip;
    auto answer = http::client(options).send(base(), check);
    if (answer && answer->success()) return *state.token;
  }

  // 2. Log in again with the stored credentials; a failure is dropped.
  if (state.anon_email && state.anon_password) {
    if (auto token = auth("/auth/login", *state.anon_email, *state.anon_password, options)) {
      state.token = *token;
      if (auto saved = store::save(state); !saved) return std::unexpected(saved.error());
      return *token;
    }
  }

  // 3. A new anonymous account.
  std::string email = "anon-" + rand_hex(8) + "@" + std::string(http::anon_email_domain());
  std::string password = rand_hex(16);
  auto token = auth("/auth/register", email, password, options);
  if (!token) return std::unexpected(token.error());
  state.anon_email = std::move(email);
  state.anon_password = std::move(password);
  state.token = *token;
  if (auto saved = store::save(state); !saved) return std::unexpected(saved.error());
  return *token;
}

Result<std::string> ensure_session(store::State& state) { return ensure_session(state, http::Options{}); }

}  // namespace orvane::api
