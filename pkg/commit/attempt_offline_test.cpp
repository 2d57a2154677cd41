// attempt_offline_test.cpp: a publication attempt over svn+ssh while the server is down, and after it returns.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/transaction_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

client::Options SshOptions(const svntest::SshServer& server) {
  client::Options o;
  o.NativeSVNPath = HelperPath();
  o.SSHIdentityFile = server.key("alice").string();
  o.SSHKnownHosts = server.known_hosts().string();
  o.SSHPort = server.port();
  o.SSHHostName = "127.0.0.1";
  return o;
}

// What the service tells the outside world, in the order it told it.
struct Heard {
  std::mutex mu;
  std::vector<std::string> events;    // "type payload"
  std::vector<std::string> hooks;     // connectivity values
  std::vector<std::string> errlines;  // structured error log lines
  std::vector<std::string> Of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (e.rfind(type + " ", 0) == 0) out.push_back(e.substr(type.size() + 1));
    }
    return out;
  }
  std::vector<std::string> Connectivity() {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    for (const std::string& e : events) {
      if (e.rfind("offline.detected", 0) == 0 || e.rfind("online.restored", 0) == 0) out.push_back(e);
    }
    return out;
  }
};

// The server goes away while the commit runs, after the helper asked for
// its message: the service goes offline with the commit's own failure as
// cause, the change stays staged and pending, no revision is announced, the
// uncertain outcome is held (journaled once) and a sustained outage is
// journalled once. When the server answers again the log proves that the
// commit never landed, the helper's writer record is released, and the
// change is published exactly once.
TEST(AttemptOffline, ServerLostDuringTheCommitQueuesTheChangeAndPublishesItOnceWhenItReturns) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  ASSERT_TRUE(repo.Commit({{"keep.txt", "kept\n"}}));
  auto server = svntest::SshServer::Start({.svn_root = repo.served_root()});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string url = server->Url(repo.name());
  const fs::path wc = repo.dir() / "wc";
  ASSERT_TRUE(repo.SvnOk({"checkout", url, wc.string()}, svntest::SvnOptions{.env = {server->SvnSshEnv("alice")}}));
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");
  auto journal = activity::Open(repo.dir() / "data" / "recent-activity.json", 20);
  ASSERT_TRUE(journal);

  auto clock = std::make_shared<base::FakeClock>();
  Heard heard;
  LogCapture log;
  Service svc;
  svc.Clock = clock;
  auto faults = std::make_shared<FaultClient>(client::New(SshOptions(*server)));
  svc.Cli = faults;
  svc.RepoURL = url;
  svc.RequireSVNMetadata = true;
  svc.Activity = *journal;
  svc.ErrSink = errmap::NewSink(
      [&](std::string_view line) {
        std::lock_guard lock(heard.mu);
        heard.errlines.emplace_back(line);
        return base::Ok();
      },
      "commit:repo1", clock);
  ObserverOf(svc).Emit = [&](const std::string& t, const base::json::Value& v) {
    std::lock_guard lock(heard.mu);
    heard.events.push_back(t + " " + (v.is_null() ? "" : base::json::Encode(v)));
  };
  ObserverOf(svc).OnConnectivity = [&](const std::string& v) {
    std::lock_guard lock(heard.mu);
    heard.hooks.push_back(v);
  };
  auto transaction = std::make_shared<CommitTransaction>();
  ServiceTestPeer(svc).delegates().recovery = transaction;
  transaction->Attach(NewServiceTransactionHost(svc));
  svc.Attempter = NewPublicationAttempter(svc);
  svc.BindWorkingCopy("repo1", wc.string());
  svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  // Every client call is bounded: a hung ssh must fail the test, not stall it.
  // The bound covers the whole test, which on a loaded machine takes more
  // than a minute; it stays below the test's own time limit.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 240s);
  auto publish = [&] { return ServiceTestPeer(svc).tryCommitMode(ctx, wc.string(), AttemptMode{true, false}); };
  auto stageOf = [&](const std::string& rel) -> std::string {
    for (const activity::Entry& e : (*journal)->List()) {
      if (e.Path == rel) return e.Stage + "@" + std::to_string(e.Revision);
    }
    return "";
  };
  auto intentField = [&](const std::string& key) -> std::string {
    auto v = base::json::Decode(ReadFile(TransactionPath(wc)));
    if (!v || !v->contains(key)) return "";
    return (*v)[key].is_string() ? (*v)[key].get<std::string>() : (*v)[key].dump();
  };
  const fs::path head_file = wc / ".tavrel" / "state" / "head.rev";

  // Online first, so that the head revision file exists and the road is known to work.
  WriteFile(wc / "one.txt", "one\n");
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "one.txt", OpType::Added)});
  ASSERT_TRUE(publish()) << log.Text();
  ASSERT_EQ(ReadFile(head_file), "2\n");
  ASSERT_EQ(heard.Of("commit.completed"), std::vector<std::string>{R"({"revision":2,"paths":1})"});

  WriteFile(wc / "two.txt", "two\n");
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "two.txt", OpType::Added)});
  ASSERT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  // The baseline is read while the server is up; it stops just before the
  // helper commits.
  faults->commit = [&](const FaultClient::RealCommit& real) {
    server = base::Fail(base::Error::New("stopped"));  // stops sshd
    return real();
  };

  auto st = publish();
  ASSERT_FALSE(st) << "a commit without a server succeeded";
  faults->commit = nullptr;
  const std::string id = intentField("id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(intentField("phase"), "attempting");
  const std::string cause = ServiceTestPeer(svc).offlineCause();
  const std::string prefix = "publication commit: ";
  ASSERT_EQ(cause.rfind(prefix, 0), 0u) << cause;
  EXPECT_NE(st.error().Message().find("commit recovery HOLD: transaction=" + id + " phase=attempting"),
            std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(ServiceTestPeer(svc).isOfflineBackoff());
  EXPECT_EQ(ServiceTestPeer(svc).currentBackoff(), 5s);
  EXPECT_TRUE(log.Contains("offline: network unreachable — queuing changes locally")) << log.Text();
  EXPECT_TRUE(log.Contains("commit reply failed: transaction=" + id)) << log.Text();
  ServiceTestPeer(svc).flushConnectivity();
  {
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.hooks, std::vector<std::string>{"offline"});
    // The helper never reached the stopped server: an outage, which stays
    // out of the list; only the HOLD of the commit's uncertain outcome is
    // written.
    ASSERT_EQ(heard.errlines.size(), 1u);
    EXPECT_NE(heard.errlines[0].find(R"("key":"commit.recovery_held")"), std::string::npos) << heard.errlines[0];
  }
  EXPECT_EQ(heard.Connectivity(), std::vector<std::string>{"offline.detected "});
  EXPECT_EQ(heard.Of("commit.completed").size(), 1u);
  EXPECT_EQ(stageOf("two.txt"), "pending@0");
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  EXPECT_EQ(ReadFile(head_file), "2\n");
  EXPECT_EQ(repo.Youngest().value_or(0), 2);
  EXPECT_FALSE(fs::exists(wc / ".tavrel" / "state" / "commit.busy"));

  // The window ends after 5 s; an outage that lasts 45 s is written once, with the stored cause.
  clock->Advance(5s);
  EXPECT_FALSE(ServiceTestPeer(svc).isOfflineBackoff());
  clock->Advance(40s);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(heard.mu);
    lines = heard.errlines;
  }
  ASSERT_EQ(lines.size(), 2u);
  auto entry = base::json::Decode(lines[1]);
  ASSERT_TRUE(entry) << lines[1];
  EXPECT_EQ((*entry)["code"], "NET-4007");
  EXPECT_EQ((*entry)["key"], "net.unreachable");
  EXPECT_EQ((*entry)["severity"], "WARN");
  EXPECT_EQ((*entry)["hint"], "RETRY_BACKOFF");
  EXPECT_EQ((*entry)["msg"], "Network unreachable — queuing changes locally");
  EXPECT_EQ((*entry)["details"], cause);
  clock->Advance(300s);
  {
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.errlines.size(), 2u);
  }

  // The server returns over the same repository root. The test server makes
  // a fresh host key, client key and port at every start, so the client is
  // pointed at them; the working copy's URL and the service's state stay.
  // The commit that died had asked for its message, so the helper's writer
  // record still names it, and nothing is sent before the log is read.
  server = svntest::SshServer::Start({.svn_root = repo.served_root()});
  ASSERT_TRUE(server) << server.error().Message();
  faults = std::make_shared<FaultClient>(client::New(SshOptions(*server)));
  svc.Cli = faults;
  auto* inspector = client::Offering(svc.Cli.get(), client::Operation::kInspectCommitWriter);
  ASSERT_NE(inspector, nullptr);
  auto writer = inspector->InspectCommitWriter(ctx, wc.string());
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ(*writer, id);
  // The recovery: the identifier is in no revision and the head is still
  // below the commit's first revision, so it never landed.
  ASSERT_TRUE(publish()) << log.Text();
  EXPECT_EQ(faults->commits.load(), 0);
  EXPECT_EQ(intentField("phase"), "done");
  EXPECT_EQ(intentField("revision"), "0");
  writer = inspector->InspectCommitWriter(ctx, wc.string());
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ(*writer, "");
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  EXPECT_TRUE(log.Contains("commit recovery resumed; previous HOLD cleared")) << log.Text();

  // The staged change goes out once, as a new transaction.
  ASSERT_TRUE(publish()) << log.Text();
  EXPECT_EQ(faults->commits.load(), 1);
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
  EXPECT_EQ(repo.Youngest().value_or(0), 3);
  EXPECT_EQ(ReadFile(head_file), "3\n");
  EXPECT_EQ(stageOf("two.txt"), "published@3");
  EXPECT_NE(intentField("id"), id);
  EXPECT_EQ(intentField("revision"), "3");
  auto marked = repo.SvnOk({"log", "--xml", "--with-revprop", "tavrel:commit-id", "-r", "3", repo.url()});
  ASSERT_TRUE(marked);
  EXPECT_NE(marked->out.find(intentField("id")), std::string::npos) << marked->out;
  auto old = repo.SvnOk({"log", "--xml", "--with-revprop", "tavrel:commit-id", repo.url()});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->out.find(id), std::string::npos) << old->out;
  EXPECT_EQ(heard.Of("commit.completed"),
            (std::vector<std::string>{R"({"revision":2,"paths":1})", R"({"revision":3,"paths":1})"}));
  EXPECT_EQ(heard.Of("online.restored").size(), 1u);
  ASSERT_TRUE(publish());
  EXPECT_EQ(faults->commits.load(), 1);
  EXPECT_EQ(repo.Youngest().value_or(0), 3);
}

}  // namespace
}  // namespace tavrel::commit
