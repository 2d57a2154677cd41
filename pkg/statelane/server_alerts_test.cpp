/*
 * Checks the alert mailbox address, the checked snapshot read, the read interval setting and the
 * alert tasks with their inboxes. The fixture creates a Subversion repository with one mailbox
 * folder per test realm; commits go straight into it, while reads go through the real helper
 * behind repositoryReader, which maps the server's address onto that repository. The schedule test
 * runs its task on a fake clock and waits for the task's long timers to appear before it moves
 * time on, while the helper itself runs in real time. Tests that start tasks cancel their contexts
 * first and then wait on the lifetime, after which the registry must list nothing.
 */
#include "pkg/statelane/server_alerts.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::statelane::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// The client, host and service URL belong together: the service URL is the host followed by
// clients/ and this client, the layout from which the mailbox address is derived. The host keeps
// its closing slash because the reader below cuts exactly that prefix off.
constexpr char kClient[] = "c1";
constexpr char kHost[] = "svn+ssh://alerts.test/";
constexpr char kServiceURL[] = "svn+ssh://alerts.test/clients/c1/";
constexpr char kRealm1[] = "2f0e4a1b-6c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kRealm2[] = "8b7a6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d";

// The monotonic and wall clocks of a FakeClock; it also keeps the delays of
// the timers set a minute or more ahead, which only the alert task sets
// (the reads' own deadlines are 20 seconds).
class scheduleClock final : public base::Clock {
 public:
  TimePoint Now() override { return fake_.Now(); }
  WallTime WallNow() override { return fake_.WallNow(); }
  base::Timer AfterFunc(TimePoint when, std::function<void()> fn) override {
    // Comparing with the clock's present time gives the length of the wait, so a 20-second read
    // deadline falls below the limit and goes unrecorded, while the shortest wait between reads,
    // 60 seconds, is just long enough to be kept.
    if (when - fake_.Now() >= 60s) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(when - fake_.Now()));
    }
    return fake_.AfterFunc(when, std::move(fn));
  }
  void Advance(Duration d) { fake_.Advance(d); }
  std::vector<std::chrono::seconds> waits() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, since the task may add a wait from its own thread while
    // the test looks at the list.
    return waits_;
  }

 private:
  base::FakeClock fake_;
  std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
};

// The real helper's history reads of a repository that stands in for the
// server: the server's svn+ssh address maps onto the repository's root.
// Each read records when (on the given clock) it began.
class repositoryReader final : public AlertReader {
 public:
  repositoryReader(std::string root_url, std::shared_ptr<base::Clock> clock)
      : root_(std::move(root_url)), clock_(std::move(clock)) {
    client::Options o;
    o.SvnPath = "svn";
    o.NativeSVNPath = TAVREL_SVN_PATH;
    o.Timeout = 45s;  // below the task's own waits, which the clock keeps
    svn_ = client::New(std::move(o));
    // This is a plain pointer obtained from the client above, so svn_ stays a member beside it to
    // keep the client alive as long as the reader.
    history_ = client::Offering(svn_.get(), client::Operation::kHistory);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override {
    {
      // A snapshot read asks for the revision first, so noting the time here and not in the two
      // history calls gives one entry per read, also for a read that later fails. The schedule
      // test counts on this.
      std::lock_guard lock(mu_);
      reads_.push_back(clock_->Now());
    }
    return svn_->Revision(ctx, local(url));
  }
  base::Result<std::vector<client::HistoryEntry>> HistoryList(const base::Context& ctx, const std::string& url,
                                                              int64_t revision) override {
    return history_->HistoryList(ctx, local(url), revision);
  }
  base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url, int64_t revision,
                                         const std::string& out) override {
    return history_->HistoryFetchFile(ctx, local(url), revision, out);
  }
  std::vector<base::Clock::TimePoint> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::string local(const std::string& url) const {
    const std::string_view host = kHost;
    return url.starts_with(host) ? root_ + "/" + url.substr(host.size()) : url;
  }
  std::string root_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<client::Client> svn_;
  client::Client* history_ = nullptr;
  std::mutex mu_;
  std::vector<base::Clock::TimePoint> reads_;
};

