// refresh_service_test.cpp: the differential refresh of one
// server through the refresh task, against a scripted fetcher and the real
// cache, and the share service's hooks after mutations.
#include "pkg/publicshares/refresh_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/publicshares/cache.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::publicshares::detail {
namespace {

namespace cv1 = contract::v1;
namespace ctl = control::v1;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The expected log source "public-shares:srv-1" and the expected hook calls such as "observed
// srv-1" spell this value out, so they change together.
constexpr char kSrv[] = "srv-1";
constexpr char kClientID[] = "11111111-2222-4333-8444-555555555555";
constexpr char kRealmID[] = "66666666-7777-4888-8999-aaaaaaaaaaaa";
constexpr char kRepo[] = "aaaaaaaa-2222-4333-8444-bbbbbbbbbbbb";

// Takes a single digit: the literal ends in eleven zeros and n supplies the twelfth character of
// the last UUID group. ShareID(10) would make that group one character too long.
std::string ShareID(int n) { return "dddddddd-0000-4000-8000-00000000000" + std::to_string(n); }

// The fields depend on n alone, so two calls with the same n give equal items and the same item
// version. That is what lets the scripted server recognise an item the cache already holds.
publicstate::Item ItemOf(int n) {
  publicstate::Item item;
  item.RepoDisplayName = "Projekty";
  item.Share.ChannelID = ShareID(n);
  item.Share.RepoID = kRepo;
  item.Share.Alias = "Udział " + std::to_string(n);
  item.Share.Slug = "udzial-" + std::to_string(n);
  item.Share.State = "active";
  item.Share.SourceRoot = ".";
  item.Share.UpdatedAt = "2026-03-04T05:06:07Z";
  return item;
}

// The single repository is active and owned by the view's own realm, so one full listing makes
// exactly one ListPublicShares call and the listings counter can be read as a number of full
// listings.
clientview::View RealmView() {
  clientview::View v;
  v.ClientID = kClientID;
  v.RealmID = kRealmID;
  clientview::Repository r;
  r.RepoID = kRepo;
  r.DisplayName = "Projekty";
  r.State = "active";
  r.OwnerRealmID = kRealmID;
  v.Repositories = {r};
  return v;
}

// A server holding items: each request is answered with every item it does
// not know in that version. fetch may replace the answer.
class scriptedServer final : public PublicShareLister, public PublicLinksStateFetcher {
 public:
  // Returns share 9 whatever items holds. No test puts share 9 into items, so seeing it in the
  // cache proves that the full listing filled it.
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const base::Context&, const std::string&,
                                                                      const std::string&) override {
    ++listings;
    cv1::PublicShareSummary s = PublicShareSummaryFromControl(ItemOf(9).Share);
    return std::vector<cv1::PublicShareSummary>{s};
  }
  base::Result<publicstate::Response> FetchPublicLinks(const base::Context& ctx, const std::string&,
                                                       const publicstate::Request& request) override {
    ++fetches;
    // Stored before the replaceable answer runs, so a test can inspect what the cache claimed to
    // know even when fetch fails.
    sent = request;
    if (fetch) return fetch(ctx, request);
    return answer(request);
  }
  publicstate::Response answer(const publicstate::Request& request) const {
    const publicstate::Binding b{.ServerID = kSrv, .ClientID = kClientID, .RealmID = kRealmID};
    publicstate::Response r;
    r.Schema = std::string(publicstate::kSchema);
    r.Binding = b;
    // The base is derived from the request just received; an answer carrying any other base is
    // refused by the cache, which one test below relies on.
    r.Base = publicstate::requestBase(request);
    r.Complete = true;
    // Versions is optional, so it is created even when items is empty: an empty set of versions is
    // an answer, an absent one is not the same thing.
    r.Versions.emplace();
    for (const auto& item : items) {
      const std::string version = publicstate::itemVersion(b, item);
      r.Versions->emplace(item.Share.ChannelID, version);
      // With items 2 and 3 and a request that knows 1 and 2, Versions names 2 and 3, Changes
      // carries only 3, and share 1 is dropped because no version is given for it.
      auto known = request.Known.find(item.Share.ChannelID);
      if (known == request.Known.end() || known->second != version) r.Changes.push_back(item);
    }
    return r;
  }

  std::vector<publicstate::Item> items;
  std::function<base::Result<publicstate::Response>(const base::Context&, const publicstate::Request&)> fetch;
  publicstate::Request sent;
  // Atomic because helper threads poll it while a refresh is blocked inside the fetch; listings is
  // read only after a refresh has returned.
  std::atomic<int> fetches{0};
  int listings = 0;
};

