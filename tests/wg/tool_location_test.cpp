/*
 * Checks how the wg tool folder is found beside an executable. The parameterized cases lay out
 * entries under a temp tree shaped like an application bundle, then expect bundled_dir and
 * search_path to pick the first candidate folder that holds a marker entry. The other tests cover
 * an executable with no folder or none at all, how command resolves the wg program, and how
 * ensure_bundled_exec sets mode 0755 only on the tool names. FakeTools supplies a ready shipped
 * folder for the last two tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;

// The system folders that search_path appends, colon-separated, after a bundled folder. With no
// bundled folder this string is the entire result.
constexpr const char* kSystemPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct CandidateCase {
  const char* name;
  // Relative to the executable folder. A trailing "/" makes a folder, a trailing "@" a dangling
  // symbolic link, anything else an empty file.
  std::vector<std::string> entries;
  // nullopt means no candidate qualifies, so nothing is prepended to the system folders.
  std::optional<std::string> expected;  // the winning candidate
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, FirstCandidateWithAMarkerWins) {
  TempDir dir;
  // Laid out like an application bundle, so the "../Resources" candidates have somewhere to be.
  const fs::path exe_folder = dir.path() / "Orvane.app/Contents/MacOS";
  fs::create_directories(exe_folder);
  for (const std::string& entry : GetParam().entries) {
    const fs::path path = exe_folder / entry;
    // Only the last character is checked, so "wg-bin/wg/" becomes a folder named wg. The
    // AFolderCountsAsEntry case relies on this.
    if (entry.ends_with('/')) {
      fs::create_directories(path);
    } else if (entry.ends_with('@')) {
      // create_symlink does not create missing parents. The link drops the "@" and points at a
      // path that is never created, so it dangles.
      fs::create_directories(path.parent_path());
      fs::create_symlink(dir.path() / "nowhere", exe_folder / entry.substr(0, entry.size() - 1));
    } else {
      write_file(path, "");
    }
  }
  // Only the executable's folder matters here, so the file itself is never written.
  const TunnelControl tools{.executable = exe_folder / "vpn-orvane", .privileged = {}};

  const auto& expected = GetParam().expected;
  if (expected) {
    // The expected text keeps any "..", so "../Resources/wg-bin" must come back as exe_folder +
    // "/../Resources/wg-bin", unnormalized.
    const std::string dir_text = exe_folder.string() + "/" + *expected;
    EXPECT_EQ(bundled_dir(tools), dir_text);
    EXPECT_EQ(search_path(tools), dir_text + ":" + kSystemPath);
  } else {
    EXPECT_EQ(bundled_dir(tools), std::nullopt);
    EXPECT_EQ(search_path(tools), kSystemPath);
  }
}

// The lambda turns each case name into the test name, so names must be valid identifiers.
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

TEST(ToolLocation, UnknownExecutableOrOneWithoutFolderGivesNoShippedTools) {
  for (const TunnelControl& tools : {TunnelControl{.executable = fs::path("vpn-orvane"), .privileged = {}},
                             TunnelControl{.executable = std::nullopt, .privileged = {}}}) {
    EXPECT_EQ(bundled_dir(tools), std::nullopt);
    // Six entries equal the six system folders, so no bundled folder was added. The path
    // "vpn-orvane" has an empty parent, which counts as no folder.
    EXPECT_EQ(bin_dirs(tools).size(), 6u);
  }
}

TEST(ToolLocation, CommandTakesTheFirstFolderHoldingWg) {
  testing::FakeTools fakes;
  const TunnelControl tools = fakes.control();
  const std::string shipped = fakes.tool_dir().string();

  os::Command wg = command(tools);
  EXPECT_EQ(wg.program, shipped + "/wg");
  // The shipped folder comes first, so a tool found there shadows the system copies.
  EXPECT_EQ(wg.path, shipped + ":" + kSystemPath);
  EXPECT_TRUE(wg.args.empty());

  // A shipped folder with only wg-quick still qualifies; wg then comes from the system folders.
  fs::remove(fakes.tool_dir() / "wg");
  // This falls back to a bare "wg" when no system folder has one. The loop follows kSystemPath's
  // order and stops at the first hit.
  std::string expected = "wg";
  for (const auto* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (fs::exists(fs::path(dir) / "wg")) {
      expected = std::string(dir) + "/wg";
      break;
    }
  }
  wg = command(tools);
  EXPECT_EQ(wg.program, expected);
  // wg-quick still marks the folder, so it stays at the front of the path.
  EXPECT_EQ(wg.path, shipped + ":" + kSystemPath);
}

TEST(ToolLocation, ShippedToolsBecomeExecutable) {
  testing::FakeTools fakes;
  const TunnelControl tools = fakes.control();
  // README is not a tool name, so its 0644 mode must survive untouched.
  for (const auto* name : {"wg", "wg-quick", "README"}) {
    write_file(fakes.tool_dir() / name, "");
    fs::permissions(fakes.tool_dir() / name, fs::perms(0644));
  }
  ensure_bundled_exec(tools);  // wireguard-go is missing: skipped in silence
  EXPECT_EQ(mode_of(fakes.tool_dir() / "wg"), 0755u);
  EXPECT_EQ(mode_of(fakes.tool_dir() / "wg-quick"), 0755u);
  EXPECT_EQ(mode_of(fakes.tool_dir() / "README"), 0644u);
  EXPECT_FALSE(fs::exists(fakes.tool_dir() / "wireguard-go"));

  fakes.add_wireguard_go();
  // 0600 shows that the mode is set to exactly 0755, not merely given execute bits.
  fs::permissions(fakes.tool_dir() / "wireguard-go", fs::perms(0600));
  ensure_bundled_exec(tools);
  EXPECT_EQ(mode_of(fakes.tool_dir() / "wireguard-go"), 0755u);
}

}  // namespace
}  // namespace orvane::wg
