// Preparation and seeding from real repositories listed by the real
// tavrel-svn, into plain folders. The cloud-files helper is a script here
// that records every command and answers as each case needs: these cases
// check the exact commands, their order and their sizes, and the helper's
// refusals on demand, which the real helper cannot give at will. The real
// helper on mounted roots is in seeding_helper_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchorseed {
namespace {

namespace fs = std::filesystem;
using anchorbridge::cfapiAnswer;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

struct Call {
  std::vector<std::string> args;
  std::string input;
};

cfapiAnswer Ok() {
  cfapiAnswer a;
  a.ok = true;
  return a;
}
cfapiAnswer Refused(std::string error, std::string hresult) {
  cfapiAnswer a;
  a.error = std::move(error);
  a.hresult = std::move(hresult);
  return a;
}
cfapiAnswer Ours() {
  cfapiAnswer a = Ok();
  a.ours = true;
  a.provider = "Tavrel";
  return a;
}

// Lines of one placeholders listing.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class SeedingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    fs::create_directories(root() / ".tavrel");
    record_.OperationID = "op-1";
    record_.ServerID = "srv";
    record_.RepoID = "repo";
    record_.RepoURL = repo_->url();
    record_.LocalPath = root().string();
    record_.Anchor = true;
    client::Options o;
    o.NativeSVNPath = TAVREL_SVN_PATH;
    svn_ = std::make_shared<client::ExecClient>(std::move(o), &cache_, &budget_);
  }

  fs::path root() const { return dir_.path() / "anchor"; }
  fs::path workRoot() const { return dir_.path() / "cache" / "tavrel" / "tmp"; }
  size_t WorkFolders() const {
    if (!fs::exists(workRoot())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(workRoot()), fs::directory_iterator()));
  }

  // Commits a tree in one revision through svn import (quick for many files).
  void Import(const std::map<std::string, std::string>& files) {
    const fs::path src = repo_->dir() / ("import-" + std::to_string(++imports_));
    for (const auto& [path, bytes] : files) {
      fs::create_directories((src / path).parent_path());
      tavrel::testing::WriteFile(src / path, bytes);
    }
    auto r = repo_->SvnOk({"import", "-m", "import", src.string(), repo_->url()});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  Dependencies Deps() {
    Dependencies d;
    d.call = [this](const base::Context&, const std::string& input,
                    const std::vector<std::string>& args) -> base::Result<cfapiAnswer> {
      {
        std::lock_guard lock(calls_mu_);
        calls_.push_back({args, input});
      }
      auto answer = answer_(Call{args, input});
      // As the helper would, the script makes the folders of a listing it
      // took, so that their own entries find them pinned.
      if (answer && answer->ok && args.at(0) == "placeholders") MakeFolders(args, input);
      return answer;
    };
    d.svn = [this](const std::string& server) -> base::Result<std::shared_ptr<client::Client>> {
      EXPECT_EQ(server, "srv");
      return std::shared_ptr<client::Client>(svn_);
    };
    d.virtualEnabled = [this](const std::string&) { return virtual_on_; };
    d.queueShell = [this](const localrepo::Record& r) {
      EXPECT_EQ(r.LocalPath, record_.LocalPath);
      queued_++;
      return queue_takes_;
    };
    d.wake = [this] { woken_++; };
    d.log = talk::With("anchor");
    d.platform = &platform_;
    return d;
  }

  static void MakeFolders(const std::vector<std::string>& args, const std::string& input) {
    fs::path base = args.at(2);
    if (args.size() > 4) base /= args[4];
    for (size_t at = 0; at < input.size();) {
      const size_t end = input.find('\n', at);
      const std::string line = input.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("d\t")) fs::create_directories(base / line.substr(line.rfind('\t') + 1));
    }
  }

  std::vector<Call> Placeholders() {
    std::lock_guard lock(calls_mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.args.at(0) == "placeholders") out.push_back(c);
    }
    return out;
  }

  tavrel::testing::TempDir dir_;
  tavrel::testing::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  tavrel::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  // No service listens: the folders seeded here lie outside every sync root
  // and are pinned as ordinary folders.
  winlayer::cloudfiles::Platform platform_{dir_.path() / "no-service.sock"};
  std::unique_ptr<svntest::Repo> repo_;
  client::FeatureCache cache_;
  client::ProcessBudget budget_;
  std::shared_ptr<client::ExecClient> svn_;
  localrepo::Record record_;
  // The folders of one depth call side by side.
  std::mutex calls_mu_;
  std::vector<Call> calls_;
  std::function<base::Result<cfapiAnswer>(const Call&)> answer_ = [](const Call&) { return Ok(); };
  bool virtual_on_ = false;
  bool queue_takes_ = true;
  int queued_ = 0;
  int woken_ = 0;
  int imports_ = 0;
};

