#include "pkg/clientupdate/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::clientupdate {
namespace {

using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;
using namespace std::chrono_literals;

// The service's timing needs a resolution and a download that stop, fail
// and finish when the test says, which a real distribution repository
// cannot do on demand; these stand-ins count their calls. The whole road
// over a real repository and installer is the daemon's end-to-end suite.
class gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

releaseenvelope::Resolved release(std::string version, uint64_t sequence, std::string id) {
  releaseenvelope::Resolved r;
  r.Envelope.ReleaseID = std::move(id);
  r.Envelope.Sequence = sequence;
  r.Envelope.SecurityEpoch = 1;
  r.Component.Manifest = "releases/x/manifest.json";
  r.Manifest.Version = std::move(version);
  r.Manifest.Artifacts.push_back({.Source = "b.tar.gz", .SHA256 = std::string(64, 'a'), .Size = 100, .Kind = "bundle"});
  r.SigningKeyID = "tavrel-test-01";
  return r;
}

struct fakeResolver final : releaseenvelope::ReleaseResolver {
  mutable std::mutex mu;
  base::Result<releaseenvelope::Resolved> answer = release("0.3.0", 2, "tavrel-0.3.0");
  mutable std::atomic<int> calls{0};
  mutable gate hold;
  base::Result<releaseenvelope::Resolved> Resolve(const base::Context&, std::string_view, std::string_view,
                                                  std::string_view) const override {
    ++calls;
    hold.Pass();
    std::lock_guard l(mu);
    return answer;
  }
  void Answer(base::Result<releaseenvelope::Resolved> a) {
    std::lock_guard l(mu);
    answer = std::move(a);
  }
};

struct fakeInstaller final : Installer {
  std::mutex mu;
  std::optional<base::Error> download_err;
  bool ready = false;
  std::atomic<int> downloads{0}, applies{0};
  gate hold;
  // Passed once the bundle is whole, before Download returns: the moment
  // between the bundle landing in the cache and the task recording its end.
  gate landed;
  base::Result<Planned> Plan(const base::Context&, const Resolved&) override {
    return Planned{.Changes = {{.Action = "replace", .Path = "tavrel", .Detail = "demon"}}, .RestartRequired = true};
  }
  base::Status Apply(const base::Context&, const Resolved&) override {
    ++applies;
    return base::Ok();
  }
  base::Status Download(const base::Context&, const Resolved&) override {
    ++downloads;
    hold.Pass();
    {
      std::lock_guard l(mu);
      if (download_err) return base::Fail(*download_err);
      ready = true;
    }
    landed.Pass();
    return base::Ok();
  }
  DownloadProgressReport DownloadProgress(const Resolved&) override {
    std::lock_guard l(mu);
    return ready ? DownloadProgressReport{100, 100, true} : DownloadProgressReport{40, 100, false};
  }
};

// Waits for a state the service's tasks reach on their own.
template <class F>
bool eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return f();
}

class ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> make(std::string current = "0.2.0+r2366") {
    return std::make_unique<Service>(ServiceOptions{.Resolver = resolver,
                                                    .Installer = installer,
                                                    .State = {.Path = dir / "update" / "state.json"},
                                                    .Channel = "alpha",
                                                    .ChannelPath = "channels/alpha.v2.json",
                                                    .Component = "desktop",
                                                    .Platform = "linux-amd64",
                                                    .CurrentVersion = std::move(current),
                                                    .Now = clock});
  }
  // A status once the first refresh and any download it started are done.
  cv1::UpdateStatus settled(Service& s) {
    auto st = s.Status(ctx);
    EXPECT_THAT(st, IsOk());
    return st ? *st : cv1::UpdateStatus{};
  }

  testing::TempDir dir;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeResolver> resolver = std::make_shared<fakeResolver>();
  std::shared_ptr<fakeInstaller> installer = std::make_shared<fakeInstaller>();
  base::Context ctx = base::Context::Background();
};

TEST(VersionTest, Order) {
  struct {
    const char* release;
    const char* current;
    bool update;
  } cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.2.0", "1.2", false},
      {"0.2.0.2367", "0.2.0+r2366", true},
      {"0.2.0+r2366", "0.2.0.2366", false},
      {"0.3.0-beta", "0.2.0", true},
      {"0.1.0", "0.2.0", false},
      {" 0.2.0 ", "0.2.0", false},
      {"00012", "12", false},
      {"123456789012345678901234567890", "123456789012345678901234567889", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUpdate(c.release, c.current), c.update) << c.release << " over " << c.current;
  EXPECT_EQ(CanonicalVersion("0.2.0+r2366"), "0.2.0.2366");
  EXPECT_EQ(CanonicalVersion("+r12"), "+r12");
  EXPECT_EQ(CanonicalVersion("1.0+rc1"), "1.0+rc1");
}

