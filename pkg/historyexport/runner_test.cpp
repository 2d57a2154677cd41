/*
 * Exercises the export runner against a real repository and the native helper, with a wrapping
 * client that records batch sizes and can hold or stop calls. A test begins an export, polls its
 * journal record until it is planned, confirms it, then polls for a final state and compares the
 * record with the folders on disk. The recovery tests instead start from record files written by
 * hand, or left by a destroyed runner or a killed child process. Planning and fetching run on the
 * runner's own threads, so the hooks must outlive it and the batch list is shared under a lock.
 * The last tests check the free helper functions and the record encoding without a repository.
 */
#include "pkg/historyexport/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/svntest/repo.hpp"
#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::historyexport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Two identifiers that pass the runner's check of 32 lower-case hexadecimal digits, so that one
// test can put two exports into the same journal and destination.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherID = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kUUID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// The path is fixed when the tests are built. Without it the answer is empty, and SetUp then fails
// the test before its body runs instead of passing without having tested anything.
std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  return TAVREL_SVN_PATH;
#else
  return "";
#endif
}

// What the tests see of the helper calls, and where they step in.
struct Hooks {
  // Guards fetches alone. The two functions below are read without it, so they are set before a
  // runner can call them, or changed once that runner is destroyed and its tasks are joined.
  std::mutex mu;
  // An entry is added before before_fetch runs, so a non-empty list tells a test that a fetch has
  // started, even while the hook still holds it.
  std::vector<size_t> fetches;  // pairs of each fetch call
  // Run before the real call; an error stops the call.
  std::function<base::Status(const base::Context&)> before_list;
  std::function<base::Status(const base::Context&)> before_fetch;
};

// Calls the test's hook and then passes the call on unchanged to the real client. The hooks are
// borrowed: they are declared before the runner that uses them, so they are still there while its
// tasks are being joined.
class HookedReader : public client::Client {
 public:
  // Answers for the history-tree operation alone, without asking the real client, since the two
  // calls below are what the runner gets to use here.
  bool Offers(client::Operation op) const override { return op == client::Operation::kHistoryTree; }
  HookedReader(std::shared_ptr<client::Client> real, Hooks* hooks) : real_(std::move(real)), hooks_(hooks) {}
  base::Result<client::HistoryTreeSummary> HistoryListTree(const base::Context& ctx, const std::string& url,
                                                           int64_t revision, const std::string& plan_file) override {
    if (hooks_->before_list) TAVREL_TRY(hooks_->before_list(ctx));
    return real_->HistoryListTree(ctx, url, revision, plan_file);
  }
  base::Result<client::HistoryTreeReceipt> HistoryFetchTree(
      const base::Context& ctx, const std::string& root_url, int64_t revision, const std::string& dest,
      const std::vector<client::HistoryTreePair>& pairs) override {
    {
      // The lock covers just the push. If it were still held while before_fetch blocks, a test
      // polling fetches would wait for a fetch that only that same test can end.
      std::lock_guard lock(hooks_->mu);
      hooks_->fetches.push_back(pairs.size());
    }
    if (hooks_->before_fetch) TAVREL_TRY(hooks_->before_fetch(ctx));
    return real_->HistoryFetchTree(ctx, root_url, revision, dest, pairs);
  }

 private:
  std::shared_ptr<client::Client> real_;
  Hooks* hooks_;
};

// Waits for the context: a helper call that never ends by itself.
base::Status Block(const base::Context& ctx) {
  // Ends when the export is cancelled or its runner is destroyed, because both cancel the context.
  // The context's error is then returned, so the real helper call is not made.
  ctx.Done().WaitForever();
  return ctx.Err();
}

// The instant is fixed and only the zone it is shown in changes: 120 minutes gives 14:30 at
// +02:00, -90 gives 11:00 at -01:30. An offset of 0 is marked as UTC.
base::ZonedTime Moment(int offset_minutes = 120) {
  auto t = base::ParseRFC3339("2024-05-01T12:30:00Z");
  base::ZonedTime z = *t;
  z.offset_seconds = offset_minutes * 60;
  z.utc_z = offset_minutes == 0;
  return z;
}

// One export's world: a real repository, a journal, a destination.
class RunnerTest : public ::testing::Test {
 protected:
  // Creates the destination, which Begin requires, but not the journal folder: that one has to
  // appear through the runner itself, and the refusal test relies on its absence.
  void SetUp() override {
    ASSERT_FALSE(HelperPath().empty()) << "this build has no tavrel-svn";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    fs::create_directories(parent());
  }

  fs::path journal() const { return dir_ / "journal"; }
  fs::path parent() const { return dir_ / "dest"; }
  // The staging path the runner is expected to choose, built here separately so that a test can
  // compare it with the record and look at the disk.
  fs::path stage(std::string_view id = kID) const { return parent() / (std::string(kStagePrefix) + std::string(id)); }