TEST_F(SeedingTest, CreatesTopLevelFirstThenFoldersByDepthInBatchesOf4000) {
  std::map<std::string, std::string> files = {
      {"top.txt", "abc"}, {"a/b/c.txt", "12345"}, {"a/x.bin", ""}, {"z/y.txt", "y"}};
  for (int i = 0; i < 9000; i++) files[base::Sprintf("big/f%05d", i)] = "";
  Import(files);
  ASSERT_THAT(seed(Deps(), base::Context::Background(), record_), IsOk());

  auto cmds = Placeholders();
  ASSERT_EQ(cmds.size(), 7u);
  struct Want {
    std::vector<std::string> args;
    size_t lines;
  };
  const std::string r = record_.LocalPath;
  // The top level first, then the folders of depth one side by side (in
  // any order between them, each folder's commands in its order), then a/b.
  const Want want[] = {
      {{"placeholders", "--root", r}, 4},  // a, big, top.txt, z
      {{"placeholders", "--root", r, "--rel", "a"}, 2},
      {{"placeholders", "--root", r, "--rel", "big"}, 4000},
      {{"placeholders", "--root", r, "--rel", "big"}, 4000},
      {{"placeholders", "--root", r, "--rel", "big"}, 1000},
      {{"placeholders", "--root", r, "--rel", "z"}, 1},
      {{"placeholders", "--root", r, "--rel", "a/b"}, 1},
  };
  EXPECT_EQ(cmds[0].args, want[0].args);
  EXPECT_EQ(cmds[6].args, want[6].args);
  std::stable_sort(cmds.begin() + 1, cmds.begin() + 6, [](const Call& a, const Call& b) { return a.args < b.args; });
  for (size_t i = 0; i < cmds.size(); i++) {
    EXPECT_EQ(cmds[i].args, want[i].args) << i;
    EXPECT_EQ(Lines(cmds[i].input), want[i].lines) << i;
  }
  // Kind, size, the plain path as identity, the name; in listing order.
  EXPECT_NE(cmds[0].input.find("d\t0\ta\ta\n"), std::string::npos) << cmds[0].input;
  EXPECT_NE(cmds[0].input.find("f\t3\ttop.txt\ttop.txt\n"), std::string::npos);
  EXPECT_EQ(cmds[1].input.find("d\t0\ta/b\tb\n") != std::string::npos &&
                cmds[1].input.find("f\t0\ta/x.bin\tx.bin\n") != std::string::npos,
            true)
      << cmds[1].input;
  EXPECT_EQ(cmds[6].input, "f\t5\ta/b/c.txt\tc.txt\n");
  EXPECT_TRUE(cmds[2].input.starts_with("f\t0\tbig/f00000\tf00000\n"));
  EXPECT_TRUE(cmds[3].input.starts_with("f\t0\tbig/f04000\tf04000\n"));
  EXPECT_TRUE(cmds[4].input.ends_with("f\t0\tbig/f08999\tf08999\n"));

  EXPECT_EQ(tavrel::testing::ReadFile(anchorSeedPath(root())),
            R"({"schema":"tavrel.anchor-seed/v1","revision":1,"dirs":4,"files":9004})");
  EXPECT_EQ(fs::status(anchorSeedPath(root())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(readAnchorSeedRevision(root()), IsOk());
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
  EXPECT_EQ(WorkFolders(), 0u);  // the plan folder went
}

// Waits (at most a minute, which only bounds a failure) until ready says so
// under mu; false when it never did.
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready) {
  return cv.wait_for(lock, std::chrono::minutes(1), ready);
}

// Folders of depth one: sixteen run at once, and none of depth two starts
// before every one of depth one has finished. With failures, the first in
// folder order is the answer, and nothing deeper is tried.
TEST_F(SeedingTest, FoldersOfOneDepthAreSeededSideBySideAfterTheDepthAbove) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; i++) files[base::Sprintf("d%02d/in/f.txt", i)] = "x";
  Import(files);
  auto depth = [](const Call& c) {
    return c.args.size() < 5 ? 0 : 1 + std::count(c.args[4].begin(), c.args[4].end(), '/');
  };

  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, finished_first = 0;
  bool deeper_too_soon = false;
  answer_ = [&](const Call& c) -> base::Result<cfapiAnswer> {
    std::unique_lock lock(mu);
    if (depth(c) == 1) {
      running++;
      most = std::max(most, running);
      cv.notify_all();
      // Each holds on until sixteen have been in at once.
      if (!WaitFor(lock, cv, [&] { return most >= 16; })) return base::Fail("never 16 at once");
      running--;
      finished_first++;
    }
    if (depth(c) == 2 && finished_first < 20) deeper_too_soon = true;
    return Ok();
  };
  ASSERT_THAT(seed(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(most, static_cast<int>(kSeedFoldersAtOnce));
  EXPECT_FALSE(deeper_too_soon);
  EXPECT_EQ(Placeholders().size(), 41u);
  EXPECT_TRUE(fs::exists(anchorSeedPath(root())));

  // d07 fails at once, d03 only after d07 has answered: d03's is the answer.
  fs::remove(anchorSeedPath(root()));
  calls_.clear();
  bool d07_answered = false;
  answer_ = [&](const Call& c) -> base::Result<cfapiAnswer> {
    std::unique_lock lock(mu);
    if (c.args.size() > 4 && c.args[4] == "d07") {
      d07_answered = true;
      cv.notify_all();
      return Refused("create_placeholders", "0x80070005");
    }
    if (c.args.size() > 4 && c.args[4] == "d03") {
      if (!WaitFor(lock, cv, [&] { return d07_answered; })) return base::Fail("d07 never answered");
      return Refused("create_placeholders", "0x80070020");
    }
    return Ok();
  };
  EXPECT_THAT(seed(Deps(), base::Context::Background(), record_),
              FailsWith(R"(placeholders in "d03": create_placeholders 0x80070020)"));
  for (const Call& c : Placeholders()) EXPECT_LE(depth(c), 1) << c.args.back();
  EXPECT_FALSE(fs::exists(anchorSeedPath(root())));
}

TEST_F(SeedingTest, AnEmptyRepositoryAtRevisionZeroIsSeededWithoutCommands) {
  ASSERT_THAT(seed(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(tavrel::testing::ReadFile(anchorSeedPath(root())),
            R"({"schema":"tavrel.anchor-seed/v1","revision":0,"dirs":0,"files":0})");
  // Seeded, but revision 0 confirms nothing to fetch at.
  EXPECT_THAT(readAnchorSeedRevision(root()), FailsWith("legacy remote entry has no confirmed seed revision"));
}

TEST_F(SeedingTest, SeedsAtAnExplicitRevision) {
  Import({{"one.txt", "1"}});
  Import({{"two.txt", "22"}});
  ASSERT_THAT(seedAt(Deps(), base::Context::Background(), 1, record_), IsOk());
  const auto cmds = Placeholders();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].input, "f\t1\tone.txt\tone.txt\n");
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);

  EXPECT_THAT(seedAt(Deps(), base::Context::Background(), -1, record_),
              FailsWith("conversion seed requires an explicit nonnegative revision"));
  EXPECT_THAT(seedTreeAt(Deps(), base::Context::Background(), *svn_, -1, record_),
              FailsWith("anchor seed revision is invalid"));
  Dependencies no_client = Deps();
  no_client.svn = [](const std::string&) -> base::Result<std::shared_ptr<client::Client>> {
    return base::Fail("no profile for srv");
  };
  EXPECT_THAT(seed(no_client, base::Context::Background(), record_), FailsWith("no profile for srv"));
}

