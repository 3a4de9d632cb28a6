/*
 * Tests the state file: its exact JSON text, string escaping, round trips through the checked data
 * folder at mode 0600, strict rejection of malformed documents, and where app_data_dir puts the
 * folder. Anything load cannot accept yields an empty State rather than an error. Saves go through
 * save_state, which opens the folder for change first.
 */
#include "store/state.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "store/app_dirs.hpp"
#include "support/data_dir.hpp"
#include "support/temp_home.hpp"

namespace orvane::store {
namespace {

using orvane::testing::mode_of;
using orvane::testing::read_file;
using orvane::testing::save_state;
using orvane::testing::TempHome;
using orvane::testing::write_file;

// Every one of the six fields is set, so a round trip that drops any field fails the comparison.
State full_state() {
  return State{"anon-0123456789abcdef@anon.example", "0123456789abcdef0123456789abcdef", "tok",
               "de-fra", "cHJpdmF0ZQ==", true};
}

TEST(StateFile, MissingFileLoadsEmptyAndCreatesNothing) {
  TempHome home;
  EXPECT_EQ(load(home.data_dir()), State{});
  // load only reads; it must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(StateFile, EmptyStateIsWrittenExactly) {
  TempHome home;
  ASSERT_TRUE(save_state(home.data_dir(), State{}));
  // Absent strings are written as null, not as empty strings, and the text ends at the closing
  // brace with no newline.
  EXPECT_EQ(read_file(home.state_file()),
            "{\n"
            "  \"anon_email\": null,\n"
            "  \"anon_password\": null,\n"
            "  \"token\": null,\n"
            "  \"server_id\": null,\n"
            "  \"private_key\": null,\n"
            "  \"connected\": false\n"
            "}");
}

TEST(StateFile, StringsAreEscapedOnlyWhereJsonRequires) {
  State state;
  state.anon_email = "quote\" back\\ nl\n tab\t bell\x07 del\x7f /slash";
  state.token = "ünï€😀";
  // An empty string stays distinct from an absent one and is written as "" instead of null.
  state.server_id = "";
  const std::string text = encode_state(state);
  // The literal is split so the raw DEL byte sits between raw strings, where an escape would not
  // be read.
  EXPECT_NE(text.find(R"("anon_email": "quote\" back\\ nl\n tab\t bell\u0007 del)" "\x7f" R"( /slash",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"token\": \"ünï€😀\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"server_id\": \"\",\n"), std::string::npos) << text;
  EXPECT_EQ(parse_state(text), state);
}

TEST(StateFile, RoundTripThroughDiskWithOwnerOnlyMode) {
  TempHome home;
  ASSERT_TRUE(save_state(home.data_dir(), full_state()));
  EXPECT_EQ(load(home.data_dir()), full_state());
  EXPECT_EQ(mode_of(home.state_file()), 0600u);

  // Rewriting keeps the mode and leaves no temporary file behind.
  ASSERT_TRUE(save_state(home.data_dir(), State{}));
  EXPECT_EQ(load(home.data_dir()), State{});
  EXPECT_EQ(mode_of(home.state_file()), 0600u);
  std::size_t entries = 0;
  // The lock file is left out of the count, so any entry besides state.json would be a leftover
  // temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) entries += entry.path().filename() != ".lock";
  EXPECT_EQ(entries, 1u);
}

TEST(StateFile, SaveCreatesMissingAncestors) {
  TempHome home;
  ASSERT_TRUE(save_state(home.home() / "a/b/c/vpn-orvane", full_state()));
  EXPECT_TRUE(std::filesystem::exists(home.home() / "a/b/c/vpn-orvane/state.json"));
}

TEST(StateFile, FailedReplaceIsTheSystemDescriptionAndLeavesNoTemporaryFile) {
  TempHome home;
  std::filesystem::create_directories(home.state_file());  // a folder where the file belongs
  const auto saved = save_state(home.data_dir(), full_state());
  ASSERT_FALSE(saved);
  // The text is the system's own wording for EISDIR, passed through unchanged.
  EXPECT_EQ(saved.error().text(), "Is a directory");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) entries += entry.path().filename() != ".lock";
  // The temporary file is removed even though the replace failed.
  EXPECT_EQ(entries, 1u);
}

TEST(StateFile, SaveIntoAFileWhereTheFolderShouldBeFails) {
  TempHome home;
  // A plain file at .local/share blocks making the folder beneath it, and only a non-empty message
  // is checked.
  write_file(home.home() / ".local/share", "not a folder");
  const auto saved = save_state(home.data_dir(), full_state());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text().empty());
}

