// attempt_e2e_test.cpp: publication attempts against real repositories through the real client and helper.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/config/regex.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

struct Published {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // type, payload
  void Add(const std::string& type, const base::json::Value& v) {
    std::lock_guard lock(mu);
    events.emplace_back(type, v.is_null() ? "" : base::json::Encode(v));
  }
  std::vector<std::string> Of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [t, p] : events) {
      if (t == type) out.push_back(p);
    }
    return out;
  }
};

class AttemptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"keep.txt", "kept\n"}, {"docs/old.txt", "old\n"}}));
    wc_ = repo_->dir() / "wc";
  }

  // Checks out url (default: file://) and wires a service to it.
  // A service as the next start of the daemon makes it, over the same
  // client and working copy.
  void WireRestarted(Service& again) {
    again.Cli = svc_.Cli;
    again.RepoURL = repo_->url();
    again.RequireSVNMetadata = true;
    again.Attempter = NewPublicationAttempter(again);
    again.BindWorkingCopy("repo1", wc_.string());
  }
  void Wire(const std::string& url, client::Options opts = {}, std::vector<std::string> env = {}) {
    ASSERT_TRUE(repo_->SvnOk({"checkout", url, wc_.string()}, svntest::SvnOptions{.env = env}));
    fs::create_directories(wc_ / ".tavrel" / "state");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    auto journal = activity::Open(repo_->dir() / "data" / "recent-activity.json", 20);
    ASSERT_TRUE(journal);
    journal_ = *journal;
    opts.NativeSVNPath = HelperPath();
    svc_.Cli = client::New(opts);
    svc_.RepoURL = url;
    svc_.RequireSVNMetadata = true;
    svc_.Activity = journal_;
    ObserverOf(svc_).Emit = [this](const std::string& t, const base::json::Value& v) { events_.Add(t, v); };
    svc_.Attempter = NewPublicationAttempter(svc_);
    svc_.BindWorkingCopy("repo1", wc_.string());
    svc_.setCachePath((wc_ / ".tavrel" / "commit_cache" / "cache.json").string());
  }

  void Stage(const std::string& rel, OpType op, bool dir = false) {
    ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), rel, op, "", dir)});
  }
  base::Status Publish() { return ServiceTestPeer(svc_).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false}); }

  std::string StageOf(const std::string& rel) {
    for (const activity::Entry& e : journal_->List()) {
      if (e.Path == rel) return e.Stage + "@" + std::to_string(e.Revision);
    }
    return "";
  }
  std::string Cat(const std::string& rel, long rev = -1) {
    std::vector<std::string> args = {"cat", repo_->UrlOf(rel)};
    if (rev >= 0) args.insert(args.begin() + 1, {"-r", std::to_string(rev)});
    auto r = repo_->Svn(args);
    return r && r->ok() ? r->out : "<absent>";
  }
  std::string Log(long rev) {
    auto r = repo_->SvnOk({"log", "-r", std::to_string(rev), "--xml", repo_->url()});
    if (!r) return "";
    auto b = r->out.find("<msg>");
    auto e = r->out.find("</msg>");
    return b == std::string::npos ? "" : r->out.substr(b + 5, e - b - 5);
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  Service svc_;
  std::shared_ptr<activity::Journal> journal_;
  Published events_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AttemptE2E, NewFilePublishesWithItsRecords) {
  Wire(repo_->url());
  WriteFile(wc_ / "new dir" / "fresh.txt", "fresh\n");
  Stage("new dir", OpType::Added, true);
  Stage("new dir/fresh.txt", OpType::Added);
  std::vector<std::optional<PublishProgress>> progress;
  ViewsOf(svc_).OnPublishProgress = [&](const std::optional<PublishProgress>& p) { progress.push_back(p); };

  ASSERT_TRUE(Publish());
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("new dir/fresh.txt"), "fresh\n");
  EXPECT_EQ(Log(2), "Auto-commit by Tavrel client unknown: 2 paths");
  EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "head.rev"), "2\n");
  const std::string last = ReadFile(wc_ / ".tavrel" / "state" / "last_commit.json");
  auto date = repo_->Revprop(2, "svn:date");
  ASSERT_TRUE(date);
  std::string want_date = *date;
  while (!want_date.empty() && (want_date.back() == '\n')) want_date.pop_back();
  auto parsed = base::ParseRFC3339(want_date);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(last, R"({"revision":2,"date":")" + base::FormatRFC3339Nano(parsed->time) + R"("})");
  EXPECT_EQ(events_.Of("commit.completed"), std::vector<std::string>{R"({"revision":2,"paths":2})"});
  EXPECT_FALSE(events_.Of("activity.changed").empty());
  EXPECT_EQ(StageOf("new dir/fresh.txt"), "published@2");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  EXPECT_EQ(svc_.CommitBatches(), 1);
  EXPECT_FALSE(fs::exists(wc_ / ".tavrel" / "state" / "commit.busy"));
  ASSERT_GE(progress.size(), 2u);
  ASSERT_TRUE(progress.front());
  EXPECT_EQ(progress.front()->files_total, 1);
  EXPECT_EQ(progress.front()->bytes_total, 6);
  EXPECT_FALSE(progress.back().has_value());
}

// Runs a scanner over wc with its manifest in the state folder until stop.
struct RunningScanner {
  std::shared_ptr<watcher::Scanner> scanner;
  std::shared_ptr<watcher::EventQueue> queue;
  std::pair<base::Context, base::CancelFunc> run = base::Context::WithCancel(base::Context::Background());