std::string snapshotText(const std::string& realm, int64_t generation, const std::string& text = "Serwis o 22:00") {
  // Epoch, incident identifier and times are fixed, so two texts for one realm differ just in the
  // generation and the incident text passed in.
  const auto t = base::ParseRFC3339("2026-04-01T08:00:00Z");
  alertchannel::Snapshot s{.Schema = std::string(alertchannel::kSchema),
                           .RealmID = realm,
                           .Epoch = "4a4a4a4a-1b1b-4c1c-8d1d-2e2e2e2e2e2e",
                           .Generation = generation,
                           .Incidents = {{.ID = "5b5b5b5b-1c1c-4d1d-9e1e-3f3f3f3f3f3f",
                                          .Key = "maintenance",
                                          .Version = 1,
                                          .Severity = "info",
                                          .Status = "active",
                                          .Text = text,
                                          .FirstSeen = *t,
                                          .ChangedAt = *t}}};
  return base::json::Encode(alertchannel::ToJSON(s), {.indent = 2, .trailing_newline = true});
}

class ServerAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both realms get a mailbox folder but no snapshot.json, so a read before the first
    // PutSnapshot meets an existing, empty mailbox. The folders are made in one commit, parent
    // first.
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    repo_.emplace(std::move(*repo));
    Mucc({"mkdir", repo_->UrlOf("alerts"), "mkdir", repo_->UrlOf(std::string("alerts/") + kRealm1), "mkdir",
          repo_->UrlOf(std::string("alerts/") + kRealm2)});
  }

  // One svnmucc commit straight into the repository, as the server writes
  // its mailboxes.
  void Mucc(std::vector<std::string> ops) {
    // The configuration folder inside the repository's own folder keeps the user's Subversion
    // settings out of the test. A failed assertion here returns from this helper alone; the
    // calling test is marked as failed but goes on.
    std::vector<std::string> argv = {
        "svnmucc", "--non-interactive", "--config-dir", (repo_->dir() / "svn-config").string(), "-m", "alerts"};
    argv.insert(argv.end(), ops.begin(), ops.end());
    auto r = svntest::RunCommandOk(argv);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void PutSnapshot(const std::string& realm, const std::string& bytes) {
    // A random name gives each upload its own source file. The put operation creates snapshot.json
    // or replaces its content, so the helper serves for the first and for later snapshots.
    const fs::path file = tmp_ / ("put-" + base::Uuid::NewRandom().String());
    WriteFile(file, bytes);
    Mucc({"put", file.string(), repo_->UrlOf("alerts/" + realm + "/snapshot.json")});
  }

  std::shared_ptr<repositoryReader> Reader(std::shared_ptr<base::Clock> clock = base::Clock::Real()) {
    return std::make_shared<repositoryReader>(repo_->url(), std::move(clock));
  }
  static clientview::View View(const std::string& client, const std::string& realm) {
    // Client and realm are the fields the tests vary to steer an alert task; the rest of the view
    // keeps its defaults.
    clientview::View v;
    v.ClientID = client;
    v.RealmID = realm;
    return v;
  }
  // The cached view's path of a server; its inboxes lie beside it.
  fs::path CachePath(const std::string& server) const { return tmp_ / server / "client-view.json"; }

  std::vector<std::string> Leftovers(const fs::path& folder) const {
    // Looks at the folder's direct entries for the prefix of the temporary read folders. A
    // non-empty answer means that some read returned without removing its folder.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(".alert-read-")) out.push_back(e.path().filename());
    }
    return out;
  }

  TempDir tmp_;
  std::optional<svntest::Repo> repo_;
};

// Waits in real time (the helper runs for real) until cond holds.
bool Within(std::chrono::seconds limit, const std::function<bool()>& cond) {
  // The limit runs on the system's steady clock, not on a test's fake clock, which would stand
  // still while the helper works.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return cond();
}