class PublicLinksRefreshTest : public ::testing::Test {
 protected:
  PublicLinksRefreshTest() {
    // The cache file path lies inside the temporary directory, so nothing stored by one test
    // reaches another.
    cache_->Bind(kSrv, kClientID, "srv.example", 22, (dir_ / "view.json").string() + kPublicSharesCacheSuffix);
    cache_->Track(kSrv);
  }
  // One refresh as the refresh task runs it: the differential path first,
  // the full listing when it declines.
  void RefreshOnce(const base::Context& ctx) {
    // The same mirror is passed each time, which is how a pause recorded by one refresh is seen by
    // the next.
    refreshPublicShares(ctx, &server_, cache_.get(), nullptr, kSrv, RealmView(), &mirror_, RefreshPublicLinksState);
  }
  void RefreshOnce() { RefreshOnce(ctx_); }
  // Returns the channel ids in snapshot order and dereferences Shares directly, so the snapshot
  // must carry a list.
  std::vector<std::string> Shown() {
    std::vector<std::string> ids;
    const cv1::PublicShareListResult snap = cache_->Snapshot();
    for (const auto& s : *snap.Shares) ids.push_back(s.ChannelID);
    return ids;
  }

  // Declaration order matters: log_ takes its path from dir_, and ctx_ takes its clock from
  // clock_, so each must be constructed after the member it uses.
  TempDir dir_;
  tavrel::testing::LogToFile log_{dir_ / "log.txt"};
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<PublicShareCache> cache_ = std::make_shared<PublicShareCache>();
  scriptedServer server_;
  publicLinksMirror mirror_;
};

TEST_F(PublicLinksRefreshTest, DifferentialRefreshKeepsTheListCurrent) {
  server_.items = {ItemOf(1), ItemOf(2)};
  RefreshOnce();
  EXPECT_THAT(Shown(), ElementsAre(ShareID(1), ShareID(2)));
  // Nothing has been stored yet, so the first request names no known shares and the answer carries
  // both items in full.
  EXPECT_THAT(server_.sent.Known, IsEmpty());
  EXPECT_FALSE(cache_->RefreshDue(kSrv));

  server_.items = {ItemOf(2), ItemOf(3)};
  RefreshOnce();
  // The two known shares are 1 and 2 from the first refresh. The answer then sends only share 3
  // and leaves 1 out of its versions, which turns the list into 2 and 3.
  EXPECT_EQ(server_.sent.Known.size(), 2u);
  EXPECT_THAT(Shown(), ElementsAre(ShareID(2), ShareID(3)));
  EXPECT_EQ(server_.listings, 0);
  EXPECT_THAT(log_.Text(), IsEmpty());
}

// Walks through the five-minute pause: the refusal at minute 0 falls back to a full listing,
// minute 4 is still paused, and minute 5 asks again.
TEST_F(PublicLinksRefreshTest, UnsupportedServerIsListedInFullAndPaused) {
  server_.fetch = [](const base::Context&, const publicstate::Request&) -> base::Result<publicstate::Response> {
    return base::Fail(reservationclient::ErrPublicLinksUnsupported());
  };
  RefreshOnce();
  EXPECT_EQ(server_.fetches, 1);
  EXPECT_EQ(server_.listings, 1);
  EXPECT_THAT(Shown(), ElementsAre(ShareID(9)));

  clock_->Advance(std::chrono::minutes(4));
  RefreshOnce();
  EXPECT_EQ(server_.fetches, 1) << "paused";
  EXPECT_EQ(server_.listings, 2);
  // The clock now stands exactly at the end of the pause, which checks that the boundary itself no
  // longer counts as paused.
  clock_->Advance(std::chrono::minutes(1));
  RefreshOnce();
  EXPECT_EQ(server_.fetches, 2) << "the pause is over";

  // A rebinding within the pause asks again at once.
  cache_->Bind(kSrv, kClientID, "srv.example", 2222, "");
  cache_->Track(kSrv);
  // The second refusal paused the server until minute 10 and the clock still stands at 5. The
  // fetch happens only because the rebinding brings a new epoch, which clears the pause.
  RefreshOnce();
  EXPECT_EQ(server_.fetches, 3);
  EXPECT_THAT(log_.Text(), IsEmpty());
}

TEST_F(PublicLinksRefreshTest, UnverifiedAnswerKeepsTheListAndMarksIt) {
  server_.items = {ItemOf(1)};
  RefreshOnce();
  ASSERT_THAT(Shown(), ElementsAre(ShareID(1)));
  server_.fetch = [this](const base::Context&, const publicstate::Request& request) {
    publicstate::Response r = server_.answer(request);
    // The request knows share 1, so the base of an empty request cannot match it. Everything else
    // in the answer is valid, so the base alone causes the rejection.
    r.Base = publicstate::requestBase({});
    return base::Result<publicstate::Response>(r);
  };
  RefreshOnce();
  EXPECT_THAT(log_.Text(), HasSubstr("public-shares:srv-1"));
  EXPECT_THAT(log_.Text(),
              HasSubstr("differential listing remains unverified: public link delta binding or base mismatch"));
  EXPECT_THAT(Shown(), ElementsAre(ShareID(1)));
  // The rejected answer leaves the old share visible but marks the list stale and due, so a later
  // poll tries again.
  EXPECT_TRUE(cache_->Snapshot().Stale);
  EXPECT_TRUE(cache_->RefreshDue(kSrv));
  EXPECT_EQ(server_.listings, 0) << "no full listing in the same refresh";
}

