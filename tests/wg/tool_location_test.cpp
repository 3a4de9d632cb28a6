#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "wg/internal.hpp"
#include "wg/seams.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

constexpr const char* kSystemPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct CandidateCase {
  const char* name;
  // Relative to the executable folder. A trailing "/" makes a folder, a trailing "@" a dangling
  // symbolic link, anything else an empty file.
  std::vector<std::string> entries;
  std::optional<std::string> expected;  // the winning candidate
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, FirstCandidateWithAMarkerWins) {
  TempDir dir;
  // Laid out like an application bundle, so the "../Resources" candidates have somewhere to be.
  const fs::path exe_folder = dir.path() / "Orvane.app/Contents/MacOS";
  fs::create_directories(exe_folder);
  for (const std::string& entry : GetParam().entries) {
    const fs::path path = exe_folder / entry;
    if (entry.ends_with('/')) {
      fs::create_directories(path);
    } else if (entry.ends_with('@')) {
      fs::create_directories(path.parent_path());
      fs::create_symlink(dir.path() / "nowhere", exe_folder / entry.substr(0, entry.size() - 1));
    } else {
      write_file(path, "");
    }
  }
  ScopedSeams seams({.executable = exe_folder / "vpn-orvane"});

  const auto& expected = GetParam().expected;
  if (expected) {
    const std::string dir_text = exe_folder.string() + "/" + *expected;
    EXPECT_EQ(bundled_dir(), dir_text);
    EXPECT_EQ(search_path(), dir_text + ":" + kSystemPath);
  } else {
    EXPECT_EQ(bundled_dir(), std::nullopt);
    EXPECT_EQ(search_path(), kSystemPath);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ToolLocation, Candidates,
    ::testing::Values(
        CandidateCase{"BundleResources", {"../Resources/wg-bin/wg", "../Resources/wg-bin/wg-quick"}, "../Resources/wg-bin"},
        CandidateCase{"BundleResourcesResources", {"../Resources/resources/wg-bin/wg-quick"}, "../Resources/resources/wg-bin"},
        CandidateCase{"BesideExecutable", {"wg-bin/wg"}, "wg-bin"},
        CandidateCase{"ResourcesBesideExecutable", {"resources/wg-bin/wg"}, "resources/wg-bin"},
        CandidateCase{"FirstBeatsThird", {"wg-bin/wg", "wg-bin/wg-quick", "../Resources/wg-bin/wg"}, "../Resources/wg-bin"},
        CandidateCase{"WgExeAloneQualifiesFirst", {"wg-bin/wg.exe", "resources/wg-bin/wg", "resources/wg-bin/wg-quick"}, "wg-bin"},
        CandidateCase{"WireguardExeAloneQualifies", {"resources/wg-bin/wireguard.exe"}, "resources/wg-bin"},
        CandidateCase{"AFolderCountsAsEntry", {"wg-bin/wg/"}, "wg-bin"},
        CandidateCase{"DanglingLinkIsAbsent", {"wg-bin/wg@", "resources/wg-bin/wg-quick"}, "resources/wg-bin"},
        CandidateCase{"EmptyFoldersDoNotQualify", {"wg-bin/", "../Resources/wg-bin/"}, std::nullopt},
        CandidateCase{"OtherToolsAreNoMarkers", {"wg-bin/wireguard-go", "resources/wg-bin/wg-quick.exe"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolLocation, ExecutableWithoutFolderGivesNoShippedTools) {
  ScopedSeams seams({.executable = fs::path("vpn-orvane")});
  EXPECT_EQ(bundled_dir(), std::nullopt);
  EXPECT_EQ(bin_dirs().size(), 6u);
}

TEST(ToolLocation, RunningExecutableIsThisProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "wg_test");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(ToolLocation, CommandTakesTheFirstFolderHoldingWg) {
  testing::FakeTools tools;
  testing::ScopedFakeSeams seams(tools);
  const std::string shipped = tools.tool_dir().string();

  Command wg = command();
  EXPECT_EQ(wg.program, shipped + "/wg");
  EXPECT_EQ(wg.path, shipped + ":" + kSystemPath);
  EXPECT_TRUE(wg.args.empty());

  // A shipped folder with only wg-quick still qualifies; wg then comes from the system folders.
  fs::remove(tools.tool_dir() / "wg");
  std::string expected = "wg";
  for (const auto* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (fs::exists(fs::path(dir) / "wg")) {
      expected = std::string(dir) + "/wg";
      break;
    }
  }
  wg = command();
  EXPECT_EQ(wg.program, expected);
  EXPECT_EQ(wg.path, shipped + ":" + kSystemPath);
}

TEST(ToolLocation, ShippedToolsBecomeExecutable) {
  testing::FakeTools tools;
  testing::ScopedFakeSeams seams(tools);
  for (const auto* name : {"wg", "wg-quick", "README"}) {
    write_file(tools.tool_dir() / name, "");
    fs::permissions(tools.tool_dir() / name, fs::perms(0644));
  }
  ensure_bundled_exec();  // wireguard-go is missing: skipped in silence
  EXPECT_EQ(mode_of(tools.tool_dir() / "wg"), 0755u);
  EXPECT_EQ(mode_of(tools.tool_dir() / "wg-quick"), 0755u);
  EXPECT_EQ(mode_of(tools.tool_dir() / "README"), 0644u);
  EXPECT_FALSE(fs::exists(tools.tool_dir() / "wireguard-go"));

  tools.add_wireguard_go();
  fs::permissions(tools.tool_dir() / "wireguard-go", fs::perms(0600));
  ensure_bundled_exec();
  EXPECT_EQ(mode_of(tools.tool_dir() / "wireguard-go"), 0755u);
}

TEST(ToolLocation, DataFolderIsCreatedOrStillNamed) {
  {
    TempHome home;
    EXPECT_EQ(vpn_dir(), home.data_dir());
    EXPECT_TRUE(fs::is_directory(home.data_dir()));
  }
  // A home that is a plain file: nothing can be made below it, and the path is still given.
  TempDir dir;
  write_file(dir.path() / "home", "");
  testing::ScopedEnv home("HOME", (dir.path() / "home").string());
  testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(vpn_dir(), dir.path() / "home/.local/share/vpn-orvane");
}

}  // namespace
}  // namespace orvane::wg
