// portable_gate_test.cpp: the portable-name gate on events, in the sweep and for renames.
#include "pkg/commit/portable_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/portable_gate_check.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    wc_ = MakeWorkingCopy(dir_.path());
    svc_.Cli = cli_;
    svc_.BindWorkingCopy("r", wc_.string());
  }
  tavrel::testing::TempDir dir_;
  fs::path wc_;
  std::shared_ptr<FakeClient> cli_ = std::make_shared<FakeClient>();
  Service svc_;
};

// The sweep of svc on a clock that stands still (the timed sweep never
// comes), and the lists it reports, which mu guards. What a test's status
// answers from has a mutex of its own, there before the sweep's thread asks.
class Sweep {
 public:
  Sweep(Service& svc, const fs::path& wc) : svc_(svc) {
    ViewsOf(svc).OnUnportableNames = [this](const std::vector<UnportableName>& n) {
      std::lock_guard lock(mu);
      reports.push_back(n);
      reported_.notify_all();
    };
    svc.Clock = std::make_shared<base::FakeClock>();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([&svc, wc, c = ctx] { ServiceTestPeer(svc).runUnportableSweep(c, wc.string()); });
  }
  ~Sweep() {
    Stop();
    ViewsOf(svc_).OnUnportableNames = nullptr;
  }
  // Waits for n reports (the limit only bounds a failure); the number there is.
  size_t Reach(size_t n) {
    std::unique_lock lock(mu);
    reported_.wait_for(lock, 60s, [&] { return reports.size() >= n; });
    return reports.size();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  std::mutex mu;
  std::vector<std::vector<UnportableName>> reports;

 private:
  Service& svc_;
  std::condition_variable reported_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(Gate, AdditionsAndRenamesWithUnportableNamesAreRefused) {
  WriteFile(wc_ / "REPORT.TXT", "x");
  struct Case {
    std::string rel;
    OpType op;
    bool refused;
  } cases[] = {
      {"CON.txt", OpType::Added, true},     {"docs/con", OpType::Renamed, true},
      {"COM10", OpType::Added, false},      {"trail ", OpType::Added, true},
      {"Report.txt", OpType::Added, true},  {"a:b*c", OpType::Added, true},
      {"CON.txt", OpType::Modified, false}, {"CON.txt", OpType::RenameUncertain, false},
      {"plain.txt", OpType::Added, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceTestPeer(svc_).refuseUnportable(MakeEvent(wc_.string(), c.rel, c.op)), c.refused) << c.rel;
  }
  auto p = gateProblem(wc_.string(), "Report.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(unportableKindName(*p), "case_collision");
  EXPECT_EQ(p->Detail, "REPORT.TXT");
  p = gateProblem(wc_.string(), "a:b*c");
  ASSERT_TRUE(p);
  EXPECT_EQ(unportableKindName(*p), "reserved_rune");
  EXPECT_EQ(p->Detail, ":");
}

// Only the working copy's own ".tavrel" at its root is the system's. A
// folder of that name deeper down (or one in another letter case) is a
// user's, yet no verb of the helper takes a path through it: its changes,
// whatever they are, are held back, the rest is staged, the sweep names it
// and the contract can rename it out of the way.
TEST_F(Gate, AMetadataNameBelowTheRootIsHeldBackListedAndRenamable) {
  WriteFile(wc_ / "deep" / ".tavrel" / "notes.txt", "user's\n");
  WriteFile(wc_ / "deep" / "plain.txt", "plain\n");
  struct Case {
    std::string rel;
    OpType op;
    bool refused;
  } cases[] = {
      {"deep/.tavrel", OpType::Added, true},
      {"deep/.tavrel/notes.txt", OpType::Added, true},
      {"deep/.Tavrel/notes.txt", OpType::Modified, true},
      {"deep/.tavrel/notes.txt", OpType::Deleted, true},
      {"deep/.tavrel/moved.txt", OpType::Renamed, true},
      {".TAVREL", OpType::Added, true},
      {".tavrel/tickets/NOTICE-1.req", OpType::Added, false},
      {"deep/tavrel", OpType::Added, false},
      {"deep/plain.txt", OpType::Added, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceTestPeer(svc_).refuseUnportable(MakeEvent(wc_.string(), c.rel, c.op)), c.refused) << c.rel;
  }

  ServiceTestPeer(svc_).acceptEvents(
      base::Context::Background(),
      {MakeEvent(wc_.string(), "deep", OpType::Added), MakeEvent(wc_.string(), "deep/.tavrel", OpType::Added),
       MakeEvent(wc_.string(), "deep/.tavrel/notes.txt", OpType::Added),
       MakeEvent(wc_.string(), "deep/plain.txt", OpType::Added)});
  std::set<std::string> staged;
  for (const auto& e :
       ServiceTestPeer(svc_).pendingEntries({"deep", "deep/.tavrel", "deep/.tavrel/notes.txt", "deep/plain.txt"})) {
    staged.insert(e.item->Rel);
  }
  EXPECT_EQ(staged, (std::set<std::string>{"deep", "deep/plain.txt"}));

  cli_->status = [](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return std::vector<client::StatusEntry>{{"deep/.tavrel", "unversioned", "", false},
                                            {"deep/plain.txt", "unversioned", "", false}};
  };
  auto names = svc_.UnportableNames(base::Context::Background(), wc_.string());
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<UnportableName>{{"deep/.tavrel", "unknown", ".tavrel"}}));

  struct Refusal {
    std::string rel, name;
    const base::Error* want;
  } refusals[] = {
      {"deep/plain.txt", "x.txt", &ErrRenameNotRefused()},
      {"deep/.tavrel", ".TAVREL", &ErrRenameNameUnportable()},
      {"deep/.tavrel", ".svn", &ErrRenameNameUnportable()},
      {".tavrel", "x", nullptr},
      {".svn", "x", nullptr},
      {"deep/.svn", "x", nullptr},
      {"deep/.tavrel/notes.txt", "x", nullptr},
  };
  for (const auto& c : refusals) {
    auto st = svc_.RenameUnportable(wc_.string(), c.rel, c.name);
    ASSERT_FALSE(st) << c.rel;
    if (c.want) {
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.rel << " " << c.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), "invalid unportable rename path") << c.rel;
    }
  }
  ASSERT_TRUE(svc_.RenameUnportable(wc_.string(), "deep/.tavrel", "tavrel-notes"));
  EXPECT_EQ(tavrel::testing::ReadFile(wc_ / "deep" / "tavrel-notes" / "notes.txt"), "user's\n");
  EXPECT_FALSE(fs::exists(wc_ / "deep" / ".tavrel"));
}

