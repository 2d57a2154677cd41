// The local states' walk over real folders (which files a slice takes and
// in what order, where the next slice resumes, when a pass ends), the turn
// on a fake clock, a slice whose file-states answer from a script standing
// in for the helper (a real helper answers neither undecodably nor short)
// failing with the cursor put back, and the states sent for each status a
// working copy can report, through a real bridge to a connected script.
#include "pkg/anchors/local_states.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/split.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;
namespace ab = anchorbridge;

// The parent folders come first because a file cannot be written into a missing one. Parents that
// already exist are fine, so calls may share folders, and each file starts out holding the single
// byte "x".
void Make(const fs::path& root, const std::string& rel) {
  fs::create_directories((root / rel).parent_path());
  tavrel::testing::WriteFile(root / rel, "x");
}

// A query that answers every path with a state that makes it a candidate,
// and records what it was asked.
struct recordingQuery {
  // One entry per call of the query, each with the full list of paths, so a test can check how
  // often the walk asked as well as what it asked.
  std::vector<std::vector<std::string>> asked;
  // The returned function holds a pointer to this struct, so the struct has to outlive each walk
  // that uses the query.
  anchorLocalStateQuery query() {
    return [this](const base::Context&, const std::vector<std::string>& paths) {
      asked.push_back(paths);
      // One answer per path, in the order asked. A shorter list would make the batch fail with a
      // length mismatch instead of giving candidates.
      std::vector<ab::cfapiAnswer> out(paths.size());
      for (ab::cfapiAnswer& s : out) {
        s.ok = true;
        s.usn = "7";
      }
      return base::Result<std::vector<ab::cfapiAnswer>>(out);
    };
  }
};

TEST(LocalStateWalk, TakesWhollyLocalFilesInWalkOrderAndPassesOverMetadataLinksAndRemoteBytes) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path();
  // The set mixes names that sort awkwardly with ones the walk must leave out: metadata folders at
  // the top and further down, the same names in other letter case (.SVN, .Tavrel), and a name
  // holding a tab.
  for (const char* rel : {"b.txt", "a/z.txt", "a/b/c.txt", "a b", "a.txt", "deep/.svn/entries", "deep/x/.svn/wc.db",
                          "deep/.SVN/upper.txt", "deep/x/.Tavrel/tree.json", ".tavrel/anchor-seed.json",
                          "deep/x/kept.txt", "remote.txt", "tab\tname.txt"}) {
    Make(root, rel);
  }
  // Both links point at things the walk reaches anyway. Following them would take b.txt and the
  // files of folder a a second time, under other names.
  fs::create_symlink("b.txt", root / "link.txt");
  fs::create_directory_symlink("a", root / "linked-folder");
  // A placeholder whose bytes are not all here: reading it would fetch.
  const std::string partial(winlayer::kPlaceholderPartial);
  // The attribute alone makes remote.txt count as partial; its byte is still on disk. The file has
  // to be dropped by the walk itself, since recordingQuery would answer for it as for an ordinary
  // local file.
  ASSERT_EQ(::setxattr((root / "remote.txt").c_str(), std::string(winlayer::kPlaceholderAttr).c_str(), partial.data(),
                       partial.size(), 0),
            0);

  recordingQuery q;
  std::string cursor;
  auto batch = anchorLocalStateBatch(base::Context::Background(), root.string(), cursor, q.query());
  ASSERT_THAT(batch, IsOk());
  // Folder a is ordered by its bare name, so its files come before "a b" and "a.txt". Sorting
  // whole paths as strings would put "a b" first, because a space sorts below a slash.
  const std::vector<std::string> want = {"a/b/c.txt", "a/z.txt", "a b", "a.txt", "b.txt", "deep/x/kept.txt"};
  EXPECT_EQ(batch->eligible, want);
  // All six paths go out in one call, and what was left out is not even asked about.
  ASSERT_EQ(q.asked.size(), 1u);
  EXPECT_EQ(q.asked[0], want);
  EXPECT_EQ(batch->candidates.size(), want.size());
  // The walk reached the end: the next slice starts a new pass.
  EXPECT_EQ(cursor, "");
}

