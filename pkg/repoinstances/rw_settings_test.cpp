// rw_settings_test.cpp: the read-write defaults and the assembly of the
// publication service's delegates.
#include "pkg/repoinstances/rw_settings.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/commit/service_test_peer.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::TempDir;

// The last six fields are what a row expects of buildWatcherOptions and buildCommitRules. Without
// a WatchInterval, scan is half of window.
struct SettingsCase {
  const char* name;
  // Applied to a fresh record that already has its ID and path, so a row names just the fields it
  // changes and inherits nothing from the row before.
  std::function<void(config::Repo&)> set;
  std::chrono::nanoseconds scan;
  std::chrono::nanoseconds window;
  int64_t batch_bytes;
  int64_t backlog_bytes;
  bool lock_first;
  bool needs_lock;
};

// The helper this test binary was built with is the process's helper.
void UseBuiltHelper() {
  // buildWatcherOptions derives RequireRenameIdentity from NativeSVNPath(), which is process-wide
  // state, so tests that build scanner options configure the helper first.
  nativesvn::ConfigureNativeSVN(nativesvn::NativeSettings{.explicit_helper = testing::HelperPath()});
}

// The 30 s window and the 300 s latency hold only while both test settings are absent from the
// environment, because the builders read them through getenv.
TEST(ReadWriteSettings, DefaultsAndConversions) {
  UseBuiltHelper();
  const int64_t MiB = 1 << 20;
  const std::vector<SettingsCase> cases = {
      {"nothing set", [](config::Repo&) {}, 15s, 30s, 512 * MiB, 1024 * MiB, false, false},
      {"commit interval only", [](config::Repo& r) { r.CommitInterval = 45s; }, 22500ms, 45s, 512 * MiB, 1024 * MiB,
       false, false},
      {"watch interval wins",
       [](config::Repo& r) {
         r.CommitInterval = 45s;
         // A watch interval is taken as it is, not halved, and it moves the scan alone: the window
         // stays at the 45 s of the commit interval.
         r.WatchInterval = 2s;
       },
       2s, 45s, 512 * MiB, 1024 * MiB, false, false},
      {"negative intervals",
       [](config::Repo& r) {
         // An interval counts only when it is above zero, so a negative one falls back exactly as
         // an unset one does: a window of 30 s and a scan of 30 / 2 = 15 s.
         r.CommitInterval = -5s;
         r.WatchInterval = -1s;
       },
       15s, 30s, 512 * MiB, 1024 * MiB, false, false},
      {"fractional mebibytes",
       [](config::Repo& r) {
         // The product is formed in floating point and truncated afterwards: 0.5 * 1048576 =
         // 524288 and 1.5 * 1048576 = 1572864. Truncating the setting first would give 0 and
         // 1048576.
         r.MaxBatchMiB = 0.5;
         r.BacklogFlushMiB = 1.5;
       },
       15s, 30s, 524288, 1572864, false, false},
      {"lock first", [](config::Repo& r) { r.LockFirst = true; }, 15s, 30s, 512 * MiB, 1024 * MiB, true, false},
      {"lock first under lock_required",
       [](config::Repo& r) {
         r.LockFirst = true;
         r.EditingPolicy = "lock_required";
         // This flag decides the outcome: it sets NeedsLock and switches LockFirst off although
         // the record asks for it. buildCommitRules does not read the policy text set above.
         r.EditPassports = true;
       },
       15s, 30s, 512 * MiB, 1024 * MiB, false, true},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Repo repo;
    repo.ID = "r1";
    repo.LocalPath = "/work/copy";
    c.set(repo);
    watcherSettings ws = buildWatcherOptions(repo, "/m.json", "/busy");
    EXPECT_EQ(ws.options.ScanPeriod, c.scan);
    EXPECT_EQ(ws.latency, 300s);
    // The latency goes from the scanner settings into the rules, so that the wait for a deleted
    // path and the wait for a new file stay the same.
    commit::Rules r = buildCommitRules(repo, ws.latency);
    EXPECT_EQ(r.Window, c.window);
    EXPECT_EQ(r.MaxBatchBytes, c.batch_bytes);
    EXPECT_EQ(r.BacklogFlushBytes, c.backlog_bytes);
    EXPECT_EQ(r.LockFirst, c.lock_first);
    EXPECT_EQ(r.NeedsLock, c.needs_lock);
    EXPECT_EQ(r.NewLatency, 300s);
  }
}