  RunningScanner(const fs::path& wc, std::function<bool()> pending) {
    watcher::Options opts;
    opts.WC = wc;
    opts.StatePath = wc / ".tavrel" / "state" / "manifest.json";
    opts.ScanPeriod = 50ms;
    opts.DeletedDebounce = 100ms;
    // A busy cycle (the attempt's busy marker) holds the scan lock this long.
    opts.TicketsPoll = 50ms;
    opts.RequireSVNMetadata = true;
    opts.PublicationPending = std::move(pending);
    auto made = watcher::NewScanner(opts);
    EXPECT_TRUE(made) << made.error().Message();
    scanner = *made;
    queue = scanner->Start(run.first);
  }
  // Events until want says enough or limit passes.
  std::vector<watcher::Event> Take(const std::function<bool(const std::vector<watcher::Event>&)>& want,
                                   std::chrono::milliseconds limit) {
    std::vector<watcher::Event> got;
    auto [wctx, wcancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    while (!want(got)) {
      if (!queue->ReceiveUpTo(wctx, 64, got)) break;
    }
    wcancel();
    return got;
  }
  // Stops the scanner; its tasks end once the queue is drained.
  std::vector<watcher::Event> Stop() {
    run.second();
    std::vector<watcher::Event> rest;
    for (;;) {
      auto one = queue->Receive(base::Context::Background());
      if (!one || !*one) break;
      rest.push_back(std::move(**one));
    }
    return rest;
  }
};

bool Names(const std::vector<watcher::Event>& events, const std::string& rel) {
  for (const auto& e : events) {
    if (e.Rel == rel) return true;
  }
  return false;
}

// What a publication published does not come back after a restart: neither
// from the stored staging queue nor from the scanner's stored baseline. The
// first process "crashes": its scanner never gets to save its manifest at
// stop, so only what the publication's acknowledgement wrote is there.
TEST_F(AttemptE2E, PublishedItemsStayPublishedAcrossARestart) {
  Wire(repo_->url());
  std::atomic<bool> crashed{false};
  auto first = std::make_unique<RunningScanner>(wc_, [&] { return crashed.load(); });
  const fs::path manifest = wc_ / ".tavrel" / "state" / "manifest.json";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(manifest) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(manifest));
  watcher::Scanner* scanner = first->scanner.get();
  ScannerOf(svc_).EventAcknowledged = [scanner](const watcher::Event& e) { return scanner->EventAcknowledged(e); };
  ScannerOf(svc_).CapturePublication = [scanner](const std::vector<std::string>& paths) {
    return scanner->CapturePublication(paths);
  };
  ScannerOf(svc_).AcknowledgePublication = [scanner](const watcher::PublicationSnapshot* p) {
    return scanner->AcknowledgePublication(p);
  };
  // As the daemon tells it: a cycle after the acceptance saves the accepted
  // changes as they are, not at their earlier entries.
  ScannerOf(svc_).OnEventsAccepted = [scanner](int n) { scanner->AcceptStormEvents(n); };

  WriteFile(wc_ / "keep.txt", "kept and changed\n");
  WriteFile(wc_ / "new.txt", "fresh\n");
  auto events = first->Take([](const auto& got) { return Names(got, "keep.txt") && Names(got, "new.txt"); }, 20s);
  ASSERT_TRUE(Names(events, "keep.txt") && Names(events, "new.txt"));
  ServiceTestPeer(svc_).acceptEvents(ctx_, events);
  ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 2);
  ASSERT_TRUE(Publish());
  ASSERT_EQ(Cat("keep.txt"), "kept and changed\n");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  crashed = true;
  first->Stop();
  first.reset();

  Service again;
  again.Cli = svc_.Cli;
  again.RepoURL = repo_->url();
  again.RequireSVNMetadata = true;
  again.BindWorkingCopy("repo1", wc_.string());
  ASSERT_TRUE(ServiceTestPeer(again).restoreStartup(ctx_, wc_.string()));
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0);
  EXPECT_EQ(again.CacheResumed(), 0);

  // The restarted scanner starts from the stored baseline; several scan
  // cycles find nothing to report of the published files.
  RunningScanner second(wc_, nullptr);
  auto later = second.Take([](const auto&) { return false; }, 1500ms);
  for (auto& e : second.Stop()) later.push_back(std::move(e));
  EXPECT_FALSE(Names(later, "keep.txt"));
  EXPECT_FALSE(Names(later, "new.txt"));
  ServiceTestPeer(again).acceptEvents(ctx_, later);
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0);
}

// A kill can leave a removal in neither saved queue: the staging cache never
// took it and the scanner's saved manifest never knew the path (learnt from
// a scan shortly before the kill, or a baseline taken after the removal).
// The scanner then never reports it, and the path would stay versioned and
// missing for good, holding every update. The restart stages the removal of
// every such path; one a staged rename starts from is that rename's, one the
// scanner knows is left to its reports.
TEST_F(AttemptE2E, RemovalsNoSavedQueueHoldsArePublishedAfterARestart) {
  Wire(repo_->url());
  ASSERT_TRUE(repo_->SvnOk({"mkdir", (wc_ / "gone").string()}));
  WriteFile(wc_ / "gone" / "inner.txt", "inner\n");
  WriteFile(wc_ / "from.txt", "from\n");
  ASSERT_TRUE(repo_->SvnOk({"add", (wc_ / "gone" / "inner.txt").string(), (wc_ / "from.txt").string()}));
  ASSERT_TRUE(repo_->SvnOk({"commit", "-q", "-m", "more", wc_.string()}));
  const long before = repo_->Youngest().value_or(0);
  // What the kill left: the files gone from disk, the staging cache empty.
  fs::remove(wc_ / "keep.txt");
  fs::remove_all(wc_ / "gone");
  fs::rename(wc_ / "docs" / "old.txt", wc_ / "docs" / "new.txt");
  fs::rename(wc_ / "from.txt", wc_ / "to.txt");
  auto missing = [&] {
    auto st = repo_->SvnOk({"status", wc_.string()});
    std::vector<std::string> out;
    std::istringstream lines(st ? st->out : std::string());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("!")) out.push_back(fs::path(line.substr(8)).lexically_relative(wc_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(missing(), (std::vector<std::string>{"docs/old.txt", "from.txt", "gone", "gone/inner.txt", "keep.txt"}));

  Service again;
  WireRestarted(again);
  ScannerOf(again).KnowsPath = [](const std::string& rel) { return rel == "keep.txt"; };
  // The staged rename the cache kept; the other new file is what a scanner
  // that never knew docs/old.txt reports.
  const std::string cache = (wc_ / ".tavrel" / "commit_cache" / "cache.json").string();
  {
    Service first;
    first.Cli = svc_.Cli;
    first.RequireSVNMetadata = true;
    first.BindWorkingCopy("repo1", wc_.string());
    first.setCachePath(cache);
    watcher::Event renamed = MakeEvent(wc_.string(), "to.txt", OpType::Renamed, "from.txt");
    renamed.IdentityVerified = true;
    ServiceTestPeer(first).acceptEvents(ctx_, {renamed});
  }
  ASSERT_TRUE(ServiceTestPeer(again).restoreStartup(ctx_, wc_.string()));
  auto staged = ServiceTestPeer(again).stagingSnapshot();
  std::vector<std::string> deletions;
  for (const auto& [rel, item] : staged) {
    if (item->Op == OpType::Deleted) deletions.push_back(rel);
  }
  EXPECT_EQ(deletions, (std::vector<std::string>{"docs/old.txt", "gone"}));
  ASSERT_TRUE(staged.contains("to.txt"));
  EXPECT_EQ(staged.at("to.txt")->OldRel, "from.txt");
  // What the scanner reports after its wait: the removal it knows, and the
  // new file of one it never knew.
  ServiceTestPeer(again).acceptEvents(ctx_, {MakeEvent(wc_.string(), "docs/new.txt", OpType::Added),
                                             MakeEvent(wc_.string(), "keep.txt", OpType::Deleted)});
  for (int i = 0; i < 4 && ServiceTestPeer(again).stagingLen() > 0; ++i) {
    base::Status st = ServiceTestPeer(again).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false});
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0);
  EXPECT_GT(repo_->Youngest().value_or(0), before);
  for (const char* gone : {"keep.txt", "docs/old.txt", "from.txt", "gone", "gone/inner.txt"}) {
    EXPECT_EQ(Cat(gone), "<absent>") << gone;
  }
  EXPECT_EQ(Cat("docs/new.txt"), "old\n");
  EXPECT_EQ(Cat("to.txt"), "from\n");
  EXPECT_TRUE(missing().empty());
  // A second start finds nothing more to stage.
  ASSERT_TRUE(ServiceTestPeer(again).restoreStartup(ctx_, wc_.string()));
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0);
}