TEST(LocalStateWalk, AFolderIsCoveredInSlicesOf64ThatResumeAfterTheCursor) {
  tavrel::testing::TempDir dir;
  std::vector<std::string> all;
  // The remainder by 3 spreads the files as 44 in d0, 43 in d1 and 43 in d2. Slices of 64
  // therefore end inside a folder: the first takes all of d0 and 20 files of d1, the second the
  // other 23 of d1 and 41 of d2, the third the last 2.
  for (int i = 0; i < 130; i++) {
    const std::string rel = base::Sprintf("d%d/f%03d.txt", i % 3, i);
    Make(dir.path(), rel);
    all.push_back(rel);
  }
  // Names here have one fixed shape, with padded numbers and folders of equal length, so plain
  // string order is also the walk's order.
  std::sort(all.begin(), all.end());
  recordingQuery q;
  std::string cursor;
  std::vector<std::string> seen;
  for (size_t want : {64u, 64u, 2u}) {
    auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query());
    ASSERT_THAT(batch, IsOk());
    ASSERT_EQ(batch->eligible.size(), want);
    seen.insert(seen.end(), batch->eligible.begin(), batch->eligible.end());
    // Between slices the cursor is the last path taken. Only the slice that reaches the end
    // empties it, which is how a caller sees that the pass is over.
    EXPECT_EQ(cursor, want == 2u ? "" : seen.back());
  }
  EXPECT_EQ(seen, all);

  // A cursor whose file is gone resumes at the next one in walk order.
  cursor = "d1/f049.txt";
  // 49 leaves remainder 1, so the file lies in d1, where the next number is 52. The cursor is thus
  // a position in the order and need not name a file that still exists.
  fs::remove(dir.path() / cursor);
  auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query());
  ASSERT_THAT(batch, IsOk());
  ASSERT_FALSE(batch->eligible.empty());
  EXPECT_EQ(batch->eligible.front(), "d1/f052.txt");
}

TEST(LocalStateWalk, OnlyStatesThatCanBeSetMakeCandidatesAndAShortAnswerPutsTheCursorBack) {
  tavrel::testing::TempDir dir;
  for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) Make(dir.path(), rel);
  auto states = [](int count) {
    return [count](const base::Context&, const std::vector<std::string>&) {
      // Four answers are built for the four files in walk order, then cut to the requested count,
      // so the same function serves both the full answer and the short one.
      std::vector<ab::cfapiAnswer> out(4);
      out[0].ok = true, out[0].usn = "3";                         // a plain local file
      out[1].ok = true, out[1].usn = "4", out[1].partial = true;  // bytes not all here
      out[2].ok = true;                                           // no change number
      out[3].ok = false, out[3].hresult = "0x80070002";           // gone meanwhile
      out.resize(static_cast<size_t>(count));
      return base::Result<std::vector<ab::cfapiAnswer>>(out);
    };
  };
  std::string cursor;
  auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, states(4));
  ASSERT_THAT(batch, IsOk());
  // The batch's eligible list is narrowed by the answers. All four files were asked about, yet
  // only the one that is ok, has a change number and is not partial stays.
  EXPECT_EQ(batch->eligible, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(batch->candidates.at("a.txt").usn, "3");

  // Resuming after a.txt leaves b.txt, c.txt and d.txt to ask about, and two answers come back for
  // those three paths.
  cursor = "a.txt";
  EXPECT_THAT(anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, states(2)),
              FailsWith("local metadata batch length mismatch"));
  // An unmoved cursor makes the next slice ask about the same files again. Had it advanced, they
  // would be passed over until the next pass.
  EXPECT_EQ(cursor, "a.txt");
}