TEST(ReadWriteSettings, PublicationLatencySettingTakesOnlyADurationInRange) {
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Both ends of the range are accepted, 1 ms and 5m = 300 s. "5m0.001s" is one millisecond too
  // long and "0.5ms" too short; a number without a unit and a leading space are refused as well.
  const Case cases[] = {
      {"2s", 2s},
      {"1ms", 1ms},
      {"1m30s", 90s},
      {"5m", 300s},
      {"5m0.001s", std::nullopt},
      {"0", std::nullopt},
      {"0.5ms", std::nullopt},
      {"-2s", std::nullopt},
      {"2", std::nullopt},
      {"", std::nullopt},
      {" 2s", std::nullopt},
  };
  tavrel::testing::TempDir tmp;
  for (const Case& c : cases) {
    tavrel::testing::LogToFile log(tmp / "log");
    EXPECT_EQ(publicationLatencySetting(c.value, talk::With("watch:r1")), c.want) << '"' << c.value << '"';
    // The log names the variable exactly when the text was refused, so a mistyped setting leaves a
    // trace and a good one stays quiet.
    const bool warned = log.Text().find("TAVREL_TEST_PUBLICATION_LATENCY") != std::string::npos;
    EXPECT_EQ(warned, !c.want.has_value()) << '"' << c.value << "\": " << log.Text();
  }
  // Null is what getenv returns for an unset variable, so its result can be passed on without a
  // check.
  EXPECT_EQ(publicationLatencySetting(nullptr, talk::With("watch:r1")), std::nullopt);
}

// The test setting replaces the default commit interval everywhere it
// counts (the window, the poll and the scan), never a record's own.
TEST(ReadWriteSettings, TheCommitIntervalSettingReplacesOnlyTheDefault) {
  UseBuiltHelper();
  struct Case {
    const char* value;             // the setting; null: unset
    std::chrono::nanoseconds own;  // the record's interval; zero: none
    std::chrono::nanoseconds want;
  };
  // The row with 45s shows the record's own interval beating the setting. "31s" lies above the
  // upper bound, "0.5s" below the lower one and "soon" is no duration, so those three end at the
  // 30 s default.
  const Case cases[] = {
      {nullptr, 0s, 30s}, {"2s", 0s, 2s},    {"2s", 45s, 45s},  {"30s", 0s, 30s},
      {"31s", 0s, 30s},   {"0.5s", 0s, 30s}, {"soon", 0s, 30s},
  };
  for (const Case& c : cases) {
    // The environment outlives each round, so every row either sets the variable or clears it. The
    // checks in the loop do not return early, which lets the final unsetenv run even after a
    // failed row and keeps the setting from later tests.
    if (c.value == nullptr) {
      ::unsetenv(kCommitIntervalEnv);
    } else {
      ::setenv(kCommitIntervalEnv, c.value, 1);
    }
    config::Repo repo;
    repo.ID = "r1";
    repo.LocalPath = "/work/copy";
    repo.CommitInterval = c.own;
    const std::string shown = c.value == nullptr ? "unset" : c.value;
    EXPECT_EQ(commitInterval(repo), c.want) << shown;
    const commit::Rules r = buildCommitRules(repo, kPublicationLatency);
    EXPECT_EQ(r.Window, c.want) << shown;
    EXPECT_EQ(r.PollInterval, c.want) << shown;
    // The record has no watch interval, so the scan follows the setting too: "2s" gives a scan
    // every second.
    EXPECT_EQ(buildWatcherOptions(repo, "/work/m", "/work/b").options.ScanPeriod, c.want / 2) << shown;
  }
  ::unsetenv(kCommitIntervalEnv);
}