  // The functions capture the fixture and read roots_ and free_ at each call, so a test can still
  // change both after the runner has been built.
  Config MakeConfig() {
    Config c;
    c.Journal = journal().string();
    c.Reader = [this](const std::string&) -> base::Result<std::shared_ptr<client::Client>> {
      client::Options o;
      o.NativeSVNPath = HelperPath();
      return std::make_shared<HookedReader>(std::make_shared<client::ExecClient>(std::move(o)), &hooks_);
    };
    c.Roots = [this] { return roots_; };
    // Makes names that differ only in case collide, whatever the file system under the test does,
    // so the expected renames are the same on each machine.
    c.FoldCase = true;
    c.Available = [this](const std::string&) -> base::Result<int64_t> { return free_; };
    return c;
  }

  // A request that is valid as it stands and covers the whole repository, as neither Subtree nor
  // Files is set. Revision 1 is the one that a test's first commit creates.
  Request MakeRequest(std::string_view id = kID) {
    Request r;
    r.ID = std::string(id);
    r.ServerID = "srv";
    r.RepoID = "repo-1";
    r.RepoName = "Projekt";
    r.RepoURL = repo_->url();
    r.RepositoryUUID = std::string(kUUID);
    r.Revision = 1;
    r.Moment = Moment();
    r.Parent = parent().string();
    return r;
  }

