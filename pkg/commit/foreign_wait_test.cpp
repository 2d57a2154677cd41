// foreign_wait_test.cpp: the one-time report of an addition another cloud provider keeps off this disk.
#include <gtest/gtest.h>

#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// What one attempt finds for "new.txt" while it prepares its additions.
enum class Step {
  kOffDisk,          // still a placeholder: the wait is reported if due
  kOnDisk,           // the content arrived: the mark is cleared
  kChangedOffDisk,   // an event changed the item after the batch was chosen, then off disk
  kRemovedOffDisk,   // the item left the queue after the batch was chosen, then off disk
  kRestagedOffDisk,  // the item left the queue and came back, then off disk
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t reports;  // warnings and error lines alike
};

class ForeignWait : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    svc_.ErrSink = errmap::NewSink(
        [this](std::string_view line) {
          lines_.emplace_back(line);
          return base::Ok();
        },
        "commit:r");
    svc_.BindWorkingCopy("r", wc_.string());
    WriteFile(wc_ / "new.txt", "n");
    WriteFile(wc_ / "other.txt", "o");
    Stage("new.txt");
    Stage("other.txt");
  }
  void Stage(const std::string& rel) {
    ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), rel, OpType::Added)});
  }
  void Run(Step step) {
    std::vector<detail::pendingEntry> batch = ServiceTestPeer(svc_).pendingEntries({"other.txt", "new.txt"});
    switch (step) {
      case Step::kOffDisk: a_.reportForeignPlaceholderWait("new.txt", batch); break;
      case Step::kOnDisk: EXPECT_FALSE(a_.markPlaceholderWait("new.txt", batch, false)); break;
      case Step::kChangedOffDisk: {
        const uint64_t before = batch.at(1).ver;
        ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "new.txt", OpType::Modified)});
        ASSERT_NE(ServiceTestPeer(svc_).pendingEntries({"new.txt"}).at(0).ver, before);
        a_.reportForeignPlaceholderWait("new.txt", batch);
        break;
      }
      case Step::kRemovedOffDisk:
        ServiceTestPeer(svc_).removePendingIfUnchanged("new.txt", batch);
        ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
        a_.reportForeignPlaceholderWait("new.txt", batch);
        break;
      case Step::kRestagedOffDisk:
        ServiceTestPeer(svc_).removePendingIfUnchanged("new.txt", batch);
        Stage("new.txt");
        a_.reportForeignPlaceholderWait("new.txt", ServiceTestPeer(svc_).pendingEntries({"new.txt"}));
        break;
    }
  }

  TempDir tmp_;
  fs::path wc_ = MakeWorkingCopy(tmp_.path());
  base::Context ctx_ = base::Context::Background();
  Service svc_;
  PublicationAttempter a_{svc_};
  std::vector<std::string> lines_;
};

TEST_P(ForeignWait, ReportsOncePerWait) {
  LogCapture log;
  for (Step step : GetParam().steps) Run(step);
  const std::string text = log.Text();
  size_t warnings = 0;
  const std::string warning = "defer add new.txt (another cloud provider keeps it off this disk)";
  for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, GetParam().reports) << text;
  ASSERT_EQ(lines_.size(), GetParam().reports);
  for (const std::string& line : lines_) {
    auto v = base::json::Decode(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["code"], "COMMIT-3113") << line;
    EXPECT_EQ((*v)["details"], "new.txt") << line;
  }
  // The other item of the batch is never touched.
  EXPECT_FALSE(ServiceTestPeer(svc_).pendingEntries({"other.txt"}).at(0).item->placeholderWaitReported);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ForeignWait,
    ::testing::Values(
        Case{"ThreeAttemptsOffDiskReportOnce", {Step::kOffDisk, Step::kOffDisk, Step::kOffDisk}, 1},
        Case{"OnDiskClearsSoALaterWaitIsReportedAgain", {Step::kOffDisk, Step::kOnDisk, Step::kOffDisk}, 2},
        Case{"OnDiskFirstReportsNothing", {Step::kOnDisk, Step::kOnDisk}, 0},
        Case{"AChangedItemIsLeftAlone", {Step::kChangedOffDisk}, 0},
        Case{"ANewVersionKeepsTheMark", {Step::kOffDisk, Step::kChangedOffDisk, Step::kOffDisk}, 1},
        Case{"ARemovedItemIsLeftAlone", {Step::kRemovedOffDisk}, 0},
        Case{"ARestagedItemStartsUnreported", {Step::kOffDisk, Step::kRestagedOffDisk}, 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ForeignWaitMark, OnlyTheFirstEntryOfThePathCounts) {
  TempDir tmp;
  const fs::path wc = MakeWorkingCopy(tmp.path());
  Service svc;
  svc.BindWorkingCopy("r", wc.string());
  WriteFile(wc / "new.txt", "n");
  ServiceTestPeer(svc).acceptEvents(base::Context::Background(), {MakeEvent(wc.string(), "new.txt", OpType::Added)});
  PublicationAttempter a(svc);
  std::vector<detail::pendingEntry> batch = ServiceTestPeer(svc).pendingEntries({"new.txt"});
  // A stale duplicate ahead of the live entry decides: nothing is marked.
  std::vector<detail::pendingEntry> stale = {{batch.at(0).item, batch.at(0).ver + 1}, batch.at(0)};
  EXPECT_FALSE(a.markPlaceholderWait("new.txt", stale, true));
  EXPECT_FALSE(a.markPlaceholderWait("absent.txt", batch, true));
  EXPECT_FALSE(batch.at(0).item->placeholderWaitReported);
  EXPECT_TRUE(a.markPlaceholderWait("new.txt", batch, true));
  EXPECT_TRUE(batch.at(0).item->placeholderWaitReported);
  EXPECT_FALSE(a.markPlaceholderWait("new.txt", batch, true));
}

}  // namespace
}  // namespace tavrel::commit
