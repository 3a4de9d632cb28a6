#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::api::http {
namespace {

using Clock = std::chrono::steady_clock;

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

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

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

  bool reading() const {
    return body_use == BodyUse::read || (body_use == BodyUse::on_success && final_status >= 200 && final_status <= 299);
  }

  long hop_status = 0;
  bool hop_location = false;
  bool final_headers = false;
  long final_status = 0;
  int redirects = 0;
  std::string redirect_from;  // the URL whose answer redirected last
  std::string body;

  void headers_complete() {
    if (hop_status >= 100 && hop_status <= 199) return;  // an interim answer: the real one follows
    if (hop_status >= 300 && hop_status <= 399 && hop_location) {
      ++redirects;
      char* url = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) redirect_from = url;
      return;
    }
    final_headers = true;
    final_status = hop_status;
    body_deadline = Clock::now() + limits.body;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.final_headers) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.hop_status = 0;
    transfer.hop_location = false;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      transfer.hop_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    transfer.headers_complete();
  } else if (starts_with_ci(line, "location:")) {
    transfer.hop_location = !trim_spaces(line.substr(9)).empty();
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.reading()) transfer.body.append(data, length);
  return length;
}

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

void set_trust(CURL* easy, const curl_blob* blob) {
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, blob);
  // Never the system's store: no default file, no default folder.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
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
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

ProxyChoice proxy_for(std::string_view scheme, const EnvLookup& env) {
  auto first = [&](std::initializer_list<std::string> names) {
    for (const auto& name : names) {
      if (auto value = env(name); value && !value->empty()) return *value;
    }
    return std::string();
  };
  std::string upper(scheme);
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return {first({upper + "_PROXY", std::string(scheme) + "_proxy", "ALL_PROXY", "all_proxy"}),
          first({"NO_PROXY", "no_proxy"})};
}

Client::Client(Options options) : options_(std::move(options)) {
  global_init();
  easy_ = curl_easy_init();
  // The fixed headers. Should the x-vpn-client header not fit, the client goes without it.
  curl_slist* list = curl_slist_append(nullptr, "x-vpn-client: desktop");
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

Client::Client(Client&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      options_(std::move(other.options_)) {}

Client client(const Options& options) { return Client(options); }

Result<Response> Client::send(std::string_view base, const Request& request) {
  const auto url = normalize_url(std::string(base) + request.path);
  if (!url || easy_ == nullptr) return std::unexpected(AppError(std::string(kBuilderError)));
  // libcurl would send any byte it is given; this check is what stops header injection.
  if (request.bearer && !header_value_ok(*request.bearer)) {
    return std::unexpected(AppError(std::string(kBuilderError)));
  }

  CURL* easy = static_cast<CURL*>(easy_);
  curl_easy_reset(easy);  // nothing of an earlier request on this handle carries over
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const curl_slist* item = static_cast<curl_slist*>(headers_); item != nullptr; item = item->next) {
    headers.reset(curl_slist_append(headers.release(), item->data));
  }
  if (request.json) headers.reset(curl_slist_append(headers.release(), "content-type: application/json"));
  if (request.bearer) {
    headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + *request.bearer).c_str()));
  }
  headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip
  if (!headers) return std::unexpected(AppError(std::string(kBuilderError)));

  Transfer transfer;
  transfer.easy = easy;
  transfer.limits = options_.limits;
  transfer.body_use = request.body;

  curl_easy_setopt(easy, CURLOPT_URL, url->c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 1L);  // offers "http/1.1" alone at HTTP/1.1
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const std::string_view pem = options_.trusted_pem ? std::string_view(*options_.trusted_pem) : ca_bundle();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  set_trust(easy, &blob);

  // libcurl reads some proxy variables itself and ignores others (upper-case HTTP_PROXY):
  // the rule is ours, and an empty proxy keeps libcurl from consulting the environment.
  const auto proxy = proxy_for(url->starts_with("https:") ? "https" : "http", env_value);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.json->c_str());
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return std::unexpected(with_url(kSendError, *url));
  }

  enum class End { finished, timed_out, skipped, broken };
  End end = End::broken;
  CURLcode result = CURLE_OK;
  transfer.header_deadline = Clock::now() + options_.limits.headers;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int left = 0;
    bool done = false;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) {
      end = End::finished;
      break;
    }
    if (transfer.final_headers && !transfer.reading()) {
      end = End::skipped;
      break;
    }
    const auto now = Clock::now();
    const auto deadline = transfer.final_headers ? transfer.body_deadline : transfer.header_deadline;
    if (now >= deadline) {
      end = End::timed_out;
      break;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);

  if (transfer.final_headers) {
    Response answer;
    answer.status = transfer.final_status;
    answer.body_complete = end == End::finished && result == CURLE_OK && transfer.reading();
    if (answer.body_complete) answer.body = std::move(transfer.body);
    return answer;
  }
  if (end == End::finished && result == CURLE_OK) {  // an answer without a header block of its own
    Response answer;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body_complete = transfer.body_use != BodyUse::skip;
    if (answer.body_complete) answer.body = std::move(transfer.body);
    return answer;
  }
  if (end == End::finished && transfer.redirects > 0 &&
      (result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT)) {
    return std::unexpected(with_url(kRedirectError, transfer.redirect_from));
  }
  return std::unexpected(with_url(kSendError, current_url(easy, *url)));
}

}  // namespace orvane::api::http
