// The residency of an anchor's folders from the helper's file states; the
// probe stands in for the helper, whose answers are what is being counted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/wc_recovery.hpp"

namespace tavrel::anchors {
namespace {

using anchortree::AnchorRemoteIdentity;
using anchortree::AnchorRemoteNode;
using tavrel::testing::FailsWith;

// A folder node carries size -1 and its own path as the identity, so only nodes from File hold one
// built from a revision and a size.
AnchorRemoteNode Dir(const std::string& path) { return {path, "dir", -1, path}; }
// Revision 3 and size 5 are the same numbers State passes for a path, so an unspoiled answer
// matches the identity of its node. Change them in both places or the partial files stop being
// proven.
AnchorRemoteNode File(const std::string& path) { return {path, "file", 5, *AnchorRemoteIdentity(path, 3, 5)}; }

// The helper's state of a file: resident, or a placeholder without its bytes.
anchorbridge::cfapiAnswer State(const std::string& path, bool resident) {
  // The answer stays a placeholder even when resident; only partial tells the two apart. The
  // identity is the one File gives the same path.
  anchorbridge::cfapiAnswer s;
  s.ok = true;
  s.placeholder = true;
  s.partial = !resident;
  s.identity = *AnchorRemoteIdentity(path, 3, 5);
  return s;
}

TEST(FolderAvailabilityTest, FoldersAreLocalRemoteOrHybridByTheFilesBelowThem) {
  // The tree has folders with files of one kind, of both kinds, and with none: empty and bare hold
  // nothing, and parent holds only the folder kid. top.txt lies directly in docs, below none of
  // the listed folders.
  const std::vector<AnchorRemoteNode> nodes = {
      Dir("docs"),          Dir("docs/mixed"),        File("docs/mixed/a.txt"), File("docs/mixed/b.txt"),
      Dir("docs/local"),    File("docs/local/c.txt"), Dir("docs/remote"),       File("docs/remote/d.txt"),
      Dir("docs/empty"),    Dir("docs/parent"),       Dir("docs/parent/kid"),   Dir("docs/bare"),
      File("docs/top.txt"),
  };
  // The probe looks paths up with at(), which throws on an unknown key, so asking about
  // docs/top.txt would fail the test instead of passing unnoticed.
  const std::map<std::string, bool> resident = {{"docs/mixed/a.txt", true},
                                                {"docs/mixed/b.txt", false},
                                                {"docs/local/c.txt", true},
                                                {"docs/remote/d.txt", false}};
  std::vector<std::vector<std::string>> asked;
  availabilityProbe probe = [&](const base::Context&, const std::vector<std::string>& paths) {
    asked.push_back(paths);
    std::vector<anchorbridge::cfapiAnswer> out;
    for (const std::string& p : paths) out.push_back(State(p, resident.at(p)));
    return base::Result<std::vector<anchorbridge::cfapiAnswer>>(out);
  };
  // With no files below a folder the third field decides: empty (true) comes out local, bare
  // (false) comes out remote. The names parent, top.txt and gone get no entry in the result: one
  // holds only a subfolder, one is a file, and one has no node.
  const std::vector<availabilityListing> listing = {
      {"mixed", "dir", false}, {"local", "dir", false}, {"remote", "dir", true},   {"empty", "dir", true},
      {"parent", "dir", true}, {"bare", "dir", false},  {"top.txt", "file", true}, {"gone", "dir", true},
  };
  auto got = anchorFolderAvailability(base::Context::Background(), nodes, "docs", probe, listing);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      *got,
      (std::map<std::string, std::string>{
          {"mixed", "hybrid"}, {"local", "local"}, {"remote", "remote"}, {"empty", "local"}, {"bare", "remote"}}));
  // The four files below the listed folders are asked about in one call, not one call per folder.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].size(), 4u);
}

TEST(FolderAvailabilityTest, FilesAreProbedInSlicesOf64AndEveryStateMustBeProven) {
  std::vector<AnchorRemoteNode> nodes = {Dir("big")};
  // 130 files are two full slices and a rest: 64 + 64 + 2.
  for (int i = 0; i < 130; i++) nodes.push_back(File("big/f" + std::to_string(i) + ".txt"));
  std::vector<size_t> slices;
  availabilityProbe probe = [&](const base::Context&, const std::vector<std::string>& paths) {
    slices.push_back(paths.size());
    std::vector<anchorbridge::cfapiAnswer> out;
    for (const std::string& p : paths) out.push_back(State(p, false));
    return base::Result<std::vector<anchorbridge::cfapiAnswer>>(out);
  };
  // An empty directory is the anchor's root, so the listed name big is matched to the node big
  // without a prefix.
  auto got = anchorFolderAvailability(base::Context::Background(), nodes, "", probe, {{"big", "dir", false}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("big"), "remote");
  EXPECT_EQ(slices, (std::vector<size_t>{64, 64, 2}));

  struct Case {
    std::string name;
    std::function<void(std::vector<anchorbridge::cfapiAnswer>&)> spoil;
    std::string directory;
    std::string want;
  };
  // The spoils act on the answers of a slice, so one missing or unproven state among 64 is enough
  // to refuse the whole result. The foreign identity keeps revision 3 and size 5 and differs only
  // in its path. The last case leaves the answers alone and is refused for its directory.
  const std::vector<Case> cases = {
      {"a state short", [](auto& s) { s.pop_back(); }, "", "incomplete availability metadata"},
      {"a state not ok", [](auto& s) { s[0].ok = false; }, "", "unavailable content metadata"},
      {"a partial file of another identity", [](auto& s) { s[0].identity = "tavrel.remote/v1:3:5:big/other.txt"; }, "",
       "unavailable content metadata"},
      {"a partial file that is no placeholder", [](auto& s) { s[0].placeholder = false; }, "",
       "unavailable content metadata"},
      {"a directory above the anchor", [](auto&) {}, "../up", "invalid availability directory"},
  };
  for (const Case& c : cases) {
    // Wraps the good probe and damages its answers afterwards. The inner probe goes on appending
    // to slices, which is why the slice sizes are checked before this loop.
    availabilityProbe spoiled = [&](const base::Context& ctx, const std::vector<std::string>& paths) {
      std::vector<anchorbridge::cfapiAnswer> out = *probe(ctx, paths);
      c.spoil(out);
      return base::Result<std::vector<anchorbridge::cfapiAnswer>>(out);
    };
    EXPECT_THAT(
        anchorFolderAvailability(base::Context::Background(), nodes, c.directory, spoiled, {{"big", "dir", false}}),
        FailsWith(c.want))
        << c.name;
  }
}

TEST(FetchFoldersTest, AFolderGoesHalfAnHourAfterItsReadAndTheRestWithTheOwner) {
  using namespace std::chrono_literals;
  tavrel::testing::TempDir dir;
  const std::filesystem::path early = dir / "early", late = dir / "late";
  tavrel::testing::WriteFile(early / "a.txt", "a");
  tavrel::testing::WriteFile(late / "b.txt", "b");
  auto clock = std::make_shared<base::FakeClock>();
  {
    // The inner scope ends the owner's life before the last two checks, which are about what its
    // destructor does.
    fetchFolders folders(clock);
    // Due at minute 30, while late, handed over at minute 10, is due at minute 40. The looks are
    // at minute 29, when both must exist, and minute 31, when only early has gone.
    folders.removeAfter(early, 30min);
    clock->Advance(10min);
    folders.removeAfter(late, 30min);
    clock->Advance(19min);
    EXPECT_TRUE(std::filesystem::exists(early));
    clock->Advance(2min);
    EXPECT_FALSE(std::filesystem::exists(early));
    EXPECT_TRUE(std::filesystem::exists(late));
  }
  EXPECT_FALSE(std::filesystem::exists(late)) << "left behind by its owner";
  // late's timer had nine minutes left when the owner went; it must be dropped with the owner, not
  // left to fire later.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// A read that arrives while the daemon updates the folder (its update at
// start runs right after the folder is ready) waits for the update; what
// the daemon cannot finish alone refuses the read at once.
TEST(RunningRecoveryTest, AReadWaitsOutTheDaemonsOwnUpdateAndNothingElse) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* phase;  // of the marker; nullptr: none
    const char* journal;
    std::string want;  // empty: the read goes on
  };
  // Of the phases here only a bare "running" would be waited for, and it is tested further down.
  // The row that pairs it with a journal shows that the journal takes precedence: the read is
  // refused at once, with the journal's error and not the marker's.
  const Case cases[] = {
      {"nothing pending", nullptr, nullptr, ""},
      {"an update that waits for the next poll", "waiting", nullptr, commit::ErrWorkingCopyRecoveryPending().Message()},
      {"a blocked recovery", "blocked", nullptr, commit::ErrWorkingCopyRecoveryPending().Message()},
      {"a decision for the user", "decision_required", nullptr, commit::ErrWorkingCopyRecoveryPending().Message()},
      {"a remote tree change to settle", "running", commit::kRemoteTreeJournal,
       commit::ErrRemoteTreePending().Message()},
      {"a journal alone", nullptr, commit::kRemoteTreeJournal, commit::ErrRemoteTreePending().Message()},
  };
  for (const Case& c : cases) {
    tavrel::testing::TempDir dir;
    const std::string root = (dir / "docs").string();
    if (c.phase != nullptr) {
      // The marker is encoded for this root, so each case writes its own in a fresh folder.
      tavrel::testing::WriteFile(commit::StateDir(root) / commit::kWorkingCopyRecoveryMarker,
                                 commit::EncodeRecoveryMarker(root, {.Phase = c.phase}));
    }
    if (c.journal != nullptr) tavrel::testing::WriteFile(commit::StateDir(root) / c.journal, "{}");
    // Ten minutes: a case that waited would stand out.
    base::Status got = awaitRunningRecovery(base::Context::Background(), root, 10min);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_THAT(got, FailsWith(c.want)) << c.name;
    }
  }

