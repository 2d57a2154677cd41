// state_test.cpp: the update state file and its refusals of rollbacks.
#include "pkg/clientupdate/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::clientupdate {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

TEST(StateStore, MissingFileIsAFreshStateAndSavesAsTheRecordGives) {
  TempDir tmp;
  // The "update" folder does not exist yet, so this covers both Load with no folder at all and
  // Save creating it.
  const StateStore store{tmp / "update" / "state.json"};
  auto fresh = store.Load();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, State{});
  const Envelope e{"r-7", 7, 2};
  EXPECT_THAT(fresh->Check(&e), IsOk());
  auto next = fresh->Advance(&e, "  1.2.3\n");
  ASSERT_TRUE(next);
  ASSERT_THAT(store.Save(*next), IsOk());
  // Compared byte for byte, which also fixes the order of the members and shows the blanks around
  // the version trimmed by Advance.
  EXPECT_EQ(ReadFile(store.Path),
            "{\n  \"schema\": 1,\n  \"highest_sequence\": 7,\n  \"security_epoch\": 2,\n  \"release_id\": \"r-7\",\n"
            "  \"installed_version\": \"1.2.3\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(store.Path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *next);
  // The unset members are left out.
  ASSERT_THAT(store.Save(State{}), IsOk());
  // This Save goes over the file written above, so it also shows that nothing of the longer record
  // remains. The numbers are written even at zero.
  EXPECT_EQ(ReadFile(store.Path), "{\n  \"schema\": 1,\n  \"highest_sequence\": 0,\n  \"security_epoch\": 0\n}\n");
}

TEST(StateStore, DamagedFiles) {
  // Each row pairs a file's bytes with the error Load must give. Trailing data appears twice, as a
  // second valid value and as plain junk, because both must end in the same message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":2,"highest_sequence":1,"security_epoch":1})", "unsupported client update state schema 2"},
      {R"({"schema":1,"highest_sequence":1,"security_epoch":1,"extra":1})",
       "decode client update state: unknown member \"extra\""},
      {R"({"schema":1} {"schema":1})", "client update state contains trailing data"},
      {R"({"schema":1} x)", "client update state contains trailing data"},
      {R"({"schema":1,"schema":1})", "decode client update state: json: duplicate member \"schema\""},
      {R"({"schema":1,"highest_sequence":-1})",
       "decode client update state: member \"highest_sequence\" must be an unsigned 64-bit integer"},
      {R"({"schema":1,"release_id":7})", "decode client update state: member \"release_id\" must be a string"},
      {"[1]", "decode client update state: value is not an object"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    TempDir tmp;
    WriteFile(tmp / "state.json", bytes);
    EXPECT_THAT(StateStore{tmp / "state.json"}.Load(), FailsWith(want));
  }
  // The highest numbers a uint64 holds read back whole.
  TempDir tmp;
  // This is 2^64 - 1, twice INT64_MAX plus one, so a reader that went through a signed number
  // would refuse or change it.
  WriteFile(tmp / "state.json", R"({"schema":1,"highest_sequence":18446744073709551615,"security_epoch":1})");
  auto big = StateStore{tmp / "state.json"}.Load();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->HighestSequence, UINT64_MAX);
  // A state file is never read through a link.
  fs::create_symlink(tmp / "state.json", tmp / "link.json");
  // The link's target is the file that has just loaded, so the link itself is the only reason left
  // to fail. Only the file name is looked for in the message.
  EXPECT_THAT(StateStore{tmp / "link.json"}.Load(), FailsContaining("link.json"));
}

TEST(State, CheckTable) {
  // The values follow State's field order: schema, sequence, epoch, release, installed version.
  // Sequence and epoch have the same type, so swapping them would still compile.
  const State s{1, 10, 3, "r-10", "1.0"};
  const std::vector<std::pair<Envelope, std::string>> cases = {
      {{"r-11", 11, 3}, ""},
      {{"r-10", 10, 3}, ""},
      {{"r-10", 10, 4}, ""},
      {{"r-9", 9, 3}, "release sequence rollback: 9 < 10"},
      {{"r-11", 11, 2}, "security epoch rollback: 2 < 3"},  // the epoch is tested first
      {{"other", 10, 3}, "release sequence fork: r-10 and other use sequence 10"},
  };
  for (const auto& [e, want] : cases) {
    SCOPED_TRACE(e.ReleaseID);
    if (want.empty()) {
      EXPECT_THAT(s.Check(&e), IsOk());
    } else {
      EXPECT_THAT(s.Check(&e), FailsWith(want));
    }
  }
  EXPECT_THAT(s.Check(nullptr), FailsWith("release envelope is nil"));
  // With no release recorded there is nothing to compare at an equal sequence, so an envelope of
  // another name is no fork.
  const State no_id{1, 10, 3, "", ""};
  const Envelope same{"any", 10, 3};
  EXPECT_THAT(no_id.Check(&same), IsOk());
}

TEST(State, AdvanceKeepsTheReleaseOfAnEqualSequence) {
  const State s{1, 10, 3, "r-10", "1.0"};
  const Envelope same{"r-10", 10, 5};
  auto next = s.Advance(&same, "1.0.1");
  ASSERT_TRUE(next);
  // The sequence stays at 10, so the release stays too, while the epoch goes from 3 to 5 and the
  // version is replaced.
  EXPECT_EQ(*next, (State{1, 10, 5, "r-10", "1.0.1"}));
  const Envelope newer{"r-12", 12, 3};
  // Starts again from s, which Advance leaves unchanged. From next, whose epoch is 5, this
  // envelope's epoch 3 would be refused as a rollback.
  EXPECT_EQ(*s.Advance(&newer, "1.2"), (State{1, 12, 3, "r-12", "1.2"}));
  const Envelope older{"r-9", 9, 3};
  EXPECT_THAT(s.Advance(&older, "0.9").transform([](auto&&) {}), FailsWith("release sequence rollback: 9 < 10"));
}

TEST(StateStore, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  const StateStore store{tmp / "state.json"};
  ASSERT_THAT(store.Save(State{1, 1, 1, "r-1", "1"}), IsOk());
  // A folder where the rename must land makes the rename fail.
  const StateStore blocked{tmp / "blocked"};
  fs::create_directories(tmp / "blocked" / "inside");
  EXPECT_FALSE(blocked.Save(State{}));
  // Both stores write into this one folder, so a temporary left by either Save would show up here.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-state-")) << e.path();
  }
  EXPECT_EQ(store.Load()->ReleaseID, "r-1");
}

}  // namespace
}  // namespace tavrel::clientupdate
