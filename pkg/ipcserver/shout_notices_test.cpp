// Shouts of a real repository reach notice.list and notice.ack of the real
// contract server through a repository's notice hooks, wired over the
// working copy's inbox as a running instance wires them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace testsupport;

// Drives shouts from a real commit to the contract server's answers and back. A commit and an
// update bring a revision into the working copy, Scan turns its log message into an inbox entry
// there, and List asks the server, whose hooks read that same inbox. The two sides meet only in
// the working copy's path, so a shout is listed only after an update and then a Scan.
struct ShoutNotices : ServedDaemon {
  void SetUp() override {
    ServedDaemon::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the steps below would run on a half-started daemon.
    if (HasFatalFailure()) return;
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo.emplace(std::move(*made));
    // Committed before the checkout, this shout is revision 1 and already in the log when the
    // first Scan sets its baseline.
    ASSERT_TRUE(repo->Commit({{"a.txt", "1\n"}}, "[!shout@#!] before this client"));
    wc = repo->dir() / "wc";
    ASSERT_TRUE(repo->Checkout(wc));
    auto rec = daemon.RegisterRepoAccess("repo1", repo->url(), wc.string(), "s1", "r");
    // The hooks run long after SetUp has returned, so they capture this string by value.
    const std::string path = wc.string();
    testsupport::SetNoticeFuncs(
        *rec,
        [path]() -> base::Result<std::vector<cv1::Notice>> {
          auto inbox = shout::RecentNotices(path, 20);
          if (!inbox) return base::Fail(inbox.error());
          std::vector<cv1::Notice> out;
          for (const shout::Notice& n : *inbox) {
            out.push_back(cv1::Notice{.ID = n.ID,
                                      .RepoID = n.RepoID,
                                      .Revision = n.Revision,
                                      .CreatedAt = n.CreatedAt,
                                      .Title = n.Title,
                                      .Acked = n.Acked});
          }
          return out;
        },
        [path](const std::string& id) { return shout::Ack(path, id); });
  }

  // Scans the working copy's log up to its revision, as an instance does
  // after each update.
  base::Result<std::vector<shout::Notice>> Scan() {
    // This is the working copy's revision, not the repository's newest one: a commit that was not
    // yet updated to stays out of the scan.
    auto rev = repo->SvnOk({"info", "--show-item", "revision", wc.string()});
    if (!rev) return base::Fail(rev.error());
    shout::LogReader log = [this](int64_t from, int64_t to) -> base::Result<std::vector<shout::LogEntry>> {
      std::vector<shout::LogEntry> out;
      // Both ends are included: from 2 to 2 reads one entry, and from above to reads none.
      for (int64_t r = from; r <= to; ++r) {
        auto msg = repo->Revprop(r, "svn:log");
        // One unreadable message fails the whole read, so no revision is skipped silently.
        if (!msg) return base::Fail(msg.error());
        out.push_back({r, *msg});
      }
      return out;
    };
    // The fixed time makes CreatedAt predictable: 1,700,000,000 seconds after the epoch is
    // 2023-11-14T22:13:20Z, whatever the commit's own date.
    return shout::Advance(wc.string(), "repo1", std::stoll(rev->out), log,
                          base::WallTime(std::chrono::seconds(1'700'000'000)));
  }

  std::vector<cv1::Notice> List() {
    const cv1::Response r = Ask("notice.list");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, "ok") << (r.error ? r.error->code : r.result);
    auto res = cv1::Unmarshal<cv1::NoticeListResult>(r.result);
    EXPECT_TRUE(res) << r.result;
    return res && res->Notices ? *res->Notices : std::vector<cv1::Notice>{};
  }

  std::optional<svntest::Repo> repo;
  fs::path wc;
};

TEST_F(ShoutNotices, AShoutFromAnotherWorkingCopyIsListedAndItsAcknowledgementIsKept) {
  // The first look: a baseline, nothing listed.
  auto first = Scan();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(List().empty());

  ASSERT_TRUE(repo->Commit({{"a.txt", "2\n"}}, "[!shout@#!] Freeze starts Friday"));
  // Without this update the working copy stays at revision 1 and Scan never reaches the new shout.
  ASSERT_TRUE(repo->SvnOk({"update", wc.string()}));
  auto got = Scan();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);

  std::vector<cv1::Notice> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (cv1::Notice{.ID = "shout:repo1:2",
                                    .RepoID = "repo1",
                                    .Revision = 2,
                                    .CreatedAt = "2023-11-14T22:13:20Z",
                                    .Title = "Freeze starts Friday",
                                    .Acked = false}));

  const cv1::Response ack = Ask("notice.ack", "", R"({"notice_id":"shout:repo1:2"})");
  ASSERT_EQ(ack.status, "ok") << (ack.error ? ack.error->code : "");
  EXPECT_EQ(ack.result, R"({"acked":true})");
  listed = List();
  // Acknowledging marks the notice but keeps it in the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].Acked);
  // It is the inbox on disk that holds it, not the server's memory.
  auto inbox = shout::LoadInbox(wc.string());
  ASSERT_TRUE(inbox) << inbox.error().Message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_TRUE((*inbox)[0].Acked);

  // A damaged inbox is the list's failure, with its text as the detail.
  tavrel::testing::WriteFile(wc / ".tavrel" / "state" / "shouts.json", "[{]");
  // Asked directly, since List would record a failure for any status but ok.
  const cv1::Response broken = Ask("notice.list");
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->code, "SHOUT-1004");
  EXPECT_EQ(broken.error->message_key, "shout.list_failed");
  EXPECT_EQ(broken.error->details.count("detail"), 1u);
}

}  // namespace
}  // namespace tavrel::ipcserver