// Any fault in the document, even a repeated key or trailing text, makes the whole load empty
// instead of keeping the fields that could be read.
TEST(StateFile, StrictReading) {
  const State empty;
  State only_connected;
  only_connected.connected = true;
  State empty_token;
  empty_token.token = "";
  State with_server;
  with_server.server_id = "x";

  struct Case {
    const char* name;
    std::string document;
    State expected;
  } cases[] = {
      {"only connected", R"({"connected": true})", only_connected},
      {"null token is absent", R"({"token": null})", empty},
      {"empty token is present", R"({"token": ""})", empty_token},
      {"extra keys are skipped", R"({"server_id": "x", "extra": {"deep": [1, 2]}})", with_server},
      {"white space after the brace", "{\"server_id\": \"x\"}\n\n  ", with_server},
      {"null connected", R"({"server_id": "x", "connected": null})", empty},
      {"string connected", R"({"server_id": "x", "connected": "true"})", empty},
      {"number server_id", R"({"server_id": 7, "connected": true})", empty},
      {"key twice", R"({"server_id": "x", "server_id": "x"})", empty},
      {"text after the brace", R"({"server_id": "x"} x)", empty},
      {"truncated", R"({"server_id": "x")", empty},
      {"empty file", "", empty},
      {"array", "[]", empty},
      {"not UTF-8", "{\"server_id\": \"\xFF\"}", empty},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so one case's file never feeds the next.
    TempHome home;
    write_file(home.state_file(), c.document);
    EXPECT_EQ(load(home.data_dir()), c.expected) << c.name;
  }
}

TEST(StateFile, ExtraKeysAreDroppedAtTheNextSave) {
  TempHome home;
  write_file(home.state_file(), R"({"extra": 1, "connected": true})");
  // load drops unknown keys, so saving what it returned writes only the six known fields.
  ASSERT_TRUE(save_state(home.data_dir(), load(home.data_dir())));
  EXPECT_EQ(read_file(home.state_file()).find("extra"), std::string::npos);
}

TEST(AppDataDir, FollowsXdgThenHomeThenTheTemporaryFolder) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const struct {
    Env env;
    std::filesystem::path expected;
  } cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/vpn-orvane"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/xdg/data"}}, "/xdg/data/vpn-orvane"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "relative/data"}}, "/home/ann/.local/share/vpn-orvane"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}}, "/home/ann/.local/share/vpn-orvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data_dir(os::Environment(c.env)), c.expected) << c.expected;

  // An empty HOME counts as unset: the password database names the home folder, or, where it
  // names none, the temporary folder stands in.
  const passwd* entry = ::getpwuid(::getuid());
  // The expectation repeats the fallback's checks: a missing entry, a null pw_dir or an empty one
  // all lead to TMPDIR.
  const std::filesystem::path expected = entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0'
                                             ? std::filesystem::path(entry->pw_dir) / ".local/share/vpn-orvane"
                                             : std::filesystem::path("/scratch/vpn-orvane");
  EXPECT_EQ(app_data_dir(os::Environment(Env{{"HOME", ""}, {"TMPDIR", "/scratch"}})), expected);
}

}  // namespace
}  // namespace orvane::store
