/*
 * Runs one blocking HTTP request at a time over libcurl for the service client. Client::send turns
 * base plus path into a checked URL and checks the bearer token. It builds the headers and resets
 * and configures its easy handle: transfer options, the given or built-in trust store, the proxy
 * for the URL's scheme, the method and body, and an optional pinned address. perform then drives
 * the handle through a private multi handle under two deadlines. The header and body callbacks
 * feed a Transfer, which follows each answer of a redirect chain, starts the body deadline and
 * caps the body. outcome turns the Transfer and the way the loop ended into a Response or a
 * failure text.
 */
#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::api::http {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run before any other libcurl use. call_once runs it exactly once per
// process, from whichever of normalize_url or the Client constructor comes first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

AppError with_url(std::string_view phrase, std::string_view url) {
  std::string text(phrase);
  text += " for url (";
  text += url;
  text += ")";
  return AppError(std::move(text));
}

// Only `text` is folded to lower case, so `prefix` must already be lower-case ASCII, as
// "location:" is.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Trailing CR and LF are stripped as well, because header lines reach on_header with their line
// ending still attached.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one request has seen so far. libcurl reports every answer of a redirect chain through
// the header callback; the body phase starts when the headers of the answer that is not
// followed any further are complete.
struct Transfer {
  CURL* easy = nullptr;
  Limits limits;
  BodyUse body_use = BodyUse::read;
  Clock::time_point header_deadline;
  Clock::time_point body_deadline;

  // With on_success, this stays false until final_status is known and in 200..299. Before the
  // final headers final_status is 0, so nothing is kept.
  bool reading() const {
    return body_use == BodyUse::read || (body_use == BodyUse::on_success && final_status >= 200 && final_status <= 299);
  }

  // The hop fields describe the answer whose headers are arriving now. Each status line resets
  // them.
  long hop_status = 0;
  bool hop_location = false;
  bool final_headers = false;
  long final_status = 0;
  int redirects = 0;
  std::string redirect_from;  // the URL whose answer redirected last
  std::string body;

  void headers_complete() {
    // For example, a 100 Continue: its header block ends, but another status line follows on the
    // same transfer.
    if (hop_status >= 100 && hop_status <= 199) return;  // an interim answer: the real one follows
    // A 3xx without a Location is treated as final. With one, libcurl follows it, up to the 10 set
    // by MAXREDIRS, and the effective URL at this point is still the one that redirected.
    if (hop_status >= 300 && hop_status <= 399 && hop_location) {
      ++redirects;
      char* url = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) redirect_from = url;
      return;
    }
    final_headers = true;
    final_status = hop_status;
    // The body deadline starts only now, so slow headers never use up the body's time.
    body_deadline = Clock::now() + limits.body;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Any header lines after the final block are trailers. They must not start a new hop.
  if (transfer.final_headers) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.hop_status = 0;
    transfer.hop_location = false;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      // The three characters after the first space are parsed: "HTTP/1.1 404 Not Found" gives 404.
      // Text that is not digits gives 0, which counts as neither interim nor redirect.
      transfer.hop_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    // A blank line closes one answer's header block.
    transfer.headers_complete();
  } else if (starts_with_ci(line, "location:")) {
    // 9 is the length of "location:". An empty value does not make the 3xx a redirect.
    transfer.hop_location = !trim_spaces(line.substr(9)).empty();
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Unwanted bytes are still accepted, so libcurl does not fail the transfer. perform stops the
  // loop itself once it knows the body is not read.
  if (!transfer.reading()) return length;
  // body.size() never exceeds kMaxBodyBytes, so the subtraction cannot wrap. Example: with 10
  // bytes of room left, a 16-byte chunk returns 0. libcurl then aborts with a write error, and
  // body_complete stays false.
  if (length > kMaxBodyBytes - transfer.body.size()) return 0;  // ends the transfer as failed
  transfer.body.append(data, length);
  return length;
}

// Failure texts name where the transfer actually was, for example after a redirect. The requested
// URL is used when libcurl has none.
std::string current_url(CURL* easy, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr || *url == '\0') {
    return fallback;
  }
  return normalize_url(url).value_or(url);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// CURL_BLOB_NOCOPY, set in send, makes libcurl read the PEM text in place, so that text must stay