// A file removed while the start found the working copy owned by something
// unsettled (a killed publication, a local mutation): the start leaves the
// missing paths alone then, and once that settles the next attempt stages
// and publishes the removal. Before, it was never published and every later
// update brought the file back.
TEST_F(AttemptE2E, ARemovalTheStartCouldNotLookAtIsPublishedOnceTheWorkingCopySettles) {
  Wire(repo_->url());
  const long before = repo_->Youngest().value_or(0);
  fs::remove(wc_ / "keep.txt");
  const fs::path owner = wc_ / ".tavrel" / "state" / kWorkingCopyRecoveryMarker;
  WriteFile(owner, "{}");

  Service again;
  WireRestarted(again);
  ScannerOf(again).KnowsPath = [](const std::string&) { return false; };
  ASSERT_TRUE(ServiceTestPeer(again).restoreStartup(ctx_, wc_.string()));
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0) << "nothing is staged while the working copy is owned";

  fs::remove(owner);
  base::Status st = ServiceTestPeer(again).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 0);
  EXPECT_EQ(repo_->Youngest().value_or(0), before + 1);
  EXPECT_EQ(Cat("keep.txt"), "<absent>");
}

TEST_F(AttemptE2E, RefusingHookTakesTheFailureRoad) {
  Wire(repo_->url());
  ASSERT_TRUE(repo_->InstallHook("pre-commit", "#!/bin/sh\necho 'no publishing today' >&2\nexit 1\n"));
  WriteFile(wc_ / "fresh.txt", "fresh\n");
  Stage("fresh.txt", OpType::Added);
  auto st = Publish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("svn commit: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("no publishing today"), std::string::npos) << st.error().Message();
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
  EXPECT_EQ(StageOf("fresh.txt").rfind("failed@0", 0), 0u);
  EXPECT_TRUE(events_.Of("commit.completed").empty());
  EXPECT_FALSE(fs::exists(wc_ / ".tavrel" / "state" / "commit.busy"));
  EXPECT_FALSE(fs::exists(wc_ / ".tavrel" / "state" / "head.rev"));
}

TEST_F(AttemptE2E, RevisionComesFromTheCommitNotFromHead) {
  Wire(repo_->url());
  // Another client commits right after ours, before our client returns.
  ASSERT_TRUE(repo_->InstallHook(
      "post-commit",
      base::Sprintf("#!/bin/sh\n[ \"$2\" = 2 ] && svnmucc -m other -U %s put /dev/null other.txt\nexit 0\n",
                    repo_->url())));
  WriteFile(wc_ / "fresh.txt", "fresh\n");
  Stage("fresh.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  ASSERT_EQ(repo_->Youngest().value_or(0), 3);
  EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "head.rev"), "2\n");
  EXPECT_EQ(events_.Of("commit.completed"), std::vector<std::string>{R"({"revision":2,"paths":1})"});
  EXPECT_EQ(StageOf("fresh.txt"), "published@2");
}

TEST_F(AttemptE2E, DeletionOnlyForAPathGoneFromDisk) {
  Wire(repo_->url());
  // keep.txt is on disk and clean: its staged deletion is no change.
  Stage("keep.txt", OpType::Deleted);
  fs::remove(wc_ / "docs" / "old.txt");
  Stage("docs/old.txt", OpType::Deleted);
  ASSERT_TRUE(Publish());
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("keep.txt"), "kept\n");
  EXPECT_EQ(ReadFile(wc_ / "keep.txt"), "kept\n");
  EXPECT_EQ(Cat("docs/old.txt"), "<absent>");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
}

// A folder removed and then its parent renamed (or removed) before either
// was published: the folder's removal cannot bring the folder back to disk
// first, and must not hold the queue for ever.
TEST_F(AttemptE2E, FolderRemovalUnderAMissingParentPublishes) {
  Wire(repo_->url());
  ASSERT_TRUE(repo_->SvnOk({"mkdir", "--parents", (wc_ / "beta" / "deep").string()}));
  WriteFile(wc_ / "beta" / "deep" / "f.txt", "deep\n");
  ASSERT_TRUE(repo_->SvnOk({"add", (wc_ / "beta" / "deep" / "f.txt").string()}));
  ASSERT_TRUE(repo_->SvnOk({"commit", "-q", "-m", "folders", wc_.string()}));
  fs::remove_all(wc_ / "beta" / "deep");
  fs::rename(wc_ / "beta", wc_ / "moved");
  Stage("beta/deep", OpType::Deleted, true);
  base::Status st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Cat("beta/deep/f.txt"), "<absent>");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
}

