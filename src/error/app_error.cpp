#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

namespace orvane {

AppError AppError::from_io(std::error_code code) { return AppError(code.message()); }

AppError AppError::from_errno(int error_number) {
  return from_io(std::error_code(error_number, std::generic_category()));
}

std::string AppError::to_json() const {
  // Replacing invalid UTF-8 keeps encoding infallible; tool output may hold any bytes.
  return nlohmann::json(message_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane
