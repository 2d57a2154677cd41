// baseline_test.cpp: the first baseline of a freshly checked-out working copy and the edits made around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tavrel::testing::IsOk;

class BaselineTest : public WatcherTest {
 protected:
  void SetUp() override {
    base::Result<svntest::Repo> repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_.emplace(std::move(*repo));
    base::Result<long> rev = repo_->Commit(
        {{"a.txt", "alpha\n"}, {"docs/b.txt", "bravo\n"}, {"docs/c.txt", "charlie\n"}, {"z.txt", "zulu\n"}});
    ASSERT_TRUE(rev) << rev.error().Message();
  }

  // A fresh checkout with the scanner's state folder, as the daemon makes them.
  void CheckOut(const std::string& name) {
    co_ = tmp_.path() / name;
    ASSERT_THAT(repo_->Checkout(co_), IsOk());
    fs::create_directories(co_ / ".tavrel" / "state");
  }
  Options CheckoutOpts(bool md5) const {
    Options o = Opts();
    o.WC = co_;
    o.StatePath = co_ / ".tavrel" / "state" / "manifest.json";
    o.UseMD5 = md5;
    o.RequireRenameIdentity = true;
    return o;
  }
  // What `svn status` says of rel.
  std::string Status(const std::string& rel) const {
    base::Result<svntest::CommandResult> r = repo_->SvnOk({"status", (co_ / rel).native()});
    return r ? r->out : r.error().Message();
  }

  // The working copy's record as `svn status` gives it.
  base::Result<WorkingCopyRecord> Record() const {
    base::Result<svntest::CommandResult> r = repo_->SvnOk({"status", co_.native()});
    if (!r) return base::Fail(r.error());
    WorkingCopyRecord rec;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 9) continue;
      const std::string rel = fs::path(line.substr(8)).lexically_relative(co_).generic_string();
      if (line[0] == '?') rec.Unversioned.push_back(rel);
      if (line[0] == '!') rec.Missing.push_back(rel);
      if (line[0] == 'M') rec.Modified.push_back(rel);
    }
    return rec;
  }
  // Sets rel's modification time an hour back, before anything Subversion wrote.
  void Age(const std::string& rel) const {
    struct timespec ts[2];
    ts[0].tv_sec = ::time(nullptr) - 3600;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (co_ / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  std::optional<svntest::Repo> repo_;
  fs::path co_;
};

TEST_F(BaselineTest, AnUntouchedCheckoutYieldsNoEvents) {
  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5 ? "with digests" : "without digests");
    CheckOut(md5 ? "co-md5" : "co");
    auto s = Make(CheckoutOpts(md5));
    ASSERT_NE(s, nullptr);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    EXPECT_THAT(Cycle(*s), IsEmpty());
    // The baseline on disk vouches for every file too.
    s = Make(CheckoutOpts(md5));
    EXPECT_THAT(Cycle(*s), IsEmpty());
    for (const auto& [rel, m] : Impl(*s).cur) EXPECT_NE(m.MtimeSec, detail::kUnsettledMtime) << rel;
  }
}

// An edit made after the checkout and before the scanner's first walk is
// reported by the first active cycle, also when the scanner restarts in
// between, with or without digests; once reported it is known.
TEST_F(BaselineTest, AnEditBeforeTheFirstBaselineIsReported) {
  struct Case {
    bool md5, restart;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "md5=" << c.md5 << " restart=" << c.restart);
    CheckOut("co-" + std::to_string(c.md5) + std::to_string(c.restart));
    testing::WriteFile(co_ / "docs" / "b.txt", "BRAVO\n");  // the same size
    ASSERT_THAT(Status("docs/b.txt"), StartsWith("M"));
    auto s = Make(CheckoutOpts(c.md5));
    ASSERT_NE(s, nullptr);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
    if (c.restart) {
      s = Make(CheckoutOpts(c.md5));
      ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
    }
    EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file docs/b.txt"));
    EXPECT_THAT(Cycle(*s), IsEmpty());
  }
}

// An edit that lands while the baseline walks is reported, whether the walk
// has yet to reach the file or has read it already (then within the same
// second, most likely, and with the same size).
TEST_F(BaselineTest, AnEditWhileTheBaselineWalksIsReported) {
  struct Case {
    std::string rel, edit;
  };
  for (const Case& c : {Case{"z.txt", "ZULU\n"}, Case{"a.txt", "ALPHA\n"}}) {
    SCOPED_TRACE(c.rel);
    CheckOut("co-" + c.rel);
    // The walk reads a.txt first; the edit is made at the next reading of
    // the clock after that, while the walk goes on.
    base::UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    ASSERT_GE(::inotify_add_watch(in.get(), (co_ / "a.txt").c_str(), IN_OPEN), 0);
    auto clock = std::make_shared<HookedClock>(clock_);
    bool edited = false;
    clock->hook = [&] {
      alignas(struct inotify_event) char buf[4096];
      if (edited || ::read(in.get(), buf, sizeof buf) <= 0) return;
      testing::WriteFile(co_ / c.rel, c.edit);
      edited = true;
    };
    Options o = CheckoutOpts(true);
    o.Clock = clock;
    auto s = Make(o);
    ASSERT_NE(s, nullptr);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    clock->hook = nullptr;
    ASSERT_TRUE(edited);
    ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
    ASSERT_THAT(Status(c.rel), StartsWith("M"));
    EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file " + c.rel));
    EXPECT_THAT(Cycle(*s), IsEmpty());
  }
}

