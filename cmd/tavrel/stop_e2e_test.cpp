// stop_e2e_test.cpp: an orderly stop with real processes, asked for while the
// daemon waits on something that does not answer. A daemon enrolled with the
// user's server on loopback is sent the terminate signal during a publication
// whose helper is held, a large-file window the server holds, a state read
// the server holds and an alert read (at start, the server held); each time
// the daemon ends within the stop budget, and the next daemon finds what the
// stopped one was doing whole: the change and the transfer reach the server,
// once; and a stop while the server holds a public-share refresh ends in
// time as well.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/proc_parent.hpp"
#include "internal/testing/thread_stacks.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::cmd::testsupport {

using namespace ::tavrel::testing::daemon;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace {

using namespace std::chrono_literals;

// The instance stop of an orderly stop has 35 seconds; the rest of the stop
// (the contract server, the final records) takes moments.
constexpr auto kStopBudget = 40s;
constexpr int64_t kWindow = 262144;
constexpr int64_t kFileSize = 6 * kWindow + 1234;
constexpr char kLogicalPath[] = "media/held.bin";

std::string WindowEnv() { return std::string("TAVREL_VOZUV_WINDOW_BYTES=") + std::to_string(kWindow); }

// A file of /proc/pid, empty once the process is gone (also when it goes
// between the open and the read, which then fails with ESRCH).
std::string ProcFile(pid_t pid, const char* name) {
  return base::ReadFileLimited(fs::path("/proc") / std::to_string(pid) / name, 1 << 20).value_or("");
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string text = ProcFile(pid, "cmdline");
  std::vector<std::string> out;
  for (std::string_view a : base::SplitAt(text, std::string_view("\0", 1))) {
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

class StopEndToEnd : public DaemonEndToEnd {
 protected:
  void TearDown() override {
    Hold(false);
    DaemonEndToEnd::TearDown();
  }

  // Stops (or continues) the user's server and every process it started, so
  // that every exchange with it waits: connections are taken by the system
  // but nothing answers.
  void Hold(bool stop) {
    if (server_.pid() <= 0) return;
    std::vector<pid_t> tree = ::tavrel::testing::DescendantsOf(server_.pid());
    tree.push_back(server_.pid());
    for (pid_t p : tree) ::kill(p, stop ? SIGSTOP : SIGCONT);
    held_ = stop;
  }

  // A helper of the daemon whose command line has an argument for which
  // matches says true; 0 while there is none.
  pid_t Helper(const std::function<bool(const std::string&)>& matches) {
    if (!daemon_) return 0;
    for (pid_t p : ::tavrel::testing::DescendantsOf(daemon_->pid())) {
      const std::vector<std::string> argv = CommandLine(p);
      if (argv.empty() || argv.front().find("tavrel-svn") == std::string::npos) continue;
      if (std::any_of(argv.begin() + 1, argv.end(), matches)) return p;
    }
    return 0;
  }

  // The terminate signal, and the daemon's end: it must come within the
  // stop budget, with status 0 and without a stop that waited.
  void StopInTime(const std::string& during) {
    ASSERT_TRUE(daemon_);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    if (!st) {
      const std::string stacks = tavrel::testing::ThreadStacks(daemon_->pid());
      daemon_->Kill();
      base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
      daemon_.reset();
      FAIL() << "a stop during " << during << " did not end within " << kStopLimit.count() << " s\n"
             << Logs() << stacks;
    }
    daemon_.reset();
    EXPECT_TRUE(st->exited && st->code == 0) << during << ": " << st->ToString() << "\n" << Logs();
    EXPECT_LE(took, kStopBudget) << "a stop during " << during << " took " << took.count() << " s\n" << Logs();
    EXPECT_EQ(LogText().find("stop still waiting"), std::string::npos) << during << "\n" << Logs();
  }

  std::optional<cv1::VozuvOperation> Operation(const std::string& id) {
    cv1::VozuvOperationPayload p;
    p.OperationID = id;
    return CallFor<cv1::VozuvOperation>("vozuv.get", cv1::Marshal(p));
  }
  fs::path GenerationFolder(const std::string& repo_id) const {
    return WhaleGenerationFolder(server_.state(), repo_id, kLogicalPath);
  }
  int64_t DurableOffset(const std::string& repo_id, const std::string& generation_id) const {
    return WhaleDurableOffset(GenerationFolder(repo_id), generation_id);
  }
  int64_t StoredBytes(const std::string& repo_id, const std::string& generation_id) const {
    return WhaleStoredBytes(GenerationFolder(repo_id), generation_id);
  }

  bool held_ = false;
};

// What one case leaves for the next start to prove whole.
struct Outcome {
  std::function<void()> check;
};

TEST_F(StopEndToEnd, StopDuringEachLongWaitEndsInTimeAndLeavesNothingHalfWritten) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("held", {{"readme.txt", "first words\n"}}, repo));
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  // The state lane is read every second from now on.
  ASSERT_NO_FATAL_FAILURE(FollowEvery("1s"));
  // The state lane answers only a server that knows its identifier.
  server_.Admin("configure", {"--server-id", kServerID});
  const fs::path pause = tmp_ / "reservation-pause";

  struct Case {
    std::string name;
    // Brings the running daemon into the wait; answers what the next start
    // checks.
    std::function<void(Outcome&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a publication whose helper is held",
       [&](Outcome& out) {
         const std::string text = "second words, published once\n";
         WriteFile(repo.folder / "readme.txt", text);
         ASSERT_TRUE(Eventually("the change is pending", kRunLimit, [&] {
           auto st = Status(repo.repo_id);
           return st && st->Pending.Modified > 0;
         }));
         // Held, the server keeps the helper's exchange waiting, so the
         // helper stays to be found and held itself.
         Hold(true);
         std::thread publish([this, id = repo.repo_id] {
           ipcclient::Client client;
           client.socket_path = home_.runtime() / "tavrel.sock";
           client.timeout = kStopLimit + kStopBudget;
           client.client_id = "stop-e2e-publish";
           cv1::RepoPublishPayload p;
           p.Comment = "held publication";
           // The stop ends the publication either way; what became of it
           // the next start shows.
           auto answered = client.Exchange(base::Context::Background(), "repo.publish", id, cv1::Marshal(p));
           (void)answered;
         });
         struct Join {
           std::thread& t;
           ~Join() { t.join(); }
         } join{publish};
         // The publication's first exchange (the server's head) is the
         // helper that names the repository.
         pid_t helper = 0;
         ASSERT_TRUE(Eventually("the publication's helper runs", kRunLimit, [&] {
           helper = Helper([&](const std::string& a) { return a == repo.folder.string() || a.ends_with("/held"); });
           return helper != 0;
         }));
         ASSERT_EQ(::kill(helper, SIGSTOP), 0);
         Hold(false);
         ASSERT_NO_FATAL_FAILURE(StopInTime("a publication whose helper is held"));
         out.check = [&, text] {
           ASSERT_TRUE(Eventually(
               "the change is on the server", kPublishLimit,
               [&] { return Cat(repo.server_repo, "readme.txt") == text; }, 1s));
           int writes = 0;
           for (const LogEntry& e : Log(repo.server_repo)) {
             for (const auto& [action, path] : e.paths) writes += path == "/readme.txt" && action == "M";
           }
           EXPECT_EQ(writes, 1) << "the held publication was sent twice";
         };
       }},
      {"a large-file window the server holds",
       [&](Outcome& out) {
         const fs::path source = tmp_ / "outside" / "held.bin";
         fs::create_directories(source.parent_path());
         std::string content(kFileSize, '\0');
         for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) & 0xff);
         WriteFile(source, content);
         server_.Admin("configure", {"--whale-fault", std::string(server::kWhaleFaultSlowWindows)});
         cv1::VozuvPutBeginPayload put;
         put.ServerID = kServerID;
         put.RepoID = repo.repo_id;
         put.LogicalPath = kLogicalPath;
         put.SourcePath = source.string();
         auto begun = CallFor<cv1::VozuvOperation>("vozuv.put_begin", cv1::Marshal(put));
         ASSERT_TRUE(begun) << last_ << "\n" << Logs();
         const std::string id = begun->OperationID;
         std::string generation;
         ASSERT_TRUE(Eventually(
             "a window is under way", kRunLimit,
             [&] {
               auto op = Operation(id);
               if (!op || op->State != "transferring") return false;
               generation = op->Identity.GenerationID;
               const int64_t durable = DurableOffset(repo.repo_id, generation);
               return durable >= 0 && StoredBytes(repo.repo_id, generation) > durable;
             },
             20ms));
         Hold(true);
         ASSERT_NO_FATAL_FAILURE(StopInTime("a large-file window the server holds"));
         Hold(false);
         server_.Admin("configure", {"--whale-fault", ""});
         out.check = [&, id, generation, sha = base::Sha256Hex(content)] {
           cv1::VozuvOperation now;
           ASSERT_TRUE(Eventually("the transfer goes on and is published", kPublishLimit, [&] {
             auto op = Operation(id);
             if (!op) return false;
             now = *op;
             return op->State == "published" || op->State == "failed";
           }));
           EXPECT_EQ(now.State, "published") << now.LastError << "\n" << Logs();
           EXPECT_EQ(now.Identity.GenerationID, generation);
           EXPECT_EQ(DurableOffset(repo.repo_id, generation), kFileSize);
           const std::string record = Cat(repo.server_repo, server::WhaleRecordPath(kLogicalPath));
           EXPECT_NE(record.find(sha), std::string::npos) << record;
         };
       }},
      {"a state read the server holds",
       [&](Outcome& out) {
         const fs::path marker = pause.string() + std::string(server::kPauseHeldSuffix);
         std::error_code ec;
         fs::remove(marker, ec);
         WriteFile(pause, "");
         server_.Admin("configure", {"--reservation-pause", pause.string()});
         ASSERT_TRUE(Eventually("the server holds a state read", kRunLimit, [&] { return fs::exists(marker); }));
         ASSERT_NO_FATAL_FAILURE(StopInTime("a state read the server holds"));
         server_.Admin("configure", {"--reservation-pause", ""});
         fs::remove(pause, ec);
         fs::remove(marker, ec);
         out.check = [] {};
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));
    Outcome out;
    ASSERT_NO_FATAL_FAILURE(c.arrange(out));
    ASSERT_FALSE(held_);
    // The next daemon finds whatever the stopped one was doing whole.
    ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));
    ASSERT_NO_FATAL_FAILURE(out.check());
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
  }
}