TEST_F(PublicLinksRefreshTest, AnswerOvertakenByAMutationIsSilent) {
  server_.items = {ItemOf(1)};
  RefreshOnce();
  server_.fetch = [this](const base::Context&, const publicstate::Request& request) {
    // The mutation runs inside the fetch, that is after the request and serial were taken and
    // before the answer reaches the cache. This is the window in which an answer can be overtaken.
    auto m = cache_->beginMutation(base::Context::Background(), kSrv);
    EXPECT_THAT(m, IsOk());
    ctl::PublicShareResult r;
    r.ChannelID = ShareID(4);
    r.State = "active";
    r.StateReceipt = ctl::PublicShareStateReceipt{
        .RealmID = kRealmID, .RepoID = kRepo, .RepoDisplayName = "Projekty", .Share = ItemOf(4).Share};
    EXPECT_TRUE(cache_->applyReceipt(kSrv, kClientID, m->epoch(), r));
    // This answer lists only share 1. Storing it would remove share 4, which the receipt has just
    // added, so the final list of 1 and 4 proves that it was discarded.
    return base::Result<publicstate::Response>(server_.answer(request));
  };
  RefreshOnce();
  EXPECT_THAT(log_.Text(), IsEmpty());
  EXPECT_THAT(Shown(), ElementsAre(ShareID(1), ShareID(4)));
  EXPECT_FALSE(cache_->RefreshDue(kSrv)) << "the receipt confirmed the mutation";
}

// Ends the same blocking fetch in two ways, first by cancelling the parent context and then by
// running out the budget, and expects only the second to be recorded as a failure.
TEST_F(PublicLinksRefreshTest, ExpiredBudgetFailsAndCancellationRecordsNothing) {
  server_.items = {ItemOf(1)};
  RefreshOnce();
  ASSERT_FALSE(cache_->RefreshDue(kSrv));
  // The fetch runs until its context ends.
  server_.fetch = [](const base::Context& ctx, const publicstate::Request&) -> base::Result<publicstate::Response> {
    // This signal does not fire, so the wait can end only through the context.
    base::Signal never;
    auto waited = base::Wait(ctx, {&never});
    return base::Fail(base::Errorf("connect reservation worker: %w", waited.error()));
  };
  // Derived from ctx_, so the refresh still runs on the fake clock and real time cannot use up its
  // budget.
  auto [daemon, stop] = base::Context::WithCancel(ctx_);
  // The first refresh already made one fetch, so a count of 2 means the blocking fetch has been
  // entered. Cancelling earlier could end the refresh before it got there.
  std::thread stopper([&, s = stop] {
    while (server_.fetches < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s();
  });
  RefreshOnce(daemon);
  stopper.join();
  EXPECT_THAT(log_.Text(), IsEmpty());
  EXPECT_FALSE(cache_->RefreshDue(kSrv));

  // The refresh task's budget running out is a failure.
  std::thread advancer([&] {
    while (server_.fetches < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock moves only after the third fetch has begun, when the deadline has already been
    // computed; moved earlier, it would merely shift the deadline along. The step has to exceed
    // the refresh budget.
    clock_->Advance(std::chrono::seconds(91));
  });
  RefreshOnce();
  advancer.join();
  EXPECT_THAT(log_.Text(), HasSubstr("differential listing remains unverified: connect reservation worker: "));
  EXPECT_TRUE(cache_->RefreshDue(kSrv));
}

TEST_F(PublicLinksRefreshTest, WithoutFetcherOrCacheTheRefreshIsListedInFull) {
  struct plainLister final : PublicShareLister {
    base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const base::Context&, const std::string&,
                                                                        const std::string&) override {
      return std::vector<cv1::PublicShareSummary>{};
    }
  } plain;
  // The lister lacks the fetcher interface, so the call declines at its first check; the epoch of
  // 1 is not looked at.
  EXPECT_FALSE(RefreshPublicLinksState(ctx_, plain, *cache_, kSrv, 1, RealmView(), mirror_));
  struct plainCache final : PublicShareCacheSetter {
    void Set(const std::string&, std::vector<cv1::PublicShareSummary>) override {}
  } other;
  EXPECT_FALSE(RefreshPublicLinksState(ctx_, server_, other, kSrv, 1, RealmView(), mirror_));
  // The second call did have a fetcher, so a count of zero shows that the cache is checked before
  // anything is sent.
  EXPECT_EQ(server_.fetches, 0);
}

// ---- the share service around the realm service ----

// Answers each mutation as told and marks the receipt applied when asked.
class mutatingDelegate : public ipcserver::fakes::Shares {
 public:
  base::Result<cv1::PublicShareResult> CreatePublicShare(const base::Context& ctx, const std::string&,
                                                         const cv1::PublicShareDeclaration&) override {
    // The failure is tested before the receipt, so a refused mutation leaves the flag unset.
    if (fail) return base::Fail("create public share: refused");
    // Works only because the service passes its own receipt context down; the test hands in a
    // plain background context.
    if (receipt) MarkPublicShareReceiptApplied(ctx);
    return cv1::PublicShareResult{.ChannelID = ShareID(1), .State = "active"};
  }
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const base::Context&, const std::string&,
                                                                      const std::string&) override {
    if (fail) return base::Fail("list public shares: refused");
    return std::vector<cv1::PublicShareSummary>{PublicShareSummaryFromControl(ItemOf(1).Share)};
  }
  bool fail = false;
  bool receipt = false;
};