// Sets path's modification time to a second of its own, so that a change
// never shares a stamp with what was there before.
void SetTime(const fs::path& path, int64_t second) {
  // The pair is access time, then modification time. Both get whole seconds with zero nanoseconds,
  // so the stamp does not depend on when the test runs.
  const timespec times[2] = {{second, 0}, {second, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LocalStateWalk, AFileSettledUnderAKeyIsNotTakenAgainUntilTheFileOrTheKeyChanges) {
  // The change may touch the folder, the key or both, since a settled file is remembered under its
  // own stamp and the key together.
  struct settledCase {
    std::string name;
    std::function<void(const fs::path& root, anchorQuietKey& key)> change;
    bool takenAgain;
  };
  const std::vector<settledCase> cases = {
      {"nothing changed", [](const fs::path&, anchorQuietKey&) {}, false},
      {"the file is written",
       [](const fs::path& root, anchorQuietKey&) { tavrel::testing::WriteFile(root / "a.txt", "changed"); }, true},
      {"the file's time moves", [](const fs::path& root, anchorQuietKey&) { SetTime(root / "a.txt", 1000); }, true},
      {"the daemon sent the helper a command", [](const fs::path&, anchorQuietKey& key) { key.sessionChanges++; },
       true},
      {"a one-shot verb that writes ran", [](const fs::path&, anchorQuietKey& key) { key.verbChanges++; }, true},
      {"the working copy's database was written",
       [](const fs::path& root, anchorQuietKey& key) {
         // A new database does not alter a key already read. The key is read again with the same
         // two counts, so the database is the only thing in it that can differ.
         tavrel::testing::WriteFile(root / ".svn" / "wc.db", "two rows");
         key = anchorReadQuietKey(root.string(), key.sessionChanges, key.verbChanges);
       },
       true},
      {"the working copy's database is gone",
       [](const fs::path& root, anchorQuietKey& key) {
         // Without the database the key comes back as not known, and an unknown key matches no
         // remembered file, so a.txt is taken again.
         fs::remove(root / ".svn" / "wc.db");
         key = anchorReadQuietKey(root.string(), key.sessionChanges, key.verbChanges);
       },
       true},
  };
  for (const settledCase& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir dir;
    const fs::path root = dir.path();
    Make(root, "a.txt");
    Make(root, "b.txt");
    Make(root, ".svn/wc.db");
    anchorQuietKey key = anchorReadQuietKey(root.string(), 3, 5);
    // The case where nothing changed relies on this: under an unknown key a.txt would be taken
    // again whatever was remembered.
    ASSERT_TRUE(key.known);
    anchorLocalMemory memory;
    recordingQuery q;
    std::string cursor;
    auto first = anchorLocalStateBatch(base::Context::Background(), root.string(), cursor, q.query(), &memory, key);
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ(first->eligible, (std::vector<std::string>{"a.txt", "b.txt"}));
    // The inode and stamp are the ones the walk itself saw. Reading them afresh here could record
    // a later state of the file than the one the answer was about.
    const anchorFileSeen seen = first->seen.at("a.txt");
    // Only a.txt is settled. b.txt stays unsettled and must turn up in every case, which shows
    // that the second walk really ran.
    memory.settled.remember(seen.inode, seen.stamp, key);

    c.change(root, key);
    // Two files fit in one slice, so the first walk has already emptied the cursor and this one
    // starts again from the top.
    auto next = anchorLocalStateBatch(base::Context::Background(), root.string(), cursor, q.query(), &memory, key);
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->eligible,
              c.takenAgain ? (std::vector<std::string>{"a.txt", "b.txt"}) : (std::vector<std::string>{"b.txt"}));
  }
  // A key that could not be read settles nothing.
  tavrel::testing::TempDir dir;
  Make(dir.path(), "a.txt");
  // This folder has no .svn/wc.db, which is enough to leave the key unknown.
  const anchorQuietKey unknown = anchorReadQuietKey(dir.path().string(), 0, 0);
  EXPECT_FALSE(unknown.known);
  anchorLocalMemory memory;
  recordingQuery q;
  std::string cursor;
  auto first =
      anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query(), &memory, unknown);
  ASSERT_THAT(first, IsOk());
  // Remembering under an unknown key is allowed but has no effect: the same file, unchanged and
  // under an equal key, is taken again below.
  memory.settled.remember(first->seen.at("a.txt").inode, first->seen.at("a.txt").stamp, unknown);
  auto next =
      anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query(), &memory, unknown);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->eligible, std::vector<std::string>{"a.txt"});
}

// The digest of one whole walk, slice after slice.
anchorWalkDigest WholeWalk(const fs::path& root) {
  recordingQuery q;
  std::string cursor;
  anchorWalkDigest digest;
  // The bound keeps a cursor that never empties from hanging the test. A hundred slices cover
  // 6,400 files, far more than the 150 used here.
  for (int slices = 0; slices < 100; slices++) {
    auto batch = anchorLocalStateBatch(base::Context::Background(), root.string(), cursor, q.query());
    if (!batch) {
      // The function returns a value, and a fatal ASSERT can only be used where the return type is
      // void, so the failure is recorded and the digest so far is returned.
      ADD_FAILURE() << batch.error().Message();
      return digest;
    }
    // Slice digests add up to the digest of the walk, so the cuts between slices need no special
    // handling.
    digest.add(batch->digest);
    if (cursor.empty()) return digest;
  }
  ADD_FAILURE() << "the walk did not end";
  return digest;
}

