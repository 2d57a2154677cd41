// daemon_e2e_test_support.hpp: the fixture of the end-to-end tests with real
// processes only (test-only). A user's server (tavrel-server) runs on
// loopback; a daemon with an installation of its own is started, stopped
// and killed, enrols through its contract socket and creates, attaches and
// follows repositories; the server's repositories are read directly.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/daemon_home_test_support.hpp"
#include "internal/syncharness/log.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/thread_stacks.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::cmd::testsupport {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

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

inline base::RunResult Tool(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  base::RunOptions opts;
  opts.max_stdout = 64 << 20;
  auto r = base::Run(base::Context::Background(), spec, opts);
  EXPECT_TRUE(r.err) << argv.front() << ": " << r.err.error().Message();
  return r;
}

inline std::string Tail(const std::string& text, size_t n = 12000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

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
inline ::testing::AssertionResult WaitUntil(const std::string& what, std::chrono::seconds limit,
                                            const std::function<bool()>& cond, std::chrono::milliseconds step,
                                            const std::function<std::string()>& ended,
                                            const std::function<std::string()>& context) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    if (const std::string who = ended(); !who.empty()) {
      return ::testing::AssertionFailure() << who << " ended while waiting until " << what << "\n" << context();
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(step);
  }
  return ::testing::AssertionFailure() << "not within " << limit.count() << " s: " << what << "\n"
                                       << "last answer: " << context();
}

