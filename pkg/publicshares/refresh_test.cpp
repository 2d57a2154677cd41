// refresh_test.cpp: the per-server refresh of the public-share
// cache, its folding of requests, and the events the contract server sends.
#include "pkg/publicshares/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::publicshares::detail {
namespace {

namespace cv1 = contract::v1;
namespace ts = ipcserver::testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kShareServer[] = "srv-1";
// Views and repositories use this realm by default; kOtherRealm serves to make a repository
// foreign.
constexpr char kShareRealm[] = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
constexpr char kOtherRealm[] = "9a9a9a9a-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

// The defaults describe a repository that gets listed: active and owned by the view's realm. A
// test overrides one argument to have it skipped.
clientview::Repository Repo(std::string id, std::string owner = kShareRealm, std::string state = "active") {
  clientview::Repository r;
  r.RepoID = id;
  r.DisplayName = "Name of " + id;
  r.URL = "svn+ssh://_tavrel-client@srv.example/repos/" + id;
  r.Access = "rw";
  r.State = std::move(state);
  r.OwnerRealmID = std::move(owner);
  return r;
}

// An empty realm is allowed and stands for a view that must not be refreshed.
clientview::View ViewAt(int64_t generation, std::vector<clientview::Repository> repos,
                        std::string realm = kShareRealm) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Biuro";
  v.ClientID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  v.RealmID = std::move(realm);
  v.Generation = generation;
  v.ClientRole = "normal";
  v.Repositories = std::move(repos);
  return v;
}

// A timestamp that does not parse fails the test but still returns the view unchanged. EXPECT is
// used because the ASSERT macros return without a value and so cannot be used in a function that
// returns one.
clientview::View WithGeneratedAt(clientview::View v, const char* text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value());
  if (t) v.GeneratedAt = *t;
  return v;
}