// One check serves a whole batch: each folder is listed once, and the
// answers are those of the one-shot check.
TEST_F(Gate, OneCheckAnswersABatchLikeSingleChecks) {
  WriteFile(wc_ / "docs" / "Plan.md", "x");
  WriteFile(wc_ / "docs" / "PLAN.MD", "y");
  WriteFile(wc_ / "docs" / "notes.txt", "z");
  WriteFile(wc_ / "Straße.txt", "s");
  WriteFile(wc_ / "STRASSE.TXT", "t");
  GateCheck gate(wc_.string());
  for (const std::string rel : {"docs/Plan.md", "docs/PLAN.MD", "docs/notes.txt", "docs/NOTES.txt", "docs/new.txt",
                                "Straße.txt", "docs/", "missing/x.txt", "docs/a|b"}) {
    const auto batch = gate.problem(rel);
    const auto single = gateProblem(wc_.string(), rel);
    ASSERT_EQ(batch.has_value(), single.has_value()) << rel;
    if (batch) {
      EXPECT_EQ(unportableKindName(*batch), unportableKindName(*single)) << rel;
      EXPECT_EQ(batch->Detail, single->Detail) << rel;
    }
  }
  auto p = gate.problem("docs/NOTES.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Detail, "notes.txt");
  EXPECT_FALSE(gate.problem("docs/new.txt"));
  EXPECT_FALSE(gate.problem("missing/x.txt"));
}

TEST_F(Gate, ListsUnversionedUnportableEntries) {
  WriteFile(wc_ / "ok.txt", "x");
  WriteFile(wc_ / "bad.", "x");
  WriteFile(wc_ / "NUL.tmp", "x");            // built-in ignored
  WriteFile(wc_ / "docs" / "a\\b.txt", "x");  // one name: the backslash is not a separator here
  cli_->status = [](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return std::vector<client::StatusEntry>{{"ok.txt", "unversioned", "", false},
                                            {"bad.", "unversioned", "", false},
                                            {"NUL.tmp", "unversioned", "", false},
                                            {"aux", "normal", "", false},
                                            {"docs/a\\b.txt", "unversioned", "", false}};
  };
  auto names = svc_.UnportableNames(base::Context::Background(), wc_.string());
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<UnportableName>{{"bad.", "trailing_dot_or_space", "."},
                                                 {"docs/a\\b.txt", "separator", "\\"}}));
}

