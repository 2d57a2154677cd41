// passport_adapter_test.cpp: the passport manager behind the daemon's
// passport interface, and its gate inside a real publication of a
// lock-required repository.
#include "pkg/repoinstances/passport_adapter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/commit/service_test_peer.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/svn_backend.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/repoinstances/rw_settings.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

constexpr int kSlots = 6;

// A clock the test moves by hand.
class handClock {
 public:
  handClock() : now_(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}
  base::WallTime Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  base::WallTime now_;
};

// The gate the assembled service enters once the owned acquisition of the
// batch has passed: the manager's own publication gate, nothing before it.
class managerGate final : public commit::Passports {
 public:
  explicit managerGate(std::shared_ptr<PassportManager> m) : m_(std::move(m)) {}
  base::Status CheckPublication(const base::Context&) override { return base::Ok(); }
  base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                   const std::vector<std::string>& paths) override {
    return m_->BeginPublish(ctx, paths);
  }
  base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm) override {
    return m_->AutoUnlockOwned(ctx, wc, realm);
  }

 private:
  std::shared_ptr<PassportManager> m_;
};

// One repository for the suite: folders t0..t5, each with a.txt and b.txt
// carrying svn:needs-lock. Every test checks its own folder out alone, so
// no lock of one test meets another's.
class PassportGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = svntest::Repo::Create();
    ASSERT_THAT(made, IsOk());
    repo_ = new svntest::Repo(std::move(*made));
    svntest::FileTree files;
    std::vector<std::string> needs{"propset", "svn:needs-lock", "*"};
    for (int i = 0; i < kSlots; ++i) {
      for (const char* name : {"a.txt", "b.txt"}) {
        files[base::Sprintf("t%d/%s", i, name)] = std::string(name) + "\n";
        needs.push_back(base::Sprintf("t%d/%s", i, name));
      }
    }
    ASSERT_THAT(repo_->Commit(files, "initial"), IsOk());
    const fs::path scratch = repo_->dir() / "scratch";
    ASSERT_THAT(repo_->Checkout(scratch), IsOk());
    ASSERT_THAT(repo_->SvnOk(needs, {.cwd = scratch}), IsOk());
    ASSERT_THAT(repo_->SvnOk({"commit", "-m", "needs-lock"}, {.cwd = scratch}), IsOk());
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(repo_, nullptr);
    slot_ = next_slot_++;
    ASSERT_LT(slot_, kSlots);
    const fs::path raw = repo_->dir() / base::Sprintf("wc%d", slot_);
    ASSERT_THAT(repo_->SvnOk({"checkout", url(), raw.string()}), IsOk());
    wc_ = fs::canonical(raw);
    for (const char* folder : {"state", "commit_cache", "passports"}) fs::create_directories(wc_ / ".tavrel" / folder);

    client::Options o;
    o.NativeSVNPath = testing::HelperPath();
    o.LogScope = "svn:r1";
    cli_ = client::New(o);

    passport::Config cfg;
    cfg.Now = [c = clock_] { return c->Now(); };
    cfg.WorkingCopy = wc_.string();
    auto opened = passport::Manager::Open(store().string(), "inst-1",
                                          std::make_shared<passport::SVNBackend>(cli_, wc_.string()), cfg);
    ASSERT_THAT(opened, IsOk());
    manager_ = std::move(*opened);
    auto adapted = adaptPassportManager(manager_);
    ASSERT_THAT(adapted, IsOk());
    passports_ = *adapted;
    state_ = server_.RegisterRepoAccess("r1", url(), wc_.string(), "s1", "rw");
  }

  void TearDown() override {
    if (passports_) {
      EXPECT_THAT(passports_->ReleaseAll(ctx_), IsOk());
    }
  }

  std::string url() const { return repo_->UrlOf(base::Sprintf("t%d", slot_)); }
  fs::path store() const { return wc_ / ".tavrel" / "passports" / "passports.json"; }
  std::string P(const char* name) const { return (wc_ / name).string(); }

  // The daemon's publication service of this working copy, with passports
  // on. direct: the manager's gate stands in for the assembled one, whose
  // owned acquisition cannot pass yet.
  void Build(bool direct) {
    commitServiceInputs in;
    in.repo.ID = "r1";
    in.repo.RepoURL = url();
    in.repo.LocalPath = wc_.string();
    in.repo.RealmID = "realm-a";
    in.repo.EditPassports = true;
    in.client = cli_;
    in.rules = buildCommitRules(in.repo, kPublicationLatency);
    in.state = state_;
    in.instanceID = "inst-1";
    in.passports = passports_;
    auto built = buildCommitService(in);
    ASSERT_THAT(built, IsOk());
    svc_ = built->service;
    ASSERT_TRUE(svc_->Rules.NeedsLock);
    if (direct) commit::ServiceTestPeer(*svc_).delegates().passports = std::make_shared<managerGate>(passports_);
    svc_->BindWorkingCopy("r1", wc_.string());
  }

  // Changes name in the working copy (needs-lock files are read-only until
  // locked) and stages the modification.
  void Change(const char* name, const std::string& text) {
    ASSERT_EQ(::chmod(P(name).c_str(), 0644), 0);
    WriteFile(wc_ / name, text);
    watcher::Event e;
    e.Session = "s";
    e.Path = P(name);
    e.Rel = name;
    e.Type = watcher::kEntryFile;
    e.Op = commit::OpType::Modified;
    commit::ServiceTestPeer(*svc_).acceptEvents(ctx_, {e});
  }
  base::Status Publish() {
    return commit::ServiceTestPeer(*svc_).tryCommitMode(ctx_, wc_.string(), commit::AttemptMode{.force = true});
  }
  int Staged() { return commit::ServiceTestPeer(*svc_).stagingLen(); }
  long Youngest() { return repo_->Youngest().value_or(-1); }
  std::string Cat(const char* name) {
    auto r = repo_->SvnOk({"cat", repo_->UrlOf(base::Sprintf("t%d/%s", slot_, name))});
    return r ? r->out : "<absent>";
  }
  std::optional<passport::Passport> Record(const std::string& path) {
    for (passport::Passport& p : manager_->Snapshot()) {
      if (p.Path == path) return p;
    }
    return std::nullopt;
  }
  std::optional<client::LockInfo> ServerLock(const char* name) {
    auto info = cli_->LockInfo(ctx_, wc_.string(), P(name));
    EXPECT_THAT(info, IsOk());
    return info ? *info : std::nullopt;
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline int next_slot_ = 0;
  int slot_ = 0;
  tavrel::testing::TempDir tmp_;
  ipcserver::Server server_{tmp_ / "d.sock"};
  fs::path wc_;
  std::shared_ptr<handClock> clock_ = std::make_shared<handClock>();
  std::shared_ptr<client::Client> cli_;
  std::shared_ptr<passport::Manager> manager_;
  std::shared_ptr<PassportManager> passports_;
  std::shared_ptr<ipcserver::RepoState> state_;
  std::shared_ptr<commit::Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PassportGate, AdapterRefusesOwnedAcquisitionAndAMissingManager) {
  EXPECT_FALSE(adaptPassportManager(nullptr));
  EXPECT_EQ(adaptPassportManager(nullptr).error().Message(), "passport manager is required");

  base::Status owned = passports_->AcquireOwned(ctx_, {P("a.txt")}, "realm-a");
  ASSERT_FALSE(owned);
  const errcat::Fault* f = errcat::Find(owned.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key{"passport.path_owner_unavailable"});
  EXPECT_EQ(f->Spec.Code, errcat::Code{"LOCK-2106"});
  EXPECT_FALSE(ServerLock("a.txt").has_value());

  // The assembled gate asks for the owned acquisition first: the publication
  // is held with that fault and the change stays staged.
  auto out = passports_->Acquire(ctx_, {P("a.txt")}, "realm-a");
  ASSERT_THAT(out, IsOk());
  Build(/*direct=*/false);
  const long before = Youngest();
  Change("a.txt", "held\n");
  base::Status held = Publish();
  ASSERT_FALSE(held);
  ASSERT_NE(errcat::Find(held.error()), nullptr) << held.error().Message();
  EXPECT_EQ(errcat::Find(held.error())->Spec.Key, errcat::Key{"passport.path_owner_unavailable"});
  EXPECT_EQ(Staged(), 1);
  EXPECT_EQ(Youngest(), before);

  // The views carry path, token and state; the manager's gate was never
  // entered, so a release goes through.
  std::vector<PassportView> views = passports_->Snapshot();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Path, P("a.txt"));
  EXPECT_EQ(views[0].State, "active");
  ASSERT_TRUE(ServerLock("a.txt").has_value());
  EXPECT_EQ(views[0].FencingToken, ServerLock("a.txt")->Token);
  ASSERT_THAT(passports_->Release(ctx_, {P("a.txt")}), IsOk());
  EXPECT_FALSE(ServerLock("a.txt").has_value());
  EXPECT_TRUE(passports_->Snapshot().empty());
}