TEST(MailboxURLTest, FollowsTheServiceURLsLayout) {
  struct Case {
    std::string service;
    std::string client;
    std::string realm;
    std::string want;  // or the error
    bool ok;
  };
  const std::string r = kRealm1;
  // The accepted cases cover more than the plain suffix swap: a missing closing slash, a URL with
  // no path, which counts as the service root, a dotted path where /a/../svc becomes /svc, and a
  // realm in braces, which come off. The refused ones cover another scheme, an empty host, a
  // query, a fragment, a path without the clients part, another client's folder and malformed
  // realm identifiers.
  const std::vector<Case> cases = {
      {"svn+ssh://host/repos/svc/clients/c1/", "c1", r, "svn+ssh://host/repos/svc/alerts/" + r, true},
      {"svn+ssh://_tavrel-client@127.0.0.1/clients/c1", "c1", r, "svn+ssh://_tavrel-client@127.0.0.1/alerts/" + r,
       true},
      {"svn+ssh://host", "c1", r, "svn+ssh://host/alerts/" + r, true},
      {"svn+ssh://host/", "c1", r, "svn+ssh://host/alerts/" + r, true},
      {"svn+ssh://host/a/../svc/clients/c1/", "c1", r, "svn+ssh://host/svc/alerts/" + r, true},
      {"svn+ssh://host/clients/c1/", "c1", "{" + r + "}", "svn+ssh://host/alerts/" + r, true},
      {"https://host/clients/c1/", "c1", r, "invalid alert service URL", false},
      {"svn+ssh:///clients/c1/", "c1", r, "invalid alert service URL", false},
      {"svn+ssh://host/clients/c1/?x=1", "c1", r, "invalid alert service URL", false},
      {"svn+ssh://host/clients/c1/#f", "c1", r, "invalid alert service URL", false},
      {"svn+ssh://host/repos/other", "c1", r, "unrecognised service URL layout", false},
      {"svn+ssh://host/clients/c2/", "c1", r, "unrecognised service URL layout", false},
      {"svn+ssh://host/clients/c1/", "c1", "", "invalid UUID \"\"", false},
      {"svn+ssh://host/clients/c1/", "c1", "realm", "invalid UUID \"realm\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.realm);
    auto got = mailboxURL(c.service, c.client, c.realm);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(ServerAlertsTest, ReadsTheCheckedSnapshotOfTheMailbox) {
  // The steps share one mailbox and each commit changes what the next read finds, so their order
  // matters.
  auto reader = Reader();
  const base::Context ctx = base::Context::Background();
  const std::string mailbox = std::string(kHost) + "alerts/" + kRealm1;
  // Each call reads the first realm's mailbox; the argument changes merely which realm the
  // snapshot is expected to name.
  const auto read = [&](const std::string& realm = kRealm1) {
    return readAlertSnapshot(ctx, *reader, mailbox, realm, tmp_.path());
  };

  auto missing = read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "missing alert snapshot");

  PutSnapshot(kRealm1, snapshotText(kRealm1, 3));
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Generation, 3);
  ASSERT_EQ(got->Incidents.size(), 1u);
  EXPECT_EQ(got->Incidents[0].Text, "Serwis o 22:00");

  // The stored snapshot is still the valid one of the first realm. Expecting the second realm must
  // refuse it, so a snapshot in the wrong mailbox cannot reach an inbox.
  auto foreign = read(kRealm2);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "invalid alert snapshot");

  // One byte above the limit. The error names the size and not the content, although blanks would
  // not decode either, which shows that the size is judged first.
  PutSnapshot(kRealm1, std::string(alertchannel::kMaxSnapshotBytes + 1, ' '));
  auto large = read();
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Message(), "invalid alert snapshot size");

  // Removing the file and making a folder of the same name in one commit leaves an entry that
  // exists but is no file; it is refused with the same size error.
  Mucc({"rm", repo_->UrlOf(std::string("alerts/") + kRealm1 + "/snapshot.json"), "mkdir",
        repo_->UrlOf(std::string("alerts/") + kRealm1 + "/snapshot.json")});
  auto folder = read();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "invalid alert snapshot size");

  // The mailbox folder itself does not exist here. The message then comes from the reader, so the
  // test asks just for a failure.
  auto gone = readAlertSnapshot(ctx, *reader, std::string(kHost) + "alerts/nowhere", kRealm1, tmp_.path());
  EXPECT_FALSE(gone.has_value());
  EXPECT_TRUE(Leftovers(tmp_.path()).empty());
}

TEST_F(ServerAlertsTest, ReadsAtOnceThenBacksOffWhileFailingAndReturnsToAMinute) {
  auto clock = std::make_shared<scheduleClock>();
  auto reader = Reader(clock);
  runtime::Lifetime lifetime;
  // The context carries both the fake clock, which times the task, and the lifetime, which counts
  // it so that the end of the test can wait for it.
  auto [ctx, cancel] = base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(clock), &lifetime));
  auto sources = std::make_shared<ServerAlertSources>();
  const fs::path cache = CachePath("s1");
  fs::create_directories(cache.parent_path());
  auto offer = sources->start(ctx, reader, "s1", kClient, kServiceURL, cache.string());
  const base::Clock::TimePoint t0 = clock->Now();
  // The n-th long timer appears once the task has finished what came before it, so waiting for the
  // count tells the test that it may advance the clock.
  const auto waits = [&](size_t n) { return Within(30s, [&] { return clock->waits().size() >= n; }); };
  // Gives a wrongly started read 300 ms of real time to show up, then compares the total number of
  // reads so far.
  const auto quiet = [&](size_t reads) {
    std::this_thread::sleep_for(300ms);
    return reader->reads().size() == reads;
  };
  // Before it knows a realm the task sets a timer of 3600 seconds, the first entry in the expected
  // list. Seeing it proves that the task is running before views are offered.
  ASSERT_TRUE(waits(1));

  // Views of another client, or without a realm, start nothing.
  offer(View("c2", kRealm1));
  offer(View(kClient, ""));
  EXPECT_TRUE(quiet(0));

  offer(View(kClient, kRealm1));  // no snapshot yet: a failure
  ASSERT_TRUE(waits(2));
  ASSERT_EQ(sources->Notices().size(), 0u);
  // After the first failure the minute doubles to 120 seconds. At 119 there must still be one
  // read; the next second brings the second.
  clock->Advance(119s);
  EXPECT_TRUE(quiet(1));
  clock->Advance(1s);
  ASSERT_TRUE(waits(3));
  // The second failure doubled the wait to 240 seconds, and the read at its end fails too, as the
  // mailbox is still empty.
  clock->Advance(240s);
  ASSERT_TRUE(waits(4));
  PutSnapshot(kRealm1, snapshotText(kRealm1, 1));
  // Doubling 240 would give 480, so the cap of 300 applies. The snapshot is committed before this
  // wait is over, yet nothing is read at 299 seconds; the fourth read, one second later, finds it.
  clock->Advance(299s);
  EXPECT_TRUE(quiet(3));
  clock->Advance(1s);
  ASSERT_TRUE(waits(5));
  std::vector<contract::v1::Notice> notices = sources->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].Stale);
  EXPECT_EQ(notices[0].ServerID, "s1");
  clock->Advance(60s);
  ASSERT_TRUE(waits(6));

  // The same realm again reads nothing.
  offer(View(kClient, kRealm1));
  EXPECT_TRUE(quiet(5));

  // The first entry is the wait without a realm, the next three follow the failures, and the last
  // two follow successes, which put the wait straight back to a minute.
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{3600s, 120s, 240s, 300s, 60s, 60s}));
  std::vector<std::chrono::seconds> at;
  // Read times are the sums of the waits: 0, 120, 120 + 240 = 360, 360 + 300 = 660, and 660 + 60 =
  // 720.
  for (const auto& r : reader->reads()) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(r - t0));
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{0s, 120s, 360s, 660s, 720s}));
  // The task runs until its context ends, so the cancel must come before the wait. Its inbox
  // leaves the registry as it ends.
  cancel();
  lifetime.Wait();
  EXPECT_TRUE(sources->Notices().empty());
}

TEST(AlertReadIntervalSetting, TakesOnlyADurationInRange) {
  struct Case {
    const char* value;
    std::optional<base::Clock::Duration> want;
  };
  // The bounds themselves are accepted: 1 ms below and one minute above. One millisecond over the
  // minute, half a millisecond, zero, a negative duration and a number without a unit are refused.
  const Case cases[] = {
      {"2s", 2s},
      {"1ms", 1ms},
      {"1m", 60s},
      {"1m0.001s", std::nullopt},
      {"0", std::nullopt},
      {"0.5ms", std::nullopt},
      {"-2s", std::nullopt},
      {"2", std::nullopt},
      {"", std::nullopt},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    tavrel::testing::LogToFile log(tmp / "log");
    EXPECT_EQ(AlertReadIntervalSetting(c.value, talk::With("alerts")), c.want) << '"' << c.value << '"';
    // A refused text must be logged under the setting's name, and an accepted one must leave no
    // such line.
    const bool warned = log.Text().find("TAVREL_TEST_ALERT_READ_INTERVAL") != std::string::npos;
    EXPECT_EQ(warned, !c.want.has_value()) << '"' << c.value << "\": " << log.Text();
  }
  EXPECT_EQ(AlertReadIntervalSetting(nullptr, talk::With("alerts")), std::nullopt);
}

TEST_F(ServerAlertsTest, InboxesPerServerTakeTheirOwnAcksAndOutliveATaskRestart) {
  PutSnapshot(kRealm1, snapshotText(kRealm1, 1, "Serwis s1"));
  PutSnapshot(kRealm2, snapshotText(kRealm2, 1, "Serwis s2"));
  auto reader = Reader();
  runtime::Lifetime lifetime;
  const base::Context root = runtime::WithLifetime(base::Context::Background(), &lifetime);
  // Each task has its own cancel under a common root, so that one can be ended while the others
  // run; the root carries the lifetime that counts them.
  auto [ctx1, cancel1] = base::Context::WithCancel(root);
  auto [ctx2, cancel2] = base::Context::WithCancel(root);
  auto sources = std::make_shared<ServerAlertSources>();
  for (const char* s : {"s1", "s2"}) fs::create_directories(CachePath(s).parent_path());
  auto offer1 = sources->start(ctx1, reader, "s1", kClient, kServiceURL, CachePath("s1").string());
  auto offer2 = sources->start(ctx2, reader, "s2", kClient, kServiceURL, CachePath("s2").string());
  offer1(View(kClient, kRealm1));
  offer2(View(kClient, kRealm2));
  // A listed notice may still be stale, so the test waits until both servers have a notice
  // confirmed by a read.
  ASSERT_TRUE(Within(60s, [&] {
    auto n = sources->Notices();
    return n.size() == 2 && !n[0].Stale && !n[1].Stale;
  }));
  std::string s1_id;
  for (const auto& n : sources->Notices()) {
    if (n.ServerID == "s1") s1_id = n.ID;
  }
  ASSERT_FALSE(s1_id.empty());
  // An inbox keeps its state in a file named after the realm, beside the server's cached view. Its
  // bytes are taken before the acknowledgement to prove that the other server's inbox is not
  // rewritten.
  const fs::path inbox2 = CachePath("s2").parent_path() / ("alerts-" + std::string(kRealm2) + ".json");
  const std::string before = ReadFile(inbox2);

  ASSERT_TRUE(sources->Ack(s1_id));
  // An identifier that belongs to no registered server is passed to each inbox and is still a
  // success.
  ASSERT_TRUE(sources->Ack("server-alert:s9:x:y:1"));
  for (const auto& n : sources->Notices()) EXPECT_EQ(n.Acked, n.ServerID == "s1") << n.ID;
  EXPECT_EQ(ReadFile(inbox2), before);

  // A new task for s1 drops the old one's inbox from the list at once; its
  // own inbox, restored from the same file, keeps the read mark.
  auto [ctx3, cancel3] = base::Context::WithCancel(root);
  auto offer3 = sources->start(ctx3, reader, "s1", kClient, kServiceURL, CachePath("s1").string());
  // The new task has not been offered a view, so it has no realm and no inbox yet; until then the
  // second server's notice stands alone.
  std::vector<contract::v1::Notice> n = sources->Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ServerID, "s2");
  // The old task ending leaves the new one's entries alone.
  cancel1();
  offer3(View(kClient, kRealm1));
  ASSERT_TRUE(Within(60s, [&] {
    for (const auto& x : sources->Notices()) {
      // The same identifier with its read mark shows that the state came back from the file, and
      // not being stale shows that the new task has read the mailbox since.
      if (x.ServerID == "s1") return x.ID == s1_id && x.Acked && !x.Stale;
    }
    return false;
  }));
  cancel2();
  cancel3();
  lifetime.Wait();
  EXPECT_TRUE(sources->Notices().empty());
  EXPECT_TRUE(Leftovers(CachePath("s1").parent_path()).empty());
}

}  // namespace
}  // namespace tavrel::statelane::detail