// A file replaced by a folder of the same name and a folder replaced by a
// file are published as they now are, in one revision, and the user's new
// entries stay on disk. An attempt stopped after it scheduled the old
// nodes' removal, or after it added the new entries too, is finished by
// the next one rather than held for ever.
// The svn subcommands already run on both paths when the attempt starts.
class KindChangeE2E : public AttemptE2E, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(KindChangeE2E, EntriesThatChangedKindArePublishedAsTheyNowAre) {
  Wire(repo_->url());
  fs::remove(wc_ / "keep.txt");
  WriteFile(wc_ / "keep.txt" / "inside.txt", "inside\n");
  fs::remove_all(wc_ / "docs");
  WriteFile(wc_ / "docs", "now a file\n");
  for (const std::string& step : GetParam()) {
    std::vector<std::string> args;
    for (std::string_view w : base::SplitAt(step, " ")) args.emplace_back(w);
    args.push_back((wc_ / "keep.txt").string());
    args.push_back((wc_ / "docs").string());
    ASSERT_TRUE(repo_->SvnOk(args)) << step;
  }
  Stage("docs", OpType::Modified);
  Stage("keep.txt", OpType::Added, true);
  Stage("keep.txt/inside.txt", OpType::Added);
  Stage("docs/old.txt", OpType::Deleted);
  base::Status st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("keep.txt/inside.txt"), "inside\n");
  EXPECT_EQ(Cat("docs"), "now a file\n");
  EXPECT_EQ(Cat("docs/old.txt"), "<absent>");
  EXPECT_EQ(ReadFile(wc_ / "keep.txt" / "inside.txt"), "inside\n");
  EXPECT_EQ(ReadFile(wc_ / "docs"), "now a file\n");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  auto left = repo_->SvnOk({"status", "-q", wc_.string()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "");
}

// Nothing scheduled yet; an attempt stopped after it scheduled the old
// nodes' removal; one stopped after it added the new entries too.
INSTANTIATE_TEST_SUITE_P(Steps, KindChangeE2E,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"delete --keep-local"},
                                           std::vector<std::string>{"delete --keep-local", "add"}));

// A change of kind with a rename through the changed path, as the scanner
// reports it: one attempt publishes all of it in one revision, and the
// working copy is left with nothing pending.
struct KindChangeMove {
  std::string name;
  std::function<void(const fs::path& wc)> change;
  // Rel, op, old rel (a rename with identity evidence), folder.
  std::vector<std::tuple<std::string, OpType, std::string, bool>> events;
  std::map<std::string, std::string> head;  // path -> text, "<absent>" for none
  // What an interrupted attempt left scheduled: svn subcommands and the
  // working-copy paths they take.
  std::vector<std::pair<std::string, std::vector<std::string>>> steps = {};
  // The folder keeps the revision it was checked out at while a file is
  // committed into it, as this copy's own commits leave it: its removal is
  // refused as out of date unless it is brought to the head first.
  bool mixed = false;
};

void PrintTo(const KindChangeMove& c, std::ostream* os) { *os << c.name; }

class KindChangeMoveE2E : public AttemptE2E, public ::testing::WithParamInterface<KindChangeMove> {};

TEST_P(KindChangeMoveE2E, IsPublishedInOneRevision) {
  const KindChangeMove& c = GetParam();
  LogCapture log;
  Wire(repo_->url());
  const int64_t before = c.mixed ? 2 : 1;
  if (c.mixed) {
    WriteFile(wc_ / "docs" / "extra.txt", "extra\n");
    ASSERT_TRUE(repo_->SvnOk({"add", (wc_ / "docs" / "extra.txt").string()}));
    ASSERT_TRUE(repo_->SvnOk({"commit", "-m", "extra", wc_.string()}));
  }
  c.change(wc_);
  for (const auto& [words, rels] : c.steps) {
    std::vector<std::string> args;
    for (std::string_view w : base::SplitAt(words, " ")) args.emplace_back(w);
    for (const std::string& rel : rels) args.push_back((wc_ / rel).string());
    ASSERT_TRUE(repo_->SvnOk(args)) << words;
  }
  for (const auto& [rel, op, old, dir] : c.events) {
    watcher::Event e = MakeEvent(wc_.string(), rel, op, old, dir);
    e.IdentityVerified = !old.empty();
    ServiceTestPeer(svc_).acceptEvents(ctx_, {e});
  }
  base::Status st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(repo_->Youngest().value_or(0), before + 1);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0) << log.Text();
  for (const auto& [rel, text] : c.head) EXPECT_EQ(Cat(rel), text) << rel;
  auto left = repo_->SvnOk({"status", "-q", wc_.string()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "") << log.Text();
}

// The user's changes of the cases below.
void FileBecomesAFolderAndAFileMovesIn(const fs::path& wc) {
  fs::remove(wc / "keep.txt");
  fs::create_directory(wc / "keep.txt");
  fs::rename(wc / "docs" / "old.txt", wc / "keep.txt" / "old.txt");
}

void RenamedFileBecomesAFolder(const fs::path& wc) {
  fs::rename(wc / "docs" / "old.txt", wc / "moved.txt");
  fs::remove(wc / "moved.txt");
  WriteFile(wc / "moved.txt" / "inside.txt", "inside\n");
}

