// The service's address, looked up once for the requests of one command.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "api/api.hpp"

namespace orvane::api {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Part {
  std::string text;
  bool found = false;
};

// found is true only when libcurl has the part. The text is copied before libcurl's string is
// freed.
Part url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  Part part;
  if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value != nullptr) part = {value, true};
  curl_free(value);
  return part;
}

// Every address of `host`, in the order the system prefers them, as numeric text.
std::vector<std::string> addresses_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM limits the results to one entry per address and socket type. Duplicates are still
  // removed below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  // A failed lookup gives an empty list, which pin_service turns into none.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = at->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
    if ((at->ai_family == AF_INET || at->ai_family == AF_INET6) && ::inet_ntop(at->ai_family, raw, text, sizeof text)) {
      // Keeps the first occurrence of each address, preserving the system's order.
      if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

std::optional<PinnedService> pin_service(const Service& service, const std::optional<std::string>& preferred) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || service.base.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, service.base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const Part scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  const Part host = url_part(url.get(), CURLUPART_HOST, 0);
  const Part port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const ProxyChoice& proxy = scheme.text == "https" ? service.https_proxy : service.http_proxy;
  // Through a proxy, the proxy looks the host up, so there is nothing to pin.
  if (!host.found || !port.found || !proxy.proxy.empty()) return std::nullopt;
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.text.data(), port.text.data() + port.text.size(), number);
  // Only all digits in 1..65535 pass: "8443" passes, while "0" and "70000" give none.
  if (error != std::errc() || end != port.text.data() + port.text.size() || number == 0 || number > 65535) {
    return std::nullopt;
  }

  // An IPv6 literal comes in brackets.
  const bool bracketed = host.text.size() > 2 && host.text.front() == '[' && host.text.back() == ']';
  // "[2001:db8::1]" is looked up as "2001:db8::1".
  const std::string name = bracketed ? host.text.substr(1, host.text.size() - 2) : host.text;
  const auto addresses = addresses_of(name);
  if (addresses.empty()) return std::nullopt;
  // The preferred address is kept only while the host still resolves to it.
  const bool keep = preferred && std::ranges::find(addresses, *preferred) != addresses.end();
  const std::string address = keep ? *preferred : addresses.front();

  PinnedService pinned{.service = service, .address = address, .port = static_cast<std::uint16_t>(number)};
  // A base that is already a literal address needs no resolve entry.
  if (address != name) {
    const bool v6 = address.find(':') != std::string::npos;
    // Example: host "api.example.com", port "443" and address 2001:db8::1 give
    // "api.example.com:443:[2001:db8::1]". The URL keeps its host name, so certificate checks
    // still use the name.
    pinned.service.resolve = host.text + ":" + port.text + ":" + (v6 ? "[" + address + "]" : address);
  }
  return pinned;
}

}  // namespace orvane::api
