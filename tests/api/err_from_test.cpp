/*
 * Checks err_from, which turns a failed Response into its error text. When the body arrived in
 * full, parses as a single JSON object without repeated keys, and holds a non-empty string under
 * error, that string is used unchanged. In every other tested case the text is Request failed with
 * the status and its reason phrase, and statuses without a known phrase read <unknown status
 * code>.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.hpp"

namespace orvane::api::http {
namespace {

// Holds a status, a body, whether the body arrived in full, and the text err_from must give for
// them.
struct ErrFromCase {
  long status;
  std::string body;
  bool complete;
  std::string expected;
};

TEST(ErrFrom, TheServiceTextOrTheStatusWithItsPhrase) {
  // Spaces and a trailing newline survive. An empty, non-string or missing error field, a
  // top-level array, HTML, text after the JSON, or a repeated key all fall back, and so does a
  // body that did not arrive in full, even one with an error field.
  const std::vector<ErrFromCase> cases = {
      {400, R"({"error": "Server not available"})", true, "Server not available"},
      {403, R"({"error": "  spaced  \n"})", true, "  spaced  \n"},
      {409, R"({"code": 7, "error": "Account exists", "more": {"a": 1}})", true, "Account exists"},
      {404, R"({"error": ""})", true, "Request failed (404 Not Found)"},
      {404, R"({"error": 404})", true, "Request failed (404 Not Found)"},
      {404, R"({"error": null})", true, "Request failed (404 Not Found)"},
      {404, R"({"error": ["x"]})", true, "Request failed (404 Not Found)"},
      {404, R"({"message": "x"})", true, "Request failed (404 Not Found)"},
      {404, R"(["error"])", true, "Request failed (404 Not Found)"},
      {404, "<html><body>Not Found</body></html>", true, "Request failed (404 Not Found)"},
      {404, "", true, "Request failed (404 Not Found)"},
      {404, R"({"error": "x"} trailing)", true, "Request failed (404 Not Found)"},
      {404, R"({"error": "a", "error": "b"})", true, "Request failed (404 Not Found)"},
      {401, "", true, "Request failed (401 Unauthorized)"},
      {500, R"({"error": "Down"})", false, "Request failed (500 Internal Server Error)"},
      {413, "", true, "Request failed (413 Content Too Large)"},
      {422, "", true, "Request failed (422 Unprocessable Content)"},
      {429, "", true, "Request failed (429 Too Many Requests)"},
      {503, "", true, "Request failed (503 Service Unavailable)"},
      {302, "", true, "Request failed (302 Found)"},
      {418, "", true, "Request failed (418 <unknown status code>)"},
      {499, "", true, "Request failed (499 <unknown status code>)"},
      {599, "", true, "Request failed (599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    Response answer{c.status, c.body, c.complete};
    // Each case is built fresh and moved in, so no two cases share a Response.
    EXPECT_EQ(err_from(std::move(answer)).text(), c.expected) << c.status << " " << c.body;
  }
}

TEST(ErrFrom, ReadsTheBodyAsText) {
  // Invalid UTF-8 is replaced rather than refused, and a byte-order mark is no part of the text.
  EXPECT_EQ(err_from(Response{400, "{\"error\": \"bad \xff byte\"}", true}).text(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(err_from(Response{400, "\xEF\xBB\xBF{\"error\": \"with mark\"}", true}).text(), "with mark");
}

}  // namespace
}  // namespace orvane::api::http
