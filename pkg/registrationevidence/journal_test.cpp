/*
 * Saves evidence lines into a real temporary folder and compares what lands there with JSON texts
 * written out by hand. Line builds what goes in and Entry what should be stored for the same
 * arguments; the sequence number tells entries apart. The fixture's Save and Read share one key,
 * stamp and position, so successive saves in a case extend the same journal. Failure cases first
 * plant a file, a link, an oversized journal or a leftover, then check the error and, in several
 * of them, that the earlier content is unchanged.
 */
#include "pkg/registrationevidence/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::registrationevidence {
namespace {

using testing::FailsWith;
using testing::IsOk;

// Entry and the exact-bytes case spell these two values out, so a change here has to be made there
// too.
const registrationEvidenceStamp kStamp{"1.2.3", "abc"};
// The last field, the pending path, is empty, which is why kLifecycleJSON has no such member.
const registrationEvidenceLifecycle kPosition{"op-1", "srv", "r1", "attached", "/a", ""};
// Written out instead of produced by the encoder, so that a renamed or reordered member makes the
// comparisons fail.
constexpr std::string_view kLifecycleJSON =
    R"({"operation":"op-1","server":"srv","repo":"r1","state":"attached","root":"/a"})";

// The members are deliberately not in sorted order here; Entry shows where each one ends up.
std::string Line(int seq, bool healthy, bool anomaly, std::string_view phase = "after") {
  return R"({"schema":"tavrel.registration-evidence/v1","phase":")" + std::string(phase) + R"(","seq":)" +
         std::to_string(seq) + R"(,"healthy":)" + (healthy ? "true" : "false") + R"(,"anomaly":)" +
         (anomaly ? "true" : "false") + "}";
}

// The entry a Line becomes: its members and the stamps, sorted by name.
std::string Entry(int seq, bool healthy, bool anomaly, std::string_view phase = "after") {
  // The stamps fall between the line's own members: daemon_version after anomaly, helper_sha256
  // and lifecycle after healthy.
  return R"({"anomaly":)" + std::string(anomaly ? "true" : "false") + R"(,"daemon_version":"1.2.3","healthy":)" +
         (healthy ? "true" : "false") + R"(,"helper_sha256":"abc","lifecycle":)" + std::string(kLifecycleJSON) +
         R"(,"phase":")" + std::string(phase) + R"(","schema":"tavrel.registration-evidence/v1","seq":)" +
         std::to_string(seq) + "}";
}

class JournalTest : public ::testing::Test {
 protected:
  // Only the path is formed; the folder does not exist until a Save or the case itself creates it,
  // which some cases rely on.
  std::filesystem::path Dir() const { return tmp_.path() / "cfapi-registration-evidence"; }
  std::filesystem::path JournalPath() const { return Dir() / key_; }
  base::Status Save(std::string_view line) { return saveRegistrationEvidence(Dir(), key_, line, kStamp, kPosition); }
  registrationEvidenceFile Read() {
    auto j = readRegistrationEvidence(Dir(), key_);
    EXPECT_THAT(j, IsOk());
    // After a failed read an empty journal is returned, so the case goes on to fail its
    // comparisons instead of reading a value that is not there.
    return j ? *j : registrationEvidenceFile{};
  }