// Lists one share per repository, records every call, and can hold the
// listing of one repository until released, or fail it.
class Lister : public PublicShareLister {
 public:
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const base::Context& ctx,
                                                                      const std::string& server_id,
                                                                      const std::string& repo_id) override {
    std::unique_lock lock(mu_);
    // The call is recorded before any holding, so WaitCalls can return while the listing is still
    // blocked.
    calls.push_back(server_id + "/" + repo_id);
    changed_.notify_all();
    if (hold.contains(repo_id)) {
      // A condition variable does not notice a context ending, so the callback wakes it. Taking
      // mu_ there keeps the wake-up from falling between the waiter's check of its condition and
      // its sleep.
      base::Subscription sub = ctx.Done().OnFire([this] {
        std::lock_guard l(mu_);
        changed_.notify_all();
      });
      // When the context ends, the code falls through and still returns a share. The refresh
      // itself must therefore discard the listing, which the cancellation test depends on.
      changed_.wait(lock, [&] { return !hold.contains(repo_id) || ctx.IsDone(); });
    }
    if (failing.contains(repo_id)) return base::Fail("listing refused");
    cv1::PublicShareSummary s;
    s.ChannelID = "ch-" + repo_id;
    s.Slug = "slug-" + repo_id;
    // Deliberately not the repository's id, so a test can tell that the refresh stamps its own
    // value over the one in the listing.
    s.RepoID = "as the server wrote it";
    return std::vector<cv1::PublicShareSummary>{s};
  }
  void Hold(const std::string& repo_id) {
    std::lock_guard lock(mu_);
    hold.insert(repo_id);
  }
  void Release(const std::string& repo_id) {
    std::lock_guard lock(mu_);
    hold.erase(repo_id);
    changed_.notify_all();
  }
  // Blocks until the listing has been called n times.
  void WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    // Counts calls since the lister was created, and returns at once if there are already enough.
    changed_.wait(lock, [&] { return calls.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

  // Set by tests only while no refresh is running, so they write it without taking the lock.
  std::set<std::string> failing;

 private:
  // Guards hold and calls, which the test thread and the refresh task both use.
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> hold;
  std::vector<std::string> calls;
};

// A plain cache: only Set.
class PlainCache : public PublicShareCacheSetter {
 public:
  void Set(const std::string& server_id, std::vector<cv1::PublicShareSummary> shares) override {
    std::lock_guard lock(mu);
    stored[server_id] = std::move(shares);
    // Counts full replacements. The richer caches below leave it alone in their own methods, so
    // sets == 0 shows that the refresh chose the richer interface.
    ++sets;
  }
  std::mutex mu;
  std::map<std::string, std::vector<cv1::PublicShareSummary>> stored;
  int sets = 0;
};

// Offers SetPartial beside Set, and keeps the failed ids so that tests can compare them.
class PartialCache : public PlainCache, public publicSharePartialSetter {
 public:
  void SetPartial(const std::string& server_id, std::vector<cv1::PublicShareSummary> shares,
                  std::vector<std::string> failed_repo_ids) override {
    std::lock_guard lock(mu);
    stored[server_id] = std::move(shares);
    failed = std::move(failed_repo_ids);
  }
  std::vector<std::string> failed;
};

// Lets a test decide whether a poll is due; by default it is not.
class DueCache : public PlainCache, public publicShareRefreshDue {
 public:
  bool RefreshDue(const std::string&) override { return due; }
  bool due = false;
};

// Records the scoped calls as text lines in order. Epochs count up from 1, so "end srv-1 1" can be
// matched with the begin that produced it.
class ScopedCache : public PlainCache, public publicShareScopedRefresh {
 public:
  uint64_t BeginRefresh(const std::string& server_id) override {
    std::lock_guard lock(mu);
    log.push_back("begin " + server_id);
    return ++epoch;
  }
  void CompleteRefresh(const std::string& server_id, uint64_t e, std::vector<cv1::PublicShareSummary> shares,
                       std::vector<std::string> failed_repo_ids) override {
    std::lock_guard lock(mu);
    // One success and one failure in epoch 1 give "complete srv-1 1 shares=1 failed=b".
    std::string line = "complete " + server_id + " " + std::to_string(e) + " shares=" + std::to_string(shares.size());
    for (const auto& f : failed_repo_ids) line += " failed=" + f;
    log.push_back(line);
  }
  void EndRefresh(const std::string& server_id, uint64_t e) override {
    std::lock_guard lock(mu);
    log.push_back("end " + server_id + " " + std::to_string(e));
  }
  uint64_t epoch = 0;
  std::vector<std::string> log;
};

class PublicShareRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ipc_.Start(root_).has_value());
    // Subscribed before any refresh starts, so the first event of a test cannot be missed.
    events_ = ts::Subscribe(tmp_ / "d.sock");
    ASSERT_NE(events_, nullptr);
  }
  void TearDown() override {
    // The order matters: cancelling releases refreshes that are still held, waiting lets their
    // tasks finish, and only then may the server they send events to be stopped.
    cancel_();
    lifetime_.Wait();
    ipc_.Stop();
  }

  std::shared_ptr<PublicShareRefreshCoordinator> Coordinator(std::shared_ptr<PublicShareCacheSetter> cache) {
    return PublicShareRefreshCoordinator::Create(daemon_, lister_, std::move(cache), &ipc_);
  }
  // Every event since the last call, as "type".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const ts::SeenEvent& e : ts::EventsUpToMarker(ipc_, *events_)) out.push_back(e.type);
    return out;
  }

  // Later members are built from earlier ones: ipc_ needs the path in tmp_, and daemon_pair_
  // points at lifetime_ and is itself the source of daemon_ and cancel_.
  tavrel::testing::TempDir tmp_;
  base::Context root_ = base::Context::Background();
  ipcserver::Server ipc_{tmp_ / "d.sock"};
  std::unique_ptr<ts::Raw> events_;
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> daemon_pair_ =
      base::Context::WithCancel(runtime::WithLifetime(root_, &lifetime_));
  base::Context daemon_ = daemon_pair_.first;
  base::CancelFunc cancel_ = daemon_pair_.second;
  std::shared_ptr<Lister> lister_ = std::make_shared<Lister>();
};

