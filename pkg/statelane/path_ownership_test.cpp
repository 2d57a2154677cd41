// The path-ownership answers of the edit passports: the reasons a cached
// result may not answer, and the answer over a real repository and working
// copy with its head and incarnation checks and the second look.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"

namespace tavrel::statelane::detail {
namespace {

using A = ReservationProjectionTestAccess;
using lanetest::kRealm;
using lanetest::kServer;
using lanetest::RepoN;
using ::testing::HasSubstr;
using ::tavrel::testing::IsOk;

// Checks ownership answers at two levels. A table first feeds ownershipCacheReason plain values,
// without a coordinator or Subversion. The fixture then plants records straight into a
// coordinator's cache and asks it for answers against a real repository and working copy, with a
// fake clock that sets the age of each record. The client's beforeInfo hook runs between the
// coordinator's two snapshots, which is how the later tests make the cache change while an answer
// is being worked out.
config::Repo RepoConfig() {
  config::Repo r;
  r.ServerID = kServer;
  r.ID = RepoN(1);
  r.RealmID = kRealm;
  return r;
}

// The baseline that passes every check when the view is present, the epoch is 0 and nothing is
// paused, so a case that changes one input gets its reason from that input alone.
cachedReservationResult Usable(base::WallTime at) {
  return cachedReservationResult{.receivedAt = at, .result = lanetest::Active(RepoN(1)), .present = true};
}

TEST(OwnershipCacheReason, NamesTheFirstReasonACachedResultMayNotAnswer) {
  // Has to differ from a default WallTime, which the check takes for a missing receipt.
  const base::WallTime now = base::WallTime(std::chrono::seconds(1'700'000'000));
  const config::Repo repo = RepoConfig();
  const clientview::View view = lanetest::View(1);
  struct Case {
    std::string name;
    // Gets the five inputs by reference. The epoch is the coordinator's current one, compared with
    // the record's own, which stays 0; setting it to 1 is therefore enough for a mismatch.
    std::function<void(cachedReservationResult&, clientview::View&, bool& paused, uint64_t& epoch, bool& has_view)>
        change;
    std::string reason;
  };
  using R = cachedReservationResult;
  using V = clientview::View;
  // The limits are tried on both sides. An age of exactly 60 000 ms still answers, since only a
  // greater one expires. An age of 60 000.9 ms is compared at full precision and refused, yet the
  // message cuts it to whole milliseconds and prints age_ms=60000. The record's view generation is
  // 7, so a view at 9 refuses it and a view at 6 accepts it.
  const std::vector<Case> cases = {
      {"usable", [](R&, V&, bool&, uint64_t&, bool&) {}, ""},
      {"no view", [](R&, V&, bool&, uint64_t&, bool& h) { h = false; }, "view_missing"},
      {"realm before pause",
       [](R&, V& v, bool& p, uint64_t&, bool&) {
         // Two reasons hold at once here; the realm is reported because it is compared before the
         // pause is looked at. Reordering the checks would change the answer.
         v.RealmID = lanetest::kOtherRealm;
         p = true;
       },
       "realm_mismatch"},
      {"paused", [](R&, V&, bool& p, uint64_t&, bool&) { p = true; }, "state_lane_paused"},
      {"other activation", [](R&, V&, bool&, uint64_t& e, bool&) { e = 1; }, "activation_mismatch"},
      {"not present", [](R& r, V&, bool&, uint64_t&, bool&) { r.present = false; }, "observation_missing"},
      {"invalidated", [](R& r, V&, bool&, uint64_t&, bool&) { r.invalidated = true; }, "observation_invalidated"},
      {"offline", [](R& r, V&, bool&, uint64_t&, bool&) { r.offline = true; }, "state_lane_offline"},
      {"detached", [](R& r, V&, bool&, uint64_t&, bool&) { r.detached = true; }, "client_detached"},
      {"no receipt", [](R& r, V&, bool&, uint64_t&, bool&) { r.receivedAt = {}; }, "receipt_missing"},
      {"receipt ahead", [now](R& r, V&, bool&, uint64_t&, bool&) { r.receivedAt = now + std::chrono::milliseconds(1); },
       "receipt_in_future"},
      {"60 000 ms old", [now](R& r, V&, bool&, uint64_t&, bool&) { r.receivedAt = now - std::chrono::seconds(60); },
       ""},
      {"60 001 ms old",
       [now](R& r, V&, bool&, uint64_t&, bool&) { r.receivedAt = now - std::chrono::milliseconds(60001); },
       "observation_expired age_ms=60001 limit_ms=60000"},
      {"60 000.9 ms old",
       [now](R& r, V&, bool&, uint64_t&, bool&) { r.receivedAt = now - std::chrono::microseconds(60000900); },
       "observation_expired age_ms=60000 limit_ms=60000"},
      {"v2 result", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.Schema = std::string(resv1::kSchemaV2); },
       "ownership_schema_unavailable"},
      {"another repository", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.RepoID = RepoN(2); },
       "repository_mismatch"},
      {"deleted", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.RepositoryState = "deleted"; },
       "repository_not_active"},
      {"unknown", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.Unknown = true; }, "server_state_unknown"},
      {"stale", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.Stale = true; }, "server_state_stale"},
      {"no snapshot", [](R& r, V&, bool&, uint64_t&, bool&) { r.result.PathOwnership.reset(); },
       "ownership_snapshot_missing"},
      {"behind the view", [](R&, V& v, bool&, uint64_t&, bool&) { v.Generation = 9; },
       "view_generation_behind observed=7 required=9"},
      {"ahead of the view", [](R&, V& v, bool&, uint64_t&, bool&) { v.Generation = 6; }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cachedReservationResult rec = Usable(now);
    clientview::View v = view;
    bool paused = false;
    uint64_t epoch = 0;
    bool has_view = true;
    tc.change(rec, v, paused, epoch, has_view);
    EXPECT_EQ(ownershipCacheReason(repo, rec, has_view ? &v : nullptr, paused, epoch, now), tc.reason);
  }
}