  testing::TempDir tmp_;
  std::string key_ = registrationEvidenceKey("/a");
};

TEST(RegistrationEvidenceKeyTest, CleanedLowerCasedDigestOfTheRoot) {
  const std::string want = base::Sha256Hex("/home/ülla/anchor") + ".json";
  EXPECT_EQ(registrationEvidenceKey("/home/ülla/anchor"), want);
  // Covers three differences at once: a non-ASCII capital, a doubled slash and a trailing slash.
  EXPECT_EQ(registrationEvidenceKey("/Home/ÜLLA//anchor/"), want);
  // The ".." is resolved on the text alone; none of these paths has to exist.
  EXPECT_EQ(registrationEvidenceKey("/home/ülla/x/../anchor"), want);
  // 64 hexadecimal digits and the five characters of ".json".
  EXPECT_EQ(want.size(), 69u);
  EXPECT_NE(registrationEvidenceKey("/home/ülla/anchor2"), want);
  // The trailing slash matters: the folder must land beside "servers", not in it.
  EXPECT_EQ(registrationEvidenceDirectory("/d/tavrel/servers/"), "/d/tavrel/cfapi-registration-evidence");
}

TEST_F(JournalTest, FirstLineGivesTheExactByteFormOwnerOnly) {
  // Each oddity has a purpose: spaces to be compacted, a daemon_version to be replaced, a nested
  // object whose members are out of order, characters that get escaped, and the largest 64-bit
  // unsigned number, which a double could not hold exactly.
  const std::string line =
      R"({"schema":"tavrel.registration-evidence/v1", "phase":"after","healthy":true,"anomaly":false,)"
      R"("daemon_version":"helper's","z":{"b":1,"a":[1, 2],"t":"<&>"},"file_id":18446744073709551615})";
  ASSERT_THAT(Save(line), IsOk());
  // The top level is sorted but "z" keeps b before a, the helper's daemon_version has given way to
  // the stamp, and file_id still has all its digits.
  const std::string entry =
      R"({"anomaly":false,"daemon_version":"1.2.3","file_id":18446744073709551615,"healthy":true,)"
      R"("helper_sha256":"abc","lifecycle":)" +
      std::string(kLifecycleJSON) +
      R"(,"phase":"after","schema":"tavrel.registration-evidence/v1","z":{"b":1,"a":[1,2],"t":"\u003c\u0026\u003e"}})";
  // One healthy line appears twice, as last_healthy and as the only recent entry; the two anomaly
  // members are absent because their texts are empty.
  EXPECT_EQ(
      testing::ReadFile(JournalPath()),
      R"({"schema":"tavrel.registration-journal/v1","daemon_version":"1.2.3","helper_sha256":"abc","lifecycle":)" +
          std::string(kLifecycleJSON) + R"(,"last_healthy":)" + entry + R"(,"recent":[)" + entry + "]}");
  EXPECT_THAT(privatefile::Verify(Dir()), IsOk());
  EXPECT_THAT(privatefile::Verify(JournalPath()), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file is gone after the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()), {}), 1);
}

TEST_F(JournalTest, KeepsLastHealthyFirstAnomalyTheHealthyBeforeItAndTheEightMostRecent) {
  // An anomaly before any healthy line has no healthy entry before it.
  ASSERT_THAT(Save(Line(0, false, false, "observation")), IsOk());
  EXPECT_EQ(Read().before_anomaly, "");
  ASSERT_THAT(Save(Line(1, true, false)), IsOk());
  ASSERT_THAT(Save(Line(2, true, false)), IsOk());
  ASSERT_THAT(Save(Line(3, false, true)), IsOk());
  ASSERT_THAT(Save(Line(4, false, true)), IsOk());
  registrationEvidenceFile j = Read();
  EXPECT_EQ(j.first_anomaly, Entry(3, false, true));
  EXPECT_EQ(j.before_anomaly, Entry(2, true, false));
  EXPECT_EQ(j.last_healthy, Entry(2, true, false));
  ASSERT_EQ(j.recent.size(), 5u);

  for (int seq = 5; seq <= 9; ++seq) ASSERT_THAT(Save(Line(seq, seq % 2 == 1, false)), IsOk());
  j = Read();
  EXPECT_EQ(j.first_anomaly, Entry(3, false, true));
  EXPECT_EQ(j.before_anomaly, Entry(2, true, false));
  EXPECT_EQ(j.last_healthy, Entry(9, true, false));
  ASSERT_EQ(j.recent.size(), 8u);
  for (int seq = 2; seq <= 9; ++seq) {
    // Rebuilds the flags each line was saved with: 2, 5, 7 and 9 healthy, 3 and 4 anomalies.
    const bool healthy = seq == 2 || (seq >= 5 && seq % 2 == 1);
    EXPECT_EQ(j.recent[seq - 2], Entry(seq, healthy, seq == 3 || seq == 4));
  }
  // Decoding and encoding again must reproduce the file byte for byte, or each save would alter
  // the entries it carries over.
  EXPECT_EQ(testing::ReadFile(JournalPath()), encodeRegistrationEvidenceFile(j));
}