// An alert read runs as soon as a daemon takes in its server's cached view at
// start; a stop while the server holds it ends in time. No repository is
// attached: a starting copy's update would wait on the held server too, and
// the daemon runs only two helpers that talk to a server at a time, so the
// alert read would hold one only by chance.
TEST_F(StopEndToEnd, StopDuringAnAlertReadAtStartEndsInTime) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  Hold(true);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_TRUE(Eventually("the alert read's helper runs", kRunLimit, [&] {
    return Helper([](const std::string& a) { return a.find("/alerts/") != std::string::npos; }) != 0;
  }));
  ASSERT_NO_FATAL_FAILURE(StopInTime("an alert read at start, the server held"));
  Hold(false);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
}

// The public-share refresh a daemon runs as it takes in its server's view
// (at start, the cached one) waits on the server; a stop while the server
// holds the refresh's answer, the differential state or the full listing,
// ends in time like every other.
TEST_F(StopEndToEnd, StopDuringAPublicShareRefreshEndsInTime) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  // A repository of the realm, so that the full listing has one to list.
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("shared", {{"readme.txt", "words\n"}}, repo));
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  // The public-links state answers only a server that knows its identifier.
  server_.Admin("configure", {"--server-id", kServerID});

  const fs::path pause = tmp_ / "share-refresh-pause";
  const fs::path held = pause.string() + std::string(server::kPauseHeldSuffix);
  struct Case {
    std::string name;
    std::vector<std::string> hold;     // configure arguments that hold the answer
    std::vector<std::string> release;  // and those that undo them
  };
  const std::vector<Case> cases = {
      {"the differential public-links state the server holds",
       {"--reservation-pause", pause.string()},
       {"--reservation-pause", ""}},
      {"the full public-share listing the server holds",
       {"--share-compat", "no-public-links", "--share-pause", "LIST_PUBLIC_SHARES=" + pause.string()},
       {"--share-compat", "", "--share-pause", "LIST_PUBLIC_SHARES="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(held, ec);
    WriteFile(pause, "");
    server_.Admin("configure", c.hold);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_TRUE(Eventually("the server holds an answer while the share listing loads", kRunLimit, [&] {
      if (!fs::exists(held)) return false;
      auto all = CallFor<cv1::PublicShareListResult>("repo.public_share_list_all", "{}");
      return all && all->Loading;
    }));
    ASSERT_NO_FATAL_FAILURE(StopInTime(c.name));
    server_.Admin("configure", c.release);
    fs::remove(pause, ec);
    fs::remove(held, ec);
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