TEST(LocalStateWalk, TheDigestOfAWholeWalkStaysWhileNothingChangesAndMovesWithWhatAProgramChanges) {
  struct digestCase {
    std::string name;
    std::function<void(const fs::path& root)> change;
  };
  // The paths named here must fit the layout made below, where the number's remainder by 3 picks
  // the folder: f004 is in d1, f005 in d2, f000 and f099 in d0. The last three cases add things
  // the walk never takes as files, yet the digest has to notice them.
  const std::vector<digestCase> cases = {
      {"a file written", [](const fs::path& root) { tavrel::testing::WriteFile(root / "d1/f004.txt", "longer"); }},
      {"a file's time moved", [](const fs::path& root) { SetTime(root / "d2/f005.txt", 1000); }},
      {"a file added", [](const fs::path& root) { Make(root, "d0/new.txt"); }},
      {"a file removed", [](const fs::path& root) { fs::remove(root / "d0/f099.txt"); }},
      {"a file renamed", [](const fs::path& root) { fs::rename(root / "d0/f000.txt", root / "d0/g000.txt"); }},
      {"an empty folder made", [](const fs::path& root) { fs::create_directory(root / "d1/empty"); }},
      {"a link made", [](const fs::path& root) { fs::create_symlink("f004.txt", root / "d1/link"); }},
      {"a file with a name no state takes", [](const fs::path& root) { Make(root, "d1/tab\tname.txt"); }},
  };
  for (const digestCase& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir dir;
    // More than one slice, in several folders.
    for (int i = 0; i < 150; i++) Make(dir.path(), base::Sprintf("d%d/f%03d.txt", i % 3, i));
    // One common old time for all files lets a changed time stand out: a file written now, or one
    // moved to second 1000, cannot match 500.
    for (int i = 0; i < 150; i++) SetTime(dir.path() / base::Sprintf("d%d/f%03d.txt", i % 3, i), 500);
    const anchorWalkDigest before = WholeWalk(dir.path());
    // The 150 files and the folders d0, d1 and d2 make 153 entries. Folders count, which is why
    // making an empty one moves the digest; the root itself does not.
    EXPECT_EQ(before.entries, 150u + 3u);
    // An equal second walk is the ground for the check after the change. If walking alone moved
    // the digest, that check would pass for the wrong reason.
    EXPECT_EQ(WholeWalk(dir.path()), before);
    c.change(dir.path());
    EXPECT_NE(WholeWalk(dir.path()), before);
  }
}

// What the walk's metadata folders hold is not its business: the working
// copy's database stands for them in the quiet key.
TEST(LocalStateWalk, TheDigestPassesOverTheWorkingCopysMetadataFolders) {
  tavrel::testing::TempDir dir;
  Make(dir.path(), "a.txt");
  Make(dir.path(), ".svn/wc.db");
  const anchorWalkDigest before = WholeWalk(dir.path());
  // Both metadata folders change at once: the database gets other bytes and another size, and a
  // .tavrel folder appears with a file inside it.
  tavrel::testing::WriteFile(dir.path() / ".svn" / "wc.db", "written");
  Make(dir.path(), ".tavrel/state/x.json");
  EXPECT_EQ(WholeWalk(dir.path()), before);
}