  // Polls until the export is in state (or 60 s pass).
  static Record WaitFor(Runner& runner, std::string_view id, std::string_view state) {
    // Tries 3000 times, 20 ms apart. A failed read is simply tried again. The wait suits states
    // that last, since one that passes between two polls would be missed. On a timeout the failure
    // is recorded but the last record is still returned, so the caller's own checks run as well.
    Record last;
    for (int i = 0; i < 3000; ++i) {
      auto r = runner.Get(std::string(id));
      if (r) {
        last = *r;
        if (r->State == state) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "export " << id << " stayed " << last.State << " (" << last.Error << ")";
    return last;
  }

  // Confirms once the export is planned. Its planning task is still
  // registered for a moment after it saved "planned", and confirmation is
  // refused until it has ended.
  static base::Result<Record> ConfirmPlanned(Runner& runner, std::string_view id) {
    WaitFor(runner, id, kStatePlanned);
    for (int i = 0;; ++i) {
      // Only ErrState is tried again, since it is the answer while the planning task is still
      // registered. Success and other refusals, such as too little space, go back to the caller at
      // once, and after 3000 retries so does ErrState.
      auto r = runner.Confirm(std::string(id));
      if (r || !base::Is(r.error(), ErrState()) || i == 3000) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Sorted, because a directory is read in no particular order. Hidden names are included, so an
  // empty answer also proves that no staging folder is left.
  std::vector<std::string> ParentEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<svntest::Repo> repo_;
  Hooks hooks_;
  std::vector<std::string> roots_;
  // 2^40 bytes, far more than the small test plans plus kSpaceMargin need, so a confirmation is
  // refused for space only where a test lowers this value.
  int64_t free_ = int64_t{1} << 40;
};

TEST_F(RunnerTest, WholeRepositoryIsPlannedFetchedInBatchesAndFinalized) {
  ASSERT_TRUE(repo_
                  ->Commit({{"Readme.txt", "one"},
                            {"README.txt", "two!"},
                            {"tavrel-export.json", "mine"},
                            {"d/a.txt", "aaaaa"},
                            {"d/e/b.txt", ""}})
                  .has_value());
  Config cfg = MakeConfig();
  // With five files to fetch, a limit of two gives batches of 2, 2 and 1. The last, partly filled
  // batch has to be sent too.
  cfg.BatchFiles = 2;
  Runner runner(cfg);
  auto begun = runner.Begin(MakeRequest());
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->State, kStatePlanning);
  EXPECT_EQ(begun->Stage, stage().string());
  // The stage exists as soon as Begin returns, before planning has ended.
  EXPECT_TRUE(fs::is_directory(stage() / "tree"));

  const Record planned = WaitFor(runner, kID, kStatePlanned);
  // The five files hold 3, 4, 4, 5 and 0 bytes, 16 in all. The empty file counts as a file and has
  // to be fetched and created like the others.
  EXPECT_EQ(planned.FilesTotal, 5);
  EXPECT_EQ(planned.BytesTotal, 16);
  EXPECT_EQ(planned.SpaceAvailable, free_);
  ASSERT_EQ(planned.Renamed.size(), 2u);
  // README.txt gives way to Readme.txt because case is folded. The repository's own
  // tavrel-export.json gives way because the report takes that name at the top of the result.
  EXPECT_EQ(planned.Renamed[0], (Rename{"README.txt", "Readme(README).txt"}));
  EXPECT_EQ(planned.Renamed[1], (Rename{"tavrel-export.json", "tavrel-export_2.json"}));

  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  const Record done = WaitFor(runner, kID, kStateComplete);
  EXPECT_EQ(done.FilesDone, 5);
  EXPECT_EQ(done.BytesDone, 16);
  EXPECT_EQ(done.CleanupError, "");
  {
    std::lock_guard lock(hooks_.mu);
    EXPECT_EQ(hooks_.fetches, (std::vector<size_t>{2, 2, 1}));
  }
  // 12:30 UTC shown at the user's +02:00.
  const fs::path result = parent() / "Projekt_2024-05-01_14-30-00_r1";
  EXPECT_EQ(done.Final, result.string());
  // The result is the only entry left, so the staging folder is gone once the export is complete.
  EXPECT_EQ(ParentEntries(), (std::vector<std::string>{"Projekt_2024-05-01_14-30-00_r1"}));
  EXPECT_EQ(ReadFile(result / "Readme.txt"), "one");
  EXPECT_EQ(ReadFile(result / "Readme(README).txt"), "two!");
  EXPECT_EQ(ReadFile(result / "tavrel-export_2.json"), "mine");
  EXPECT_EQ(ReadFile(result / "d" / "a.txt"), "aaaaa");
  EXPECT_EQ(ReadFile(result / "d" / "e" / "b.txt"), "");

  auto report = base::json::Decode(ReadFile(result / kReportName));
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ((*report)["schema"], "tavrel.history-export/v1");
  EXPECT_EQ((*report)["moment"], "2024-05-01T14:30:00+02:00");
  EXPECT_EQ((*report)["files"], 5);
  EXPECT_EQ((*report)["bytes"], 16);
  // For a whole-repository export the report leaves out subtree and selected altogether instead of
  // writing them empty, while skipped has to be an array.
  EXPECT_FALSE(report->contains("subtree"));
  EXPECT_FALSE(report->contains("selected"));
  EXPECT_EQ((*report)["renamed"].size(), 2u);
  EXPECT_TRUE((*report)["skipped"].is_array());
  EXPECT_EQ((*report)["vozuv_excluded"], false);

  struct stat st {};
  ASSERT_EQ(::stat((journal() / (std::string(kID) + ".json")).c_str(), &st), 0);
  // Both modes are checked exactly: the record file and its folder are open to their owner and to
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto listed = runner.List();
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(RunnerTest, BytesThresholdSendsABatchEarly) {
  ASSERT_TRUE(repo_->Commit({{"a", std::string(40, 'a')}, {"b", std::string(40, 'b')}, {"c", std::string(40, 'c')}})
                  .has_value());
  Config cfg = MakeConfig();
  // The first two files of 40 bytes add up to exactly 80, which fills a batch and leaves the third
  // for a second one. The limit on files stays at its default of 200, so the count plays no part
  // in the split.
  cfg.BatchBytes = 80;
  Runner runner(cfg);
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  WaitFor(runner, kID, kStateComplete);
  std::lock_guard lock(hooks_.mu);
  EXPECT_EQ(hooks_.fetches, (std::vector<size_t>{2, 1}));
}

TEST_F(RunnerTest, SubtreeAndSelectedFilesCarryTheirFolders) {
  ASSERT_TRUE(repo_->Commit({{"t/s/a b.txt", "sub"}, {"t/x.txt", "x"}, {"top.txt", "top"}}).has_value());
  Runner runner(MakeConfig());
  Request sub = MakeRequest();
  sub.Subtree = "t/s";
  ASSERT_THAT(runner.Begin(sub), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  const Record a = WaitFor(runner, kID, kStateComplete);
  // A subtree keeps its path from the repository root: the file lands in t/s and not at the top of
  // the result, while its neighbour t/x.txt stays out.
  EXPECT_EQ(ReadFile(fs::path(a.Final) / "t" / "s" / "a b.txt"), "sub");
  EXPECT_FALSE(fs::exists(fs::path(a.Final) / "t" / "x.txt"));
  auto report = base::json::Decode(ReadFile(fs::path(a.Final) / kReportName));
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ((*report)["subtree"], "t/s");

  Request sel = MakeRequest(kOtherID);
  // Only files are named here. Folder t is not selected itself and has to be added as an ancestor,
  // or t/x.txt would have nowhere to go.
  sel.Files = {{"top.txt", "file", 3}, {"t/x.txt", "file", 1}};
  ASSERT_THAT(runner.Begin(sel), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kOtherID), IsOk());
  const Record b = WaitFor(runner, kOtherID, kStateComplete);
  // Name, moment and revision are those of the first export, whose result still occupies the plain
  // name, so this one gets the suffix _2.
  EXPECT_EQ(fs::path(b.Final).filename(), "Projekt_2024-05-01_14-30-00_r1_2");
  EXPECT_EQ(ReadFile(fs::path(b.Final) / "top.txt"), "top");
  EXPECT_EQ(ReadFile(fs::path(b.Final) / "t" / "x.txt"), "x");
  report = base::json::Decode(ReadFile(fs::path(b.Final) / kReportName));
  ASSERT_THAT(report, IsOk());
  // The report keeps the order of the request. Sorting would put t/x.txt first, as "/" comes
  // before "o".
  EXPECT_EQ((*report)["selected"], base::json::Value::parse(R"(["top.txt","t/x.txt"])"));
}

TEST_F(RunnerTest, BeginRefusalsCreateNothing) {
  fs::create_directories(dir_ / "wc" / ".svn");
  fs::create_directories(dir_ / "root" / "inner");
  WriteFile(dir_ / "file", "");
  // The blank entry must not rule out ordinary destinations: the accepted Begin at the end of this
  // test runs with it still in the list.
  roots_ = {(dir_ / "root").string(), "  "};
  // Each case spoils one part of an otherwise valid request, so the refusal can only come from
  // that part. The wanted sentinel is looked for through wrapping, not by comparing messages.
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    const base::Error* want;
  } cases[] = {
      {"short id", [](Request& r) { r.ID.pop_back(); }, &ErrInvalidRequest()},
      {"upper-case id",
       [](Request& r) {
         // The length stays at 32 and A, B and C are hexadecimal digits, so the letter case is the
         // only ground left for refusing.
         r.ID[0] = 'A';
         r.ID[1] = 'B';
         r.ID[2] = 'C';
       },
       &ErrInvalidRequest()},
      {"url without scheme", [](Request& r) { r.RepoURL = "/srv/repo"; }, &ErrInvalidRequest()},
      {"revision 0", [](Request& r) { r.Revision = 0; }, &ErrInvalidRequest()},
      {"zero moment", [](Request& r) { r.Moment.reset(); }, &ErrInvalidRequest()},
      {"relative parent", [](Request& r) { r.Parent = "dest"; }, &ErrInvalidRequest()},
      {"subtree with slash", [](Request& r) { r.Subtree = "/t"; }, &ErrInvalidRequest()},
      {"selected folder",
       [](Request& r) {
         r.Files = {{"t", "dir", -1}};
       },
       &ErrInvalidRequest()},
      {"missing parent", [this](Request& r) { r.Parent = (dir_ / "nowhere").string(); }, &ErrDestination()},
      {"parent is a file", [this](Request& r) { r.Parent = (dir_ / "file").string(); }, &ErrDestination()},
      {"inside a working copy", [this](Request& r) { r.Parent = (dir_ / "wc").string(); }, &ErrDestination()},
      {"inside a repository root", [this](Request& r) { r.Parent = (dir_ / "root" / "inner").string(); },
       &ErrDestination()},
  };
  // One runner takes all the cases under the same identifier. A refusal that left the identifier
  // registered or recorded would make the later, accepted Begin fail.
  Runner runner(MakeConfig());
  for (const Case& k : cases) {
    Request r = MakeRequest();
    k.change(r);
    auto got = runner.Begin(r);
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(base::Is(got.error(), *k.want)) << k.name << ": " << got.error().Message();
    // The journal folder must not appear either, so the request has to be checked before anything
    // is written.
    EXPECT_FALSE(fs::exists(journal())) << k.name;
    EXPECT_TRUE(ParentEntries().empty()) << k.name;
    EXPECT_FALSE(fs::exists(dir_ / "wc" / (std::string(kStagePrefix) + std::string(kID)))) << k.name;
    EXPECT_FALSE(fs::exists(dir_ / "root" / "inner" / (std::string(kStagePrefix) + std::string(kID)))) << k.name;
  }

  // An identifier that already has a record.
  ASSERT_TRUE(repo_->Commit({{"a", "a"}}).has_value());
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  // Refused whether the first export is still planning or already planned, as its record exists in
  // both cases.
  auto again = runner.Begin(MakeRequest());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrState()));
}

TEST_F(RunnerTest, ConfirmNeedsThePlanBytesAndTheMarginFree) {
  ASSERT_TRUE(repo_->Commit({{"a", "0123456789"}}).has_value());
  std::mutex gate_mu;
  bool open = false;
  std::condition_variable gate;
  // Holds the planning task before the tree is listed, so the early confirmation is certain to
  // meet a planning export. Without the gate the plan might be ready first.
  hooks_.before_list = [&](const base::Context&) -> base::Status {
    std::unique_lock lock(gate_mu);
    gate.wait(lock, [&] { return open; });
    return base::Ok();
  };
  Runner runner(MakeConfig());
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  auto early = runner.Confirm(std::string(kID));
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrState()));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate.notify_all();
  // The plan has 10 bytes and the margin is 67108864, so 67108874 bytes are needed. This offers
  // 67108873, one too few.
  free_ = 10 + kSpaceMargin - 1;
  auto short_of_space = ConfirmPlanned(runner, kID);
  ASSERT_FALSE(short_of_space);
  EXPECT_TRUE(base::Is(short_of_space.error(), ErrInsufficientSpace()));
  auto kept = runner.Get(std::string(kID));
  ASSERT_THAT(kept, IsOk());
  // A refusal for space is not the end of the export: it stays planned with the new measurement
  // stored, so the user can free some space and confirm again.
  EXPECT_EQ(kept->State, kStatePlanned);
  EXPECT_EQ(kept->SpaceAvailable, free_);

  // Exactly the needed amount is enough. Confirm can be called directly this time, because the
  // refusal for space showed that the planning task had already ended.
  free_ = 10 + kSpaceMargin;
  auto fetching = runner.Confirm(std::string(kID));
  ASSERT_THAT(fetching, IsOk());
  EXPECT_EQ(fetching->State, kStateFetching);
  WaitFor(runner, kID, kStateComplete);
  auto late = runner.Confirm(std::string(kID));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrState()));
}

