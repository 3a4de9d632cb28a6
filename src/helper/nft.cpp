#include "helper/nft.hpp"
namespace orvane::helper {
Result<std::string> run_nft(std::string_view) { return std::unexpected(AppError("nft library not built yet")); }
}