// A walk is spared only under the mark and key that two whole walks in a
// row began under, neither taking a file, and not more than so many times
// in a row.
TEST(LocalStateWalk, AWalkIsSparedOnlyAfterTwoQuietWholeWalksUnderTheSameMarkAndKey) {
  // The known flag has to be set by hand, because a default key counts as unreadable and would
  // never let a walk be spared.
  const anchorQuietKey key{.sessionChanges = 1, .known = true};
  const anchorQuietKey other{.sessionChanges = 2, .known = true};
  const std::optional<std::string> mark = "e:1";
  struct step {
    // kWalk is a whole walk that takes nothing, kTook one that takes a file, kFail one whose slice
    // fails, and kTry asks whether the next walk may be spared.
    enum { kWalk, kTook, kFail, kTry } what;
    std::optional<std::string> mark;
    anchorQuietKey key;
    bool spared = false;  // for kTry: what spare answers
  };
  // The default key has the same value as the one named key above, so the cases only spell out a
  // key where it matters.
  auto walk = [&](const std::optional<std::string>& m, const anchorQuietKey& k = {.sessionChanges = 1, .known = true}) {
    return step{step::kWalk, m, k};
  };
  auto attempt = [&](const std::optional<std::string>& m, const anchorQuietKey& k, bool spared) {
    return step{step::kTry, m, k, spared};
  };
  struct spareCase {
    std::string name;
    std::vector<step> steps;
  };
  // The case with a taken file shows the count starting over: two quiet walks, then the taking
  // one, after which a single quiet walk is refused and the second is enough.
  const std::vector<spareCase> cases = {
      {"two quiet walks", {walk(mark), walk(mark), attempt(mark, key, true), attempt(mark, key, true)}},
      {"one is not enough", {walk(mark), attempt(mark, key, false)}},
      {"the second began under another mark", {walk("e:0"), walk(mark), attempt(mark, key, false)}},
      {"another mark now", {walk(mark), walk(mark), attempt("e:2", key, false)}},
      {"another key now", {walk(mark), walk(mark), attempt(mark, other, false)}},
      {"a key that cannot be read", {walk(mark), walk(mark), attempt(mark, anchorQuietKey{}, false)}},
      {"no mark: not a mount",
       {walk(std::nullopt), walk(std::nullopt), walk(std::nullopt), attempt(std::nullopt, key, false)}},
      {"a walk that took a file",
       {walk(mark), walk(mark), step{step::kTook, mark, key}, walk(mark), attempt(mark, key, false), walk(mark),
        attempt(mark, key, true)}},
      {"a failed slice", {walk(mark), walk(mark), step{step::kFail, mark, key}, attempt(mark, key, false)}},
  };
  for (const spareCase& c : cases) {
    SCOPED_TRACE(c.name);
    anchorWalkRound round;
    for (const step& s : c.steps) {
      if (s.what == step::kTry) {
        EXPECT_EQ(round.spare(s.mark, s.key), s.spared);
        continue;
      }
      round.begin(s.mark, s.key);
      if (s.what == step::kFail) {
        // A failed walk adds no slice and never reaches its end, and it also cancels the two quiet
        // walks that came before it.
        round.fail();
        continue;
      }
      // Two slices: only the first begins the walk.
      round.add({.entries = 1, .sum = 1}, false, s.what == step::kTook);
      // The true marks the end of the walk. For kTook the file was taken in the slice before, so
      // the round has to carry that fact forward to here for the walk not to count as quiet.
      round.add({.entries = 1, .sum = 2}, true);
    }
  }

  // At most so many in a row; the walk after them counts like any other.
  anchorWalkRound round;
  for (int i = 0; i < 2; i++) {
    round.begin(mark, key);
    round.add({}, true);
  }
  // Asking is itself what uses up a spared walk: each true answer raises the count in a row by
  // one.
  for (int i = 0; i < anchorWalkRound::kSparedAtMost; i++) EXPECT_TRUE(round.spare(mark, key)) << i;
  EXPECT_EQ(round.sparedInRow(), anchorWalkRound::kSparedAtMost);
  // Neither mark nor key has changed; the limit alone refuses, which forces a real walk now and
  // then.
  EXPECT_FALSE(round.spare(mark, key));
  round.begin(mark, key);
  round.add({}, true);
  EXPECT_EQ(round.sparedInRow(), 0);
  // One quiet walk is enough here, not two. It set the count back to 0, and reaching the limit did
  // not wipe out the quiet walks seen earlier.
  EXPECT_TRUE(round.spare(mark, key));
}

TEST(LocalStateTurn, RunsUpTo8BatchesForAbout500msAndEndsAtThePassEndOrAFailure) {
  // Time moves only when a batch advances this clock, so the 500 ms budget is tested without
  // waiting and gives the same result on a slow machine.
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  struct turnCase {
    std::string name;
    int endsAt;                       // the batch that empties the cursor (0: none)
    int failsAt;                      // the batch that fails (0: none)
    base::Clock::Duration eachTakes;  // fake time per batch
    bool more;
    int batches;
    std::string cursor;
  };
  // With 200 ms per batch, 400 ms have passed after the second, so a third still starts; at 600 ms
  // no fourth does. A running batch is not cut short, hence only about 500 ms. Eight batches of 1
  // ms use 8 ms, so there the count is what stops the turn.
  const std::vector<turnCase> cases = {
      {"eight quick batches", 0, 0, 1ms, true, 8, "f8"},
      {"the budget runs out", 0, 0, 200ms, true, 3, "f3"},
      {"the pass ends", 2, 0, 1ms, false, 2, ""},
      {"a batch fails", 0, 3, 1ms, false, 3, "f2"},
  };
  for (const turnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cursor = "f0";
    int batches = 0;
    const bool more = anchorLocalStateTurn(ctx, cursor, [&](const base::Context& batch) -> base::Status {
      batches++;
      EXPECT_FALSE(batch.IsDone());
      clock->Advance(c.eachTakes);
      // The cursor moves before the failure is reported. In the failing case the third batch
      // leaves "f3", and the expected "f2" shows that the turn itself puts back the value from
      // before that batch.
      cursor = batches == c.endsAt ? "" : "f" + std::to_string(batches);
      if (batches == c.failsAt) return base::Fail("working copy writer is busy");
      return base::Ok();
    });
    // False stands for the end of the pass and for a failure alike, so a caller has to keep the
    // batch's own status to tell the two apart.
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(cursor, c.cursor);
  }
  // An ended context runs no batch.
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  std::string cursor = "f0";
  EXPECT_FALSE(anchorLocalStateTurn(ended, cursor, [](const base::Context&) -> base::Status {
    ADD_FAILURE() << "a batch ran";
    return base::Ok();
  }));
}