TEST_F(RunnerTest, CancelDuringTheFetchLeavesNothingBehind) {
  ASSERT_TRUE(repo_->Commit({{"d/a", "a"}, {"d/b", "b"}}).has_value());
  // The fetch cannot end by itself, so the export is still fetching when Cancel arrives and only
  // the cancelled context can release it.
  hooks_.before_fetch = Block;
  Runner runner(MakeConfig());
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  for (int i = 0; i < 3000; ++i) {
    std::lock_guard lock(hooks_.mu);
    if (!hooks_.fetches.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cancel waits for the task, so its answer is already the closed record and the disk can be
  // checked without polling.
  auto cancelled = runner.Cancel(std::string(kID));
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_EQ(cancelled->State, kStateCancelled);
  // A cancellation the user asked for is not recorded as an error, although the fetch itself ended
  // with the context's error.
  EXPECT_EQ(cancelled->Error, "");
  EXPECT_EQ(cancelled->CleanupError, "");
  EXPECT_TRUE(ParentEntries().empty());
  // A second cancel answers the record unchanged.
  auto twice = runner.Cancel(std::string(kID));
  ASSERT_THAT(twice, IsOk());
  EXPECT_EQ(twice->State, kStateCancelled);
  // An equal time shows that the second call did not save the record again.
  EXPECT_EQ(twice->UpdatedAt, cancelled->UpdatedAt);
}

TEST_F(RunnerTest, CancelOfAPlannedExportRemovesItsStage) {
  ASSERT_TRUE(repo_->Commit({{"a", "a"}}).has_value());
  Runner runner(MakeConfig());
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  WaitFor(runner, kID, kStatePlanned);
  // No fetch has been confirmed yet, so the stage holds no fetched files, but it was created by
  // Begin and has to be removed all the same.
  auto cancelled = runner.Cancel(std::string(kID));
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_EQ(cancelled->State, kStateCancelled);
  EXPECT_TRUE(ParentEntries().empty());
  auto confirm = runner.Confirm(std::string(kID));
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(base::Is(confirm.error(), ErrState()));
}

TEST_F(RunnerTest, ResultFolderNamesAndTheirExhaustion) {
  ASSERT_TRUE(repo_->Commit({{"a", "a"}}).has_value());
  const std::string base_name = "Projekt_2024-05-01_14-30-00_r1";
  fs::create_directory(parent() / base_name);
  // A plain file takes a name just as a folder does. With the base name and _2 both occupied, the
  // first free one is _3.
  WriteFile(parent() / (base_name + "_2"), "");
  Runner runner(MakeConfig());
  ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  EXPECT_EQ(fs::path(WaitFor(runner, kID, kStateComplete).Final).filename(), base_name + "_3");

  // The first export took _3, so together with these the base name and the suffixes _2 to _1000
  // are all in use. The search for a name gives up there and does not go on to _1001.
  for (int n = 4; n <= 1000; ++n) fs::create_directory(parent() / (base_name + "_" + std::to_string(n)));
  ASSERT_THAT(runner.Begin(MakeRequest(kOtherID)), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kOtherID), IsOk());
  const Record failed = WaitFor(runner, kOtherID, kStateFailed);
  EXPECT_EQ(failed.Error, "history export: no free folder name");
  // The export failed before anything was moved into a result, so its stage is cleaned up and not
  // kept as a remainder.
  EXPECT_FALSE(fs::exists(stage(kOtherID)));
}

TEST_F(RunnerTest, SpecialFileIsCountedAsHandledAndReportedAsSkipped) {
  ASSERT_TRUE(repo_->Commit({{"a.txt", "aaa"}, {"b.txt", "b"}}).has_value());
  const fs::path wc = dir_ / "wc";
  ASSERT_THAT(repo_->Checkout(wc), IsOk());
  // Subversion stores a symbolic link as a small file marked special whose text is "link " and the
  // target. That makes it a planned file that cannot be fetched as an ordinary one.
  fs::create_symlink("a.txt", wc / "link");
  ASSERT_TRUE(repo_->SvnOk({"add", (wc / "link").string()}).has_value());
  ASSERT_TRUE(repo_->SvnOk({"commit", "-m", "link", wc.string()}).has_value());
  Runner runner(MakeConfig());
  Request req = MakeRequest();
  // The link arrives with the second commit, so revision 1 would not contain it.
  req.Revision = 2;
  ASSERT_THAT(runner.Begin(req), IsOk());
  ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
  const Record done = WaitFor(runner, kID, kStateComplete);
  // Progress counts the skipped link as handled and so reaches 3 of 3, while the report counts
  // only the 2 files that were written.
  EXPECT_EQ(done.FilesDone, 3);
  ASSERT_FALSE(done.Skipped.empty());
  // Its planned size is that of the stored link text, "link a.txt".
  EXPECT_EQ(done.Skipped.back(), (Skip{"link", "special", 1, 10}));
  // symlink_status looks at the link itself. A plain exists would follow it and could answer for
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(done.Final) / "link")));
  auto report = base::json::Decode(ReadFile(fs::path(done.Final) / kReportName));
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ((*report)["files"], 2);
  EXPECT_EQ((*report)["skipped"].back(),
            base::json::Value::parse(R"({"repo_path":"link","reason":"special","files":1,"bytes":10})"));
}