void FolderBecomesAFileThenRenamed(const fs::path& wc) {
  fs::remove_all(wc / "docs");
  WriteFile(wc / "docs", "a file now\n");
  fs::rename(wc / "docs", wc / "r.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KindChangeMoveE2E,
    ::testing::Values(
        // A folder replaced by a file, and the file renamed once the scanner
        // had reported it; another file changed beside.
        KindChangeMove{"FolderBecameAFileThenRenamed",
                       [](const fs::path& wc) {
                         FolderBecomesAFileThenRenamed(wc);
                         WriteFile(wc / "keep.txt", "kept\nmore\n");
                       },
                       {{"docs", OpType::Modified, "", false},
                        {"docs/old.txt", OpType::Deleted, "", false},
                        {"r.txt", OpType::Renamed, "docs", false},
                        {"keep.txt", OpType::Modified, "", false}},
                       {{"r.txt", "a file now\n"}, {"keep.txt", "kept\nmore\n"}, {"docs/old.txt", "<absent>"}},
                       {},
                       true},
        // A file replaced by a folder of its name, and a committed file
        // moved into that folder.
        KindChangeMove{
            "FileBecameAFolderThenAFileMovedIn",
            FileBecomesAFolderAndAFileMovesIn,
            {{"keep.txt", OpType::Added, "", true}, {"keep.txt/old.txt", OpType::Renamed, "docs/old.txt", false}},
            {{"keep.txt/old.txt", "old\n"}, {"docs/old.txt", "<absent>"}}},
        // The same, where an attempt stopped after it had scheduled the
        // folder's removal, or the file's replacement by the folder.
        KindChangeMove{"FolderBecameAFileThenRenamedRemovalScheduled",
                       FolderBecomesAFileThenRenamed,
                       {{"docs", OpType::Modified, "", false},
                        {"docs/old.txt", OpType::Deleted, "", false},
                        {"r.txt", OpType::Renamed, "docs", false}},
                       {{"r.txt", "a file now\n"}, {"docs/old.txt", "<absent>"}},
                       {{"delete", {"docs"}}}},
        KindChangeMove{
            "FileBecameAFolderThenAFileMovedInReplacementScheduled",
            FileBecomesAFolderAndAFileMovesIn,
            {{"keep.txt", OpType::Added, "", true}, {"keep.txt/old.txt", OpType::Renamed, "docs/old.txt", false}},
            {{"keep.txt/old.txt", "old\n"}, {"docs/old.txt", "<absent>"}},
            {{"delete --keep-local", {"keep.txt"}}, {"add --depth empty", {"keep.txt"}}}},
        // A committed file renamed, reported, and then replaced by a folder
        // of its new name: the old file's removal and the folder.
        KindChangeMove{"RenamedFileThenReplacedByAFolder",
                       RenamedFileBecomesAFolder,
                       {{"moved.txt", OpType::Renamed, "docs/old.txt", false},
                        {"moved.txt", OpType::Added, "", true},
                        {"moved.txt/inside.txt", OpType::Added, "", false}},
                       {{"moved.txt/inside.txt", "inside\n"}, {"docs/old.txt", "<absent>"}}}),
    [](const ::testing::TestParamInfo<KindChangeMove>& info) { return info.param.name; });

// A folder replaced by a file, and the file renamed before the scanner's
// next pass: a publication request is told which change waits rather than
// that nothing is pending, and once the rename is reported the next request
// publishes the folder's removal and the file in one revision.
TEST_F(AttemptE2E, ARequestIsToldWhichChangeWaitsForTheScanner) {
  Wire(repo_->url());
  fs::remove_all(wc_ / "docs");
  WriteFile(wc_ / "docs", "a file now\n");
  Stage("docs", OpType::Modified);
  fs::rename(wc_ / "docs", wc_ / "r.txt");
  auto waiting = svc_.RequestPublish(ctx_, wc_.string(), "the folder became a file");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(), "pending changes not publishable yet: docs");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);

  watcher::Event renamed = MakeEvent(wc_.string(), "r.txt", OpType::Renamed, "docs");
  renamed.IdentityVerified = true;
  ServiceTestPeer(svc_).acceptEvents(ctx_, {renamed});
  auto published = svc_.RequestPublish(ctx_, wc_.string(), "the folder became a file");
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(*published, 2);
  EXPECT_EQ(Cat("r.txt"), "a file now\n");
  EXPECT_EQ(Cat("docs/old.txt"), "<absent>");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  auto left = repo_->SvnOk({"status", "-q", wc_.string()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "");
}

// A folder renamed, and a file made in its old place: the file replaces the
// old folder, and the rename of what was in it is published with it.
TEST_F(AttemptE2E, AFileInThePlaceOfARenamedFolderReplacesIt) {
  Wire(repo_->url());
  fs::rename(wc_ / "docs", wc_ / "papers");
  WriteFile(wc_ / "docs", "now a file\n");
  watcher::Event renamed = MakeEvent(wc_.string(), "papers/old.txt", OpType::Renamed, "docs/old.txt");
  renamed.IdentityVerified = true;
  ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "docs", OpType::Modified),
                                            MakeEvent(wc_.string(), "papers", OpType::Added, "", true), renamed});
  for (int i = 0; i < 4 && ServiceTestPeer(svc_).stagingLen() > 0; ++i) {
    base::Status st = Publish();
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  EXPECT_EQ(Cat("docs"), "now a file\n");
  EXPECT_EQ(Cat("papers/old.txt"), "old\n");
  EXPECT_EQ(Cat("docs/old.txt"), "<absent>");
  auto left = repo_->SvnOk({"status", "-q", wc_.string()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "");
}

TEST(OutdatedFolders, TheRefusalNamesFoldersAmongTheTargets) {
  const std::vector<std::string> targets = {"deep", "moved/deep", "moved/deep/f.txt", "other"};
  struct Case {
    std::string refusal;
    std::set<std::string> want;
  } cases[] = {
      {"E160028: Commit failed (details follow):; E160028: Directory '/moved/deep' is out of date", {"moved/deep"}},
      {"E155011: Directory '/w/c/moved/deep' is out of date", {"moved/deep"}},
      {"Directory '/repo/sub/deep' is out of date; Directory '/other' is out of date", {"deep", "other"}},
      {"E155011: File '/moved/deep/f.txt' is out of date", {}},
      {"Directory '/elsewhere' is out of date", {}},
      {"Directory 'moved/deep' is out of date", {}},
      {"Directory '/moved/deep", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::outdatedFolders(c.refusal, "/w/c", targets), c.want) << c.refusal;
  }
}

TEST(OutdatedFiles, TheRefusalNamesFilesAmongTheTargets) {
  const std::vector<std::string> targets = {"shared", "shared/s1.txt", "s1.txt"};
  struct Case {
    std::string refusal;
    std::set<std::string> want;
  } cases[] = {
      {"E160028: Commit failed (details follow):; E160028: File '/shared/s1.txt' is out of date", {"shared/s1.txt"}},
      {"E155011: File '/w/c/s1.txt' is out of date", {"s1.txt"}},
      {"E160024: Commit failed (details follow):; E160024: Conflict at '/shared/s1.txt'", {"shared/s1.txt"}},
      {"E160024: Conflict at '/elsewhere.txt'", {}},
      {"E160028: Directory '/shared' is out of date", {}},
      {"File '/elsewhere.txt' is out of date", {}},
      {"File 'shared/s1.txt' is out of date", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::outdatedFiles(c.refusal, "/w/c", targets), c.want) << c.refusal;
  }
}

TEST_F(AttemptE2E, UnportableNamesNeverReachTheServer) {
  Wire(repo_->url());
  const std::vector<std::string> bad = {"aux.txt", "what?.txt", "trailing.", "CON/inner.txt", "Keep.txt"};
  for (const std::string& rel : bad) WriteFile(wc_ / rel, "x\n");
  WriteFile(wc_ / "fine.txt", "fine\n");
  for (const std::string& rel : bad) Stage(rel, OpType::Added);
  Stage("fine.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  EXPECT_EQ(Cat("fine.txt"), "fine\n");
  for (const std::string& rel : bad) EXPECT_EQ(Cat(rel), "<absent>") << rel;
  EXPECT_EQ(Cat("CON"), "<absent>");
  EXPECT_TRUE(fs::exists(wc_ / "aux.txt"));
}

// A refused name never came under version control, so its removal, or a
// rename that gives it a name the rules take, publishes what the rules
// allow and holds nothing: the helper takes no path whose name ends in a
// dot or a blank, and one such path among the targets used to fail every
// attempt from then on.
TEST_F(AttemptE2E, ARefusedNameRemovedOrRenamedHoldsNothing) {
  Wire(repo_->url());
  fs::create_directories(wc_ / "d");
  for (const std::string rel : {"d/gone.", "d/blank ", "fixme."}) WriteFile(wc_ / rel, "x\n");
  WriteFile(wc_ / "first.txt", "first\n");
  for (const std::string rel : {"d", "d/gone.", "d/blank ", "fixme.", "first.txt"}) {
    Stage(rel, OpType::Added, rel == "d");
  }
  ASSERT_TRUE(Publish());
  ASSERT_EQ(Cat("first.txt"), "first\n");
  EXPECT_EQ(Cat("d/gone."), "<absent>");

  fs::remove(wc_ / "d/gone.");
  fs::rename(wc_ / "fixme.", wc_ / "fixed.txt");
  WriteFile(wc_ / "second.txt", "second\n");
  // As the scanner reports a rename: the same file under its new name.
  watcher::Event fixed = MakeEvent(wc_.string(), "fixed.txt", OpType::Renamed, "fixme.");
  fixed.IdentityVerified = true;
  ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "d/gone.", OpType::Deleted), fixed,
                                            MakeEvent(wc_.string(), "second.txt", OpType::Added)});
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Cat("second.txt"), "second\n");
  EXPECT_EQ(Cat("fixed.txt"), "x\n");

  fs::remove_all(wc_ / "d");
  WriteFile(wc_ / "third.txt", "third\n");
  ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "d/blank ", OpType::Deleted),
                                            MakeEvent(wc_.string(), "d", OpType::Deleted, "", true),
                                            MakeEvent(wc_.string(), "third.txt", OpType::Added)});
  st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Cat("third.txt"), "third\n");
  EXPECT_EQ(Cat("d"), "<absent>");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
}

