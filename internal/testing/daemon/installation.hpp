// installation.hpp: one installation of the end-to-end tests with real
// processes only (test-only): its home, its daemon process (started,
// stopped and killed, a log of its own for each start) and its contract
// client, which enrols with a user's server on loopback; and what the tests
// read of that server's repositories and state folder directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/syncharness/log.hpp"
#include "internal/testing/daemon/daemon_home.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::testing::daemon {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;

inline constexpr char kServerID[] = "home";

// The limits of the waits: generous, for a loaded two-core machine running
// sanitized programs. A publication waits out the daemon's commit window
// (30 s for a repository it attached itself) before it is sent, and a new
// file waits five minutes after it was first seen.
inline constexpr auto kAnswerLimit = 120s;
inline constexpr auto kAttachLimit = 600s;
inline constexpr auto kRunLimit = 300s;
inline constexpr auto kPublishLimit = 600s;
inline constexpr auto kOfflineLimit = 300s;
inline constexpr auto kStopLimit = 120s;

// The publication latency the suites that publish new, changed or deleted
// files start their daemons with (the daemon's test setting): a change is
// then due seconds after the scanner saw it, and is sent with the next
// commit window, instead of minutes later. Their limits stay those above.
inline constexpr auto kTestLatency = 2s;
inline const std::string kTestLatencyEnv =
    "TAVREL_TEST_PUBLICATION_LATENCY=" + std::to_string(std::chrono::milliseconds(kTestLatency).count()) + "ms";

// Runs a tool to its end (its output kept up to 64 MiB); a failure to start
// it fails the test.
base::RunResult Tool(std::vector<std::string> argv);

std::string Tail(const std::string& text, size_t n = 12000);

// The log of `svn log --xml`, read as the kill sweep reads it.
using ::tavrel::syncharness::Attribute;
using ::tavrel::syncharness::LogEntry;
using ::tavrel::syncharness::ParseLog;

// A repository the daemon created from a local folder and attached.
struct Attached {
  std::string repo_id;
  fs::path folder;       // the local folder, now its working copy
  fs::path server_repo;  // the repository folder on the server's side
};

// Polls cond every step until it holds or limit has passed. ended names a
// daemon that has ended ("" while all run), which ends the wait early;
// context is what a failure shows besides (the last answers, the logs).
::testing::AssertionResult WaitUntil(const std::string& what, std::chrono::seconds limit,
                                     const std::function<bool()>& cond, std::chrono::milliseconds step,
                                     const std::function<std::string()>& ended,
                                     const std::function<std::string()>& context);

// One installation: its home, its daemon (a log of its own for each start)
// and its contract client. A name marks its answers and logs in failure
// messages where a test runs more than one.
class Installation {
 public:
  explicit Installation(std::string name = "");
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& name() const { return name_; }
  const DaemonHome& home() const { return home_; }
  const fs::path& dir() const { return home_.dir().path(); }
  // The client-profile root: enrolments land there, and the daemon finds
  // them again when it starts.
  fs::path ProfileRoot() const { return home_.state() / "servers"; }
  fs::path ProfileFile() const { return ProfileRoot() / kServerID / "client-profile.json"; }
  bool Ended() const { return daemon_ && daemon_->Ended(); }
  const std::string& last() const { return last_; }

  // Starts a daemon (with env added to its environment) whose output goes to
  // a log of its own; the caller waits for its socket (Answers).
  void Start(const std::vector<std::string>& env = {});
  bool Answers() { return Call("system.hello", "{}").has_value(); }

  // The daemon's program from the next Start on, in place of tavrel.
  void UseDaemonProgram(std::string program) { daemon_program_ = std::move(program); }

  // An orderly stop (the terminate signal), else a kill.
  void Stop();
  // The daemon crashes: SIGKILL to it alone, as an out-of-memory kill would.
  void Kill();
  // The daemon's whole process group dies at once (SIGKILL), as when its
  // session ends.
  void KillGroup();
  bool Running() const { return daemon_.has_value(); }
  pid_t DaemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  // Ends what a daemon of this installation left behind (helpers of a
  // killed daemon have no parent to end them): the processes whose
  // environment names its runtime folder.
  void KillLeftovers() const;

  // Every log of this installation's daemons, whole.
  std::string LogText() const;
  // Their tails, for the messages of failures.
  std::string Logs(size_t tail = 12000) const;
  // Copies every log, whole, into dir (created), named after this
  // installation: a long failed run outlives its temporary folder in them.
  base::Status KeepLogs(const std::filesystem::path& dir) const;

  // One request; its result, or a failure that carries the whole error
  // body. The last answer is kept for the messages of failed waits.
  base::Result<std::string> Call(std::string_view command, const std::string& payload, std::string_view repo_id = "");
  template <class R>
  std::optional<R> CallFor(std::string_view command, const std::string& payload, std::string_view repo_id = "") {
    auto text = Call(command, payload, repo_id);
    if (!text) return std::nullopt;
    auto r = cv1::Unmarshal<R>(*text);
    if (!r) {
      last_ += " (decode: " + r.error().Message() + ")";
      return std::nullopt;
    }
    return *r;
  }
  // The same with the daemon's own budget for calls that talk to the
  // server: on a loaded machine an enrolment, which checks the service
  // repository out over SSH, outlasts an ordinary call.
  template <class R>
  std::optional<R> PatientCallFor(std::string_view command, const std::string& payload, std::string_view repo_id = "") {
    const auto saved = client_.timeout;
    client_.timeout = 600s;
    auto r = CallFor<R>(command, payload, repo_id);
    client_.timeout = saved;
    return r;
  }