TEST(LocalStateSlice, AFileStatesAnswerThatDoesNotDecodeOrIsShortFailsTheSliceAndPutsTheCursorBack) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path() / "anchor";
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) Make(root, rel);
  const fs::path helper = dir.path() / "helper";
  struct answerCase {
    std::string name;
    std::string answer;
    std::string error;
  };
  const std::vector<answerCase> cases = {
      {"undecodable", "not json at all", "local metadata batch unavailable"},
      {"refused", R"({"schema":"tavrel.cfapi/v1","ok":false,"error":"file_states_input","hresult":"0x80070057"})",
       "local metadata batch unavailable"},
      {"short",
       R"({"schema":"tavrel.cfapi/v1","ok":true,"states":[{"ok":true,"directory":false,"placeholder":false,)"
       R"("partial":false,"in_sync":false,"local":false,"usn":"5","size":1}]})",
       "local metadata batch length mismatch"},
  };
  // A manager whose helper answers every verb with answer.
  auto answering = [&](const std::string& answer) {
    // The script drains its input before it answers, so the sender can finish writing. The answer
    // sits inside single quotes in the shell line and therefore must not contain one.
    tavrel::testing::WriteFile(helper, "#!/bin/sh\ncat > /dev/null\necho '" + answer + "'\n");
    EXPECT_EQ(::chmod(helper.c_str(), 0755), 0);
    managerOptions o;
    o.helper = helper;
    return std::make_unique<anchorManager>(std::move(o), anchorPorts{});
  };
  localrepo::Record record;
  record.LocalPath = root.string();
  ab::anchorBridge bridge;
  for (const answerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<anchorManager> m = answering(c.answer);
    // The slice is tried from the start of a walk and from the middle. After a.txt two files
    // remain, so the single answer of the short case is too few both times.
    for (const std::string& from : {std::string(), std::string("a.txt")}) {
      std::string cursor = from;
      // What the walk has summed so far stays; the last whole walk's digest
      // no longer stands for the folders.
      anchorLocalMemory memory;
      // Made-up sums are put in place first, so the checks below can tell a value that was kept
      // from one that was cleared or added to.
      memory.round.current = {.entries = 1, .sum = 7};
      memory.round.last = anchorWalkDigest{.entries = 3, .sum = 9};
      EXPECT_THAT(m->refreshLocalStatesDuring(base::Context::Background(), base::Context::Background(), bridge, cursor,
                                              record, &memory),
                  FailsWith(c.error));
      EXPECT_EQ(cursor, from);
      EXPECT_EQ(memory.round.current, (anchorWalkDigest{.entries = 1, .sum = 7}));
      EXPECT_FALSE(memory.round.last.has_value());
    }
  }
  // A slice that ends the walk gives its digest as the whole walk's.
  std::unique_ptr<anchorManager> m = answering(
      std::string(R"({"schema":"tavrel.cfapi/v1","ok":true,"states":[)") + R"({"ok":true,"partial":true,"usn":"5"},)" +
      R"({"ok":true,"partial":true,"usn":"5"},)" + R"({"ok":true,"partial":true,"usn":"5"}]})");
  // All three answers are partial, so no file is left that needs a state. That lets the slice
  // succeed with a manager that was given no contract server to read a status from.
  anchorLocalMemory memory;
  std::string cursor;
  ASSERT_THAT(m->refreshLocalStatesDuring(base::Context::Background(), base::Context::Background(), bridge, cursor,
                                          record, &memory),
              IsOk());
  EXPECT_EQ(cursor, "");
  ASSERT_TRUE(memory.round.last.has_value());
  EXPECT_EQ(memory.round.last->entries, 3u);
  // The finished sum has moved to the last whole walk and the running one is empty again.
  // Otherwise the next walk would add to this one and never compare equal.
  EXPECT_EQ(memory.round.current, anchorWalkDigest{});
}