TEST_F(AttemptE2E, StoppedServerTakesTheOfflineRoad) {
  auto server = svntest::SshServer::Start({.svn_root = repo_->served_root()});
  ASSERT_TRUE(server) << server.error().Message();
  client::Options o;
  o.SSHIdentityFile = server->key("alice").string();
  o.SSHKnownHosts = server->known_hosts().string();
  o.SSHPort = server->port();
  o.SSHHostName = "127.0.0.1";
  Wire(server->Url(repo_->name()), o, {server->SvnSshEnv("alice")});
  WriteFile(wc_ / "one.txt", "one\n");
  Stage("one.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "head.rev"), "2\n");

  server = base::Fail(base::Error::New("stopped"));  // stops sshd
  WriteFile(wc_ / "two.txt", "two\n");
  Stage("two.txt", OpType::Added);
  auto st = Publish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(ServiceTestPeer(svc_).isOfflineBackoff()) << st.error().Message();
  EXPECT_EQ(StageOf("two.txt"), "pending@0");
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
}

// A helper path that writes each call's verb to a file, then runs the real
// helper with the same words.
fs::path VerbLoggingHelper(const fs::path& dir, const fs::path& log) {
  const fs::path script = dir / "logging-tavrel-svn";
  WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\nexec '" + HelperPath() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::map<std::string, int> VerbCounts(const fs::path& log) {
  std::map<std::string, int> out;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) ++out[line];
  return out;
}

// One round of a publication (the intake of a group of events and the
// attempt that publishes them) asks the working copy once for the status of
// its targets, and takes the commit's date from the commit receipt instead
// of reading the log of the new revision (over SSH, a connection of its own).
// New files removed again before their publication leave the journal in one
// rewrite, however many there are (each used to rewrite the whole journal).
TEST_F(AttemptE2E, NewFilesGoneBeforePublicationAreForgottenInOneWrite) {
  Wire(repo_->url());
  constexpr int kGone = 40;
  std::vector<watcher::Event> events;
  for (int i = 0; i < kGone; ++i) {
    const std::string rel = "gone-" + std::to_string(i) + ".txt";
    WriteFile(wc_ / rel, "x\n");
    events.push_back(MakeEvent(wc_.string(), rel, OpType::Added));
  }
  WriteFile(wc_ / "stays.txt", "s\n");
  events.push_back(MakeEvent(wc_.string(), "stays.txt", OpType::Added));
  ServiceTestPeer(svc_).acceptEvents(ctx_, events);
  ASSERT_EQ(StageOf("gone-0.txt"), "pending@0");
  for (int i = 0; i < kGone; ++i) fs::remove(wc_ / ("gone-" + std::to_string(i) + ".txt"));

  // Every rewrite of the journal renames a fresh temporary file onto it;
  // the temporary names differ, so inotify cannot fold their events.
  const fs::path data = repo_->dir() / "data";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, data.c_str(), IN_MOVED_FROM), 0);
  ASSERT_TRUE(Publish());
  int rewrites = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0 && std::string_view(ev->name).starts_with(".activity-")) ++rewrites;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);

  EXPECT_EQ(Cat("stays.txt"), "s\n");
  EXPECT_EQ(Cat("gone-0.txt"), "<absent>");
  EXPECT_EQ(StageOf("stays.txt"), "published@2");
  for (int i = 0; i < kGone; ++i) EXPECT_EQ(StageOf("gone-" + std::to_string(i) + ".txt"), "") << i;
  EXPECT_LT(rewrites, 10) << "the forgotten files are written together, not one rewrite each";
}

class OneRoundE2E : public AttemptE2E {
 protected:
  struct Round {
    std::map<std::string, int> verbs;
    std::string log;
    int Count(const std::string& verb) const {
      auto it = verbs.find(verb);
      return it == verbs.end() ? 0 : it->second;
    }
  };