  // The daemon's own update: the read sleeps until it ends, or until the
  // limit when it does not.
  tavrel::testing::TempDir dir;
  const std::string root = (dir / "docs").string();
  const auto marker = commit::StateDir(root) / commit::kWorkingCopyRecoveryMarker;
  tavrel::testing::WriteFile(marker, commit::EncodeRecoveryMarker(root, {.Phase = "running"}));
  auto clock = std::make_shared<base::FakeClock>();
  // The context carries the fake clock, so the pauses and the limit in the wait pass only when the
  // test advances it.
  const base::Context ctx = base::Context::Background(clock);
  // Starts as a failure so that a thread which never stored a result cannot pass. It is read only
  // after join, which makes the plain variable enough.
  base::Status waited = base::Fail("not run");
  std::thread reader([&] { waited = awaitRunningRecovery(ctx, root, 1min); });
  // Its timers: the limit and one pause; the update then ends.
  while (clock->PendingTimers() < 2) std::this_thread::yield();
  // The marker goes before the clock moves, so the reader finds it gone on waking. The one second
  // must cover the pause: nothing else moves the clock, and join would wait forever.
  std::filesystem::remove(marker);
  clock->Advance(1s);
  reader.join();
  EXPECT_TRUE(waited) << waited.error().Message();

  tavrel::testing::WriteFile(marker, commit::EncodeRecoveryMarker(root, {.Phase = "running"}));
  std::thread stuck([&] { waited = awaitRunningRecovery(ctx, root, 1min); });
  while (clock->PendingTimers() < 2) std::this_thread::yield();
  // The marker stays this time. Steps of a second let the reader wake and pause again, and the
  // limit's timer keeps the loop going between pauses until it fires after 60 steps; 300 is only a
  // bound.
  for (int i = 0; i < 300 && clock->PendingTimers() > 0; i++) clock->Advance(1s);
  stuck.join();
  // Running out of time gives the same error as a recovery that was refused at once, so a caller
  // needs no separate case for it.
  EXPECT_THAT(waited, FailsWith(commit::ErrWorkingCopyRecoveryPending().Message()));
}

}  // namespace
}  // namespace tavrel::anchors