// The repository's record as a running instance serves it, answering the
// local status with given rows: the statuses a working copy reports only
// after several clients' work (conflicts, changed properties) are rows of a
// table here.
class rowsPort final : public ipcserver::WorkingCopyPort {
 public:
  explicit rowsPort(std::vector<client::StatusEntry> rows) : rows_(std::move(rows)) {}
  base::Status WithLocalStatus(const base::Context&, const std::vector<std::string>& paths,
                               const ipcserver::LocalStatusConfirm& confirm) override {
    asked = paths;
    // The rows go out whole, whatever paths were asked for, so the code under test also meets rows
    // it did not request. The result of confirm is passed back as the result of the read.
    return confirm(rows_);
  }
  std::vector<std::string> asked;

 private:
  std::vector<client::StatusEntry> rows_;
};

// Runs one apply as work of a session with the connected script.
class applyPort final : public ab::SessionPort {
 public:
  explicit applyPort(std::function<base::Status(const base::Context&, ab::anchorBridge&)> apply)
      : apply_(std::move(apply)) {}
  void OnConnected(const base::Context&) override { connected_.Fire(); }
  void Observe(const base::Context& session, ab::anchorBridge& bridge) override {
    // If the session ends before the helper connects, the wait fails, the apply does not run and
    // the result stays "not run".
    if (base::Wait(session, {&connected_})) result = apply_(session, bridge);
    // Fired on both paths, so the waiting test always wakes, and only after the result is written,
    // so the test may read it then.
    done.Fire();
  }
  base::Status result = base::Fail("not run");
  base::Signal done;

 private:
  std::function<base::Status(const base::Context&, ab::anchorBridge&)> apply_;
  base::Signal connected_;
};