// alive until the transfer ends. The same store checks both the server and an HTTPS proxy.
void set_trust(CURL* easy, const curl_blob* blob) {
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, blob);
  // Never the system's store: no default file, no default folder.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  // VERIFYHOST 2 requires the certificate to match the host name, for the target and for the proxy
  // alike.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The client's fixed headers, then what this request adds; null when one cannot be added.
SlistPtr request_headers(const curl_slist* fixed, const Request& request) {
  SlistPtr headers;
  // Each append hands the list to curl_slist_append and takes back whichever pointer it returns.
  const auto append = [&headers](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
  for (const curl_slist* item = fixed; item != nullptr; item = item->next) append(item->data);
  if (request.json) append("content-type: application/json");
  if (request.bearer) append(("Authorization: Bearer " + *request.bearer).c_str());
  append("Expect:");  // no 100-continue round trip
  return headers;
}

void set_transfer(CURL* easy, const std::string& url, curl_slist* headers, Transfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl must not use signals. The time limits are enforced by perform instead.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect to any other scheme ends in CURLE_UNSUPPORTED_PROTOCOL, which outcome reports as a
  // redirect error.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 1L);  // offers "http/1.1" alone at HTTP/1.1
  // Every request opens its own connection and leaves none behind, so a pinned address or new
  // proxy settings always take effect.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The proxy's CONNECT answer is kept out of on_header; its "200" would otherwise count as the
  // final answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

// libcurl reads some proxy variables itself and ignores others (upper-case HTTP_PROXY): the rule
// is ours, and an empty proxy keeps libcurl from consulting the environment.
void set_proxy(CURL* easy, const Service& service, std::string_view url) {
  // Chosen by the scheme of the normalised URL.
  const ProxyChoice& choice = url.starts_with("https:") ? service.https_proxy : service.http_proxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, choice.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, choice.no_proxy.c_str());
}

void set_method(CURL* easy, const Request& request) {
  // Any other method, such as DELETE, is sent as a custom request.
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json->size()));
    // libcurl copies the body here, using the size set just before, so the request's string need
    // not outlive this call.
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.json->c_str());
  }
}

// How the transfer loop ended: libcurl finished (with `result`), a deadline passed, or the
// body is not wanted.
struct Ending {
  // broken is the default, and it is what a failing curl_multi_perform leaves.
  enum class Kind { finished, timed_out, skipped, broken } kind = Kind::broken;
  CURLcode result = CURLE_OK;
};

// Drives one transfer to its end under its two deadlines: headers first, then the body.
Ending perform(CURLM* multi, Transfer& transfer) {
  Ending ending;
  // The header limit counts from the start of the transfer and covers connecting, TLS and every
  // redirect hop.
  transfer.header_deadline = Clock::now() + transfer.limits.headers;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return ending;
    int left = 0;
    bool done = false;
    // The multi handle holds only this one easy handle, so any DONE message belongs to this
    // transfer. The queue is still read until it is empty.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        ending.result = message->data.result;
        done = true;
      }
    }
    if (done) {
      ending.kind = Ending::Kind::finished;
      return ending;
    }
    // The final status shows the body is not wanted, so the loop ends without waiting for it.
    if (transfer.final_headers && !transfer.reading()) {
      ending.kind = Ending::Kind::skipped;
      return ending;
    }
    const auto now = Clock::now();
    const auto deadline = transfer.final_headers ? transfer.body_deadline : transfer.header_deadline;
    if (now >= deadline) {
      ending.kind = Ending::Kind::timed_out;
      return ending;
    }
    // The remaining time is rounded up and clamped to 1..1000 ms. Example: 2.3 ms left waits 3 ms,
    // and 45 s left waits 1000 ms, so the deadline check runs at least once a second.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }
}