// A record as the runner would have left it at a given step.
Record Stored(std::string_view id, std::string_view state, const fs::path& parent) {
  Record r;
  r.ID = std::string(id);
  r.ServerID = "srv";
  r.RepoID = "repo-1";
  r.RepoName = "Projekt";
  // Points at no repository on purpose: closing an export or finishing its moves works from the
  // journal and the staging folder alone.
  r.RepoURL = "file:///nowhere";
  r.Revision = 1;
  r.Moment = Moment();
  r.Parent = parent.string();
  r.State = std::string(state);
  r.Stage = (parent / (std::string(kStagePrefix) + std::string(id))).string();
  // The staging folder is really created, so the tests can tell whether it was removed or kept.
  // Final stays empty, and a test that needs a result folder sets it.
  fs::create_directories(fs::path(r.Stage) / "tree");
  return r;
}

// Writes the file under the name by which the runner finds a record, the identifier plus ".json".
// The runner reads it at the call, so a record stored after the runner was built is found too.
void Store(const fs::path& journal, const Record& r) {
  fs::create_directories(journal);
  WriteFile(journal / (r.ID + ".json"), EncodeRecord(r));
}

TEST_F(RunnerTest, RecoverySkipsAnUnreadableRecordAndClosesOrFinishesTheOthers) {
  constexpr std::string_view kBad = "00000000000000000000000000000000";
  constexpr std::string_view kFinalizing = "11111111111111111111111111111111";
  constexpr std::string_view kCollides = "22222222222222222222222222222222";
  // Breaks off in the middle of a string, as a file cut short would, so it cannot be decoded.
  const std::string bad_bytes = "{\"id\": \"0000";
  fs::create_directories(journal());
  WriteFile(journal() / (std::string(kBad) + ".json"), bad_bytes);
  // A leftover temporary file. Its name begins like a record's but does not end in ".json", so it
  // must not be taken for one.
  WriteFile(journal() / (std::string(kID) + ".json.1234.tmp"), "left over");
  for (std::string_view state : {kStatePlanning, kStatePlanned, kStateFetching}) {
    const std::string id = std::string(state.size(), 'a') + std::string(32 - state.size(), 'b');
    Store(journal(), Stored(id, state, parent()));
  }
  Record complete = Stored(kOtherID, kStateComplete, parent());
  Store(journal(), complete);

  // Stopped halfway through its moves: one file is already in the result and the rest is still
  // staged. Recovery has to add the rest without starting over in a new folder.
  Record fin = Stored(kFinalizing, kStateFinalizing, parent());
  fin.Final = (parent() / "Projekt_r1").string();
  fs::create_directories(fin.Final);
  fs::create_directories(fs::path(fin.Stage) / "tree" / "d");
  WriteFile(fs::path(fin.Stage) / "tree" / "d" / "x", "x");
  WriteFile(fs::path(fin.Final) / "already", "moved");
  Store(journal(), fin);

  // Here the staged file b meets a file of the same name in the result. File a can be moved, b
  // cannot, and neither version of b may be lost.
  Record clash = Stored(kCollides, kStateFinalizing, parent());
  clash.Final = (parent() / "Clash_r1").string();
  fs::create_directories(clash.Final);
  WriteFile(fs::path(clash.Stage) / "tree" / "a", "staged");
  WriteFile(fs::path(clash.Stage) / "tree" / "b", "staged");
  WriteFile(fs::path(clash.Final) / "b", "in the way");
  Store(journal(), clash);

  Runner runner(MakeConfig());
  // Succeeds in spite of the unreadable record, which must not keep the others from being closed
  // or finished.
  ASSERT_THAT(runner.Recover(), IsOk());

  EXPECT_EQ(ReadFile(journal() / (std::string(kBad) + ".json")), bad_bytes);
  auto bad = runner.Get(std::string(kBad));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("history export: journal " + std::string(kBad) + ": "));
  // List is stricter than Recover: one unreadable record makes the whole call fail.
  EXPECT_FALSE(runner.List().has_value());

  for (std::string_view state : {kStatePlanning, kStatePlanned, kStateFetching}) {
    const std::string id = std::string(state.size(), 'a') + std::string(32 - state.size(), 'b');
    auto r = runner.Get(id);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->State, kStateInterrupted) << state;
    EXPECT_EQ(r->Error, "daemon restarted before the export finished") << state;
    EXPECT_FALSE(fs::exists(r->Stage)) << state;
  }
  auto kept = runner.Get(std::string(kOtherID));
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->State, kStateComplete);
  EXPECT_TRUE(fs::exists(kept->Stage));  // final states are left alone

  auto finished = runner.Get(std::string(kFinalizing));
  // Read without polling, so the moves have to be finished by the time Recover returns.
  ASSERT_THAT(finished, IsOk());
  EXPECT_EQ(finished->State, kStateComplete);
  EXPECT_EQ(ReadFile(fs::path(fin.Final) / "d" / "x"), "x");
  EXPECT_FALSE(fs::exists(fin.Stage));

  auto failed = runner.Get(std::string(kCollides));
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->State, kStateFailed);
  // The message names both folders because the export is now split between them. The stage is kept
  // in this case, as it holds the only copy of what was not moved.
  EXPECT_EQ(failed->Error, "result incomplete in " + clash.Final + ", remainder in " + clash.Stage +
                               ": history export: " + clash.Final + "/b already exists in the result");
  EXPECT_EQ(ReadFile(fs::path(clash.Final) / "a"), "staged");
  EXPECT_EQ(ReadFile(fs::path(clash.Final) / "b"), "in the way");
  EXPECT_EQ(ReadFile(fs::path(clash.Stage) / "tree" / "b"), "staged");
}

