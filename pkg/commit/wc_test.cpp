// wc_test.cpp: the service fed by the real scanner over a real Subversion checkout.
#include <gtest/gtest.h>

#include <thread>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The predicate runs on the calling thread, so it must lock whatever
// the service thread also writes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(RealCheckout, ScannerEventsBecomeStagedEntriesAndEchoesAreReconciled) {
  auto repo = svntest::Repo::Create();
  ASSERT_TRUE(repo) << repo.error().Message();
  ASSERT_TRUE(repo->Commit({{"a.txt", "one\n"}, {"docs/b.txt", "two\n"}, {"c.txt", "three\n"}}));
  const fs::path wc = repo->dir() / "wc";
  ASSERT_TRUE(repo->SvnOk({"checkout", repo->url(), wc.string()}));
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");

  LogCapture log;
  auto journal = activity::Open(repo->dir() / "data" / "recent-activity.json", 20);
  ASSERT_TRUE(journal);

  watcher::Options opts;
  opts.WC = wc;
  opts.ScanPeriod = 50ms;
  opts.DeletedDebounce = 100ms;
  opts.RequireSVNMetadata = true;
  auto scanner = watcher::NewScanner(opts);
  ASSERT_TRUE(scanner) << scanner.error().Message();

  Service svc;
  svc.RequireSVNMetadata = true;
  svc.Cli = client::New(client::Options{});
  svc.Activity = *journal;
  svc.Rules.Window = std::chrono::hours(1);  // no timer attempts in this test
  // The lambda holds its own copy of the scanner handle, while the callback below captures by
  // reference and relies on the locals outliving the runner thread.
  ScannerOf(svc).EventAcknowledged = [s = *scanner](const watcher::Event& e) { return s->EventAcknowledged(e); };
  std::vector<int> accepted;
  std::mutex mu;
  ScannerOf(svc).OnEventsAccepted = [&](int n) {
    // The test thread sums this vector while the service may still be appending to it.
    std::lock_guard lock(mu);
    accepted.push_back(n);
    (*scanner)->AcceptStormEvents(n);
  };

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto queue = (*scanner)->Start(ctx);
  std::thread runner([&, c = ctx] { svc.Run(c, "repo1", wc.string(), queue); });
  // The edits below wait for the baseline, so that they count as changes against it.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("baseline complete"); })) << log.Text();

  WriteFile(wc / "a.txt", "one changed\n");
  WriteFile(wc / "new.txt", "fresh\n");
  fs::remove(wc / "docs" / "b.txt");
  // Same bytes, new modification time: the scanner reports a change that
  // Subversion shows clean.
  WriteFile(wc / "c.txt", "three\n");
  // Size and bytes stay the same, so the time is all that differs; five seconds ahead keeps it
  // apart from the checkout's time even where file times are coarse.
  fs::last_write_time(wc / "c.txt", fs::file_time_type::clock::now() + 5s);

  const fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  // Searches the raw text, so it depends on the cache writing one space after each colon and rel
  // ahead of op. A cache file that does not exist yet reads as no match, which lets WaitFor poll
  // from the start.
  auto has = [&](const std::string& rel, const std::string& op) {
    if (!fs::exists(cache)) return false;
    std::string text = ReadFile(cache);
    auto at = text.find("\"rel\": \"" + rel + "\"");
    return at != std::string::npos && text.find("\"op\": \"" + op + "\"", at) != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] {
    return has("a.txt", "modified") && has("new.txt", "added") && has("docs/b.txt", "deleted");
  })) << ReadFile(cache)
      << log.Text();
  // The first c.txt entry in the list decides each poll; any other stage means wait on.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : (*journal)->List()) {
      if (e.Path == "c.txt") return e.Stage == "reconciled";
    }
    return false;
  })) << log.Text();
  EXPECT_FALSE(has("c.txt", "modified"));
  for (const auto& e : (*journal)->List()) {
    if (e.Path == "a.txt" || e.Path == "new.txt" || e.Path == "docs/b.txt") {
      EXPECT_EQ(e.Stage, "pending") << e.Path;
    }
  }
  // The scanner hears of accepted events only once they are durably queued.
  EXPECT_TRUE(WaitFor([&] {
    // Three staged changes and the c.txt echo make four. The sum is compared, not the calls, so
    // batches of 3 and 1 pass as well as a single 4.
    std::lock_guard lock(mu);
    int total = 0;
    for (int n : accepted) total += n;
    return total >= 4;
  }));

  cancel();
  // Once the join returns, Run has finished, so the log and the cache file can be read in their
  // final state.
  runner.join();
  // No attempt is installed: the drain stops at once and the queue stays.
  EXPECT_TRUE(log.Contains("shutdown drain stopped with 3 pending entries: publication attempt is unavailable"))
      << log.Text();
  EXPECT_TRUE(has("a.txt", "modified"));

  // A new service over the same working copy resumes the queue.
  Service again;
  again.RequireSVNMetadata = true;
  again.BindWorkingCopy("repo1", wc.string());
  ASSERT_TRUE(ServiceTestPeer(again).restoreStartup(base::Context::Background(), wc.string()));
  // The new service shares nothing in memory with the first; its three entries are a.txt, new.txt
  // and docs/b.txt, as c.txt was reconciled.
  EXPECT_EQ(ServiceTestPeer(again).stagingLen(), 3);
  EXPECT_EQ(again.CacheResumed(), 3);
}

}  // namespace
}  // namespace tavrel::commit