TEST_F(PassportGate, AStolenLockStopsTheBatchAndTheChangeStaysStaged) {
  ASSERT_THAT(passports_->Acquire(ctx_, {P("a.txt")}, "realm-a"), IsOk());
  // bob breaks the lock from his own working copy and takes it.
  const fs::path bobs = repo_->dir() / base::Sprintf("bob%d", slot_);
  ASSERT_THAT(repo_->SvnOk({"checkout", url(), bobs.string()}, {.user = "bob"}), IsOk());
  ASSERT_THAT(repo_->SvnOk({"lock", "--force", "-m", "mine now", "a.txt"}, {.user = "bob", .cwd = bobs}), IsOk());

  Build(/*direct=*/true);
  const long before = Youngest();
  Change("a.txt", "lost\n");
  base::Status st = Publish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), passport::ErrPassportLost()));
  EXPECT_NE(
      st.error().Message().find("edit passport authorization: edit passport fencing token was lost: " + P("a.txt")),
      std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Staged(), 1);
  EXPECT_EQ(Youngest(), before);
  EXPECT_EQ(Cat("a.txt"), "a.txt\n");
  EXPECT_EQ(ServerLock("a.txt")->Owner, "bob");
  ASSERT_TRUE(Record(P("a.txt")));
  EXPECT_EQ(Record(P("a.txt"))->State, passport::kStateLost);
  auto stored = passport::DecodeStore(ReadFile(store()));
  ASSERT_THAT(stored, IsOk());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].State, passport::kStateLost);
}