// One installation: its home, its daemon (a log of its own for each start)
// and its contract client. A name marks its answers and logs in failure
// messages where a test runs more than one.
class Installation {
 public:
  explicit Installation(std::string name = "") : name_(std::move(name)) {
    client_.socket_path = home_.runtime() / "tavrel.sock";
    client_.timeout = 10s;
    client_.client_id = name_.empty() ? "daemon-e2e-test" : "daemon-e2e-" + name_;
  }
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
  void Start(const std::vector<std::string>& env = {}) {
    const fs::path log = dir() / ("daemon-" + std::to_string(logs_.size() + 1) + ".log");
    logs_.push_back(log);
    const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    base::ProcessSpec spec = home_.DaemonSpec();
    if (!daemon_program_.empty()) spec.program = daemon_program_;
    spec.env->insert(spec.env->end(), env.begin(), env.end());
    auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)});
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    daemon_.emplace(std::move(*child));
  }
  bool Answers() { return Call("system.hello", "{}").has_value(); }

  // The daemon's program from the next Start on, in place of tavrel.
  void UseDaemonProgram(std::string program) { daemon_program_ = std::move(program); }

  // An orderly stop (the terminate signal), else a kill.
  void Stop() {
    if (!daemon_) return;
    if (!daemon_->Ended()) ::kill(daemon_->pid(), SIGTERM);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << Who() << " did not stop within " << kStopLimit.count() << " s\n"
                    << Logs() << tavrel::testing::ThreadStacks(daemon_->pid());
      daemon_->Kill();
      base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
    } else {
      EXPECT_TRUE(st->exited && st->code == 0) << Who() << ": " << st->ToString() << "\n" << Logs();
    }
    daemon_.reset();
  }

  // The daemon crashes: SIGKILL to it alone, as an out-of-memory kill would.
  void Kill() {
    ASSERT_TRUE(daemon_);
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    auto st = daemon_->Wait();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->signal, SIGKILL) << st->ToString();
    daemon_.reset();
  }

  // The daemon's whole process group dies at once (SIGKILL), as when its
  // session ends.
  void KillGroup() {
    ASSERT_TRUE(daemon_);
    ASSERT_GT(daemon_->pgid(), 0);
    ASSERT_EQ(::kill(-daemon_->pgid(), SIGKILL), 0);
    auto st = daemon_->Wait();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->signal, SIGKILL) << st->ToString();
    daemon_.reset();
  }
  bool Running() const { return daemon_.has_value(); }

  // Ends what a daemon of this installation left behind (helpers of a
  // killed daemon have no parent to end them): the processes whose
  // environment names its runtime folder.
  void KillLeftovers() const {
    const std::string mark = "XDG_RUNTIME_DIR=" + home_.runtime().string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const int fd = ::open((e.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string env;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
      ::close(fd);
      for (std::string_view v : base::SplitAt(env, std::string_view("\0", 1))) {
        if (v == mark) {
          ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
          break;
        }
      }
    }
  }

  // Every log of this installation's daemons, whole.
  std::string LogText() const {
    std::string out;
    std::error_code ec;
    for (const fs::path& log : logs_) out += fs::exists(log, ec) ? ReadFile(log) : "";
    return out;
  }
  // Their tails, for the messages of failures.
  std::string Logs(size_t tail = 12000) const {
    std::string out;
    std::error_code ec;
    for (const fs::path& log : logs_) {
      out += "--- " + (name_.empty() ? "" : name_ + " ") + log.filename().string() + "\n" +
             Tail(fs::exists(log, ec) ? ReadFile(log) : "", tail) + "\n";
    }
    return out;
  }

  // One request; its result, or a failure that carries the whole error
  // body. The last answer is kept for the messages of failed waits.
  base::Result<std::string> Call(std::string_view command, const std::string& payload, std::string_view repo_id = "") {
    const std::string said = (name_.empty() ? "" : name_ + " ") + std::string(command);
    auto r = client_.Exchange(base::Context::Background(), command, repo_id, payload);
    if (!r) {
      last_ = said + ": " + r.error().Message();
      return base::Fail(r.error());
    }
    if (r->status != cv1::kStatusOK) {
      std::string text = said + ": error";
      if (r->error) {
        text += " " + r->error->code + " " + r->error->message_key;
        for (const auto& [k, v] : r->error->details) text += " " + k + "=" + v;
      }
      last_ = text;
      return base::Fail(text);
    }
    last_ = said + ": " + r->result;
    return r->result.empty() ? std::string("{}") : r->result;
  }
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
  void FollowEvery(std::string_view interval) {
    auto v = base::json::Decode(ReadFile(ProfileFile()));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    (*v)["poll_interval"] = std::string(interval);
    WriteFile(ProfileFile(), base::json::Encode(*v, {.indent = 2, .trailing_newline = true}));
    ::chmod(ProfileFile().c_str(), 0600);
  }

  // The summary of repo_id in repo.list, if listed.
  std::optional<cv1::RepoSummary> Listed(const std::string& repo_id) {
    auto list = CallFor<cv1::RepoListResult>("repo.list", "{}");
    if (!list || !list->Repos) return std::nullopt;
    for (const cv1::RepoSummary& s : *list->Repos) {
      if (s.ID == repo_id) return s;
    }
    return std::nullopt;
  }
  // Whether the daemon has read the server's client view since it enrolled:
  // the server takes new repositories from it from then on.
  // The operation's record as the daemon reports it.
  std::optional<cv1::RepoLifecycleResult> Lifecycle(const std::string& operation_id) {
    cv1::RepoLifecycleStatusPayload ask;
    ask.OperationID = operation_id;
    return CallFor<cv1::RepoLifecycleResult>("repo.lifecycle_status", cv1::Marshal(ask));
  }
  bool HasClientView() {
    auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
    if (!st || !st->Activations) return false;
    return std::any_of(st->Activations->begin(), st->Activations->end(), [](const cv1::ActivationStatus& a) {
      return a.ServerID == kServerID && a.CanCreateRepositories && a.ViewGeneration > 0;
    });
  }

  // Enrols with the server at address through the contract: the begin with
  // the installation's e-mail address, the newest one-time code of the
  // server's outbox, the finish with the port the enrolment recorded. The
  // caller then waits for the client view (HasClientView).
  void Enrol(const server::test::LoopbackServer& server, const std::string& address, const fs::path& known_hosts) {
    const size_t codes_before = server.OneTimeCodes().size();
    cv1::ActivationBeginPayload begin;
    begin.ServerID = kServerID;
    begin.ServerAddress = address;
    begin.KnownHostsPath = known_hosts.string();
    begin.StateRoot = ProfileRoot().string();
    begin.Email = (name_.empty() ? "me" : name_) + "@example.org";
    auto begun = PatientCallFor<cv1::ActivationCommandResult>("activation.begin", cv1::Marshal(begin));
    ASSERT_TRUE(begun) << last_ << "\n" << Logs();
    EXPECT_EQ(begun->State, "otp_required");
    const std::vector<std::string> codes = server.OneTimeCodes();
    ASSERT_EQ(codes.size(), codes_before + 1);

    auto passport = deploy::LoadOnboardPassport(ProfileRoot(), {kServerID, address, known_hosts.string()});
    ASSERT_TRUE(passport.has_value()) << passport.error().Message();
    cv1::ActivationFinishPayload finish;
    finish.ServerID = kServerID;
    finish.ServerAddress = address;
    finish.KnownHostsPath = known_hosts.string();
    finish.StateRoot = ProfileRoot().string();
    finish.RemotePort = static_cast<int>(passport->RemotePort);
    finish.OTP = cv1::Secret(codes.back());
    auto finished = PatientCallFor<cv1::ActivationCommandResult>("activation.finish", cv1::Marshal(finish));
    ASSERT_TRUE(finished) << last_ << "\n" << Logs();
    EXPECT_EQ(finished->ServerID, kServerID);
    EXPECT_EQ(finished->State, "active") << last_;
    ASSERT_TRUE(fs::exists(ProfileFile()));
  }

  // The client identifier the enrolment gave this installation.
  std::string ClientID() const {
    auto v = base::json::Decode(ReadFile(ProfileFile()));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? v->value("client_id", "") : "";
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
inline fs::path WhaleGenerationFolder(const fs::path& state, const std::string& repo_id,
                                      const std::string& logical_path) {
  return state / "whales" / repo_id / base::Sha256Hex(logical_path);
}
inline int64_t WhaleDurableOffset(const fs::path& folder, const std::string& generation_id) {
  const fs::path file = folder / (generation_id + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) return -1;
  auto v = base::json::Decode(ReadFile(file));
  return v ? v->value("durable_offset", int64_t{-1}) : -1;
}
inline int64_t WhaleStoredBytes(const fs::path& folder, const std::string& generation_id) {
  std::error_code ec;
  const auto n = fs::file_size(folder / (generation_id + ".data"), ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// The folder of a repository in the server's state folder state, through
// its registry (empty while the registry names none).
inline fs::path ServerRepositoryOf(const fs::path& state, const std::string& repo_id) {
  const fs::path registry = state / "registry.json";
  std::error_code ec;
  if (!fs::exists(registry, ec)) return {};
  auto v = base::json::Decode(ReadFile(registry));
  if (!v || !v->contains("repositories")) return {};
  for (const auto& r : (*v)["repositories"]) {
    if (r.value("repo_id", "") == repo_id) return state / "repositories" / r.value("name", "");
  }
  return {};
}

// What the tests read of the server's repositories: svn and svnlook over
// file://, or the repository's files directly.
struct RepositoryReads {
  static std::string URL(const fs::path& repo) { return "file://" + repo.string(); }

  static int64_t Youngest(const fs::path& repo) {
    auto r = Tool({"svnlook", "youngest", repo.string()});
    if (!r.exit.Success()) return -1;
    return std::stoll(std::string(base::TrimSpace(r.stdout_data)));
  }
  // The youngest revision as the repository's own file says, without a
  // process: cheap enough to watch a commit land (-1 while unreadable).
  static int64_t HeadRevision(const fs::path& repo) {
    std::error_code ec;
    if (!fs::exists(repo / "db" / "current", ec)) return -1;
    const std::string text = ReadFile(repo / "db" / "current");
    const size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty()) return -1;
    return std::stoll(text.substr(0, digits));
  }
  // The file paths of the repository's head, each as often as listed.
  static std::vector<std::string> ListFiles(const fs::path& repo) {
    auto r = Tool({"svn", "list", "-R", URL(repo)});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    std::vector<std::string> out;
    for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
      if (!line.empty() && !line.ends_with("/")) out.emplace_back(line);
    }
    return out;
  }
  // `svn status` of the working copy, all of it, without the control
  // folder and the folder decoration the daemon keeps unversioned in its
  // root.
  static std::vector<std::string> StatusLines(const fs::path& folder) {
    auto r = Tool({"svn", "status", "--no-ignore", folder.string()});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    std::vector<std::string> out;
    for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
      if (line.empty() || line.ends_with(" " + (folder / ".tavrel").string()) ||
          line.ends_with(" " + (folder / "desktop.ini").string())) {
        continue;
      }
      out.emplace_back(line);
    }
    return out;
  }
  static std::string Cat(const fs::path& repo, const std::string& rel) {
    auto r = base::Run(base::Context::Background(),
                       base::ProcessSpec{.program = "svn", .args = {"cat", URL(repo) + "/" + rel}});
    return r.err && r.exit.Success() ? r.stdout_data : "";
  }
  static std::vector<LogEntry> Log(const fs::path& repo) {
    auto r = Tool({"svn", "log", "--xml", "-v", "--with-all-revprops", URL(repo)});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    return ParseLog(r.stdout_data);
  }

  // A watch of a repository's head for waits that read the repository
  // with a process: Moved is true once, at the first look and after each
  // new revision, so the wait runs that process only when there is
  // something new to read.
  class HeadWatch {
   public:
    explicit HeadWatch(fs::path repo) : repo_(std::move(repo)) {}
    bool Moved() {
      const int64_t now = HeadRevision(repo_);
      if (now == seen_) return false;
      seen_ = now;
      return true;
    }

   private:
    fs::path repo_;
    int64_t seen_ = -2;
  };

  // files files of a few hundred bytes, 100 to a folder.
  static std::map<std::string, std::string> FolderFiles(int files, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < files; ++i) {
      const std::string rel = base::Sprintf("%s%d/file-%03d.txt", prefix, i / 100, i);
      out[rel] = base::Sprintf("file %d of %s\n%s\n", i, prefix, std::string(200, static_cast<char>('a' + i % 26)));
    }
    return out;
  }
  static void Write(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) WriteFile(root / rel, text);
  }
};