  // Makes the enrolled installation follow the server every interval (the
  // client view and the state lane alike): the profile it keeps for the
  // server says so, and a daemon reads it when it starts.
  void FollowEvery(std::string_view interval);

  // The summary of repo_id in repo.list, if listed.
  std::optional<cv1::RepoSummary> Listed(const std::string& repo_id);
  // Asks for a lifecycle operation as a user does who asks again while the
  // daemon answers that the folder's writer is busy: background work (the
  // shell's reconciliation after an attach, a state refresh, the scanner's
  // baseline) takes the folder's lock for a moment, and these operations
  // never wait for it.
  std::optional<cv1::RepoLifecycleResult> LifecycleCall(std::string_view command, const std::string& payload);
  std::optional<cv1::RepoLifecycleResult> Detach(const cv1::RepoDetachPayload& detach) {
    return LifecycleCall("repo.detach", cv1::Marshal(detach));
  }

  // The operation's record as the daemon reports it.
  std::optional<cv1::RepoLifecycleResult> Lifecycle(const std::string& operation_id);
  // Whether the daemon has read the server's client view since it enrolled:
  // the server takes new repositories from it from then on.
  bool HasClientView();

  // Enrols with the server at address through the contract: the begin with
  // the installation's e-mail address, the newest one-time code of the
  // server's outbox, the finish with the port the enrolment recorded. The
  // caller then waits for the client view (HasClientView).
  void Enrol(const server::test::LoopbackServer& server, const std::string& address, const fs::path& known_hosts);

  // The client identifier the enrolment gave this installation.
  std::string ClientID() const;
  // A client of this installation's daemon that calls as the desktop
  // program does.
  ipcclient::Client GUIClient() const {
    ipcclient::Client c = client_;
    c.client_id = std::string(ipcclient::kGUIClientID);
    return c;
  }

 protected:
  std::string Who() const { return name_.empty() ? "the daemon" : name_ + "'s daemon"; }

  std::string name_;
  DaemonHome home_;
  ipcclient::Client client_;
  std::optional<base::Child> daemon_;
  std::vector<fs::path> logs_;
  std::string last_;
  std::string daemon_program_;
};

// What the server holds of a large file's generations: their folder for the
// logical path, a generation's durable offset (-1 while the server has no
// record of it) and the bytes written of it, counted or not (-1: none).
fs::path WhaleGenerationFolder(const fs::path& state, const std::string& repo_id, const std::string& logical_path);
int64_t WhaleDurableOffset(const fs::path& folder, const std::string& generation_id);
int64_t WhaleStoredBytes(const fs::path& folder, const std::string& generation_id);

// The folder of a repository in the server's state folder state, through
// its registry (empty while the registry names none).
fs::path ServerRepositoryOf(const fs::path& state, const std::string& repo_id);

// What the tests read of the server's repositories: svn and svnlook over
// file://, or the repository's files directly.
struct RepositoryReads {
  static std::string URL(const fs::path& repo) { return "file://" + repo.string(); }

  static int64_t Youngest(const fs::path& repo);
  // The youngest revision as the repository's own file says, without a
  // process: cheap enough to watch a commit land (-1 while unreadable).
  static int64_t HeadRevision(const fs::path& repo);
  // The file paths of the repository's head, each as often as listed.
  static std::vector<std::string> ListFiles(const fs::path& repo);
  // `svn status` of the working copy, all of it, without the control
  // folder and the folder decoration the daemon keeps unversioned in its
  // root.
  static std::vector<std::string> StatusLines(const fs::path& folder);
  // The files of a working copy by path, as SHA-256 digests of their bytes
  // (Subversion's and the daemon's metadata and the folder decoration
  // aside).
  static std::map<std::string, std::string> FileDigests(const fs::path& root);
  static std::string Cat(const fs::path& repo, const std::string& rel);
  static std::vector<LogEntry> Log(const fs::path& repo);

  // A watch of a repository's head for waits that read the repository
  // with a process: Moved is true once, at the first look and after each
  // new revision, so the wait runs that process only when there is
  // something new to read.
  class HeadWatch {
   public:
    explicit HeadWatch(fs::path repo) : repo_(std::move(repo)) {}
    bool Moved();

   private:
    fs::path repo_;
    int64_t seen_ = -2;
  };

  // files files of a few hundred bytes, 100 to a folder.
  static std::map<std::string, std::string> FolderFiles(int files, const std::string& prefix);
  static void Write(const fs::path& root, const std::map<std::string, std::string>& files);
};

}  // namespace tavrel::testing::daemon