TEST_F(RunnerTest, CancelOfAFinalizingExportIsRefusedAndAStrangeStageIsKept) {
  // No task of this runner belongs to the export, so the refusal has to come from the stored state
  // alone.
  Record fin = Stored(kID, kStateFinalizing, parent());
  Store(journal(), fin);
  Runner runner(MakeConfig());
  auto refused = runner.Cancel(std::string(kID));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrState()));

  // A staging path not named for its export is never removed.
  fs::create_directories(dir_ / "precious");
  Record odd = Stored(kOtherID, kStatePlanned, parent());
  // An existing folder whose name is not the prefix followed by this export's identifier. Removing
  // whatever path a record names could delete the user's own files.
  odd.Stage = (dir_ / "precious").string();
  Store(journal(), odd);
  auto closed = runner.Cancel(std::string(kOtherID));
  ASSERT_THAT(closed, IsOk());
  // The export is closed as cancelled even though its cleanup was refused. The refusal is kept in
  // CleanupError and does not make Cancel fail.
  EXPECT_EQ(closed->State, kStateCancelled);
  EXPECT_EQ(closed->CleanupError, "history export: refusing to remove unexpected staging path \"" + odd.Stage + "\"");
  EXPECT_TRUE(fs::exists(dir_ / "precious"));
}