// Files an update brings are learnt from a scan, never from a publication's
// acknowledgement (nor is a publication settled from its journal after a
// kill). A SIGKILL leaves the manifest as the last save wrote it: removed
// after the restart, such a file must still be reported deleted and a moved
// one renamed, or it stays versioned and missing in the working copy, which
// holds every later update.
TEST_F(BaselineTest, FilesLearntFromScansAreReportedGoneAfterAKill) {
  CheckOut("co");
  auto s = Make(CheckoutOpts(true));
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
  base::Result<long> rev = repo_->Commit({{"fresh.txt", "fresh\n"}, {"docs/moving.txt", "moving\n"}});
  ASSERT_TRUE(rev) << rev.error().Message();
  ASSERT_TRUE(repo_->SvnOk({"update", "-q", co_.native()}));
  const std::vector<Event> learnt = Cycle(*s);
  EXPECT_THAT(Ops(learnt), ElementsAre("Added file docs/moving.txt", "Added file fresh.txt"));
  s->AcceptStormEvents(static_cast<int>(learnt.size()));  // the consumer saved them
  EXPECT_THAT(Cycle(*s), IsEmpty());
  s.reset();  // killed: no save at stop

  fs::remove(co_ / "fresh.txt");
  fs::rename(co_ / "docs" / "moving.txt", co_ / "docs" / "moved.txt");
  ASSERT_THAT(Status("fresh.txt"), StartsWith("!"));
  s = Make(CheckoutOpts(true));
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Renamed file docs/moved.txt<-docs/moving.txt (identity)"));
  // The wait before a missing file counts as deleted starts again with the
  // restart: not yet, then once.
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Deleted file fresh.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

// What the user did before the first walk, with times older than the
// working copy's metadata (files put back, an edit, a removal made before a
// start-up's clean-up or update wrote it), is reported by the first active
// cycle as the working copy's record has it: a new file and folder added, an
// edit modified, a removed file deleted once its debounce ends. The walk
// alone would vouch for all of it and never report the removal.
TEST_F(BaselineTest, WhatTheRecordSaysDiffersBeforeTheBaselineIsReported) {
  CheckOut("co");
  testing::WriteFile(co_ / "docs" / "new.txt", "new\n");
  fs::create_directories(co_ / "fresh");
  testing::WriteFile(co_ / "fresh" / "x.txt", "x\n");
  testing::WriteFile(co_ / "a.txt", "ALPHA\n");  // the same size
  fs::remove(co_ / "z.txt");
  for (const char* rel : {"docs/new.txt", "fresh/x.txt", "fresh", "a.txt"}) Age(rel);
  // The metadata is written after all of it.
  ASSERT_THAT(repo_->SvnOk({"cleanup", co_.native()}), IsOk());
  ASSERT_THAT(Status("z.txt"), StartsWith("!"));

  Options o = CheckoutOpts(true);
  o.ReadRecord = [this](const base::Context&) { return Record(); };
  auto s = Make(o);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
  // z.txt, known but without an identity, may be where a new file came
  // from: the new files are uncertain renames, which the publication engine
  // adds unless it proves the rename.
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added dir fresh", "Modified file a.txt", "RenameUncertain file docs/new.txt",
                                          "RenameUncertain file fresh/x.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Deleted file z.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

// A record that cannot be read leaves the scanner baselining with a fault,
// rather than taking a walk that may hide the user's changes; once it is
// read, the baseline is taken.
TEST_F(BaselineTest, ABaselineWaitsForTheRecord) {
  CheckOut("co");
  bool fail = true;
  Options o = CheckoutOpts(true);
  o.ReadRecord = [&](const base::Context&) -> base::Result<WorkingCopyRecord> {
    if (fail) return base::Fail("status failed");
    return Record();
  };
  auto s = Make(o);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).mode, detail::Mode::kBaselining);
  EXPECT_THAT(s->Fault(), ::testing::Optional(::testing::HasSubstr("status failed")));
  fail = false;
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).mode, detail::Mode::kActive);
  EXPECT_EQ(s->Fault(), std::nullopt);
}

}  // namespace
}  // namespace tavrel::watcher