// The test setting's latency caps every quiet period before publication; the
// default one leaves them to the publication service.
TEST(ReadWriteSettings, AShortLatencyCapsTheQuietPeriods) {
  struct Case {
    std::chrono::nanoseconds latency;
    std::chrono::nanoseconds modified_quiet, modified_max_wait, renamed_quiet;
  };
  // Each wait is the smaller of the latency and its own default. With 299 s the modified quiet
  // period stays at 120 s and the renamed one at 60 s, while the maximum wait drops to 299 s. At
  // exactly 300 s the cap does not apply and all three stay zero.
  const Case cases[] = {
      {2s, 2s, 2s, 2s},
      {90s, 90s, 90s, 60s},
      {299s, 120s, 299s, 60s},
      {kPublicationLatency, 0s, 0s, 0s},
  };
  for (const Case& c : cases) {
    commit::Rules r = buildCommitRules(config::Repo{}, c.latency);
    EXPECT_EQ(r.NewLatency, c.latency);
    EXPECT_EQ(r.ModifiedQuiet, c.modified_quiet) << c.latency.count();
    EXPECT_EQ(r.ModifiedMaxWait, c.modified_max_wait) << c.latency.count();
    EXPECT_EQ(r.RenamedQuiet, c.renamed_quiet) << c.latency.count();
  }
}

TEST(ReadWriteSettings, FixedScannerOptionsAndRuleFallbacks) {
  UseBuiltHelper();
  config::Repo repo;
  repo.ID = "r9";
  repo.LocalPath = "/work/copy";
  // A file limit of zero or less means the default, so -3 must come out as 100 and not reach the
  // rules.
  repo.MaxBatchFiles = -3;
  repo.RateLimitShout = 90s;
  // The first limit has a fraction to show that tiers use the same byte conversion as the batch
  // sizes. The second is zero, which has to survive as a tier of its own.
  repo.CommitTiers = {{1.5, 10s}, {0, 2min}};
  watcherSettings ws = buildWatcherOptions(repo, "/s/manifest.json", "/s/commit.busy");
  const watcher::Options& o = ws.options;
  EXPECT_EQ(o.WC, "/work/copy");
  EXPECT_EQ(o.StatePath, "/s/manifest.json");
  EXPECT_EQ(o.BusyPath, "/s/commit.busy");
  EXPECT_EQ(o.BusyTTL, 600s);
  EXPECT_EQ(o.TicketsPoll, 12s);
  EXPECT_EQ(o.DeletedDebounce, 300s);
  EXPECT_EQ(o.LogScope, "watch:r9");
  EXPECT_TRUE(o.UseMD5);
  EXPECT_EQ(o.ChanSize, 1024);
  EXPECT_EQ(o.IgnoreRegex, nullptr);
  // Metadata is required whether or not the helper serves; rename identity
  // only with the helper.
  EXPECT_TRUE(o.RequireSVNMetadata);
  // The expectation follows the helper path of this build, so the test holds with a helper and
  // without one.
  EXPECT_EQ(o.RequireRenameIdentity, !testing::HelperPath().empty());
  // buildWatcherOptions leaves these two members untouched, so whoever needs them has to set them
  // on the returned options.
  EXPECT_FALSE(o.StormChanged);
  EXPECT_FALSE(o.PublicationPending);

  commit::Rules r = buildCommitRules(repo, ws.latency);
  EXPECT_EQ(r.MaxBatchFiles, 100);
  // The drain fits the instance's stop, whatever the timeout says.
  EXPECT_EQ(r.ShutdownTimeout, kShutdownDrainLimit);
  EXPECT_EQ(r.PollInterval, 30s);
  EXPECT_EQ(r.RateLimitShout, 90s);
  EXPECT_EQ(r.ModifiedQuiet, 0s);
  EXPECT_EQ(r.ModifiedMaxWait, 0s);
  EXPECT_EQ(r.RenamedQuiet, 0s);
  // A fatal check, since the lines below index both elements.
  ASSERT_EQ(r.SizeTiers.size(), 2u);
  EXPECT_EQ(r.SizeTiers[0].MaxBytes, 1572864);
  EXPECT_EQ(r.SizeTiers[0].Interval, 10s);
  EXPECT_EQ(r.SizeTiers[1].MaxBytes, 0);
  EXPECT_EQ(r.SizeTiers[1].Interval, 2min);
}

TEST(ReadWriteSettings, ShoutPatternsWithoutAPatternNeverMatch) {
  struct Case {
    std::vector<std::string> patterns;
    bool matches;
  };
  // Blank entries are dropped rather than joined in as empty alternatives, which would match every
  // text. "  urgent " has to match "urgent: server moved", so the spaces around a pattern are cut
  // off. A pattern that does not compile yields an expression without matches, not a failure.
  const std::vector<Case> cases = {
      {{}, false},           {{"", "   ", "\t"}, false},  {{"(unclosed"}, false},
      {{"  urgent "}, true}, {{"", "fire|urgent"}, true},
  };
  for (const Case& c : cases) {
    config::Repo repo;
    repo.ShoutPatterns = c.patterns;
    commit::Rules r = buildCommitRules(repo, kPublicationLatency);
    ASSERT_NE(r.ShoutPatterns, nullptr);
    // The empty text and the single space would expose a blank pattern that slipped into the
    // expression.
    for (const char* text : {"urgent: server moved", "", " "}) {
      const bool want = c.matches && std::string(text).find("urgent") != std::string::npos;
      EXPECT_EQ(re2::RE2::PartialMatch(text, *r.ShoutPatterns), want) << text << " / " << c.patterns.size();
    }
  }
}