// The child side of the crash test: begins and confirms an export and is
// killed while the helper call of its first batch is running.
TEST(RunnerCrash, DISABLED_FetchUntilKilled) {
  // The settings come through the environment, as the test runs in a process of its own. The
  // DISABLED_ prefix keeps it out of ordinary runs, where these variables are not set.
  const char* url = std::getenv("EXPORT_CRASH_URL");
  const char* journal = std::getenv("EXPORT_CRASH_JOURNAL");
  const char* parent = std::getenv("EXPORT_CRASH_PARENT");
  const char* reached = std::getenv("EXPORT_CRASH_REACHED");
  ASSERT_TRUE(url && journal && parent && reached);
  Hooks hooks;
  hooks.before_fetch = [&](const base::Context& ctx) -> base::Status {
    // The marker file tells the waiting parent process that the fetch has begun. Blocking
    // afterwards keeps the export in that state until the kill.
    WriteFile(reached, "");
    return Block(ctx);
  };
  // Available is left unset, so the confirmation measures the real file system, which must have
  // the plan's bytes plus the margin free.
  Config cfg;
  cfg.Journal = journal;
  cfg.Reader = [&](const std::string&) -> base::Result<std::shared_ptr<client::Client>> {
    client::Options o;
    o.NativeSVNPath = HelperPath();
    return std::make_shared<HookedReader>(std::make_shared<client::ExecClient>(std::move(o)), &hooks);
  };
  Runner runner(cfg);
  Request r;
  r.ID = std::string(kID);
  r.ServerID = "srv";
  r.RepoID = "repo-1";
  r.RepoName = "Projekt";
  r.RepoURL = url;
  r.Revision = 1;
  r.Moment = Moment();
  r.Parent = parent;
  ASSERT_THAT(runner.Begin(r), IsOk());
  // Confirm is refused until planning has ended, so it is repeated here, for at most 3000 tries at
  // 20 ms.
  for (int i = 0; i < 3000; ++i) {
    if (runner.Confirm(std::string(kID))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Keeps the process and its runner alive while the parent acts. The limit of two minutes ends
  // the child if the kill does not come.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

TEST_F(RunnerTest, ExportKilledDuringItsFetchIsInterruptedAfterRestart) {
  ASSERT_TRUE(repo_->Commit({{"d/a", "a"}, {"b", "b"}}).has_value());
  auto killed = ::tavrel::testing::RunSelfUntilReached(
      "RunnerCrash.DISABLED_FetchUntilKilled",
      {"EXPORT_CRASH_URL=" + repo_->url(), "EXPORT_CRASH_JOURNAL=" + journal().string(),
       "EXPORT_CRASH_PARENT=" + parent().string(), "EXPORT_CRASH_REACHED=" + (dir_ / "reached").string()},
      dir_ / "reached", dir_ / "child.log");
  ASSERT_THAT(killed, IsOk());
  ASSERT_TRUE(killed->reached) << killed->log;
  // The folders of the plan are created in the stage before the first batch is requested, so d
  // exists although no file was fetched.
  EXPECT_TRUE(fs::is_directory(stage() / "tree" / "d"));

  Runner runner(MakeConfig());
  auto before = runner.Get(std::string(kID));
  ASSERT_THAT(before, IsOk());
  // A killed process runs no destructor or cleanup, and building a new runner changes nothing
  // either: the record still says fetching until Recover closes it.
  EXPECT_EQ(before->State, kStateFetching);
  ASSERT_THAT(runner.Recover(), IsOk());
  auto after = runner.Get(std::string(kID));
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->State, kStateInterrupted);
  EXPECT_EQ(after->Error, "daemon restarted before the export finished");
  EXPECT_TRUE(ParentEntries().empty());
}

TEST_F(RunnerTest, ARunnerTornDownDuringAFetchLeavesTheRecordForRecovery) {
  ASSERT_TRUE(repo_->Commit({{"a", "a"}}).has_value());
  hooks_.before_fetch = Block;
  {
    // The inner scope destroys the runner while its fetch is blocked. The destructor has to cancel
    // the context and join the task, or this block would not end.
    Runner runner(MakeConfig());
    ASSERT_THAT(runner.Begin(MakeRequest()), IsOk());
    ASSERT_THAT(ConfirmPlanned(runner, kID), IsOk());
    for (int i = 0; i < 3000; ++i) {
      std::lock_guard lock(hooks_.mu);
      if (!hooks_.fetches.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Changed only now, as the first runner's tasks are joined and no other thread can be reading
  // the hook.
  hooks_.before_fetch = nullptr;
  Runner next(MakeConfig());
  auto left = next.Get(std::string(kID));
  ASSERT_THAT(left, IsOk());
  // The teardown also ended the fetch through its context, but it must not be recorded as a
  // cancellation or a failure: record and stage stay for Recover to deal with.
  EXPECT_EQ(left->State, kStateFetching);
  EXPECT_TRUE(fs::exists(stage()));
  ASSERT_THAT(next.Recover(), IsOk());
  auto closed = next.Get(std::string(kID));
  ASSERT_THAT(closed, IsOk());
  EXPECT_EQ(closed->State, kStateInterrupted);
  EXPECT_TRUE(ParentEntries().empty());
}

TEST(RunnerHelpers, FilesystemAvailable) {
  TempDir dir;
  // A path that is not in its shortest form has to be accepted as well.
  auto free_bytes = FilesystemAvailable(dir.path().string() + "/./");
  ASSERT_THAT(free_bytes, IsOk());
  EXPECT_GT(*free_bytes, 0);
  // A missing path is an error that names the failed call, not an answer of 0 bytes, which would
  // look like a full volume.
  auto missing = FilesystemAvailable((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("statvfs "));
}

TEST(RunnerHelpers, RepoURLAndAncestors) {
  // One trailing slash of the root is dropped and the slashes between the parts stay. The space
  // becomes %20, the two UTF-8 bytes of ü become %C3%BC and the percent sign %25, while the
  // characters from $ to the dot are left as they are.
  EXPECT_EQ(detail::repoURL("file:///r/", "a b/ü/x$&+:=@~-_.%"), "file:///r/a%20b/%C3%BC/x$&+:=@~-_.%25");
  EXPECT_EQ(detail::repoURL("svn+ssh://h/r", "t"), "svn+ssh://h/r/t");
  // a/b/c adds a/b but not a, which was given. a/d/e adds a/d and finds a present again. The added
  // folders follow the given nodes, with size -1.
  const std::vector<Node> got = detail::withAncestors({{"a/b/c", "file", 1}, {"a", "dir", -1}, {"a/d/e", "file", 2}});
  EXPECT_EQ(got,
            (std::vector<Node>{
                {"a/b/c", "file", 1}, {"a", "dir", -1}, {"a/d/e", "file", 2}, {"a/b", "dir", -1}, {"a/d", "dir", -1}}));
}

TEST(RunnerHelpers, RecordRoundTripsAndLeavesOutEmptyMembers) {
  Record r;
  r.ID = std::string(kID);
  r.RepoURL = "file:///r";
  r.Revision = 3;
  // A negative offset that is not a whole number of hours: 12:30 UTC less 90 minutes is 11:00, and
  // the sign has to apply to the minutes as well.
  r.Moment = Moment(-90);
  r.State = std::string(kStatePlanned);
  r.Stage = "/d/.tavrel-export-x";
  r.Files = {{"a", "file", 2}};
  r.Skipped = {{"con", "reserved_device", 1, 4}};
  r.CreatedAt = base::ParseRFC3339("2024-05-01T12:30:00.25Z")->time;
  const std::string text = EncodeRecord(r);
  EXPECT_THAT(text, ::testing::HasSubstr("\"moment\": \"2024-05-01T11:00:00-01:30\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"created_at\": \"2024-05-01T12:30:00.25Z\""));
  // Final, Renamed and VozuvExcluded still have their default values here, and such members are
  // left out of the text.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"final\"")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"renamed\"")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"vozuv_excluded\"")));
  auto back = DecodeRecord(text);
  ASSERT_THAT(back, IsOk());
  // Comparing the two texts checks all the written members at once, including the zone offset and
  // the fraction of a second.
  EXPECT_EQ(EncodeRecord(*back), text);
  // Unknown members are ignored.
  auto lenient = DecodeRecord(R"({"id":"x","state":"failed","later":1})");
  ASSERT_THAT(lenient, IsOk());
}

}  // namespace
}  // namespace tavrel::historyexport