TEST_F(PublicShareRefresh, ListsOnlyActiveRepositoriesOfTheOwnRealmAndStampsTheirShares) {
  auto cache = std::make_shared<PlainCache>();
  auto coord = Coordinator(cache);
  coord->requestRefresh(kShareServer,
                        ViewAt(3, {Repo("a"), Repo("foreign", kOtherRealm), Repo("off", kShareRealm, "disabled"),
                                   Repo("init", kShareRealm, "initializing"), Repo("b")}),
                        true);
  // The refresh runs in the background under the daemon's lifetime. Once Wait returns no task is
  // left, so the cache can be read without its lock.
  lifetime_.Wait();
  // Of the five repositories one is foreign, one disabled and one initializing, which leaves a and
  // b, listed in the order of the view.
  EXPECT_THAT(lister_->Calls(), ElementsAre("srv-1/a", "srv-1/b"));
  ASSERT_EQ(cache->stored[kShareServer].size(), 2u);
  const cv1::PublicShareSummary& first = cache->stored[kShareServer][0];
  EXPECT_EQ(first.ServerID, kShareServer);
  EXPECT_EQ(first.RepoID, "a");
  EXPECT_EQ(first.RepoDisplayName, "Name of a");
  EXPECT_EQ(first.ChannelID, "ch-a");
  EXPECT_EQ(cache->stored[kShareServer][1].RepoID, "b");
  EXPECT_THAT(Events(), ElementsAre("public_shares.changed"));
}