// An evidence line of exactly size bytes.
std::string PaddedLine(size_t size, char fill) {
  const std::string head = R"({"schema":"tavrel.registration-evidence/v1","p":")";
  // The 2 stands for the closing quote and brace. The head has 49 characters, so 32768 leaves
  // 32717 for the fill; a size below 51 would make the unsigned subtraction wrap around.
  return head + std::string(size - head.size() - 2, fill) + "\"}";
}

TEST_F(JournalTest, LinesThatAreNotEvidenceAreNotStored) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"not json", "register: done"},
      {"array", "[1]"},
      {"no schema", R"({"healthy":true})"},
      {"other schema", R"({"schema":"tavrel.registration-evidence/v2","healthy":true})"},
      {"schema not a string", R"({"schema":1})"},
      {"healthy not a boolean", R"({"schema":"tavrel.registration-evidence/v1","healthy":"yes"})"},
      {"anomaly not a boolean", R"({"schema":"tavrel.registration-evidence/v1","anomaly":1})"},
      {"trailing data", Line(1, true, false) + " {}"},
      {"member named twice", R"({"schema":"tavrel.registration-evidence/v1","healthy":true,"healthy":false})"},
      {"over the line limit", PaddedLine(kEvidenceLineLimit + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Save(c.line), IsOk());
    // The folder is shared by all the cases and must still be missing after each, which shows that
    // a line is judged before anything is created.
    EXPECT_FALSE(std::filesystem::exists(Dir()));
  }
  // A line of exactly the limit is stored.
  ASSERT_THAT(Save(PaddedLine(kEvidenceLineLimit, 'x')), IsOk());
  // The padded line has neither flag, yet it is kept: the schema alone makes it evidence, and
  // absent flags count as false.
  EXPECT_EQ(Read().recent.size(), 1u);
}

TEST_F(JournalTest, RefusesAFolderThatIsAFileOrALink) {
  testing::WriteFile(Dir(), "x");
  EXPECT_THAT(Save(Line(1, true, false)), FailsWith("evidence directory is not a plain directory"));
  std::filesystem::remove(Dir());
  std::filesystem::create_directory(tmp_.path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp_.path() / "elsewhere", Dir());
  // The link leads to a real directory, so this passes only if the link itself is examined and not
  // its target.
  EXPECT_THAT(Save(Line(1, true, false)), FailsWith("evidence directory is not a plain directory"));
  // Confirms that nothing was written through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(JournalTest, RootLimitRefusesOnlyNewRoots) {
  ASSERT_THAT(Save(Line(1, true, false)), IsOk());
  // 126 files beside the first journal make 127 names. Their content does not matter, because only
  // names are counted.
  for (int i = 1; i < 127; ++i) testing::WriteFile(Dir() / ("other-" + std::to_string(i)), "");
  // 127 names: one more root fits.
  const std::string second = registrationEvidenceKey("/b");
  // At 127 the new root is accepted and brings the folder to 128, which is where the next new root
  // is refused.
  ASSERT_THAT(saveRegistrationEvidence(Dir(), second, Line(1, true, false), kStamp, kPosition), IsOk());
  EXPECT_THAT(saveRegistrationEvidence(Dir(), registrationEvidenceKey("/c"), Line(1, true, false), kStamp, kPosition),
              FailsWith("evidence root limit reached"));
  // The folder is full, but this root already has its journal, so no count is made.
  EXPECT_THAT(Save(Line(2, true, false)), IsOk());
  EXPECT_EQ(Read().recent.size(), 2u);
}

TEST_F(JournalTest, SizeLimitsOnWriteAndRead) {
  // Escaping grows a line of 32 KiB of "<" to about 190 KiB in the journal.
  const std::string line = PaddedLine(kEvidenceLineLimit, '<');
  ASSERT_THAT(Save(line), IsOk());
  ASSERT_THAT(Save(line), IsOk());
  const std::string before = testing::ReadFile(JournalPath());
  EXPECT_THAT(Save(line), FailsWith("evidence size limit reached"));
  // The size is checked before the temporary file is made, so the refused save leaves the journal
  // as it was.
  EXPECT_EQ(testing::ReadFile(JournalPath()), before);

  // Spaces are not valid JSON either, so the expected message also shows that the length is
  // checked before the parsing.
  testing::WriteFile(JournalPath(), std::string(kJournalLimit + 1, ' '));
  EXPECT_THAT(readRegistrationEvidence(Dir(), key_), FailsWith("evidence exceeds limit"));
  EXPECT_THAT(Save(Line(1, true, false)), FailsWith("evidence exceeds limit"));
}

