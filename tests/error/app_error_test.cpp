/*
 * Checks AppError's plain text and the JSON string form that carries it to the page, including
 * quotes, control characters, non-ASCII text and invalid UTF-8. It also checks the constructors
 * from errno, std::error_code and nlohmann exceptions.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane {
namespace {

TEST(AppError, TextIsTheMessageUnchanged) {
  EXPECT_EQ(AppError("Authorization was cancelled.").text(), "Authorization was cancelled.");
  EXPECT_EQ(AppError("").text(), "");
}

TEST(AppError, BridgeFormIsOneJsonString) {
  EXPECT_EQ(AppError("Authorization was cancelled.").to_json(), "\"Authorization was cancelled.\"");
  // Tool output may carry quotes, backslashes, line breaks and non-ASCII text: all survive decoding.
  const std::string awkward = "wg [\"genkey\"] failed: line one\nC:\\path \"quoted\"\ttab ünï \x01";
  const std::string encoded = AppError(awkward).to_json();
  EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), awkward);
  // Non-ASCII text is written as raw UTF-8, not as escapes.
  EXPECT_NE(encoded.find("ünï"), std::string::npos) << "UTF-8 is written unchanged";
}

TEST(AppError, InvalidUtf8StillEncodes) {
  const std::string encoded = AppError("bad \xFF byte").to_json();
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD, instead of making the encoding
  // fail.
  EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), "bad \xEF\xBF\xBD byte");
}

TEST(AppError, IoFailureUsesTheSystemDescription) {
  // The expected texts are fixed English descriptions.
  EXPECT_EQ(AppError::from_errno(ENOENT).text(), "No such file or directory");
  EXPECT_EQ(AppError::from_io(std::make_error_code(std::errc::permission_denied)).text(), "Permission denied");
}

TEST(AppError, JsonFailureUsesTheLibraryDescription) {
  try {
    [[maybe_unused]] const auto never = nlohmann::json::parse("{");
    // This line runs only if parsing the unfinished object did not throw.
    FAIL();
  } catch (const nlohmann::json::exception& failure) {
    EXPECT_EQ(AppError::from_json(failure).text(), failure.what());
  }
}

}  // namespace
}  // namespace orvane
