// Per-path ownership over real working copies: the owned acquisition takes
// real Subversion locks through the helper, and the path-access
// reconciliation changes the modes of real svn:needs-lock files of a fresh
// checkout, listed by the plain backend from the working copy's properties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/manager_test_support.hpp"
#include "pkg/passport/svn_backend.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testing::TestClock;
using std::chrono::minutes;

constexpr char kRealm[] = "realm-a";
constexpr char kOther[] = "realm-b";
constexpr char kThird[] = "realm-c";

constexpr int kOwnershipSlots = 4;
constexpr int kNeedsLock = 12;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The plain backend with extra names in its needs-lock list, so that the
// walk meets listed files inside the folders it must pass by.
class ListingExtra : public SVNBackend {
 public:
  using SVNBackend::SVNBackend;
  std::set<std::string> extra;
  base::Result<std::set<std::string>> NeedsLockPaths(const base::Context& ctx, const std::string& wc) override {
    std::set<std::string> out = TAVREL_TRY(SVNBackend::NeedsLockPaths(ctx, wc));
    out.insert(extra.begin(), extra.end());
    return out;
  }
};

// One repository for the suite; each test checks out its own folder t<N>
// (a.txt, b.txt, c.txt, d.txt, plain.txt, and n1..n12.txt carrying
// svn:needs-lock) into a fresh working copy.
class OwnershipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::HelperPath().empty()) return;
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_ = new svntest::Repo(std::move(*r));
    svntest::FileTree files;
    std::vector<std::string> needs{"propset", "svn:needs-lock", "*"};
    for (int i = 0; i < kOwnershipSlots; ++i) {
      for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "plain.txt"}) {
        files[base::Sprintf("t%d/%s", i, name)] = std::string(name) + "\n";
      }
      for (int n = 1; n <= kNeedsLock; ++n) {
        files[base::Sprintf("t%d/n%d.txt", i, n)] = "needs\n";
        needs.push_back(base::Sprintf("t%d/n%d.txt", i, n));
      }
    }
    ASSERT_THAT(repo_->Commit(files, "initial"), IsOk());
    const fs::path scratch = repo_->dir() / "scratch";
    ASSERT_THAT(repo_->Checkout(scratch), IsOk());
    svntest::SvnOptions in_scratch{.cwd = scratch};
    ASSERT_THAT(repo_->SvnOk(needs, in_scratch), IsOk());
    ASSERT_THAT(repo_->SvnOk({"commit", "-m", "needs-lock"}, in_scratch), IsOk());
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  void SetUp() override {
    if (repo_ == nullptr) GTEST_SKIP() << "tavrel-svn is not part of this build";
    slot_ = next_slot_++;
    ASSERT_LT(slot_, kOwnershipSlots);
    wc_ = repo_->dir() / base::Sprintf("wc%d", slot_);
    ASSERT_THAT(repo_->SvnOk({"checkout", repo_->UrlOf(base::Sprintf("t%d", slot_)), wc_.string()}), IsOk());
    store_ = wc_ / ".tavrel" / "passports" / "passports.json";
    fs::create_directories(store_.parent_path());
    clock_.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  std::unique_ptr<Manager> OpenOver(std::shared_ptr<Backend> backend, Config cfg) {
    cfg.WorkingCopy = wc_.string();
    cfg.Now = clock_.Func();
    auto m = Manager::Open(store_.string(), "inst-1", std::move(backend), cfg);
    EXPECT_THAT(m, IsOk());
    return m ? std::move(*m) : nullptr;
  }
  std::unique_ptr<Manager> OpenWithView(std::optional<OwnershipView>* view) {
    Config cfg;
    cfg.Ownership = [view](const base::Context&) -> base::Result<OwnershipView> {
      if (!*view) return base::Fail("owner unknown");
      return **view;
    };
    return OpenOver(std::make_shared<SVNBackend>(testing::RealClient(true), wc_.string()), cfg);
  }
  std::string P(const std::string& name) { return (wc_ / name).string(); }
  std::optional<client::LockInfo> ServerLock(const std::string& name) {
    auto info = testing::RealClient(false)->LockInfo(ctx_, wc_.string(), P(name));
    EXPECT_THAT(info, IsOk());
    return info ? *info : std::nullopt;
  }
  // A record as this client keeps it, valid for fifteen more minutes.
  Passport Record(const std::string& name, std::string_view state, const std::string& realm = kRealm) {
    Passport p;
    p.Path = P(name);
    p.PassportID = "0b7f5a52-3c61-4c9e-9d7a-0000000000aa";
    p.InstanceUID = "inst-1";
    p.RealmID = realm;
    p.FencingToken = "tok-" + name;
    p.IssuedAt = clock_.now - minutes(1);
    p.LastHeartbeatAt = p.IssuedAt;
    p.ExpiresAt = clock_.now + minutes(15);
    p.HardExpiresAt = clock_.now + std::chrono::hours(20);
    p.State = std::string(state);
    return p;
  }
  Passport PendingRecord(const std::string& name, std::string_view mode) {
    Passport p = Record(name, kStatePending);
    LockIntent in;
    in.Stage = std::string(kStagePrepare);
    in.Path = name;
    in.Mode = std::string(mode);
    in.Metadata.PassportID = p.PassportID;
    in.Metadata.InstanceUID = p.InstanceUID;
    in.Metadata.RealmID = p.RealmID;
    p.Pending = std::move(in);
    if (mode != kModeRenew) p.FencingToken.clear();
    return p;
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline int next_slot_ = 0;
  int slot_ = 0;
  fs::path wc_;
  fs::path store_;
  TestClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(OwnershipTest, OwnedAcquisitionFollowsTheServersAssignment) {
  std::optional<OwnershipView> view = OwnershipView{};
  auto m = OpenWithView(&view);
  ASSERT_TRUE(m);
  // a.txt is held already; the view names no owner for it, so its owner is
  // never looked up.
  ASSERT_THAT(m->Acquire(ctx_, {P("a.txt")}, kRealm).Err, IsOk());
  const std::string a_token = m->Snapshot()[0].FencingToken;
  view->Owners = {{"b.txt", kRealm}, {"c.txt", kOther}, {"d.txt", kRealm}};

  base::Status refused = m->AcquireOwned(ctx_, {P("d.txt"), P("c.txt"), P("b.txt"), P("a.txt")}, kRealm);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoPassport()));
  EXPECT_EQ(refused.error().Message(), "no active edit passport: " + P("c.txt"));
  // b.txt, before c.txt in path order, keeps its new passport and lock;
  // d.txt, after it, was never tried.
  std::map<std::string, Passport> held;
  for (Passport& p : m->Snapshot()) held.emplace(p.Path, std::move(p));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.at(P("a.txt")).FencingToken, a_token);
  ASSERT_TRUE(held.contains(P("b.txt")));
  EXPECT_EQ(held.at(P("b.txt")).State, kStateActive);
  EXPECT_EQ(held.at(P("b.txt")).RealmID, kRealm);
  ASSERT_TRUE(ServerLock("b.txt"));
  EXPECT_EQ(ServerLock("b.txt")->Token, held.at(P("b.txt")).FencingToken);
  EXPECT_FALSE(ServerLock("c.txt"));
  EXPECT_FALSE(ServerLock("d.txt"));

  // Without the other realm's path everything passes, and the passports
  // already held are not taken again.
  ASSERT_THAT(m->AcquireOwned(ctx_, {P("a.txt"), P("b.txt"), P("d.txt")}, kRealm), IsOk());
  EXPECT_EQ(m->Snapshot().size(), 3u);
  EXPECT_EQ(ServerLock("a.txt")->Token, a_token);
  EXPECT_EQ(ServerLock("b.txt")->Token, held.at(P("b.txt")).FencingToken);
  ASSERT_TRUE(ServerLock("d.txt"));
  EXPECT_THAT(m->BeginPublish(ctx_, {P("a.txt"), P("b.txt"), P("d.txt")}), IsOk());
  EXPECT_THAT(m->ReleaseAll(ctx_), IsOk());
}

