// The data folder holds the account's secrets and the tunnel's private key, and root acts on what
// it holds: what it accepts, and what it never follows.
#include "store/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/state.hpp"
#include "support/data_dir.hpp"
#include "support/temp_home.hpp"

namespace orvane::store {
namespace {

namespace fs = std::filesystem;
using orvane::testing::mode_of;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Every field is set, so a save that lands in the wrong place, or a load that reads one, shows up
// as a State that differs from the empty one.
const State kSecrets{"anon-0123456789abcdef@anon.example", "pw", "tok", "de-fra", "cHJpdmF0ZQ==", true};

TEST(DataDir, IsMadePrivateWithItsMissingAncestors) {
  TempDir dir;
  const fs::path folder = dir.path() / "share/vpn-orvane";
  // Use::change makes the folder and its missing parent "share", and leaves the folder at mode
  // 0700, owner only.
  ASSERT_TRUE(DataDir::open(folder, Use::change));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(DataDir::open(dir.path() / "absent", Use::read)) << "reading makes nothing";
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(DataDir, AFolderThatOthersCanChangeOrThatIsALinkIsRefused) {
  TempDir dir;
  const fs::path folder = dir.path() / "vpn-orvane";
  // Each case arranges the folder at `folder`, possibly pointing it at `elsewhere`, and gives the
  // reason that the refusal text must end with.
  const struct {
    const char* name;
    void (*arrange)(const fs::path& folder, const fs::path& elsewhere);
    const char* why;
  } cases[] = {
      {"writable by the group", [](const fs::path& f, const fs::path&) { fs::create_directory(f); ::chmod(f.c_str(), 0770); },
       "other users can change it"},
      {"writable by everyone", [](const fs::path& f, const fs::path&) { fs::create_directory(f); ::chmod(f.c_str(), 0777); },
       "other users can change it"},
      {"a link to another folder",
       [](const fs::path& f, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, f);
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are cleared first because the previous case left a folder or link there, and
    // create_directory would otherwise keep the old one with its old mode.
    fs::remove_all(folder);
    fs::remove_all(dir.path() / "elsewhere");
    c.arrange(folder, dir.path() / "elsewhere");
    // Both uses must refuse, so the check runs before a read as well as before creating or
    // writing.
    for (const Use use : {Use::read, Use::change}) {
      const auto opened = DataDir::open(folder, use);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "The data folder " + folder.string() + " is not safe to use: " + c.why + ".");
    }
    // Nothing is read from it or written into it.
    EXPECT_FALSE(testing::save_state(folder, kSecrets));
    // load takes a path here and gives an empty State when the folder is refused.
    EXPECT_EQ(load(folder), State{});
    // In the link case, this shows that nothing reached the link's target either.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/state.json"));
  }
}

// The shared temporary folder stands in when there is no home: another user may have made
// "vpn-orvane" there first.
TEST(DataDir, AFolderOfAnotherUserIsRefused) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const fs::path folder = dir.path() / "vpn-orvane";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  // At 0700 the folder would pass the mode check, so the owner is the only thing that makes it
  // unsafe.
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto opened = DataDir::open(folder, Use::change);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "The data folder " + folder.string() + " is not safe to use: it belongs to another user.");
}

TEST(DataDir, FilesAreNeverReachedThroughALink) {
  TempDir dir;
  const fs::path folder = dir.path() / "vpn-orvane";
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "the victim's own file");
  fs::create_directory(folder);
  // Links for both the final name and the temporary name aim outside the folder, and
  // orvanevpn.conf links to a file inside it.
  fs::create_symlink(victim, folder / "state.json");
  fs::create_symlink(victim, folder / ".state.json.new");
  write_file(folder / "old-state.json", R"({"connected": true})");
  fs::create_symlink(folder / "old-state.json", folder / "orvanevpn.conf");

  const auto held = DataDir::open(folder, Use::change);
  ASSERT_TRUE(held);
  EXPECT_EQ(load(*held), State{}) << "a link is not read";
  // Even a link whose target lies inside the folder is not read.
  EXPECT_FALSE(held->read("orvanevpn.conf", 1024));
  // save must replace the link with a regular file rather than write through it, so the victim
  // keeps its text and state.json stops being a link.
  ASSERT_TRUE(save(*held, kSecrets));
  EXPECT_EQ(read_file(victim), "the victim's own file");
  EXPECT_FALSE(fs::is_symlink(folder / "state.json"));
  EXPECT_EQ(load(*held), kSecrets);
}

TEST(DataDir, TemporaryFilesLeftByACrashGoAtTheNextSave) {
  TempDir dir;
  const fs::path folder = dir.path() / "vpn-orvane";
  fs::create_directory(folder);
  // Names shaped like leftovers of an interrupted save: the fixed .new name and six-character
  // suffixes.
  for (const char* left : {".state.json.new", ".state.json.Ab12Cd", ".state.json.zzzzzz"}) {
    write_file(folder / left, "secrets of a save that never finished");
  }
  // This name must survive the save, so the cleanup does not remove everything with the
  // .state.json. prefix.
  write_file(folder / ".state.json.keep-me", "not ours");
  ASSERT_TRUE(testing::save_state(folder, kSecrets));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".state.json.keep-me", "state.json"}));
  EXPECT_EQ(mode_of(folder / "state.json"), 0600u);
}

TEST(DataDir, ReplacedFilesGetTheirModeWhateverTheUmask) {
  TempDir dir;
  const auto held = DataDir::open(dir.path() / "vpn-orvane", Use::change);
  ASSERT_TRUE(held);
  // With umask 077 a requested 0755 would become 0700 (0755 & ~077), so the rewrite under it shows
  // that replace sets the mode itself.
  const mode_t before = ::umask(0);
  const bool written = held->replace("orvane-wg.sh", "#!/bin/sh\n", 0755) && held->replace("orvanevpn.conf", "x", 0600);
  ::umask(077);
  const bool script_rewritten = bool(held->replace("orvane-wg.sh", "#!/bin/sh\n", 0755));
  ::umask(before);
  ASSERT_TRUE(written && script_rewritten);
  EXPECT_EQ(mode_of(dir.path() / "vpn-orvane/orvane-wg.sh"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "vpn-orvane/orvanevpn.conf"), 0600u);
}

}  // namespace
}  // namespace orvane::store