TEST_F(PublicShareRefresh, NothingIsRefreshedWithoutRealmServerListerOrCache) {
  auto cache = std::make_shared<PlainCache>();
  // Each request lacks one thing: the realm, the server id, the cache and finally the lister. The
  // first three use a lister that would have recorded a call.
  Coordinator(cache)->requestRefresh(kShareServer, ViewAt(1, {Repo("a")}, ""), true);
  Coordinator(cache)->requestRefresh("", ViewAt(1, {Repo("a")}), true);
  Coordinator(nullptr)->requestRefresh(kShareServer, ViewAt(1, {Repo("a")}), true);
  PublicShareRefreshCoordinator::Create(daemon_, nullptr, cache, &ipc_)
      ->requestRefresh(kShareServer, ViewAt(1, {}), true);
  lifetime_.Wait();
  EXPECT_THAT(lister_->Calls(), IsEmpty());
  EXPECT_EQ(cache->sets, 0);
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(PublicShareRefresh, RequestsDuringARefreshFoldIntoOneFollowUp) {
  // Requests made while the first refresh (of view 1, repository "a") is
  // held; the view of generation N lists repository "gN", so the listing
  // calls tell which view the follow-up worked on.
  struct Request {
    clientview::View view;
    bool invalidate;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<std::string> calls;
  };
  auto gen = [](int64_t n) { return ViewAt(n, {Repo("g" + std::to_string(n))}); };
  // The running view. The first case repeats it with a timestamp one hour later, which must not
  // count as a different view.
  const clientview::View first = WithGeneratedAt(ViewAt(1, {Repo("a")}), "2026-03-01T12:00:00Z");
  // A poll queues a follow-up only if its view differs from the running one and nothing is pending
  // yet; an invalidation queues one even for the same view and replaces what is pending. So polls
  // of 2 and 3 end in g2, while a poll of 2 and an invalidation with 3 end in g3.
  const std::vector<Case> cases = {
      {"the same view generated later", {{WithGeneratedAt(first, "2026-03-01T13:00:00Z"), false}}, {"srv-1/a"}},
      {"another view without invalidation", {{gen(2), false}}, {"srv-1/a", "srv-1/g2"}},
      {"a second poll leaves the pending view", {{gen(2), false}, {gen(3), false}}, {"srv-1/a", "srv-1/g2"}},
      {"invalidation replaces the pending view", {{gen(2), false}, {gen(3), true}}, {"srv-1/a", "srv-1/g3"}},
      {"invalidation with the running view", {{first, true}}, {"srv-1/a", "srv-1/a"}},
      {"a poll after an invalidation", {{gen(4), true}, {gen(5), false}}, {"srv-1/a", "srv-1/g4"}},
      {"two invalidations", {{gen(4), true}, {gen(6), true}}, {"srv-1/a", "srv-1/g6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lister and cache for each case start the call list and the set count at zero; the
    // daemon context and event server are shared.
    auto lister = std::make_shared<Lister>();
    auto cache = std::make_shared<PlainCache>();
    auto coord = PublicShareRefreshCoordinator::Create(daemon_, lister, cache, &ipc_);
    lister->Hold("a");
    coord->requestRefresh(kShareServer, first, true);
    // Makes sure the first refresh is inside its listing, so the requests below arrive while it
    // runs.
    lister->WaitCalls(1);
    for (const Request& r : c.requests) coord->requestRefresh(kShareServer, r.view, r.invalidate);
    // Released only after all requests are in, so they fold into the follow-up instead of starting
    // refreshes of their own.
    lister->Release("a");
    lifetime_.Wait();
    EXPECT_EQ(lister->Calls(), c.calls);
    // Each view here holds one repository and no listing fails, so one call means one stored list.
    EXPECT_EQ(cache->sets, static_cast<int>(c.calls.size()));
    // Idle again: the next request starts a refresh of its own.
    coord->requestRefresh(kShareServer, gen(9), false);
    lifetime_.Wait();
    EXPECT_EQ(lister->Calls().back(), "srv-1/g9");
  }
}

TEST_F(PublicShareRefresh, APlainCacheKeepsItsSharesWhenARepositoryFails) {
  tavrel::testing::LogToFile log(tmp_ / "log.txt");
  auto cache = std::make_shared<PlainCache>();
  auto coord = Coordinator(cache);
  coord->requestRefresh(kShareServer, ViewAt(1, {Repo("a"), Repo("b")}), true);
  lifetime_.Wait();
  ASSERT_EQ(cache->stored[kShareServer].size(), 2u);
  EXPECT_THAT(Events(), ElementsAre("public_shares.changed"));

  // View 2 also adds repository c. Set cannot express a partial result, so the failure of a
  // withholds b and c as well and the cache keeps its two old shares.
  lister_->failing = {"a"};
  coord->requestRefresh(kShareServer, ViewAt(2, {Repo("a"), Repo("b"), Repo("c")}), true);
  lifetime_.Wait();
  EXPECT_EQ(cache->sets, 1);
  EXPECT_EQ(cache->stored[kShareServer].size(), 2u);
  // The earlier event was already read, so this one belongs to the failed refresh: it is announced
  // even though nothing was stored.
  EXPECT_THAT(Events(), ElementsAre("public_shares.changed"));
  EXPECT_NE(log.Text().find("aggregate listing failed for repo a: listing refused"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("public-shares:srv-1"), std::string::npos) << log.Text();
}

TEST_F(PublicShareRefresh, APartialCacheGetsTheListingWithItsFailures) {
  lister_->failing = {"b"};
  auto cache = std::make_shared<PartialCache>();
  Coordinator(cache)->requestRefresh(kShareServer, ViewAt(1, {Repo("a"), Repo("b"), Repo("c")}), true);
  lifetime_.Wait();
  ASSERT_EQ(cache->stored[kShareServer].size(), 2u);
  // The second entry is c, which shows that the failure of b did not stop the listings after it.
  EXPECT_EQ(cache->stored[kShareServer][1].RepoID, "c");
  EXPECT_THAT(cache->failed, ElementsAre("b"));
  EXPECT_EQ(cache->sets, 0);
  EXPECT_THAT(Events(), ElementsAre("public_shares.changed"));
}

TEST_F(PublicShareRefresh, AScopedRefreshIsAnnouncedAtItsBeginAndItsEnd) {
  lister_->failing = {"b"};
  auto cache = std::make_shared<ScopedCache>();
  Coordinator(cache)->requestRefresh(kShareServer, ViewAt(1, {Repo("a"), Repo("b")}), true);
  lifetime_.Wait();
  EXPECT_THAT(cache->log, ElementsAre("begin srv-1", "complete srv-1 1 shares=1 failed=b", "end srv-1 1"));
  // CompleteRefresh takes the place of Set for a scoped cache, even when all that changed is a
  // partial result.
  EXPECT_EQ(cache->sets, 0);
  EXPECT_THAT(Events(), ElementsAre("public_shares.changed", "public_shares.changed"));
}

TEST_F(PublicShareRefresh, TheDifferentialRefreshTakesOverAScopedRefresh) {
  auto cache = std::make_shared<ScopedCache>();
  auto coord = Coordinator(cache);
  std::vector<uint64_t> epochs;
  std::vector<publicLinksMirror*> mirrors;
  bool deal = true;
  // Installed before the first request. It captures locals by reference, so the test waits for the
  // lifetime before it reads them or returns.
  coord->refreshLinksState = [&](const base::Context& ctx, PublicShareLister&, PublicShareCacheSetter&,
                                 const std::string& server_id, uint64_t epoch, const clientview::View&,
                                 publicLinksMirror& mirror) {
    EXPECT_EQ(server_id, kShareServer);
    // The refresh has its own time budget even though the daemon context was created without one.
    EXPECT_TRUE(ctx.Deadline().has_value());
    epochs.push_back(epoch);
    mirrors.push_back(&mirror);
    return deal;
  };
  coord->requestRefresh(kShareServer, ViewAt(1, {Repo("a")}), true);
  lifetime_.Wait();
  EXPECT_THAT(lister_->Calls(), IsEmpty());
  // There is no complete line: once the hook answers true, storing the result is its own job,
  // while the coordinator still ends the epoch it began.
  EXPECT_THAT(cache->log, ElementsAre("begin srv-1", "end srv-1 1"));

  deal = false;
  coord->requestRefresh(kShareServer, ViewAt(2, {Repo("a")}), true);
  lifetime_.Wait();
  // With the hook answering false, the ordinary listing follows within the same refresh and epoch.
  EXPECT_THAT(lister_->Calls(), ElementsAre("srv-1/a"));
  EXPECT_THAT(epochs, ElementsAre(1u, 2u));
  ASSERT_EQ(mirrors.size(), 2u);
  // The same mirror across refreshes is what lets a recorded pause outlive the refresh that set
  // it.
  EXPECT_EQ(mirrors[0], mirrors[1]) << "a server keeps its links mirror";
}

TEST_F(PublicShareRefresh, ARefreshCutShortByTheDaemonStoresNothing) {
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "scoped" : "plain");
    // Each round cancels its daemon, so it needs its own lifetime and context; the fixture's must
    // stay usable for the second round and for teardown.
    runtime::Lifetime lifetime;
    auto [daemon, cancel] = base::Context::WithCancel(runtime::WithLifetime(root_, &lifetime));
    auto lister = std::make_shared<Lister>();
    std::shared_ptr<PlainCache> cache = scoped ? std::make_shared<ScopedCache>() : std::make_shared<PlainCache>();
    auto coord = PublicShareRefreshCoordinator::Create(daemon, lister, cache, &ipc_);
    lister->Hold("a");
    coord->requestRefresh(kShareServer, ViewAt(1, {Repo("a"), Repo("b")}), true);
    // Cancels only once the listing of a is blocked, so the refresh is cut short in the middle and
    // not before it began.
    lister->WaitCalls(1);
    cancel();
    lifetime.Wait();
    // The held listing returned a share after the cancellation, yet b was not asked for and
    // nothing was stored.
    EXPECT_THAT(lister->Calls(), ElementsAre("srv-1/a"));
    EXPECT_EQ(cache->sets, 0);
    if (scoped) {
      // The begin has no matching complete, but the epoch is still closed. The single event below
      // is the one sent at the beginning.
      EXPECT_THAT(static_cast<ScopedCache&>(*cache).log, ElementsAre("begin srv-1", "end srv-1 1"));
      EXPECT_THAT(Events(), ElementsAre("public_shares.changed"));
    } else {
      EXPECT_THAT(Events(), IsEmpty());
    }
  }
}

TEST_F(PublicShareRefresh, PollDueAsksTheCacheWhenItCanTell) {
  auto due = std::make_shared<DueCache>();
  auto coord = Coordinator(due);
  // This cache can tell that it is not due, so the poll makes no listing at all.
  coord->PollDue(kShareServer, ViewAt(1, {Repo("a")}));
  lifetime_.Wait();
  EXPECT_THAT(lister_->Calls(), IsEmpty());
  due->due = true;
  coord->PollDue(kShareServer, ViewAt(1, {Repo("a")}));
  lifetime_.Wait();
  EXPECT_THAT(lister_->Calls(), ElementsAre("srv-1/a"));

  // A plain cache has no way to say whether it is due, so each poll of it is treated as due. The
  // lister is shared, so its call joins the earlier one.
  auto plain = std::make_shared<PlainCache>();
  Coordinator(plain)->PollDue(kShareServer, ViewAt(1, {Repo("b")}));
  lifetime_.Wait();
  EXPECT_THAT(lister_->Calls(), ElementsAre("srv-1/a", "srv-1/b"));
}

}  // namespace
}  // namespace tavrel::publicshares::detail