TEST_F(OwnershipTest, OwnedAcquisitionRefusals) {
  std::optional<OwnershipView> view = OwnershipView{};
  view->Owners = {{"a.txt", kRealm}, {"b.txt", ""}};
  auto m = OpenWithView(&view);
  ASSERT_TRUE(m);
  const fs::path outside = wc_.parent_path() / "elsewhere" / "a.txt";

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string realm;
    const char* fault;  // catalogue key, or null
    std::string text;   // else a text of the failure
  };
  const std::vector<Case> cases = {
      {"empty realm", {P("a.txt")}, "", "passport.path_owner_unavailable", ""},
      {"no owner", {P("c.txt")}, kRealm, "passport.path_owner_unavailable", ""},
      {"blank owner", {P("b.txt")}, kRealm, "passport.path_owner_unavailable", ""},
      {"outside the working copy", {outside.string()}, kRealm, nullptr, "passport path outside working copy"},
      {"the working copy's parent",
       {wc_.parent_path().string()},
       kRealm,
       nullptr,
       "passport path outside working copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = m->AcquireOwned(ctx_, c.paths, c.realm);
    if (c.fault != nullptr) {
      EXPECT_TRUE(HasFault(st, c.fault)) << (st ? "ok" : st.error().Message());
    } else {
      EXPECT_THAT(st, FailsWith(c.text));
    }
  }
  view.reset();
  EXPECT_THAT(m->AcquireOwned(ctx_, {P("a.txt")}, kRealm), FailsWith("owner unknown"));
  EXPECT_TRUE(m->Snapshot().empty());
  EXPECT_FALSE(ServerLock("a.txt"));

  // A manager without an ownership source refuses before anything else.
  fs::remove(store_);
  auto plain = OpenOver(std::make_shared<SVNBackend>(testing::RealClient(true), wc_.string()), Config{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(HasFault(plain->AcquireOwned(ctx_, {P("a.txt")}, kRealm), "passport.path_owner_unavailable"));
  EXPECT_FALSE(ServerLock("a.txt"));
}

TEST_F(OwnershipTest, PathAccessFollowsPassportsAndOwnership) {
  // Each needs-lock file with the record this client keeps for it, what the
  // server says of it, its mode before the walk, and the modes after a walk
  // with the view and after one whose observation failed.
  struct Case {
    const char* file;
    std::optional<Passport> record;
    std::string owner;
    std::optional<OwnershipHold> hold;
    mode_t before;
    mode_t with_view;
    mode_t without_view;
  };
  Passport expired = Record("n2.txt", kStateActive);
  expired.ExpiresAt = clock_.now - minutes(1);
  Passport expired_owned = Record("n3.txt", kStateActive);
  expired_owned.ExpiresAt = clock_.now;
  const OwnershipHold third{"tok-third", kThird, "bob", "theirs"};
  const std::vector<Case> cases = {
      {"n1.txt", Record("n1.txt", kStateActive), "", std::nullopt, 0444, 0644, 0644},
      {"n2.txt", expired, "", std::nullopt, 0644, 0444, 0444},
      {"n3.txt", expired_owned, kRealm, std::nullopt, 0444, 0644, 0444},
      {"n4.txt", std::nullopt, kRealm, std::nullopt, 0444, 0644, 0444},
      {"n5.txt", std::nullopt, kRealm, OwnershipHold{"tok-b", kOther, "bob", ""}, 0666, 0444, 0444},
      {"n6.txt", std::nullopt, kRealm, OwnershipHold{"tok-own", kRealm, "me", ""}, 0400, 0600, 0400},
      // A third realm's lock under another token outweighs the passport.
      {"n7.txt", Record("n7.txt", kStateActive), kOther, third, 0644, 0444, 0644},
      // The passport's own lock, or a lock of the passport's realm, does not.
      {"n8.txt", Record("n8.txt", kStateActive), kOther, OwnershipHold{"tok-n8.txt", kOther, "me", ""}, 0444, 0644,
       0644},
      {"n9.txt", Record("n9.txt", kStateActive, kOther), kOther, OwnershipHold{"tok-x", kOther, "bob", ""}, 0444, 0644,
       0644},
      // Pending acquisitions and releases never count as this realm's.
      {"n10.txt", PendingRecord("n10.txt", kModeAcquire), kRealm, std::nullopt, 0644, 0444, 0444},
      {"n11.txt", Record("n11.txt", kStateReleasing), kRealm, std::nullopt, 0644, 0444, 0444},
      // A renewal under way keeps whatever mode the file has.
      {"n12.txt", PendingRecord("n12.txt", kModeRenew), "", std::nullopt, 0664, 0664, 0664},
      // Files outside the needs-lock list are never changed.
      {"plain.txt", std::nullopt, "", std::nullopt, 0644, 0644, 0644},
      {"a.txt", std::nullopt, kRealm, std::nullopt, 0444, 0444, 0444},
      // Listed, but below the folders the walk passes by.
      {".tavrel/listed.txt", std::nullopt, "", std::nullopt, 0644, 0644, 0644},
      {"sub/.svn/listed.txt", std::nullopt, "", std::nullopt, 0644, 0644, 0644},
  };

  fs::create_directories(wc_ / "sub" / ".svn");
  ::tavrel::testing::WriteFile(wc_ / ".tavrel" / "listed.txt", "x\n");
  ::tavrel::testing::WriteFile(wc_ / "sub" / ".svn" / "listed.txt", "x\n");
  auto backend = std::make_shared<ListingExtra>(testing::RealClient(true), wc_.string());
  backend->extra = {".tavrel/listed.txt", "sub/.svn/listed.txt"};
  std::optional<OwnershipView> view = OwnershipView{};
  for (const Case& c : cases) {
    if (!c.owner.empty()) view->Owners[c.file] = c.owner;
    if (c.hold) view->Holds[c.file] = *c.hold;
  }
  Config cfg;
  cfg.Ownership = [&view](const base::Context&) -> base::Result<OwnershipView> {
    if (!view) return base::Fail("owner unknown");
    return *view;
  };
  auto m = OpenOver(backend, cfg);
  ASSERT_TRUE(m);
  for (const Case& c : cases) {
    if (c.record) {
      ASSERT_THAT(ManagerTestAccess::Put(*m, *c.record), IsOk());
    }
  }

  auto run = [&](mode_t Case::*expected) {
    for (const Case& c : cases) fs::permissions(wc_ / c.file, static_cast<fs::perms>(c.before));
    base::Status st = m->AutoUnlockOwned(ctx_, wc_.string(), kRealm);
    for (const Case& c : cases) EXPECT_EQ(ModeOf(wc_ / c.file), c.*expected) << c.file;
    return st;
  };
  {
    SCOPED_TRACE("with the view");
    EXPECT_THAT(run(&Case::with_view), IsOk());
  }
  {
    SCOPED_TRACE("without the view");
    view.reset();
    EXPECT_THAT(run(&Case::without_view), FailsWith("owner unknown"));
  }
}

TEST_F(OwnershipTest, PathAccessNeedsAListingAndReportsBothFailures) {
  Config cfg;
  cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return OwnershipView{}; };
  auto unlisted = OpenOver(std::make_shared<testing::FakeBackend>(), cfg);
  ASSERT_TRUE(unlisted);
  fs::permissions(P("n1.txt"), static_cast<fs::perms>(0644));
  EXPECT_THAT(unlisted->AutoUnlockOwned(ctx_, wc_.string(), kRealm), FailsWith("cannot list needs-lock paths"));
  EXPECT_EQ(ModeOf(P("n1.txt")), 0644u);

  // The listing comes from a context that is still alive; the walk's own
  // check of the ended context stops it before any file changes.
  struct EndsAfterListing : SVNBackend {
    using SVNBackend::SVNBackend;
    std::function<void()> listed;
    base::Result<std::set<std::string>> NeedsLockPaths(const base::Context& ctx, const std::string& wc) override {
      auto out = SVNBackend::NeedsLockPaths(ctx, wc);
      listed();
      return out;
    }
  };
  fs::remove(store_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto backend = std::make_shared<EndsAfterListing>(testing::RealClient(true), wc_.string());
  backend->listed = [cancel = cancel] { cancel(); };
  // The failed observation and the stopped walk are both reported.
  cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return base::Fail("owner unknown"); };
  auto m = OpenOver(backend, cfg);
  ASSERT_TRUE(m);
  base::Status st = m->AutoUnlockOwned(ctx, wc_.string(), kRealm);
  EXPECT_THAT(st, FailsContaining("owner unknown"));
  EXPECT_THAT(st, FailsContaining(base::ErrCanceled().Message()));
  EXPECT_EQ(ModeOf(P("n1.txt")), 0644u);
}

}  // namespace
}  // namespace tavrel::passport