// A listing the real helper cannot be made to give: its summary and its
// lines are the case's own.
class ScriptedListing : public client::Client {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kHistoryTree; }
  ScriptedListing(client::HistoryTreeSummary summary, std::string plan) : summary_(summary), plan_(std::move(plan)) {}
  base::Result<client::HistoryTreeSummary> HistoryListTree(const base::Context&, const std::string&, int64_t,
                                                           const std::string& plan_file) override {
    plan_file_ = plan_file;
    tavrel::testing::WriteFile(plan_file, plan_);
    return summary_;
  }
  base::Result<client::HistoryTreeReceipt> HistoryFetchTree(const base::Context&, const std::string&, int64_t,
                                                            const std::string&,
                                                            const std::vector<client::HistoryTreePair>&) override {
    return base::Fail("not used");
  }
  std::string plan_file_;

 private:
  client::HistoryTreeSummary summary_;
  std::string plan_;
};

TEST_F(SeedingTest, RefusesListingsThatDoNotMatchTheirRevisionOrCounts) {
  const std::string file = R"({"path":"a.txt","kind":"file","size":3})"
                           "\n";
  const std::string dir = R"({"path":"d","kind":"dir"})"
                          "\n";
  struct Case {
    const char* name;
    int64_t revision;
    client::HistoryTreeSummary summary;
    std::string plan;
    std::string want;
  };
  const Case cases[] = {
      {"non-empty tree at revision 0", 0, {0, 0, 1, 3}, file, std::string(anchortree::kErrInvalidIdentity)},
      {"summary of another revision", 5, {4, 0, 1, 3}, file, "seed listing differs from the bound revision"},
      {"negative count", 5, {5, -1, 1, 3}, file, "seed listing differs from the bound revision"},
      {"file count differs", 5, {5, 0, 2, 3}, file, "seed listing counts differ from the bound tree"},
      {"folder count differs", 5, {5, 0, 1, 3}, dir + file, "seed listing counts differ from the bound tree"},
      {"parent missing",
       5,
       {5, 0, 1, 3},
       R"({"path":"x/a.txt","kind":"file","size":3})"
       "\n",
       std::string(anchortree::kErrParentMissing)},
  };
  for (const auto& c : cases) {
    ScriptedListing listing(c.summary, c.plan);
    EXPECT_THAT(seedTreeAt(Deps(), base::Context::Background(), listing, c.revision, record_), FailsWith(c.want))
        << c.name;
    EXPECT_FALSE(listing.plan_file_.empty());
    EXPECT_TRUE(fs::path(listing.plan_file_).parent_path().filename().string().starts_with("tavrel-anchor-plan-"));
    EXPECT_FALSE(fs::exists(fs::path(listing.plan_file_).parent_path())) << c.name;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(anchorSeedPath(root())));
}