TEST_F(ServiceTest, FirstStatusWaitsAtMostThreeSeconds) {
  auto s = make();
  resolver->hold.Close();
  std::optional<base::Result<cv1::UpdateStatus>> got;
  std::thread reader([&] { got = s->Status(ctx); });
  // The refresh's own limit and the reader's wait are both on the clock.
  ASSERT_TRUE(eventually([&] { return resolver->calls == 1 && clock->PendingTimers() >= 2; }));
  clock->Advance(3s);
  reader.join();
  EXPECT_THAT(*got, FailsWith("update status is being checked"));
  resolver->hold.Open();
  ASSERT_TRUE(eventually([&] { return s->Status(ctx).has_value(); }));
}

TEST_F(ServiceTest, FirstStatusAnswersTheRefreshOrItsFailure) {
  resolver->Answer(base::Fail("fetch release envelope: boom"));
  auto s = make();
  EXPECT_THAT(s->Status(ctx), FailsWith("fetch release envelope: boom"));
  resolver->Answer(release("0.2.0.2366", 2, "tavrel-0.2.0"));
  auto st = s->Status(ctx);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->State, "current");
  EXPECT_EQ(st->Channel, "alpha");
  EXPECT_EQ(st->CurrentVersion, "0.2.0.2366");
  EXPECT_EQ(st->Summary, "Podpisane wydanie tavrel-test-01, sequence 2");
  EXPECT_FALSE(st->RestartRequired);
  EXPECT_EQ(installer->downloads, 0);
}

TEST_F(ServiceTest, CachedStatusIsServedAndRefreshedOnceStale) {
  resolver->Answer(release("0.1.0", 2, "old"));
  auto s = make();
  EXPECT_EQ(settled(*s).State, "current");
  clock->Advance(10s);
  settled(*s);
  clock->Advance(10s);
  settled(*s);
  EXPECT_EQ(resolver->calls, 1);
  // Stale: the old answer at once, one refresh behind it, whose failure
  // leaves the old status in place.
  resolver->Answer(base::Fail("fetch release envelope: down"));
  clock->Advance(10s);
  EXPECT_EQ(settled(*s).ReleaseID, "old");
  ASSERT_TRUE(eventually([&] { return resolver->calls == 2; }));
  clock->Advance(1s);
  // Each stale status asks again while the last refresh failed, so a slow
  // poll may see the count pass 3 between two of its looks.
  ASSERT_TRUE(eventually([&] { return settled(*s).ReleaseID == "old" && resolver->calls >= 3; }));
}

TEST_F(ServiceTest, NewerReleaseDownloadsBeforeAnyPlan) {
  installer->hold.Close();
  auto s = make();
  auto st = settled(*s);
  EXPECT_EQ(st.State, "available");
  EXPECT_EQ(st.AvailableVersion, "0.3.0");
  EXPECT_TRUE(st.RestartRequired);
  EXPECT_EQ(st.Download, "downloading");
  EXPECT_EQ(st.DownloadedBytes, 40);
  EXPECT_EQ(st.DownloadTotal, 100);
  ASSERT_TRUE(eventually([&] { return installer->downloads == 1; }));

  auto plan = s->Plan(ctx);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(), "update bundle is still downloading: 40 of 100 bytes");
  const auto* dl = base::As<DownloadingError>(plan.error());
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->Have, 40);
  EXPECT_EQ(dl->Total, 100);

  installer->hold.Open();
  ASSERT_TRUE(eventually([&] { return settled(*s).Download == "ready"; }));
  plan = s->Plan(ctx);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->CurrentVersion, "0.2.0.2366");
  EXPECT_EQ(plan->AvailableVersion, "0.3.0");
  EXPECT_EQ(plan->ReleaseID, "tavrel-0.3.0");
  ASSERT_TRUE(plan->Changes.has_value());
  ASSERT_EQ(plan->Changes->size(), 1u);
  EXPECT_EQ((*plan->Changes)[0].Path, "tavrel");
  EXPECT_TRUE(plan->RestartRequired);
  // The completed download's release served the plan without a fetch.
  EXPECT_EQ(resolver->calls, 1);
}

