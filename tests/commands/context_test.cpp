// The context that a program builds from the world it starts in.
#include "commands/context.hpp"

#include <gtest/gtest.h>

namespace orvane::commands {
namespace {

// context_from reads VPN_API_URL as the service base, the lowercase https_proxy as the HTTPS proxy
// only, and HOME as the root of the data directory: with HOME=/home/ann it becomes
// /home/ann/.local/share/vpn-orvane.
TEST(Context, IsBuiltFromTheEnvironmentTheExecutableAndTheGivenRunner) {
  bool ran = false;
  const Context context = context_from(
      os::Environment({{"VPN_API_URL", "https://api.test"}, {"HOME", "/home/ann"}, {"https_proxy", "http://p:3"}}),
      std::filesystem::path("/opt/orvane/vpn-orvane"), [&ran](const wg::PrivilegedRequest&) -> Result<wg::PrivilegedRun> {
        ran = true;
        return wg::PrivilegedRun{};
      });
  EXPECT_EQ(context.service.base, "https://api.test");
  EXPECT_EQ(context.service.https_proxy.proxy, "http://p:3");
  EXPECT_EQ(context.service.http_proxy.proxy, "");
  EXPECT_EQ(context.data_dir, "/home/ann/.local/share/vpn-orvane");
  EXPECT_EQ(context.tunnel.executable, std::filesystem::path("/opt/orvane/vpn-orvane"));
  ASSERT_TRUE(context.tunnel.privileged);
  // Calling the stored runner once with an empty request must reach the lambda given here, which
  // is what sets ran.
  ASSERT_TRUE(context.tunnel.privileged({}));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvane::commands