// Sorts out what the transfer came to: an answer, or the failure text that fits.
Result<Response> outcome(CURL* easy, Transfer& transfer, const Ending& ending, const std::string& url) {
  const bool clean_finish = ending.kind == Ending::Kind::finished && ending.result == CURLE_OK;
  // Once the final headers arrived, the result is an answer even if the body then timed out, broke
  // off or hit the cap. In those cases body_complete is false and body stays empty.
  if (transfer.final_headers) {
    Response answer;
    answer.status = transfer.final_status;
    answer.body_complete = clean_finish && transfer.reading();
    if (answer.body_complete) answer.body = std::move(transfer.body);
    return answer;
  }
  if (clean_finish) {  // an answer without a header block of its own
    Response answer;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body_complete = transfer.body_use != BodyUse::skip;
    if (answer.body_complete) answer.body = std::move(transfer.body);
    return answer;
  }
  // These are redirects libcurl would not follow: a hop beyond the limit, a scheme other than http
  // or https, or a malformed Location. The error names the URL that redirected last.
  if (ending.kind == Ending::Kind::finished && transfer.redirects > 0 &&
      (ending.result == CURLE_TOO_MANY_REDIRECTS || ending.result == CURLE_UNSUPPORTED_PROTOCOL ||
       ending.result == CURLE_URL_MALFORMAT)) {
    return std::unexpected(with_url(kRedirectError, transfer.redirect_from));
  }
  // Everything else ends here, for example a timeout before any final headers or a failed
  // connection.
  return std::unexpected(with_url(kSendError, current_url(easy, url)));
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view text) {
  global_init();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> result;
  char* scheme = nullptr;
  char* written = nullptr;
  const std::string input(text);
  if (input.find('\0') == std::string::npos &&
      curl_url_set(parsed, CURLUPART_URL, input.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
      curl_url_get(parsed, CURLUPART_URL, &written, CURLU_NO_DEFAULT_PORT) == CURLUE_OK) {
    result = written;
  }
  curl_free(scheme);
  curl_free(written);
  curl_url_cleanup(parsed);
  return result;
}

bool header_value_ok(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // CR and LF are rejected, which stops a token from ending the header line. Bytes of 0x80 and
    // above pass.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

Client::Client(const Service& service) : service_(service) {
  global_init();
  // This can be null; send then answers every request with a builder error.
  easy_ = curl_easy_init();
  // The fixed headers. Should the x-vpn-client header not fit, the client goes without it.
  curl_slist* list = curl_slist_append(nullptr, "x-vpn-client: desktop");
  // On failure curl_slist_append returns null and leaves `list` intact, so the partial list is
  // freed and "accept" alone is tried.
  curl_slist* with_accept = curl_slist_append(list, "accept: */*");
  if (with_accept == nullptr) {
    curl_slist_free_all(list);
    with_accept = curl_slist_append(nullptr, "accept: */*");
  }
  headers_ = with_accept;
}

Client::~Client() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

// The moved-from client keeps null pointers, so its destructor frees nothing. service_ stays a
// reference to the same Service.
Client::Client(Client&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      service_(other.service_) {}

Client client(const Service& service) { return Client(service); }

Result<Response> Client::send(const Request& request) {
  const auto url = normalize_url(service_.base + request.path);
  if (!url || easy_ == nullptr) return std::unexpected(AppError(std::string(kBuilderError)));
  // libcurl would send any byte it is given; this check is what stops header injection.
  if (request.bearer && !header_value_ok(*request.bearer)) {
    return std::unexpected(AppError(std::string(kBuilderError)));
  }
  // This list lives until send returns, which is after the handle has left the multi handle.
  const SlistPtr headers = request_headers(static_cast<curl_slist*>(headers_), request);
  if (!headers) return std::unexpected(AppError(std::string(kBuilderError)));

  CURL* easy = static_cast<CURL*>(easy_);
  curl_easy_reset(easy);  // nothing of an earlier request on this handle carries over
  Transfer transfer;
  transfer.easy = easy;
  transfer.limits = service_.limits;
  transfer.body_use = request.body;
  set_transfer(easy, *url, headers.get(), transfer);
  // A given PEM replaces the built-in bundle entirely. set_trust also turns off the system's
  // default files.
  const std::string_view pem = service_.trusted_pem ? std::string_view(*service_.trusted_pem) : ca_bundle();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  set_trust(easy, &blob);
  set_proxy(easy, service_, *url);
  set_method(easy, request);
  SlistPtr resolve;
  if (service_.resolve) {
    resolve.reset(curl_slist_append(nullptr, service_.resolve->c_str()));
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  }

  // A new multi handle per send lets perform poll with this request's deadlines. The easy handle
  // is removed before outcome reads its info.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return std::unexpected(with_url(kSendError, *url));
  }
  const Ending ending = perform(multi.get(), transfer);
  curl_multi_remove_handle(multi.get(), easy);
  return outcome(easy, transfer, ending, *url);
}

}  // namespace orvane::api::http
