#include "helper/block.hpp"

#include <gtest/gtest.h>

namespace orvane::helper {
namespace {
TEST(Block, Placeholder) {}
}  // namespace
}  // namespace orvane::helper