TEST_F(PassportGate, ASoftExpiredPassportStopsTheBatch) {
  ASSERT_THAT(passports_->Acquire(ctx_, {P("a.txt")}, "realm-a"), IsOk());
  const std::string token = ServerLock("a.txt")->Token;
  // Past the lease, long before the hard expiry; no heartbeat has renewed it.
  clock_->Advance(16min);

  Build(/*direct=*/true);
  const long before = Youngest();
  Change("a.txt", "late\n");
  base::Status st = Publish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), passport::ErrNoPassport())) << st.error().Message();
  EXPECT_NE(st.error().Message().find("no active edit passport: " + P("a.txt")), std::string::npos);
  EXPECT_EQ(Staged(), 1);
  EXPECT_EQ(Youngest(), before);
  // The refusal changed nothing: the passport and its lock stand as they were.
  EXPECT_EQ(Record(P("a.txt"))->State, passport::kStateActive);
  EXPECT_EQ(ServerLock("a.txt")->Token, token);
}

TEST_F(PassportGate, AValidPassportPublishesAndStartsTheCloseGrace) {
  ASSERT_THAT(passports_->Acquire(ctx_, {P("a.txt")}, "realm-a"), IsOk());
  const std::string token = ServerLock("a.txt")->Token;
  clock_->Advance(1min);

  Build(/*direct=*/true);
  const long before = Youngest();
  Change("a.txt", "published\n");
  ASSERT_THAT(Publish(), IsOk());
  EXPECT_EQ(Youngest(), before + 1);
  EXPECT_EQ(Cat("a.txt"), "published\n");
  EXPECT_EQ(Staged(), 0);

  // The commit kept the lock; the publication report set the close time.
  std::optional<passport::Passport> p = Record(P("a.txt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, passport::kStateActive);
  EXPECT_EQ(p->FencingToken, token);
  EXPECT_EQ(ServerLock("a.txt")->Token, token);
  ASSERT_TRUE(p->CloseAfter.has_value());
  EXPECT_EQ(*p->CloseAfter, clock_->Now() + passport::kDefaultCloseGrace);
  auto stored = passport::DecodeStore(ReadFile(store()));
  ASSERT_THAT(stored, IsOk());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].CloseAfter, p->CloseAfter);

  // The publication ended its gate: the manager takes the next operation.
  ASSERT_THAT(passports_->Release(ctx_, {P("a.txt")}), IsOk());
  EXPECT_FALSE(ServerLock("a.txt").has_value());
}

TEST_F(PassportGate, AnOpenGateHoldsAnAcquisitionUntilItsEnd) {
  ASSERT_THAT(passports_->Acquire(ctx_, {P("a.txt")}, "realm-a"), IsOk());
  auto end = passports_->BeginPublish(ctx_, {P("a.txt")});
  ASSERT_THAT(end, IsOk());
  ASSERT_TRUE(*end);

  std::latch started(1);
  std::promise<base::Result<std::string>> acquired;
  std::future<base::Result<std::string>> result = acquired.get_future();
  std::thread acquirer([&] {
    started.count_down();
    acquired.set_value(passports_->Acquire(ctx_, {P("b.txt")}, "realm-a"));
  });
  started.wait();
  // A short bounded look: the acquisition must still be waiting for the gate.
  const bool waited = result.wait_for(300ms) == std::future_status::timeout;
  (*end)();
  (*end)();  // a second call does nothing
  const bool finished = result.wait_for(20s) == std::future_status::ready;
  acquirer.join();
  EXPECT_TRUE(waited) << "the acquisition ran while the gate was open";
  ASSERT_TRUE(finished);
  EXPECT_THAT(result.get(), IsOk());
  EXPECT_TRUE(ServerLock("b.txt").has_value());

  // The gate opens again after its end.
  auto again = passports_->BeginPublish(ctx_, {P("a.txt"), P("b.txt")});
  ASSERT_THAT(again, IsOk());
  (*again)();
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
