/*
 * Checks that Environment::current() takes a snapshot of the variables at the moment it is called,
 * and that executable_path() names this test binary.
 */
#include "os/environment.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace orvane::os {
namespace {

TEST(Environment, IsACopyTakenWhenAsked) {
  testing::ScopedEnv set("ORVANE_SEEN", "a=b");
  testing::ScopedEnv empty("ORVANE_EMPTY", "");
  const Environment env = Environment::current();
  // This is set after the snapshot, so env must still give the earlier value.
  testing::ScopedEnv later("ORVANE_SEEN", "changed");
  EXPECT_EQ(env.get("ORVANE_SEEN"), "a=b");
  EXPECT_EQ(env.get("ORVANE_EMPTY"), "");
  // An unset name gives nullopt, which is kept apart from the empty string just above.
  EXPECT_EQ(env.get("ORVANE_NEVER_SET"), std::nullopt);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "os_test");
}

}  // namespace
}  // namespace orvane::os
