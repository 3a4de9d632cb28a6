// The message of an unsuccessful answer. Input: three status digits, then the body. The message
// is the body's non-empty string "error" when the body is a strict JSON object (a leading
// byte-order mark aside), else "Request failed (...)" with the status and its phrase; a body that
// broke off always gives the latter; and the message is UTF-8 that the page's JSON carries
// unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "fuzz_checks.hpp"
#include "text/strict_json.hpp"

namespace {

using orvane::fuzz::check;
namespace http = orvane::api::http;

// Any byte stands for a digit, so that every input has a status.
long status_of(std::string_view digits) {
  long status = 0;
  for (char c : digits) status = status * 10 + static_cast<unsigned char>(c - '0') % 10;
  return status;
}

// What the service's own "error" says, when the body is a plain JSON object with no key twice,
// no NUL byte and no nesting beyond the bound.
std::optional<std::string> service_message(std::string_view body) {
  if (body.starts_with(orvane::fuzz::kByteOrderMark)) body.remove_prefix(orvane::fuzz::kByteOrderMark.size());
  if (body.starts_with(orvane::fuzz::kByteOrderMark)) return std::nullopt;
  const auto plain = orvane::fuzz::plain_read(body);
  if (!plain.value || !plain.value->is_object() || plain.keys != plain.members ||
      plain.depth > orvane::text::kMaxJsonDepth || body.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto error = plain.value->find("error");
  if (error == plain.value->end() || !error->is_string() || error->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return error->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvane::fuzz::as_text(data, size);
  if (input.size() < 3) return 0;
  const long status = status_of(input.substr(0, 3));
  const std::string_view body = input.substr(3);

  const std::string_view phrase = http::reason_phrase(status);
  check(!phrase.empty(), "a status has an empty phrase");
  const std::string fallback = "Request failed (" + std::to_string(status) + " " + std::string(phrase) + ")";

  const orvane::AppError error = http::err_from(http::Response{status, std::string(body), true});
  const std::string& message = error.text();
  check(!message.empty(), "the message is empty");
  check(orvane::fuzz::well_formed_utf8(message), "the message is not UTF-8");
  const auto carried = nlohmann::json::parse(error.to_json(), nullptr, /*allow_exceptions=*/false);
  check(carried.is_string() && carried.get<std::string>() == message, "the page's JSON does not carry the message");

  // Ill-formed bytes are replaced before reading, so only a well-formed body has one right message here.
  if (orvane::fuzz::well_formed_utf8(body)) {
    check(message == service_message(body).value_or(fallback), "the message is not the one the body calls for");
  }

  const orvane::AppError broken_off = http::err_from(http::Response{status, std::string(body), false});
  check(broken_off.text() == fallback, "a body that broke off did not give the status text");
  return 0;
}