TEST_F(ServiceTest, FailedDownloadIsHeldOffForAMinute) {
  installer->download_err = base::Error::New("fetch bundle: gone");
  auto s = make();
  settled(*s);
  ASSERT_TRUE(eventually([&] { return settled(*s).Download == "failed"; }));
  EXPECT_EQ(settled(*s).DownloadError, "fetch bundle: gone");
  EXPECT_THAT(s->Plan(ctx), FailsWith("download update bundle: fetch bundle: gone"));
  EXPECT_EQ(installer->downloads, 1);

  {
    std::lock_guard l(installer->mu);
    installer->download_err.reset();
  }
  clock->Advance(60s);
  // The status is stale too: the read answers at once, asks the download
  // again and refreshes in the background.
  (void)s->Status(ctx);
  ASSERT_TRUE(eventually([&] { return settled(*s).Download == "ready"; }));
  EXPECT_EQ(installer->downloads, 2);
}

// The download's task is held between the bundle landing whole in the
// cache and its recording of the end: the status already offers the bundle
// as ready, so the plan and the installation take it too.
TEST_F(ServiceTest, ApplyLatchesUntilRestart) {
  installer->landed.Close();
  auto s = make();
  // Let go before the service is destroyed, which joins the held task.
  struct opener {
    gate& g;
    ~opener() { g.Open(); }
  };
  const opener let_go{installer->landed};
  settled(*s);
  ASSERT_TRUE(eventually([&] { return settled(*s).Download == "ready"; }));
  auto planned = s->Plan(ctx);
  ASSERT_THAT(planned, IsOk());
  ASSERT_TRUE(planned->Changes.has_value());
  EXPECT_EQ(planned->Changes->size(), 1u);
  auto applied = s->Apply(ctx);
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(applied->InstalledVersion, "0.3.0");
  EXPECT_TRUE(applied->RestartRequired);

  auto st = settled(*s);
  EXPECT_EQ(st.State, "restart_required");
  EXPECT_EQ(st.CurrentVersion, "0.2.0.2366");
  EXPECT_EQ(st.AvailableVersion, "0.3.0");
  EXPECT_EQ(st.Summary, kRestartSummary);
  auto plan = s->Plan(ctx);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->ReleaseID, "tavrel-0.3.0");
  EXPECT_TRUE(plan->RestartRequired);
  EXPECT_FALSE(plan->Changes.has_value());
  const int resolved = resolver->calls;
  ASSERT_THAT(s->Apply(ctx), IsOk());
  EXPECT_EQ(installer->applies, 1);
  EXPECT_EQ(resolver->calls, resolved);

  auto state = StateStore{.Path = dir / "update" / "state.json"}.Load();
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->HighestSequence, 2u);
  EXPECT_EQ(state->ReleaseID, "tavrel-0.3.0");
  EXPECT_EQ(state->InstalledVersion, "0.3.0");
}

TEST_F(ServiceTest, RollbackIsRefusedEverywhere) {
  StateStore store{.Path = dir / "update" / "state.json"};
  ASSERT_THAT(store.Save({.HighestSequence = 5, .SecurityEpoch = 1, .ReleaseID = "tavrel-0.5.0"}), IsOk());
  const std::string before = testing::ReadFile(store.Path);
  resolver->Answer(release("0.9.0", 3, "tavrel-0.9.0"));
  auto s = make();
  EXPECT_THAT(s->Status(ctx), FailsWith("release sequence rollback: 3 < 5"));
  EXPECT_THAT(s->Plan(ctx), FailsWith("release sequence rollback: 3 < 5"));
  EXPECT_THAT(s->Apply(ctx), FailsWith("release sequence rollback: 3 < 5"));
  resolver->Answer(release("0.9.0", 5, "tavrel-0.9.0"));
  EXPECT_THAT(s->Apply(ctx), FailsWith("release sequence fork: tavrel-0.5.0 and tavrel-0.9.0 use sequence 5"));
  EXPECT_EQ(installer->downloads, 0);
  EXPECT_EQ(installer->applies, 0);
  EXPECT_EQ(testing::ReadFile(store.Path), before);
}

TEST_F(ServiceTest, IncompleteServiceRefuses) {
  Service s(ServiceOptions{.Resolver = resolver, .State = {.Path = dir / "state.json"}, .Now = clock});
  EXPECT_THAT(s.Apply(ctx), FailsWith("client update service is incomplete"));
}

}  // namespace
}  // namespace tavrel::clientupdate