TEST_F(SeedingTest, AFailedBatchLeavesNoRecordAndTheNextAttemptSeedsAll) {
  Import({{"a/one.txt", "1"}, {"b/two.txt", "22"}, {"top.txt", "t"}});
  const auto ctx = base::Context::Background();
  answer_ = [](const Call& c) {
    if (c.args.at(0) == "info") return Ours();
    if (c.args.size() > 4 && c.args[4] == "a") return Refused("create_placeholders", "0x80070005");
    return Ok();
  };
  EXPECT_THAT(prepare(Deps(), ctx, record_), FailsWith(R"(placeholders in "a": create_placeholders 0x80070005)"));
  // The top level, then the refused one; its neighbour of the same depth
  // may have run beside it, and nothing deeper was tried.
  const auto failed = Placeholders();
  ASSERT_TRUE(failed.size() == 2u || failed.size() == 3u) << failed.size();
  EXPECT_EQ(failed[0].args.size(), 3u);
  for (size_t i = 1; i < failed.size(); i++) EXPECT_TRUE(failed[i].args.at(4) == "a" || failed[i].args.at(4) == "b");
  EXPECT_TRUE(failed[1].args.at(4) == "a" || failed.size() == 3u);
  EXPECT_FALSE(fs::exists(anchorSeedPath(root())));
  EXPECT_EQ(WorkFolders(), 0u);

  // A failed write of the record itself: every batch succeeded, no record.
  calls_.clear();
  answer_ = [](const Call& c) { return c.args.at(0) == "info" ? Ours() : Ok(); };
  fs::remove_all(root() / ".tavrel");
  EXPECT_FALSE(prepare(Deps(), ctx, record_).has_value());
  EXPECT_EQ(Placeholders().size(), 3u);
  EXPECT_FALSE(fs::exists(anchorSeedPath(root())));

  // What a crash in the middle of a write leaves is not a record either.
  fs::create_directories(root() / ".tavrel");
  tavrel::testing::WriteFile(root() / ".tavrel" / ".anchor-seed-x1y2z3.tmp", R"({"schema":"tavrel.anch)");
  calls_.clear();
  ASSERT_THAT(prepare(Deps(), ctx, record_), IsOk());
  const auto again = Placeholders();
  ASSERT_EQ(again.size(), 3u);  // the whole tree again, from the first batch
  EXPECT_EQ(again[0].args.size(), 3u);
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);

  // Seeded: later attempts seed nothing.
  calls_.clear();
  ASSERT_THAT(prepare(Deps(), ctx, record_), IsOk());
  EXPECT_TRUE(Placeholders().empty());

  // A record that does not read is neither seeded over nor taken: the
  // attempt fails naming the file and what is wrong with it, until the file
  // is removed and the tree is seeded again.
  const std::string broken = R"({"schema":"tavrel.anchor-seed/v1","revision":1,"dirs":2,"files":3}})";
  tavrel::testing::WriteFile(anchorSeedPath(root()), broken);
  calls_.clear();
  EXPECT_THAT(prepare(Deps(), ctx, record_),
              FailsWith("anchor seed record " + anchorSeedPath(root()).string() +
                        ": json: trailing data after value; the folder is seeded again once that file is removed"));
  EXPECT_TRUE(Placeholders().empty());
  EXPECT_EQ(tavrel::testing::ReadFile(anchorSeedPath(root())), broken);
  fs::remove(anchorSeedPath(root()));
  ASSERT_THAT(prepare(Deps(), ctx, record_), IsOk());
  EXPECT_EQ(Placeholders().size(), 3u);
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
}