  // Publishes a folder with two files and one file beside it, counting the
  // helper's verbs; between intake and attempt runs between().
  Round PublishCountingVerbs(bool over_ssh, const std::function<void()>& between = nullptr) {
    const fs::path log = repo_->dir() / "verbs.log";
    client::Options o;
    std::vector<std::string> env;
    std::string url = repo_->url();
    if (over_ssh) {
      auto server = svntest::SshServer::Start({.svn_root = repo_->served_root()});
      EXPECT_TRUE(server) << server.error().Message();
      if (!server) return {};
      server_.emplace(std::move(*server));
      o.SSHIdentityFile = server_->key("alice").string();
      o.SSHKnownHosts = server_->known_hosts().string();
      o.SSHPort = server_->port();
      o.SSHHostName = "127.0.0.1";
      url = server_->Url(repo_->name());
      env = {server_->SvnSshEnv("alice")};
    }
    Wire(url, o, env);
    o.NativeSVNPath = VerbLoggingHelper(repo_->dir(), log).string();
    svc_.Cli = client::New(o);
    WriteFile(wc_ / "batch" / "a.txt", "a\n");
    WriteFile(wc_ / "batch" / "b.txt", "b\n");
    WriteFile(wc_ / "c.txt", "c\n");
    ServiceTestPeer(svc_).acceptEvents(
        ctx_, {MakeEvent(wc_.string(), "batch", OpType::Added, "", true),
               MakeEvent(wc_.string(), "batch/a.txt", OpType::Added),
               MakeEvent(wc_.string(), "batch/b.txt", OpType::Added), MakeEvent(wc_.string(), "c.txt", OpType::Added)});
    if (between) between();

    EXPECT_TRUE(Publish());
    EXPECT_EQ(Cat("batch/b.txt"), "b\n");
    EXPECT_EQ(Cat("c.txt"), "c\n");
    EXPECT_EQ(StageOf("c.txt"), "published@2");
    auto date = repo_->Revprop(2, "svn:date");
    EXPECT_TRUE(date);
    std::string want = date.value_or("");
    while (!want.empty() && want.back() == '\n') want.pop_back();
    auto parsed = base::ParseRFC3339(want);
    EXPECT_TRUE(parsed);
    if (parsed) {
      EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "last_commit.json"),
                R"({"revision":2,"date":")" + base::FormatRFC3339Nano(parsed->time) + R"("})");
    }
    return {VerbCounts(log), ReadFile(log)};
  }

  std::optional<svntest::SshServer> server_;
};

TEST_F(OneRoundE2E, OverFile) {
  const Round r = PublishCountingVerbs(false);
  EXPECT_EQ(r.Count("status"), 1) << r.log;
  EXPECT_EQ(r.Count("add"), 1) << r.log;
  EXPECT_EQ(r.Count("commit"), 1) << r.log;
  EXPECT_EQ(r.Count("log"), 0) << r.log;
}

TEST_F(OneRoundE2E, OverSsh) {
  const Round r = PublishCountingVerbs(true);
  EXPECT_EQ(r.Count("status"), 1) << r.log;
  EXPECT_EQ(r.Count("add"), 1) << r.log;
  EXPECT_EQ(r.Count("commit"), 1) << r.log;
  EXPECT_EQ(r.Count("log"), 0) << r.log;
  // With a tunnel configured the remote call needs no look at the working
  // copy's URL first.
  EXPECT_EQ(r.Count("info"), 0) << r.log;
}

// Without a tunnel the first remote call looks at the working copy's URL;
// our own writes (the add and the commit) do not move it, so the next
// round publishes without looking again.
TEST_F(OneRoundE2E, OverFileTheNextRoundNeedsNoUrlLook) {
  const Round first = PublishCountingVerbs(false);
  EXPECT_EQ(first.Count("info"), 1) << first.log;
  const fs::path log = repo_->dir() / "verbs.log";
  WriteFile(log, "");
  WriteFile(wc_ / "batch" / "d.txt", "d\n");
  ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "batch/d.txt", OpType::Added)});
  EXPECT_TRUE(Publish());
  EXPECT_EQ(StageOf("batch/d.txt"), "published@3");
  const auto next = VerbCounts(log);
  const std::string text = ReadFile(log);
  EXPECT_EQ(next.count("info"), 0u) << text;
  EXPECT_EQ(next.at("commit"), 1) << text;
}

// A change of the working copy's metadata between intake and attempt (here
// the user schedules one of the files) makes the attempt ask again, and the
// publication follows what Subversion says now.
TEST_F(OneRoundE2E, MetadataChangedSinceIntakeIsAskedAgain) {
  const Round r = PublishCountingVerbs(false, [&] {
    ASSERT_TRUE(repo_->SvnOk({"add", "--depth", "empty", (wc_ / "c.txt").string()}));
  });
  EXPECT_EQ(r.Count("status"), 2) << r.log;
  EXPECT_EQ(r.Count("commit"), 1) << r.log;
}

// Records every notice asked for; fails them when told to.
class NoticeRecorder : public tickets::Maker {
 public:
  struct Asked {
    std::string wc, client, title, body;
  };
  std::vector<Asked> asked;
  bool fail = false;
  base::Result<std::string> CreateNotice(const std::string& wc, const std::string& client_id, const std::string& title,
                                         const std::string& body) override {
    asked.push_back({wc, client_id, title, body});
    if (fail) return base::Fail("tickets folder is read-only");
    return wc + "/.tavrel/tickets/NOTICE-x.req";
  }
};

