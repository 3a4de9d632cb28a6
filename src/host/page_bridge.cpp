#include "host/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include "os/random.hpp"

namespace orvane::host {
namespace {

// One JSON value as RFC 8259 has it, which the page's JSON.parse reads too. nlohmann skips a
// leading byte-order mark that JSON.parse refuses, and stops at a NUL byte as if the text ended
// there, so those two are checked first.
bool is_json_value(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos &&
         nlohmann::json::accept(text);
}

}  // namespace

Result<std::string> make_secret() { return os::random_hex(32); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string bridge_script(std::string_view secret) {
  // The channel, its postMessage and JSON.parse are taken now, before any page script could
  // replace them, and the secret stays inside this closure.
  return R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.)js" + std::string(kBridgeChannel) + R"js(;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const secret = ')js" + std::string(secret) + R"js(';
  const text = (value) => (value instanceof Error ? value.message : String(value));
  const invoke = (cmd, args) => {
    let json;
    try {
      json = JSON.stringify(args === undefined ? {} : args);
    } catch (failure) {
      return Promise.reject(text(failure));
    }
    return post({ secret, cmd: String(cmd), args: json === undefined ? 'null' : json }).then(
      (settled) => {
        let answer;
        try {
          answer = parse(settled);
        } catch (failure) {
          throw text(failure);
        }
        if (answer && answer.ok === true) return answer.value;
        throw String(answer && answer.error);
      },
      (failure) => {
        throw text(failure);
      });
  };
  Object.defineProperty(window, 'orvane', { value: Object.freeze({ invoke }) });
})();
)js";
}

std::string settlement(const Answer& answer) {
  if (answer.outcome == Outcome::success && is_json_value(answer.body)) {
    return R"({"ok":true,"value":)" + answer.body + "}";
  }
  const std::string_view message = answer.outcome == Outcome::success ? kBadAnswerMessage : answer.body;
  // As the error answer of a command: a JSON string, invalid UTF-8 replaced.
  return R"({"ok":false,"error":)" + AppError(std::string(message)).to_json() + "}";
}

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  uri.remove_prefix(kPageOrigin.size());
  return uri.empty() || uri.front() == '/';
}

bool is_page_origin(std::string_view scheme, std::string_view host, long port) {
  return scheme == kPageScheme && host == kPageHost && port == 0;
}

}  // namespace orvane::host