TEST(LocalStateApply, EachFileGetsTheStateItsSubversionStatusGivesWhereThatChangesIt) {
  tavrel::testing::TempDir dir;
  const std::string root = (dir.path() / "anchor").string();
  fs::create_directories(root);
  const fs::path log = dir.path() / "commands";
  const fs::path helper = dir.path() / "helper";
  // The script reports itself connected, then logs each command line before replying with the
  // identifier from its second field and a success code. Because the log comes first, an answered
  // command is already in the file when the apply returns.
  tavrel::testing::WriteFile(helper,
                             "#!/bin/sh\necho '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}'\n"
                             "while IFS= read -r line; do\n"
                             "  printf '%s\\n' \"$line\" >> '" +
                                 log.string() +
                                 "'\n"
                                 "  printf 'state-set\\t%s\\t0x00000000\\n' \"$(printf '%s' \"$line\" | cut -f2)\"\n"
                                 "done\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);

  auto plain = [](std::string usn) {
    ab::cfapiAnswer s;
    s.ok = true;
    s.usn = std::move(usn);
    return s;
  };
  auto placeholder = [&](std::string usn, bool local, bool in_sync) {
    ab::cfapiAnswer s = plain(std::move(usn));
    s.placeholder = true;
    s.local = local;
    s.in_sync = in_sync;
    return s;
  };
  // One row holds what Subversion reports, what the helper said of the file, and the single
  // command that should follow from the two.
  struct row {
    std::string path;  // as the status names it
    client::StatusEntry status;
    std::optional<ab::cfapiAnswer> candidate;
    std::string sent;  // "" none, else "1" or "0"
  };
  // A normal file should show in sync and a changed, replaced or conflicted one should not; added
  // and unversioned files get nothing. A command is sent only where this differs from what the
  // file shows: marked.txt is already local and in sync, so none. downloaded.txt and proven.txt
  // have equal answers, and only being listed as proven earns the second one a command.
  const std::vector<row> rows = {
      {"clean.txt", {"", "normal", "none", false}, plain("11"), "1"},
      {"props.txt", {"", "normal", "modified", false}, plain("12"), "0"},
      {"props-blank.txt", {"", "normal", " normal ", false}, plain("13"), "1"},
      {"conflicted.txt", {"", "normal", "none", true}, plain("14"), "0"},
      {"modified.txt", {"", "modified", "none", false}, plain("15"), "0"},
      {"replaced.txt", {"", "replaced", "none", false}, plain("16"), "0"},
      {"added.txt", {"", "added", "none", false}, plain("17"), ""},
      {"unversioned.txt", {"", "unversioned", "none", false}, plain("18"), ""},
      {"marked.txt", {"", "normal", "none", false}, placeholder("19", true, true), ""},
      {"marked-changed.txt", {"", "modified", "none", false}, placeholder("20", true, true), "0"},
      {"marked-published.txt", {"", "normal", "none", false}, placeholder("21", true, false), "1"},
      {"downloaded.txt", {"", "normal", "none", false}, placeholder("22", false, true), ""},
      {"proven.txt", {"", "normal", "none", false}, placeholder("23", false, true), "1"},
      {root + "/dir/absolute.txt", {"", "normal", "none", false}, plain("24"), "1"},
      {"/elsewhere/outside.txt", {"", "normal", "none", false}, plain("25"), ""},
      {"no-candidate.txt", {"", "normal", "none", false}, std::nullopt, ""},
  };
  anchorLocalCandidates candidates;
  std::vector<std::string> paths;
  std::vector<client::StatusEntry> status;
  std::vector<std::string> want;
  for (const row& r : rows) {
    client::StatusEntry e = r.status;
    e.Path = r.path;
    status.push_back(e);
    // A status may name a file by its absolute path. Cutting the root and the slash after it turns
    // the row for dir/absolute.txt into the relative name the candidates use; a path outside the
    // root stays as it is.
    const std::string rel = r.path.starts_with(root) ? r.path.substr(root.size() + 1) : r.path;
    // The row without a candidate still goes into the status, so the apply meets a file it holds
    // no answer for and must pass it over.
    if (r.candidate) {
      candidates.emplace(rel, *r.candidate);
      paths.push_back(rel);
    }
    // For clean.txt this gives the name, 11 and 1, separated by tabs. The change number from the
    // helper's answer goes back with the command.
    if (!r.sent.empty()) want.push_back(rel + "\t" + r.candidate->usn + "\t" + r.sent);
  }

  ipcserver::Server server(dir.path() / "d.sock");
  ASSERT_THAT(server.Start(base::Context::Background()), IsOk());
  // The server, repository and folder given here are the same as those in the record below.
  auto state = server.RegisterRepoAccess("a", "svn+ssh://h/a", root, "srv", "rw");
  auto port = std::make_shared<rowsPort>(status);
  state->SetWorkingCopyPort(port);
  managerOptions o;
  o.helper = helper;
  o.contract = &server;
  anchorManager m(std::move(o), anchorPorts{});
  localrepo::Record record;
  record.ServerID = "srv";
  record.RepoID = "a";
  record.LocalPath = root;

  auto bridge = std::make_shared<ab::anchorBridge>();
  bridge->root = root;
  std::vector<std::string> settled;
  auto owned = std::make_unique<applyPort>([&](const base::Context& session, ab::anchorBridge& b) {
    return m.applyLocalStates(session, b, candidates, paths, {"proven.txt"}, record, &settled);
  });
  // The bridge takes ownership of the port on the next line, so the plain pointer is kept to reach
  // the result. It stays valid as long as the bridge lives.
  applyPort* apply = owned.get();
  bridge->port = std::move(owned);
  auto [session, end] = base::Context::WithCancel(base::Context::Background());
  // The session is copied into the thread under its own name, since it comes from a structured
  // binding; the rest is captured by reference, which the join below makes sound.
  std::thread serving([&, session = session] {
    auto streams = ab::startAnchorHelper(session, helper, root);
    ASSERT_THAT(streams, IsOk());
    base::IgnoreError(bridge->serve(session, *streams), "the session ends with the test");
  });
  // The order matters: wait until the apply is done, then end the session so that serving returns,
  // then join. Joining first would wait for a session nobody ends.
  apply->done.WaitForever();
  end();
  serving.join();
  server.Stop();

  EXPECT_THAT(apply->result, IsOk());
  EXPECT_EQ(port->asked, paths);
  // Files whose state needed nothing sent, a downloaded one not yet proven
  // aside: the next pass does not ask of them while they stay as they are.
  std::sort(settled.begin(), settled.end());
  // Files that were sent a state are not settled by this pass, and neither is downloaded.txt,
  // which could still be proven later.
  EXPECT_EQ(settled, (std::vector<std::string>{"added.txt", "marked.txt", "unversioned.txt"}));
  std::vector<std::string> sent;
  // The text is kept in a named variable because the split lines are views into it.
  const std::string commands = tavrel::testing::ReadFile(log);
  for (std::string_view line : base::SplitFields(commands, '\n')) {
    if (line.empty()) continue;
    // state-set, its identifier, then the fields.
    const size_t first = line.find('\t');
    // Everything up to the second tab is the verb and its identifier, which no row can predict.
    // What follows is compared as a whole: name, change number and state.
    const size_t second = line.find('\t', first + 1);
    EXPECT_EQ(line.substr(0, first), "state-set");
    sent.emplace_back(line.substr(second + 1));
  }
  // The states of a slice are sent side by side, so in no fixed order.
  std::sort(sent.begin(), sent.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
}

}  // namespace
}  // namespace tavrel::anchors