TEST_F(JournalTest, ReadsStrictlyButKeepsToItsOwnMembers) {
  // No save has run yet, so the folder has to be made before journals can be planted in it.
  std::filesystem::create_directory(Dir());
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // empty: reads
  } cases[] = {
      {"unknown members", R"({"schema":"tavrel.registration-journal/v1","later":[1],"recent":[{"a":1}]})", ""},
      {"other schema", R"({"schema":"tavrel.registration-journal/v2","recent":[]})", "unknown evidence schema"},
      {"no schema", R"({"recent":[]})", "unknown evidence schema"},
      {"trailing data", R"({"schema":"tavrel.registration-journal/v1"} {})", "json: trailing data after value"},
      {"member twice", R"({"schema":"tavrel.registration-journal/v1","recent":[],"recent":[]})",
       "json: duplicate member \"recent\""},
      {"entry not an object", R"({"schema":"tavrel.registration-journal/v1","last_healthy":"x"})",
       "evidence journal: member \"last_healthy\" must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(JournalPath(), c.bytes);
    auto j = readRegistrationEvidence(Dir(), key_);
    if (c.error.empty()) {
      ASSERT_THAT(j, IsOk());
      // The unknown member "later" is tolerated and recent still reads in full.
      EXPECT_EQ(j->recent, std::vector<std::string>{R"({"a":1})"});
    } else {
      // The save must give the same error as the read, since it reads the journal before adding to
      // it.
      EXPECT_THAT(j, FailsWith(c.error));
      // A journal this daemon cannot read is never overwritten.
      EXPECT_THAT(Save(Line(1, true, false)), FailsWith(c.error));
      EXPECT_EQ(testing::ReadFile(JournalPath()), c.bytes);
    }
  }
  auto missing = readRegistrationEvidence(Dir(), registrationEvidenceKey("/none"));
  ASSERT_FALSE(missing);
  // Save depends on this distinction: only a missing journal may be started afresh, while other
  // read errors stop it.
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // A link in the journal's place is not followed.
  std::filesystem::remove(JournalPath());
  // The target is a valid journal, so if the link were followed the read would succeed; only the
  // link can be the cause of the failure.
  testing::WriteFile(tmp_.path() / "outside.json", R"({"schema":"tavrel.registration-journal/v1"})");
  std::filesystem::create_symlink(tmp_.path() / "outside.json", JournalPath());
  EXPECT_FALSE(readRegistrationEvidence(Dir(), key_));
  // The refused link does not count as a missing journal, so the save stops instead of replacing
  // it.
  EXPECT_FALSE(Save(Line(1, true, false)));
}

TEST_F(JournalTest, ALeftoverPendingFileCostsOneLineAndNeverTheJournal) {
  ASSERT_THAT(Save(Line(1, true, false)), IsOk());
  const std::string before = testing::ReadFile(JournalPath());
  // A write that crashed between its creation and its rename.
  const std::filesystem::path pending = Dir() / ("." + key_ + ".pending");
  // The cut-off JSON is never parsed; the name alone makes the exclusive creation fail.
  testing::WriteFile(pending, "{\"schema\":\"tavrel.regis");

  auto st = Save(Line(2, false, true));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsExist(st.error())) << st.error().Message();
  EXPECT_EQ(testing::ReadFile(JournalPath()), before);
  EXPECT_FALSE(std::filesystem::exists(pending));

  ASSERT_THAT(Save(Line(3, false, true)), IsOk());
  const registrationEvidenceFile j = Read();
  EXPECT_EQ(j.first_anomaly, Entry(3, false, true));
  EXPECT_EQ(j.before_anomaly, Entry(1, true, false));
  EXPECT_EQ(j.recent.size(), 2u);
}

}  // namespace
}  // namespace tavrel::registrationevidence
