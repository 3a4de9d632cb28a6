#pragma once

#include <exception>
#include <expected>
#include <string>
#include <system_error>

namespace orvane {

// The one error type of the client: a message the user will read, nothing else.
class AppError {
 public:
  explicit AppError(std::string message) : message_(std::move(message)) {}

  // The system's own description of an I/O failure.
  static AppError from_io(std::error_code code);
  static AppError from_errno(int error_number);
  // A JSON reader's or writer's own description of its failure.
  static AppError from_json(const std::exception& failure) { return AppError(failure.what()); }

  const std::string& text() const { return message_; }

  // The whole error answer of a failed command: one JSON string.
  std::string to_json() const;

  bool operator==(const AppError&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, AppError>;

}  // namespace orvane
