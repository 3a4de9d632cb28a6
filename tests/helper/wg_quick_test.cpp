#include "helper/wg_quick.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "contract/tunnel_check.hpp"
#include "support/temp_home.hpp"
#include "support/tunnel_fixture.hpp"

namespace orvane::helper {
namespace {

using orvane::testing::TempDir;
using orvane::testing::write_file;

contract::TunnelConfig checked(const std::string& text) {
  auto config = contract::check_tunnel(text);
  EXPECT_TRUE(config) << config.error().text();
  return config.value_or(contract::TunnelConfig{});
}

// wg-quick's copy comes from the checked values: the resolved endpoint in place of a name, the
// socket's mark, every address with its length, and no DNS line, which would have wg-quick call
// resolvconf; `wg setconf` reads the same without wg-quick's Address line.
TEST(WgQuickCopy, IsRenderedFromTheCheckedValues) {
  std::string written = orvane::testing::tunnel_config(&text::TunnelSettings::endpoint, "vpn.example:51820");
  written.replace(written.find("Address = 10.66.66.2/32"), 23, "Address = 10.66.66.2, fd00::2/64");
  const auto config = checked(written);
  const Destination endpoint{"2001:db8::9", 51820, Family::v6};

  const std::string copy = wg_quick_copy(config, endpoint, 20310);
  EXPECT_TRUE(copy.starts_with("[Interface]\nPrivateKey = " + config.private_key +
                               "\nAddress = 10.66.66.2/32, fd00::2/64\nFwMark = 20310\n\n[Peer]\n"))
      << copy;
  EXPECT_NE(copy.find("\nEndpoint = [2001:db8::9]:51820\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("DNS"), std::string::npos);
  EXPECT_EQ(copy.find("vpn.example"), std::string::npos);

  const std::string setconf = wg_setconf_text(config, endpoint, 20310);
  EXPECT_EQ(setconf.find("Address"), std::string::npos);
  EXPECT_NE(setconf.find("FwMark = 20310\n"), std::string::npos);
  EXPECT_EQ(wg_quick_copy(config, endpoint, std::nullopt).find("FwMark"), std::string::npos);
}

// The running tunnel's record is read as hostile too: one that the check refuses is not used, so
// a switch then takes the road through wg-quick.
TEST(RunningTunnel, ARecordThatTheCheckRefusesIsNotUsed) {
  TempDir dir;
  const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string good = orvane::testing::tunnel_config(&text::TunnelSettings::allowed_ips, "0.0.0.0/0");
  ASSERT_TRUE(record_running_tunnel(folder, good));
  EXPECT_EQ(running_tunnel(folder), checked(good));

  std::string hostile = good;
  hostile.replace(hostile.find("Address = 10.66.66.2/32"), 23, "Address = 10.66.66.2/32, -x$(id)/32");
  write_file(dir.path() / kRunningName, hostile);
  EXPECT_EQ(running_tunnel(folder), std::nullopt);
  write_file(dir.path() / kRunningName, "");
  EXPECT_EQ(running_tunnel(folder), std::nullopt);
}

}  // namespace
}  // namespace orvane::helper