TEST_F(SeedingTest, PrepareRegistersDecoratesQueuesAndSeeds) {
  Import({{"f.txt", "ff"}});
  virtual_on_ = true;
  answer_ = [](const Call& c) {
    if (c.args.at(0) == "info") return Refused("sync_root_info", "0x80070186");
    return Ok();
  };
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].args, (std::vector<std::string>{"info", "--root", record_.LocalPath}));
  EXPECT_EQ(calls_[1].args,
            (std::vector<std::string>{"register", "--root", record_.LocalPath, "--identity", "srv\x1frepo"}));
  EXPECT_EQ(calls_[2].args.at(0), "placeholders");
  EXPECT_TRUE(fs::exists(root() / "desktop.ini"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "tavrel" / "tavrel-anchor.ico"));
  EXPECT_EQ(queued_, 1);
  EXPECT_EQ(woken_, 1);
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);

  // Registered and seeded: only info runs; the shell queueing is repeated,
  // and a queue that does not take the record wakes nobody.
  calls_.clear();
  answer_ = [](const Call&) { return Ours(); };
  queue_takes_ = false;
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(queued_, 2);
  EXPECT_EQ(woken_, 1);

  // Virtual folders off, or no preference loaded: no queueing.
  virtual_on_ = false;
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  Dependencies unloaded = Deps();
  unloaded.virtualEnabled = nullptr;
  ASSERT_THAT(prepare(unloaded, base::Context::Background(), record_), IsOk());
  EXPECT_EQ(queued_, 2);
}

