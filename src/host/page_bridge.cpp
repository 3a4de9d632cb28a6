#include "host/page_bridge.hpp"

#include "host/host.hpp"
#include "os/random.hpp"

namespace orvane::host {

Result<std::string> make_secret() { return os::random_hex(32); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string bridge_script(std::string_view secret) {
  // The channel and its postMessage are taken now, before any page script could replace them,
  // and the secret stays inside this closure.
  return R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.)js" + std::string(kBridgeChannel) + R"js(;
  const post = channel.postMessage.bind(channel);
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
      (answer) => {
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

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  uri.remove_prefix(kPageOrigin.size());
  return uri.empty() || uri.front() == '/';
}

}  // namespace orvane::host