TEST_F(Gate, RenameRefusalsAndSuccess) {
  WriteFile(wc_ / "docs" / "CON.txt", "held");
  WriteFile(wc_ / "docs" / "Taken.txt", "other");
  WriteFile(wc_ / "docs" / "fine.txt", "fine");
  struct Case {
    std::string rel, name;
    const base::Error* want;
    std::string text;
  } cases[] = {
      {"docs/fine.txt", "x.txt", &ErrRenameNotRefused(), ""},
      {"docs/CON.txt", "name.", &ErrRenameNameUnportable(), ""},
      {"docs/CON.txt", "a/b", &ErrRenameNameUnportable(), ""},
      {"docs/CON.txt", "TAKEN.txt", &ErrRenameTargetExists(), ""},
      {"docs/CON.txt", "fine.txt", &ErrRenameTargetExists(), ""},
      // The path comes from a contract client: it must stay a clean path of
      // this working copy outside its administrative folders.
      {"../outside/CON.txt", "x.txt", nullptr, "invalid unportable rename path"},
      {"/etc/CON", "x.txt", nullptr, "invalid unportable rename path"},
      {".svn/CON", "x.txt", nullptr, "invalid unportable rename path"},
      {"docs/./CON.txt", "x.txt", nullptr, "invalid unportable rename path"},
  };
  for (const auto& c : cases) {
    auto st = svc_.RenameUnportable(wc_.string(), c.rel, c.name);
    ASSERT_FALSE(st) << c.rel;
    if (c.want) {
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.rel << " " << c.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.text);
    }
  }
  ASSERT_TRUE(svc_.RenameUnportable(wc_.string(), "docs/CON.txt", "console.txt"));
  EXPECT_TRUE(fs::exists(wc_ / "docs" / "console.txt"));
  EXPECT_FALSE(fs::exists(wc_ / "docs" / "CON.txt"));
}