TEST_F(SeedingTest, PrepareRefusals) {
  Import({{"f.txt", "ff"}});
  const std::string r = record_.LocalPath;
  cfapiAnswer other = Ok();
  other.provider = "OtherSync";
  struct Case {
    const char* name;
    std::function<base::Result<cfapiAnswer>(const Call&)> answer;
    std::string want;
    size_t calls;
  };
  const Case cases[] = {
      {"another provider's sync root", [&](const Call&) { return other; }, r + " is registered by OtherSync", 1},
      {"boundary", [](const Call&) { return Refused("sync_root_boundary", "0x80070005"); },
       "cannot verify sync root: sync_root_boundary (0x80070005)", 1},
      {"info fails to run",
       [](const Call&) -> base::Result<cfapiAnswer> { return base::Fail("tavrel-cfapi info: killed"); },
       "tavrel-cfapi info: killed", 1},
      {"register refused",
       [](const Call& c) {
         return c.args[0] == "info" ? Refused("sync_root_info", "0x80070186")
                                    : Refused("register_sync_root", "0x80070005");
       },
       "register: register_sync_root 0x80070005", 2},
  };
  for (const auto& c : cases) {
    calls_.clear();
    answer_ = c.answer;
    EXPECT_THAT(prepare(Deps(), base::Context::Background(), record_), FailsWith(c.want)) << c.name;
    EXPECT_EQ(calls_.size(), c.calls) << c.name;
    EXPECT_FALSE(fs::exists(root() / "desktop.ini")) << c.name;
    EXPECT_FALSE(fs::exists(anchorSeedPath(root()))) << c.name;
  }
}

TEST_F(SeedingTest, APendingLocalMutationStopsEverythingButNeedsTheRegistration) {
  Import({{"f.txt", "ff"}});
  fs::create_directories(root() / ".tavrel" / "state");
  tavrel::testing::WriteFile(root() / ".tavrel" / "state" / commit::kFileReleaseJournal, "{}");
  ASSERT_TRUE(commit::HasPendingLocalMutation(root()));

  answer_ = [](const Call&) { return Refused("sync_root_info", "0x80070186"); };
  auto refused = prepare(Deps(), base::Context::Background(), record_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            base::Sprintf("local recovery requires its existing Tavrel registration: %s (provider: sync_root_info "
                          "0x80070186)",
                          commit::LocalMutationPendingError(root()).Message()));
  EXPECT_TRUE(base::Is(refused.error(), commit::ErrFileReleasePending()));
  EXPECT_EQ(calls_.size(), 1u);  // nothing registered

  // With its registration in place a folder never seeded is refused too:
  // served, it would show none of its entries until the recovery is done.
  calls_.clear();
  virtual_on_ = true;
  answer_ = [](const Call&) { return Ours(); };
  auto unseeded = prepare(Deps(), base::Context::Background(), record_);
  ASSERT_FALSE(unseeded.has_value());
  EXPECT_EQ(unseeded.error().Message(), commit::LocalMutationPendingError(root()).Message());
  EXPECT_TRUE(base::Is(unseeded.error(), commit::ErrFileReleasePending()));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "desktop.ini"));
  EXPECT_EQ(queued_, 0);

  // A seeded one succeeds at once, with nothing more done.
  ASSERT_THAT(writeAnchorSeed(root(), {1, 0, 1}), IsOk());
  calls_.clear();
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "desktop.ini"));
  EXPECT_EQ(queued_, 0);

  // A seed record that does not read is refused meanwhile too: the folder
  // would be served with placeholders that cannot be fetched.
  tavrel::testing::WriteFile(anchorSeedPath(root()), R"({"schema":"tavrel.anchor-seed/v1","revision":[1]})");
  calls_.clear();
  EXPECT_THAT(prepare(Deps(), base::Context::Background(), record_),
              FailsWith("anchor seed record " + anchorSeedPath(root()).string() +
                        ": anchor seed: member \"revision\" must be an integer; the folder is seeded again once that "
                        "file is removed"));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "desktop.ini"));

  // Once the recovery is done the folder is prepared and seeded.
  fs::remove(anchorSeedPath(root()));
  fs::remove(root() / ".tavrel" / "state" / commit::kFileReleaseJournal);
  ASSERT_FALSE(commit::HasPendingLocalMutation(root()));
  calls_.clear();
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(Placeholders().size(), 1u);
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
}

}  // namespace
}  // namespace tavrel::anchorseed