// One installation and the user's server it enrols with.
class DaemonEndToEnd : public ::testing::Test, protected Installation, protected RepositoryReads {
 protected:
  void SetUp() override {
    auto bootstrap = deploy::BootstrapSigner();
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    server_.Admin("init", {});
    server_.UseBootstrapKey(bootstrap->AuthorizedKey());
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    address_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  void TearDown() override {
    Stop();
    KillLeftovers();
    server_.Stop();
  }

  // --- processes -----------------------------------------------------------

  // Starts a daemon (with env added to its environment) and waits until its
  // contract socket answers.
  void StartDaemon(const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(Start(env));
    ASSERT_TRUE(Eventually("the daemon answers system.hello", kAnswerLimit, [&] { return Answers(); }));
  }
  void StopDaemon() { Stop(); }
  void KillDaemon() { Kill(); }

  // Polls cond every step (250 ms unless told) until it holds or limit has
  // passed; gives up early when the daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    return WaitUntil(
        what, limit, cond, step, [&] { return Ended() ? Who() : std::string(); },
        [&] { return last_ + "\n" + Logs(); });
  }

  // --- the contract --------------------------------------------------------

  std::optional<cv1::RepoStatus> Status(const std::string& repo_id) {
    return CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
  }

  // --- the road --------------------------------------------------------------

  // Enrols the daemon with the server and waits until it has read the
  // server's client view.
  void Enrol() {
    ASSERT_NO_FATAL_FAILURE(Installation::Enrol(server_, address_, known_hosts_));
    ASSERT_EQ(server_.OneTimeCodes().size(), 1u);
    ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
  }

  // Enrols a daemon started with env, then starts it again following the
  // server every interval (its client view and its state lane alike), so
  // that what the server changes reaches it within seconds, not at the
  // default minute.
  void EnrolFollowingEvery(std::string_view interval, const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
    ASSERT_NO_FATAL_FAILURE(Enrol());
    StopDaemon();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(interval));
    ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
    // The server takes new repositories only from a daemon that read its view.
    ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
  }

  // Waits until the server's client view has named the repository's owner
  // realm: only the owner realm may manage it.
  void WaitOwnerKnown(const std::string& repo_id) {
    ASSERT_TRUE(Eventually("the client view names the owner realm", kRunLimit, [&] {
      auto st = Status(repo_id);
      return st && !st->OwnerRealmID.empty();
    }));
  }

  // The server's folder of a repository, through its registry.
  fs::path ServerRepository(const std::string& repo_id) const { return ServerRepositoryOf(server_.state(), repo_id); }
  // Every repository of the server's registry: its name by identifier.
  std::map<std::string, std::string> ServerRepositories() const {
    std::map<std::string, std::string> out;
    auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || !v->contains("repositories")) return out;
    for (const auto& r : (*v)["repositories"]) out[r.value("repo_id", "")] = r.value("name", "");
    return out;
  }

  // Asks the daemon to create a repository from folder (written with files
  // first); the operation identifier.
  void RequestCreate(const std::string& name, const std::map<std::string, std::string>& files, Attached& out,
                     std::string& operation_id) {
    out.folder = tmp_ / "desk" / name;
    Write(out.folder, files);
    cv1::RepoCreateRequestPayload req;
    req.ServerID = kServerID;
    req.DisplayName = name;
    req.LocalPath = out.folder.string();
    auto created = CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
    ASSERT_TRUE(created) << last_ << "\n" << Logs();
    ASSERT_FALSE(created->OperationID.empty()) << last_;
    operation_id = created->OperationID;
  }

  // Follows the operation until its folder is attached; a failed or
  // abandoned operation fails at once.
  void FollowToAttached(const std::string& operation_id, Attached& out) {
    cv1::RepoLifecycleResult now;
    bool broken = false;
    ASSERT_TRUE(Eventually("the operation is attached", kAttachLimit, [&] {
      auto r = Lifecycle(operation_id);
      if (!r) return false;
      now = *r;
      broken = now.State == "error" || now.State == "abandoned" || !now.LastError.empty();
      return now.State == "attached" || broken;
    }));
    ASSERT_FALSE(broken) << last_ << "\n" << Logs();
    ASSERT_FALSE(now.RepoID.empty()) << last_;
    out.repo_id = now.RepoID;
    EXPECT_EQ(fs::weakly_canonical(now.LocalPath), fs::weakly_canonical(out.folder));
  }

  // Waits until the daemon runs the repository read-write and online.
  void WaitRunning(const std::string& repo_id) {
    ASSERT_TRUE(Eventually("the repository runs", kRunLimit, [&] {
      auto s = Listed(repo_id);
      if (!s || !s->Attached || s->Access != "rw") return false;
      auto st = Status(repo_id);
      return st && st->State == "active" && st->Connectivity == "online";
    }));
  }

  // Asks the daemon to create a repository from folder (written with files
  // first), follows the operation until the folder is attached, and waits
  // until the daemon runs it.
  void CreateAndAttach(const std::string& name, const std::map<std::string, std::string>& files, Attached& out) {
    std::string operation_id;
    ASSERT_NO_FATAL_FAILURE(RequestCreate(name, files, out, operation_id));
    ASSERT_NO_FATAL_FAILURE(FollowToAttached(operation_id, out));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(out.repo_id));
    out.server_repo = ServerRepository(out.repo_id);
    ASSERT_FALSE(out.server_repo.empty()) << "the server's registry names no repository " << out.repo_id;
    std::vector<std::string> listed = ListFiles(out.server_repo);
    std::vector<std::string> want;
    for (const auto& [rel, text] : files) want.push_back(rel);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, want);
  }

  // Waits until every file of files stands on the server with its text.
  ::testing::AssertionResult Published(const Attached& repo, const std::map<std::string, std::string>& files,
                                       std::chrono::seconds limit = kPublishLimit) {
    HeadWatch head(repo.server_repo);
    return Eventually("the files are on the server", limit, [&] {
      if (!head.Moved()) return false;
      const std::vector<std::string> listed = ListFiles(repo.server_repo);
      const std::set<std::string> have(listed.begin(), listed.end());
      for (const auto& [rel, text] : files) {
        if (!have.contains(rel)) return false;
      }
      return true;
    });
  }

  const TempDir& tmp_ = home_.dir();
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
};

}  // namespace tavrel::cmd::testsupport