TEST_F(Gate, RenameWaitsForTheWorkingCopyOperationLock) {
  WriteFile(wc_ / "CON", "held");
  std::atomic<bool> renamed{false};
  std::thread other;
  ASSERT_TRUE(svc_.WithWorkingCopyWrite(base::Context::Background(), wc_.string(), [&]() -> base::Status {
    other = std::thread([&] {
      EXPECT_TRUE(svc_.RenameUnportable(wc_.string(), "CON", "con-file"));
      renamed = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(renamed.load());
    EXPECT_TRUE(fs::exists(wc_ / "CON"));
    return base::Ok();
  }));
  other.join();
  EXPECT_TRUE(renamed.load());
  EXPECT_TRUE(fs::exists(wc_ / "con-file"));
}

// The sweep reports at once, and again as soon as a refused entry may have
// left: renamed through the contract, or gone from disk (itself or its
// folder), which brings no refusal of its own.
TEST_F(Gate, SweepReportsAtOnceAndOnWake) {
  struct Case {
    std::string name;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"renamed through the contract",
       [&] { ASSERT_TRUE(svc_.RenameUnportable(wc_.string(), "bad/AUX", "aux-renamed")); }},
      {"its folder removed",
       [&] {
         fs::remove_all(wc_ / "bad");
         ServiceTestPeer(svc_).acceptEvents(base::Context::Background(),
                                            {MakeEvent(wc_.string(), "bad", OpType::Deleted)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool held = true;
    WriteFile(wc_ / "bad" / "AUX", "x");
    std::mutex mu;
    cli_->status = [&](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
      std::lock_guard lock(mu);
      if (!held) return std::vector<client::StatusEntry>{};
      return std::vector<client::StatusEntry>{{"bad/AUX", "unversioned", "", false}};
    };
    Sweep sweep(svc_, wc_);
    ASSERT_EQ(sweep.Reach(1), 1u);
    {
      std::lock_guard lock(mu);
      held = false;
    }
    c.leave();
    sweep.Reach(2);
    sweep.Stop();
    std::lock_guard lock(sweep.mu);
    ASSERT_EQ(sweep.reports.size(), 2u);
    EXPECT_EQ(sweep.reports[0], (std::vector<UnportableName>{{"bad/AUX", "reserved_device", ""}}));
    EXPECT_TRUE(sweep.reports[1].empty());
  }
}

// The old name of the case-only rename goes (the fake status stops showing
// it once gone is set under mu), and its removal wakes the sweep, as the
// scanner would report it; the sweep's second pass is awaited and stopped.
void RemoveTheOldName(Service& svc, const fs::path& wc, std::mutex& mu, bool& old_name_back, Sweep& sweep) {
  {
    std::lock_guard lock(mu);
    old_name_back = false;
  }
  fs::remove(wc / "docs" / "start.txt");
  ServiceTestPeer(svc).acceptEvents(base::Context::Background(),
                                    {MakeEvent(wc.string(), "docs/start.txt", OpType::Deleted)});
  ASSERT_EQ(sweep.Reach(2), 2u);
  sweep.Stop();
}

// An entry held back only for the name it collided with is published once
// that name is gone: here the old name of a case-only rename that came back
// for a while. Unheld entries and ones that left are not staged by the sweep.
TEST_F(Gate, AnEntryHeldBackForACollisionIsStagedOnceTheOtherNameIsGone) {
  WriteFile(wc_ / "docs" / "start.txt", "old\n");
  WriteFile(wc_ / "docs" / "sTaRt.TXT", "renamed\n");
  WriteFile(wc_ / "docs" / "AUX", "x");
  bool old_name_back = true;
  std::mutex mu;
  cli_->status = [&](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    std::lock_guard lock(mu);
    std::vector<client::StatusEntry> out{{"docs/sTaRt.TXT", "unversioned", "", false},
                                         {"docs/AUX", "unversioned", "", false}};
    out.push_back({"docs/start.txt", old_name_back ? "normal" : "missing", "", false});
    return out;
  };
  Sweep sweep(svc_, wc_);
  ASSERT_EQ(sweep.Reach(1), 1u);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  ASSERT_NO_FATAL_FAILURE(RemoveTheOldName(svc_, wc_, mu, old_name_back, sweep));
  std::lock_guard lock(sweep.mu);
  EXPECT_EQ(sweep.reports[0], (std::vector<UnportableName>{{"docs/sTaRt.TXT", "case_collision", "start.txt"},
                                                           {"docs/AUX", "reserved_device", ""}}));
  EXPECT_EQ(sweep.reports[1], (std::vector<UnportableName>{{"docs/AUX", "reserved_device", ""}}));
  const auto staged = ServiceTestPeer(svc_).pendingEntries({"docs/sTaRt.TXT", "docs/AUX", "docs/start.txt"});
  std::map<std::string, OpType> ops;
  for (const auto& e : staged) ops[e.item->Rel] = e.item->Op;
  EXPECT_EQ(ops,
            (std::map<std::string, OpType>{{"docs/sTaRt.TXT", OpType::Added}, {"docs/start.txt", OpType::Deleted}}));
}

// While a file delete waits for its decision the kernel holds the file's
// folder, and a status read there cannot end before the decision does,
// which needs the operation lock: the sweep reads the copy without it. It
// takes the lock only to stage, and stages only what the copy still holds
// as a portable unversioned entry then, not what another writer scheduled
// meanwhile.
TEST_F(Gate, TheSweepReadsWithoutTheOperationLockAndStagesOnlyWhatIsStillClearedUnderIt) {
  WriteFile(wc_ / "docs" / "sTaRt.TXT", "renamed\n");
  bool old_name_back = true;
  std::string now_item = "unversioned";  // what a look at the entry alone finds
  std::mutex mu;
  cli_->status = [&](const std::vector<std::string>& paths) -> base::Result<std::vector<client::StatusEntry>> {
    std::lock_guard lock(mu);
    if (!paths.empty()) return std::vector<client::StatusEntry>{{"docs/sTaRt.TXT", now_item, "", false}};
    return std::vector<client::StatusEntry>{{"docs/sTaRt.TXT", "unversioned", "", false},
                                            {"docs/start.txt", old_name_back ? "normal" : "missing", "", false}};
  };
  for (const char* item : {"added", "unversioned"}) {
    SCOPED_TRACE(item);
    WriteFile(wc_ / "docs" / "start.txt", "old\n");
    {
      std::lock_guard lock(mu);
      old_name_back = true;
      now_item = item;
    }
    std::optional<WorkingCopyGuards::OperationLock> op(ServiceTestPeer(svc_).lockOperation());
    Sweep sweep(svc_, wc_);
    const size_t first = sweep.Reach(1);
    op.reset();
    ASSERT_EQ(first, 1u) << "the sweep waited for the operation lock";
    ASSERT_NO_FATAL_FAILURE(RemoveTheOldName(svc_, wc_, mu, old_name_back, sweep));
    const bool staged = !ServiceTestPeer(svc_).pendingEntries({"docs/sTaRt.TXT"}).empty();
    EXPECT_EQ(staged, std::string(item) == "unversioned");
  }
}

}  // namespace
}  // namespace tavrel::commit