TEST_F(AttemptE2E, MatchingTargetsRaiseOneRateLimitedNotice) {
  Wire(repo_->url());
  auto clock = std::make_shared<base::FakeClock>();
  svc_.Clock = clock;
  auto notices = std::make_shared<NoticeRecorder>();
  svc_.Tickets = notices;
  svc_.Rules.ShoutPatterns = config::MustCompileRegex({R"(\.psd$)", "urgent"});
  svc_.Rules.RateLimitShout = 1h;
  for (const char* rel : {"a.psd", "b.psd", "plain.txt"}) {
    WriteFile(wc_ / rel, "x\n");
    Stage(rel, OpType::Added);
  }
  ASSERT_TRUE(Publish());
  ASSERT_EQ(notices->asked.size(), 1u);
  EXPECT_EQ(notices->asked[0].wc, wc_.string());
  EXPECT_EQ(notices->asked[0].client, "unknown");
  EXPECT_EQ(notices->asked[0].title, "Pending commit: 3 paths");
  EXPECT_EQ(notices->asked[0].body, "a.psd\nb.psd\nplain.txt");

  // Within the rate limit a match raises nothing.
  clock->Advance(59min);
  WriteFile(wc_ / "c.psd", "x\n");
  Stage("c.psd", OpType::Added);
  ASSERT_TRUE(Publish());
  EXPECT_EQ(notices->asked.size(), 1u);

  // Targets that match nothing raise nothing, whatever the time.
  clock->Advance(2h);
  WriteFile(wc_ / "d.txt", "x\n");
  Stage("d.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  EXPECT_EQ(notices->asked.size(), 1u);

  // A notice that cannot be written does not hold the publication back.
  svc_.UUID = "client-7";
  notices->fail = true;
  WriteFile(wc_ / "urgent.txt", "x\n");
  Stage("urgent.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  ASSERT_EQ(notices->asked.size(), 2u);
  EXPECT_EQ(notices->asked[1].client, "client-7");
  EXPECT_EQ(notices->asked[1].title, "Pending commit: 1 paths");
  EXPECT_EQ(Cat("urgent.txt"), "x\n");
  EXPECT_EQ(repo_->Youngest().value_or(0), 5);
}

TEST_F(AttemptE2E, RealNoticeWriterGetsTheTicket) {
  Wire(repo_->url());
  svc_.Tickets = tickets::New();
  svc_.UUID = "client-1";
  svc_.Rules.ShoutPatterns = config::MustCompileRegex({"psd"});
  WriteFile(wc_ / "art.psd", "x\n");
  Stage("art.psd", OpType::Added);
  ASSERT_TRUE(Publish());
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(wc_ / ".tavrel" / "tickets")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  const std::string text = ReadFile(made[0]);
  EXPECT_NE(text.find("CLIENT=client-1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[payload]\nTITLE=Pending commit: 1 paths\nart.psd\n"), std::string::npos) << text;
  EXPECT_EQ(Cat("art.psd"), "x\n");
}

TEST_F(AttemptE2E, UncertainRenameHoldsTheWholeWorkingCopy) {
  Wire(repo_->url());
  std::vector<std::string> lines;
  svc_.ErrSink = errmap::NewSink(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return base::Ok();
      },
      "commit:repo1");
  const std::string held =
      "ambiguous file intents: 1 paths; publication held; explicit resolution required; no delete/add fallback";
  WriteFile(wc_ / "moved.txt", "m\n");
  WriteFile(wc_ / "fresh.txt", "f\n");
  Stage("moved.txt", OpType::RenameUncertain);
  Stage("fresh.txt", OpType::Added);
  for (int i = 0; i < 2; ++i) {
    auto st = Publish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), held);
  }
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 2);
  // The same hold is journaled once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("key":"intent.ambiguous")"), std::string::npos) << lines[0];

  // Once the uncertain item is gone the rest publishes, and the next hold
  // of the same path is journaled afresh.
  ServiceTestPeer(svc_).removePendingIfUnchanged("moved.txt", ServiceTestPeer(svc_).pendingEntries({"moved.txt"}));
  ASSERT_TRUE(Publish());
  EXPECT_EQ(Cat("fresh.txt"), "f\n");
  Stage("moved.txt", OpType::RenameUncertain);
  auto st = Publish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), held);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AttemptE2E, ACutBatchSeriesPublishesEverythingWithoutWaiting) {
  Wire(repo_->url());
  auto clock = std::make_shared<base::FakeClock>();
  svc_.Clock = clock;
  svc_.Rules.Window = 10s;
  svc_.Rules.MaxBatchFiles = 2;
  svc_.Rules.NewLatency = 1ns;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CycleStatus> cycles;
  ObserverOf(svc_).OnCycle = [&](const CycleStatus& c) {
    std::lock_guard lock(mu);
    cycles.push_back(c);
    cv.notify_all();
  };
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return pred(); });
  };
  auto queue = std::make_shared<watcher::EventQueue>(64);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  LogCapture log;
  std::thread runner([&, ctx = ctx] { svc_.Run(ctx, "repo1", wc_.string(), queue); });
  ASSERT_TRUE(waitFor([&] { return !cycles.empty(); }));
  for (int i = 1; i <= 5; ++i) {
    const std::string rel = base::Sprintf("f%d.txt", i);
    WriteFile(wc_ / rel, rel + "\n");
    queue->Send(MakeEvent(wc_.string(), rel, OpType::Added));
  }
  for (int i = 0; i < 3000 && ServiceTestPeer(svc_).stagingLen() < 5; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 5);
  const base::WallTime tick = clock->WallNow() + 10s;
  clock->Advance(10s);
  // One tick: three attempts, the last one waits for the next interval.
  ASSERT_TRUE(waitFor([&] { return cycles.size() >= 7; }));
  {
    std::lock_guard lock(mu);
    for (size_t i : {2u, 4u}) EXPECT_EQ(cycles[i].next_tick_at, base::FormatRFC3339Nano(tick)) << i;
    EXPECT_EQ(cycles[6].phase, "waiting");
    EXPECT_EQ(cycles[6].cycle_id, 3u);
    EXPECT_EQ(cycles[6].next_tick_at, base::FormatRFC3339Nano(tick + 10s));
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(cycles.size(), 7u);
  }
  cancel();
  queue->Close();
  runner.join();
  EXPECT_EQ(repo_->Youngest().value_or(0), 4);
  EXPECT_EQ(svc_.CommitBatches(), 3);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Cat(base::Sprintf("f%d.txt", i)), base::Sprintf("f%d.txt\n", i));
  EXPECT_EQ(Log(2), "Auto-commit by Tavrel client unknown: 2 paths");
  EXPECT_EQ(Log(4), "Auto-commit by Tavrel client unknown: 1 paths");
  EXPECT_TRUE(log.Contains("commit batch confirmed; continuing immediately with 3 pending entries")) << log.Text();
  EXPECT_TRUE(log.Contains("commit batch confirmed; continuing immediately with 1 pending entries")) << log.Text();
}

TEST_F(AttemptE2E, OnlyTheBatchSeriesHearsOfAPause) {
  Wire(repo_->url());
  runtime::SyncPause pause;
  svc_.Pause = &pause;
  pause.SetManual(true);
  WriteFile(wc_ / "fresh.txt", "f\n");
  Stage("fresh.txt", OpType::Added);
  for (bool continuation : {false, true}) {
    auto st = ServiceTestPeer(svc_).tryCommitMode(
        ctx_, wc_.string(), AttemptMode{.force = false, .continuation = continuation, .automatic = true});
    ASSERT_FALSE(st) << continuation;
    EXPECT_TRUE(base::Is(st.error(), runtime::ErrSyncPaused())) << continuation;
  }
  EXPECT_TRUE(Publish());
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
}

}  // namespace
}  // namespace tavrel::commit