// The members are declared in the order they depend on each other: the socket path needs the
// directory and the server needs the path. Destruction runs the other way round.
struct Assembly : ::testing::Test {
  TempDir tmp;
  fs::path sock = tmp / "d.sock";
  ipcserver::Server server{sock};
  std::shared_ptr<ipcserver::RepoState> state;
  std::shared_ptr<testing::FakePassports> passports = std::make_shared<testing::FakePassports>();
  base::Context ctx = base::Context::Background();

  void SetUp() override { state = server.RegisterRepoAccess("r1", "file:///r", (tmp / "wc").string(), "s1", "rw"); }

  // The smallest useful input: the state is the one part buildCommitService insists on. Scanner,
  // passports, server and storage check stay empty, and each test adds what it is about.
  commitServiceInputs Inputs() {
    commitServiceInputs in;
    in.repo.ID = "r1";
    in.repo.RepoURL = "file:///r";
    in.repo.LocalPath = (tmp / "wc").string();
    in.repo.RealmID = "realm-a";
    in.state = state;
    in.instanceID = "id-1";
    return in;
  }
};

TEST_F(Assembly, PublicationGateAcquiresOwnedPassportsBeforeItsGate) {
  commitServiceInputs in = Inputs();
  in.passports = passports;
  std::vector<std::string> checked;
  // The check fails on purpose, yet BeginPublish is still called below: the gate treats the two as
  // separate steps and leaves their order to its caller.
  in.checkPublication = [&](const base::Context&) -> base::Status {
    checked.push_back("storage");
    return base::Fail("storage is full");
  };
  auto built = buildCommitService(in);
  ASSERT_TRUE(built) << built.error().Message();
  commit::Service& svc = *built->service;
  EXPECT_TRUE(svc.PerPathOwnership);
  EXPECT_EQ(svc.UUID, "id-1");
  EXPECT_TRUE(svc.RequireSVNMetadata);
  EXPECT_EQ(svc.cachePath(), (tmp / "wc" / ".tavrel" / "commit_cache" / "cache.json").string());
  // A borrowed pointer into the service's delegates, valid as long as the built assembly lives.
  commit::Passports* gate = commit::ServiceTestPeer(svc).delegates().passports.get();
  ASSERT_NE(gate, nullptr);

  EXPECT_THAT(gate->CheckPublication(ctx), FailsWith("storage is full"));
  EXPECT_EQ(checked.size(), 1u);

  // The acquisition's refusal is the publication's; the manager's gate is
  // never entered.
  passports->acquireOwned = base::Fail("passport held by another realm");
  auto refused = gate->BeginPublish(ctx, {"/wc/a.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "passport held by another realm");
  // The list holds no "begin" entry, which proves that the refusal returned before the manager's
  // own gate was entered.
  EXPECT_EQ(passports->calls, (std::vector<std::string>{"acquire realm-a /wc/a.txt"}));

  passports->acquireOwned = base::Ok();
  auto entered = gate->BeginPublish(ctx, {"/wc/b.txt"});
  ASSERT_TRUE(entered) << entered.error().Message();
  // Fatal, because calling an empty function would throw. An empty one is what the gate returns
  // when it has no passport manager.
  ASSERT_TRUE(*entered);
  (*entered)();
  // The manager's release function is handed through as it is, so the publication ends when the
  // caller invokes it.
  EXPECT_EQ(passports->ended, 1);
  EXPECT_THAT(gate->AutoUnlockOwned(ctx, "/wc", "realm-a"), IsOk());
  EXPECT_EQ(passports->calls, (std::vector<std::string>{"acquire realm-a /wc/a.txt", "acquire realm-a /wc/b.txt",
                                                        "begin /wc/b.txt", "unlock /wc realm-a"}));
}

TEST_F(Assembly, WithoutPassportsOrStorageCheckThereIsNoGate) {
  auto built = buildCommitService(Inputs());
  ASSERT_TRUE(built) << built.error().Message();
  commit::ServiceTestPeer peer(*built->service);
  EXPECT_EQ(peer.delegates().passports, nullptr);
  EXPECT_EQ(peer.delegates().anchors, nullptr);
  EXPECT_EQ(peer.delegates().scanner, nullptr);
  EXPECT_NE(peer.delegates().recovery, nullptr);
  EXPECT_NE(peer.delegates().views, nullptr);
  EXPECT_FALSE(built->service->PerPathOwnership);
  // The fixture does have a server, but the inputs do not name it, so the service gets neither its
  // pause nor its admission.
  EXPECT_EQ(built->service->Pause, nullptr);
  EXPECT_EQ(built->service->Admission, nullptr);
  EXPECT_THAT(buildCommitService(commitServiceInputs{}), FailsWith("read-write repository state is required"));
}

TEST_F(Assembly, ObserverFeedsPassportsAndTheBatchHook) {
  commitServiceInputs in = Inputs();
  in.passports = passports;
  auto built = buildCommitService(in);
  ASSERT_TRUE(built) << built.error().Message();
  commit::Observer& obs = *commit::ServiceTestPeer(*built->service).delegates().observer;
  obs.OnPathActivity("/wc/a.txt");
  obs.OnPathsPublished({"/wc/b.txt"});
  obs.OnPathsRemoved({"/wc/c.txt"});
  EXPECT_EQ(passports->calls,
            (std::vector<std::string>{"touch /wc/a.txt", "published /wc/b.txt", "removed /wc/c.txt"}));

  int batches = 0;
  // The hook may be missing: the observer copies it under its lock, then calls the copy after
  // unlocking if there is one. A hook can therefore replace itself without deadlock.
  obs.OnBatchPublished();  // nothing set yet
  // The setter shares ownership of the observer, so the hook can be installed after the service
  // was built. The batch before this line is not replayed, hence a count of 2 after three calls.
  built->setOnBatchPublished([&] { ++batches; });
  obs.OnBatchPublished();
  obs.OnBatchPublished();
  EXPECT_EQ(batches, 2);

  // The status part is the live record's observer.
  obs.OnHeadRevision(42);
  EXPECT_EQ(state->Snapshot().HeadRevision, 42);
}

TEST_F(Assembly, EventsGoOutThroughTheServerAsThisRepositorysEvents) {
  ASSERT_THAT(server.Start(ctx), IsOk());
  ipcserver::testsupport::Raw raw(sock);
  // The subscription has to be confirmed before anything is emitted, or the events could go out
  // with no one listening.
  ASSERT_TRUE(raw.Send(ipcserver::testsupport::RequestLine("events.subscribe", "sub")));
  auto ok = raw.Line();
  ASSERT_TRUE(ok.has_value() && ok->find(R"("status":"ok")") != std::string::npos);

  commitServiceInputs in = Inputs();
  in.ipc = &server;
  auto built = buildCommitService(in);
  ASSERT_TRUE(built) << built.error().Message();
  // Both are addresses of the server's own objects, and the observer keeps a plain pointer to it
  // as well, so the server must outlive the service.
  EXPECT_EQ(built->service->Pause, &server.SyncPause());
  EXPECT_EQ(built->service->Admission, &server.OperationAdmission());
  commit::Observer& obs = *commit::ServiceTestPeer(*built->service).delegates().observer;
  obs.Emit("sync.completed", base::json::Value{{"revision", 7}});
  // A null value is turned into an absent body, so the event carries no payload key. The "-" below
  // tells that apart from a payload of null.
  obs.Emit("activity.changed", base::json::Value());

  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto line = raw.Line();
    // Fatal, since a closed stream would otherwise leave the loop waiting for a second event that
    // cannot come.
    ASSERT_TRUE(line.has_value()) << "event stream ended";
    auto v = base::json::Decode(*line);
    ASSERT_TRUE(v) << *line;
    seen.push_back(v->value("type", "") + " " + v->value("repo_id", "") + " " +
                   (v->contains("payload") ? base::json::Encode((*v)["payload"]) : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(sync.completed r1 {"revision":7})", "activity.changed r1 -"}));
  server.Stop();
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