// The Subversion client with a step run before each head and information
// read.
class observedClient final : public client::ExecClient {
 public:
  observedClient() : ExecClient(client::Options{}) {}
  // Runs once per attempt, after the first snapshot and the head read, if there is one, and before
  // the second snapshot. What it changes is seen only by the second look.
  std::function<void()> beforeInfo;
  // Counts head reads: one for each attempt of Ownership, none for HeartbeatOwnership. It thus
  // also shows whether an answer started over.
  int revisions = 0;
  base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) override {
    if (beforeInfo) beforeInfo();
    return ExecClient::GetInfo(ctx, target);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target) override {
    ++revisions;
    return ExecClient::Revision(ctx, target);
  }
};

class OwnershipTest : public ::testing::Test {
 public:
  // One repository and working copy serve the whole suite. The tests only read them and vary the
  // cached record or cfg_ instead.
  static void SetUpTestSuite() {
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_ = new svntest::Repo(std::move(*r));
    // This commit makes revision 1 the head, the number Store writes into each record. A second
    // commit here would turn the Ownership calls into revision_mismatch refusals.
    ASSERT_THAT(repo_->Commit({{"docs/a.txt", "a\n"}, {"docs/b.txt", "b\n"}}), IsOk());
    ASSERT_THAT(repo_->Checkout(repo_->dir() / "wc"), IsOk());
    auto uuid = svntest::RunCommandOk({"svnlook", "uuid", repo_->path().string()});
    ASSERT_THAT(uuid, IsOk());
    // The command's output ends in a newline, which has to go before the value is compared with
    // the working copy's UUID.
    uuid_ = std::string(base::TrimSpace(uuid->out));
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  // Also called by the table tests before each case, to give it a new coordinator, settings and
  // record. The clock and svn_ are kept, so time moved by one case stays moved; the record is
  // stamped with the clock's current time and starts at age 0 again.
  void SetUp() override {
    coord_ = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    // No profile is registered: the refreshes an answer asks for find
    // nothing to do.
    A::setView(*coord_, kServer, lanetest::View(2));
    cfg_ = RepoConfig();
    cfg_.RepoURL = repo_->url();
    cfg_.LocalPath = (repo_->dir() / "wc").string();
    Store(RepoN(1), clock_->WallNow());
  }
  void TearDown() override { coord_->Close(); }

  // Replaces the whole cached record. The change runs last, so a test can override the UUID and
  // revision that would otherwise match the real repository.
  void Store(const std::string& repo, base::WallTime at, std::function<void(resv1::Result&)> change = nullptr) {
    cachedReservationResult rec{.receivedAt = at, .result = lanetest::Active(repo), .present = true};
    rec.result.PathOwnership->RepositoryUUID = uuid_;
    rec.result.PathOwnership->Revision = 1;
    if (change) change(rec.result);
    A::setRecord(*coord_, {kServer, repo}, rec);
  }
  // Returns the text of the fault's cause, such as "ownership canceled: ...", and an empty string
  // for a success, so comparing with an expected reason also fails when an answer came back. Each
  // refusal is checked for the same key and code on the way.
  static std::string Reason(const base::Result<passport::OwnershipView>& r) {
    if (r) return "";
    const errcat::Fault* f = errcat::Find(r.error());
    // An EXPECT with an early return, because ASSERT macros work only in functions that return
    // void.
    EXPECT_NE(f, nullptr) << r.error().Message();
    if (f == nullptr) return r.error().Message();
    EXPECT_EQ(f->Spec.Key, errcat::Key{"passport.path_owner_unavailable"});
    EXPECT_EQ(f->Spec.Code, errcat::Code{"LOCK-2106"});
    return f->Cause ? f->Cause->Message() : "";
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline std::string uuid_;
  // The clock comes before the context built from it, and members are initialized in this order.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<ReservationProjectionCoordinator> coord_;
  config::Repo cfg_;
  observedClient svn_;
};

TEST_F(OwnershipTest, AFreshObservationAnswersWithOwnersAndHolds) {
  Store(RepoN(1), clock_->WallNow(), [](resv1::Result& r) {
    // A later entry for the same path wins.
    r.PathOwnership->Entries->push_back(r.PathOwnership->Entries->at(1));
    // Owners are assigned by path in list order, so this appended copy replaces the owner that the
    // entry at index 1 gave docs/a.txt.
    r.PathOwnership->Entries->back().OwnerRealmID = lanetest::kOtherRealm;
  });
  const base::WallTime at = clock_->WallNow();
  auto view = coord_->Ownership(ctx_, svn_, cfg_);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->Owners, (std::map<std::string, std::string>{{"docs/a.txt", lanetest::kOtherRealm},
                                                              {"docs/b.txt", lanetest::kOtherRealm}}));
  ASSERT_EQ(view->Holds.size(), 1u);
  const passport::OwnershipHold& h = view->Holds.at("docs/a.txt");
  EXPECT_EQ(h.Token, "opaquelocktoken:" + RepoN(1));
  EXPECT_EQ(h.RealmID, kRealm);
  EXPECT_EQ(h.Owner, "ann");
  EXPECT_EQ(h.Comment, "c");
  EXPECT_EQ(view->ObservedAt, at);
  EXPECT_EQ(svn_.revisions, 1);
}

TEST_F(OwnershipTest, OnlyTheAcquisitionChecksTheHeadAndAStaleOneInvalidatesTheServer) {
  Store(RepoN(1), clock_->WallNow(), [](resv1::Result& r) { r.PathOwnership->Revision = 0; });
  // A second repository on the same server, whose own record is in order, shows below that the
  // mismatch invalidates the server's records and not just the one asked about.
  Store(RepoN(2), clock_->WallNow());
  // The heartbeat accepts revision 0 although the head is 1, because it skips the head comparison
  // and never asks for the revision.
  EXPECT_THAT(coord_->HeartbeatOwnership(ctx_, svn_, cfg_), IsOk());
  EXPECT_EQ(svn_.revisions, 0);
  EXPECT_EQ(Reason(coord_->Ownership(ctx_, svn_, cfg_)), "ownership revision_mismatch observed=0 head=1");
  EXPECT_TRUE(A::record(*coord_, {kServer, RepoN(1)}).invalidated);
  EXPECT_TRUE(A::record(*coord_, {kServer, RepoN(2)}).invalidated);
}

TEST_F(OwnershipTest, RefusalsCarryTheirReasonsAndCauses) {
  struct Case {
    std::string name;
    std::function<void(OwnershipTest&)> arrange;
    // A reason that ends in ": " is compared as a prefix, since Subversion's own error text
    // follows it.
    std::string reason;
    bool heartbeat = false;
  };
  const std::vector<Case> cases = {
      {"no repository UUID",
       [](OwnershipTest& t) {
         t.Store(RepoN(1), t.clock_->WallNow(), [](resv1::Result& r) { r.PathOwnership->RepositoryUUID.clear(); });
       },
       "ownership working_copy_incarnation_mismatch"},
      {"another incarnation",
       [](OwnershipTest& t) {
         t.Store(RepoN(1), t.clock_->WallNow(),
                 [](resv1::Result& r) { r.PathOwnership->RepositoryUUID = lanetest::kRepoUUID; });
       },
       "ownership working_copy_incarnation_mismatch"},
      {"server detail",
       [](OwnershipTest& t) {
         t.Store(RepoN(1), t.clock_->WallNow(), [](resv1::Result& r) {
           r.PathOwnership.reset();
           // The detail is appended to whatever reason the first look gives; a refusal from the
           // second look does not carry it.
           r.OwnershipDetail = "not indexed";
         });
       },
       "ownership ownership_snapshot_missing; server_detail=not indexed"},
      {"offline with its cause",
       [](OwnershipTest& t) {
         // Store sets only the result and the receipt, so the offline flag is put on a copy of the
         // cached record that is then written back.
         cachedReservationResult rec = A::record(*t.coord_, {kServer, RepoN(1)});
         rec.offline = true;
         rec.offlineCause = base::Error::New("connect reservation worker: refused");
         A::setRecord(*t.coord_, {kServer, RepoN(1)}, rec);
       },
       "ownership state_lane_offline: connect reservation worker: refused"},
      {"head unreadable", [](OwnershipTest& t) { t.cfg_.RepoURL = t.repo_->url() + "-missing"; },
       "ownership head_read_failed: "},
      {"not a working copy", [](OwnershipTest& t) { t.cfg_.LocalPath = t.repo_->dir().string(); },
       "ownership working_copy_info_failed: ", true},
      {"expired", [](OwnershipTest& t) { t.clock_->Advance(std::chrono::milliseconds(60001)); },
       "ownership observation_expired age_ms=60001 limit_ms=60000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    tc.arrange(*this);
    auto got = tc.heartbeat ? coord_->HeartbeatOwnership(ctx_, svn_, cfg_) : coord_->Ownership(ctx_, svn_, cfg_);
    const std::string reason = Reason(got);
    if (tc.reason.ends_with(": ")) EXPECT_THAT(reason, ::testing::StartsWith(tc.reason));
    else EXPECT_EQ(reason, tc.reason);
    // The outer error's message must contain the reason too, not only the cause that Reason
    // unwraps.
    EXPECT_TRUE(got ? true : got.error().Message().find(tc.reason) != std::string::npos) << got.error().Message();
    TearDown();
  }
}

TEST_F(OwnershipTest, TheOfflineCauseStaysRecognisable) {
  const base::Error cause = base::Error::New("connect reservation worker: refused");
  cachedReservationResult rec = A::record(*coord_, {kServer, RepoN(1)});
  rec.offline = true;
  rec.offlineCause = cause;
  A::setRecord(*coord_, {kServer, RepoN(1)}, rec);
  auto got = coord_->HeartbeatOwnership(ctx_, svn_, cfg_);
  ASSERT_FALSE(got.has_value());
  // Holds because the refusal wraps the cause with %w and hands it on inside the fault; formatting
  // it as plain text would lose the match.
  EXPECT_TRUE(base::Is(got.error(), cause));
}

TEST_F(OwnershipTest, AChangeBetweenTheTwoLooksRefusesTheAnswer) {
  struct Case {
    std::string name;
    std::function<void(OwnershipTest&)> between;
    std::string reason;
  };
  // The second look runs the same cache checks again, so a view at generation 8 over a record at 7
  // is reported as view_generation_behind, and a pause by its usual name, each behind the
  // after_svn_check prefix.
  const std::vector<Case> cases = {
      {"a refresh with news landed at every look",
       [looks = 0](OwnershipTest& t) mutable {
         // The receipt time is what tells a refresh from the record already seen, so it has to
         // move.
         t.clock_->Advance(std::chrono::milliseconds(1));
         // The owner flips at each look, so the content differs in every attempt: first to the
         // other realm, then back, then to the other realm again. The first two attempts start
         // over; the third is the last of kOwnershipAttempts and refuses.
         const std::string owner = ++looks % 2 == 1 ? lanetest::kOtherRealm : kRealm;
         t.Store(RepoN(1), t.clock_->WallNow(),
                 [&](resv1::Result& r) { r.PathOwnership->Entries->at(1).OwnerRealmID = owner; });
       },
       "ownership after_svn_check: observation_changed"},
      {"re-activated", [](OwnershipTest&) {}, "ownership after_svn_check: activation_changed"},
      {"a newer view", [](OwnershipTest& t) { A::setView(*t.coord_, kServer, lanetest::View(2, {}, 8)); },
       "ownership after_svn_check: view_generation_behind observed=7 required=8"},
      {"paused", [](OwnershipTest& t) { A::setPaused(*t.coord_, kServer, true); },
       "ownership after_svn_check: state_lane_paused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    svn_.beforeInfo = [&] {
      // The new epoch also makes the cache check say activation_mismatch, but the comparison of
      // the two snapshots comes after it and overrides that with activation_changed.
      if (tc.name == "re-activated") A::bumpProfileEpoch(*coord_, kServer);
      tc.between(*this);
    };
    EXPECT_EQ(Reason(coord_->HeartbeatOwnership(ctx_, svn_, cfg_)), tc.reason);
    // The hook refers to this round's case and svn_ outlives the round, so it is removed before
    // the next case begins.
    svn_.beforeInfo = nullptr;
    TearDown();
  }
}

// The lane's polls and the publication's retries keep one rhythm: refusing
// every answer a refresh lands in would refuse the same publication for good.
TEST_F(OwnershipTest, ARefreshLandingOnceDuringTheChecksIsAnsweredFromItsObservation) {
  int looks = 0;
  svn_.beforeInfo = [&] {
    // Only the first information read brings news. The first attempt sees a new owner and starts
    // over; the second finds its two snapshots equal and answers with the new receipt time, which
    // makes two looks in all.
    if (looks++ > 0) return;
    clock_->Advance(std::chrono::milliseconds(1));
    Store(RepoN(1), clock_->WallNow(), [](resv1::Result& r) { r.PathOwnership->Entries->at(2).OwnerRealmID = kRealm; });
  };
  auto got = coord_->HeartbeatOwnership(ctx_, svn_, cfg_);
  svn_.beforeInfo = nullptr;
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ObservedAt, clock_->WallNow());
  EXPECT_EQ(looks, 2);
}

// A loaded machine's checks can outlast the lane's poll interval every time:
// refreshes that only repeat the observation must not refuse the answer.
TEST_F(OwnershipTest, RefreshesThatRepeatTheObservationDoNotRefuseTheAnswer) {
  svn_.beforeInfo = [&] {
    clock_->Advance(std::chrono::milliseconds(1));
    // Same content with a newer receipt: the coordinator answers from the second snapshot without
    // another attempt, so ObservedAt is the later time and the head is read once.
    Store(RepoN(1), clock_->WallNow());
  };
  auto got = coord_->Ownership(ctx_, svn_, cfg_);
  svn_.beforeInfo = nullptr;
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ObservedAt, clock_->WallNow());
  EXPECT_EQ(svn_.revisions, 1) << "the answer started over although nothing moved";
}

TEST_F(OwnershipTest, AnEndedContextIsRefusedAsCanceled) {
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  // The cached record is still good, so the refusal comes from the context check ahead of the
  // information read. The heartbeat is used because Ownership would call Revision with the ended
  // context before that check.
  EXPECT_THAT(Reason(coord_->HeartbeatOwnership(ended, svn_, cfg_)), ::testing::StartsWith("ownership canceled: "));
}

}  // namespace
}  // namespace tavrel::statelane::detail