// Inherits the invitation interface beside the share service, so the wrapper reaches it by a cross
// cast from its PublicShareService pointer.
class invitingDelegate final : public mutatingDelegate, public ipcserver::PublicShareInvitationLister {
 public:
  base::Result<cv1::PublicShareListResult> ListPublicSharesWithInvitations(const base::Context&, const std::string&,
                                                                           const std::string&) override {
    cv1::PublicShareListResult r;
    r.CanManageInvitations = true;
    r.Shares.emplace();
    return r;
  }
};

// Both hooks append to one vector, so comparing it with want also proves that the other hook
// stayed silent and that nothing was called twice.
TEST(RefreshingPublicShareService, HooksFollowTheReceipt) {
  struct Case {
    std::string name;
    bool fail;
    bool receipt;
    std::vector<std::string> want;
  } cases[] = {
      {"receipt applied", false, true, {"observed srv-1"}},
      {"no receipt", false, false, {"changed srv-1"}},
      {"failed", true, false, {}},
  };
  for (const Case& c : cases) {
    auto delegate = std::make_shared<mutatingDelegate>();
    delegate->fail = c.fail;
    delegate->receipt = c.receipt;
    std::vector<std::string> calls;
    RefreshingPublicShareService service(
        delegate, [&](const base::Context&, const std::string& s) { calls.push_back("changed " + s); },
        [&](const base::Context&, const std::string& s) { calls.push_back("observed " + s); });
    auto r = service.CreatePublicShare(base::Context::Background(), kSrv, {});
    EXPECT_EQ(r.has_value(), !c.fail) << c.name;
    EXPECT_EQ(calls, c.want) << c.name;
  }
  // Absent hooks are skipped.
  auto delegate = std::make_shared<mutatingDelegate>();
  // The delegate marks no receipt, so this call reaches the changed branch with an empty hook.
  // Calling an empty std::function would throw, hence the check in notify.
  RefreshingPublicShareService bare(delegate, nullptr, nullptr);
  EXPECT_THAT(bare.CreatePublicShare(base::Context::Background(), kSrv, {}), IsOk());
}

TEST(RefreshingPublicShareService, InvitationListingFallsBackToThePlainList) {
  auto plain = std::make_shared<mutatingDelegate>();
  RefreshingPublicShareService service(plain, nullptr, nullptr);
  auto listed = service.ListPublicSharesWithInvitations(base::Context::Background(), kSrv, kRepo);
  ASSERT_THAT(listed, IsOk());
  EXPECT_FALSE(listed->CanManageInvitations);
  ASSERT_TRUE(listed->Shares.has_value());
  // The one share comes from the plain list, and the flag keeps its default of false because the
  // fallback fills in nothing but Shares.
  EXPECT_EQ(listed->Shares->size(), 1u);
  plain->fail = true;
  EXPECT_THAT(service.ListPublicSharesWithInvitations(base::Context::Background(), kSrv, kRepo),
              FailsWith("list public shares: refused"));

  RefreshingPublicShareService inviting(std::make_shared<invitingDelegate>(), nullptr, nullptr);
  listed = inviting.ListPublicSharesWithInvitations(base::Context::Background(), kSrv, kRepo);
  ASSERT_THAT(listed, IsOk());
  // Only the delegate's own invitation listing sets this flag, so true shows that the fallback was
  // bypassed.
  EXPECT_TRUE(listed->CanManageInvitations);
}

}  // namespace
}  // namespace tavrel::publicshares::detail
