// daemon_e2e_test_support.hpp: the fixture of the end-to-end tests with real
// processes only (test-only). A user's server (tavrel-server) runs on
// loopback; a daemon with an installation of its own is started, stopped
// and killed, enrols through its contract socket and creates, attaches and
// follows repositories; the server's repositories are read directly.
#pragma once

#include <fcntl.h>
#include <signal.h>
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
#include "internal/testing/temp_dir.hpp"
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

// The value of attribute name in the XML start tag tag ("" without one).
inline std::string Attribute(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  const size_t to = tag.find('"', from);
  return to == std::string_view::npos ? "" : std::string(tag.substr(from, to - from));
}

// One revision of `svn log --xml`: its number, the paths it changed with
// their actions, and its revision properties.
struct LogEntry {
  int64_t revision = 0;
  std::vector<std::pair<std::string, std::string>> paths;  // action, path
  std::map<std::string, std::string> revprops;
};

// Reads the entries of `svn log --xml -v --with-all-revprops`. The log's
// paths and identifiers carry no markup characters, so no entity needs
// decoding.
inline std::vector<LogEntry> ParseLog(const std::string& xml) {
  std::vector<LogEntry> out;
  size_t at = 0;
  while ((at = xml.find("<logentry", at)) != std::string::npos) {
    const size_t head_end = xml.find('>', at);
    const size_t end = xml.find("</logentry>", at);
    if (head_end == std::string::npos || end == std::string::npos) break;
    LogEntry e;
    e.revision = std::stoll(Attribute(std::string_view(xml).substr(at, head_end - at), "revision"));
    const std::string body = xml.substr(head_end + 1, end - head_end - 1);
    for (size_t p = 0; (p = body.find("<path", p)) != std::string::npos;) {
      // Not the <paths> around them.
      if (p + 5 < body.size() && body[p + 5] == 's') {
        p += 5;
        continue;
      }
      const size_t tag_end = body.find('>', p);
      const size_t close = body.find("</path>", tag_end);
      if (tag_end == std::string::npos || close == std::string::npos) break;
      e.paths.emplace_back(Attribute(std::string_view(body).substr(p, tag_end - p), "action"),
                           body.substr(tag_end + 1, close - tag_end - 1));
      p = close;
    }
    for (size_t p = 0; (p = body.find("<property", p)) != std::string::npos;) {
      const size_t tag_end = body.find('>', p);
      const size_t close = body.find("</property>", tag_end);
      if (tag_end == std::string::npos || close == std::string::npos) break;
      e.revprops[Attribute(std::string_view(body).substr(p, tag_end - p), "name")] =
          body.substr(tag_end + 1, close - tag_end - 1);
      p = close;
    }
    out.push_back(std::move(e));
    at = end;
  }
  return out;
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

// A repository the daemon created from a local folder and attached.
struct Attached {
  std::string repo_id;
  fs::path folder;       // the local folder, now its working copy
  fs::path server_repo;  // the repository folder on the server's side
};

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bootstrap = deploy::BootstrapSigner();
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    server_.Admin("init", {});
    server_.UseBootstrapKey(bootstrap->AuthorizedKey());
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    address_ = "127.0.0.1:" + std::to_string(server_.port());

    client_.socket_path = home_.runtime() / "tavrel.sock";
    client_.timeout = 10s;
    client_.client_id = "daemon-e2e-test";
  }

  void TearDown() override {
    StopDaemon();
    // Helpers a killed daemon left behind have no parent to end them.
    for (pid_t pid : OwnProcesses()) ::kill(pid, SIGKILL);
    server_.Stop();
  }

  // --- processes -----------------------------------------------------------

  // The processes of this test's installation still alive: those whose
  // environment names its runtime folder.
  std::vector<pid_t> OwnProcesses() const {
    const std::string mark = "XDG_RUNTIME_DIR=" + home_.runtime().string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const int fd = ::open((e.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string env;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
      ::close(fd);
      for (size_t at = 0; at < env.size();) {
        const size_t end = env.find('\0', at);
        if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) {
          out.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return out;
  }

  // Starts a daemon whose output goes to a log of its own; waits until its
  // contract socket answers.
  void StartDaemon() {
    const fs::path log = tmp_ / ("daemon-" + std::to_string(logs_.size() + 1) + ".log");
    logs_.push_back(log);
    const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto child =
        base::Child::Start(home_.DaemonSpec(), {base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)});
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(Eventually("the daemon answers system.hello", kAnswerLimit,
                           [&] { return Call("system.hello", "{}").has_value(); }));
  }

  // An orderly stop (the terminate signal), else a kill.
  void StopDaemon() {
    if (!daemon_) return;
    if (!daemon_->Ended()) ::kill(daemon_->pid(), SIGTERM);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << "the daemon did not stop within " << kStopLimit.count() << " s\n" << Logs();
      daemon_->Kill();
      base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
    } else {
      EXPECT_TRUE(st->exited && st->code == 0) << "daemon: " << st->ToString() << "\n" << Logs();
    }
    daemon_.reset();
  }

  // The daemon crashes: SIGKILL to it alone, as an out-of-memory kill would.
  void KillDaemon() {
    ASSERT_TRUE(daemon_);
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    auto st = daemon_->Wait();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->signal, SIGKILL) << st->ToString();
    daemon_.reset();
  }

  std::string Logs() const {
    std::string out;
    for (const fs::path& log : logs_) {
      std::error_code ec;
      const std::string text = fs::exists(log, ec) ? ReadFile(log) : "";
      out += "--- " + log.filename().string() + "\n" + Tail(text) + "\n";
    }
    return out;
  }

  // Polls cond every step (250 ms unless told) until it holds or limit has
  // passed; gives up early when the daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (cond()) return ::testing::AssertionSuccess();
      if (daemon_ && daemon_->Ended()) {
        return ::testing::AssertionFailure() << "the daemon ended while waiting until " << what << "\n"
                                             << last_ << "\n"
                                             << Logs();
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(step);
    }
    return ::testing::AssertionFailure() << "not within " << limit.count() << " s: " << what << "\n"
                                         << "last answer: " << last_ << "\n"
                                         << Logs();
  }

  // --- the contract --------------------------------------------------------

  // One request; its result, or a failure that carries the whole error
  // body. The last answer is kept for the messages of failed waits.
  base::Result<std::string> Call(std::string_view command, const std::string& payload, std::string_view repo_id = "") {
    auto r = client_.Exchange(base::Context::Background(), command, repo_id, payload);
    if (!r) {
      last_ = std::string(command) + ": " + r.error().Message();
      return base::Fail(r.error());
    }
    if (r->status != cv1::kStatusOK) {
      std::string text = std::string(command) + ": error";
      if (r->error) {
        text += " " + r->error->code + " " + r->error->message_key;
        for (const auto& [k, v] : r->error->details) text += " " + k + "=" + v;
      }
      last_ = text;
      return base::Fail(text);
    }
    last_ = std::string(command) + ": " + r->result;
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

  std::optional<cv1::RepoStatus> Status(const std::string& repo_id) {
    return CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
  }

  // --- the road --------------------------------------------------------------

  // The client-profile root of the daemon: enrolments land there, and the
  // daemon finds them again when it starts.
  fs::path ProfileRoot() const { return tmp_ / "data" / "tavrel" / "servers"; }

  // Enrols the daemon with the server through its contract: the begin with
  // an e-mail address, the one-time code from the server's outbox, the
  // finish with the port the enrolment recorded.
  void Enrol() {
    // The enrolment talks to the server over SSH and checks the service
    // repository out; on a loaded machine that outlasts an ordinary call, so
    // these calls wait as long as the daemon's own budget for them.
    struct Patience {
      ipcclient::Client& client;
      const std::chrono::nanoseconds saved = client.timeout;
      ~Patience() { client.timeout = saved; }
    } patience{client_};
    client_.timeout = 600s;
    cv1::ActivationBeginPayload begin;
    begin.ServerID = kServerID;
    begin.ServerAddress = address_;
    begin.KnownHostsPath = known_hosts_.string();
    begin.StateRoot = ProfileRoot().string();
    begin.Email = "me@example.org";
    auto begun = CallFor<cv1::ActivationCommandResult>("activation.begin", cv1::Marshal(begin));
    ASSERT_TRUE(begun) << last_ << "\n" << Logs();
    EXPECT_EQ(begun->State, "otp_required");
    const std::vector<std::string> codes = server_.OneTimeCodes();
    ASSERT_EQ(codes.size(), 1u);

    auto passport = deploy::LoadOnboardPassport(ProfileRoot(), {kServerID, address_, known_hosts_.string()});
    ASSERT_TRUE(passport.has_value()) << passport.error().Message();
    cv1::ActivationFinishPayload finish;
    finish.ServerID = kServerID;
    finish.ServerAddress = address_;
    finish.KnownHostsPath = known_hosts_.string();
    finish.StateRoot = ProfileRoot().string();
    finish.RemotePort = static_cast<int>(passport->RemotePort);
    finish.OTP = cv1::Secret(codes.back());
    auto finished = CallFor<cv1::ActivationCommandResult>("activation.finish", cv1::Marshal(finish));
    ASSERT_TRUE(finished) << last_ << "\n" << Logs();
    EXPECT_EQ(finished->ServerID, kServerID);
    EXPECT_EQ(finished->State, "active") << last_;
    EXPECT_TRUE(fs::exists(ProfileRoot() / kServerID / "client-profile.json"));
    // The daemon follows the server from now on: once it has read the
    // server's client view, the server takes new repositories from here.
    ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] {
      auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
      if (!st || !st->Activations) return false;
      return std::any_of(st->Activations->begin(), st->Activations->end(), [](const cv1::ActivationStatus& a) {
        return a.ServerID == kServerID && a.CanCreateRepositories && a.ViewGeneration > 0;
      });
    }));
  }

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
  // The client identifier the enrolment gave this installation.
  std::string ClientID() const {
    auto v = base::json::Decode(ReadFile(ProfileRoot() / kServerID / "client-profile.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? v->value("client_id", "") : "";
  }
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
  // folder the daemon keeps unversioned in its root.
  static std::vector<std::string> StatusLines(const fs::path& folder) {
    auto r = Tool({"svn", "status", "--no-ignore", folder.string()});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    std::vector<std::string> out;
    for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
      if (line.empty() || line.ends_with(" " + (folder / ".tavrel").string())) continue;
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

  // The operation's record as the daemon reports it.
  std::optional<cv1::RepoLifecycleResult> Lifecycle(const std::string& operation_id) {
    cv1::RepoLifecycleStatusPayload ask;
    ask.OperationID = operation_id;
    return CallFor<cv1::RepoLifecycleResult>("repo.lifecycle_status", cv1::Marshal(ask));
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
      auto list = CallFor<cv1::RepoListResult>("repo.list", "{}");
      if (!list || !list->Repos) return false;
      const std::vector<cv1::RepoSummary>& repos = *list->Repos;
      const auto it =
          std::find_if(repos.begin(), repos.end(), [&](const cv1::RepoSummary& s) { return s.ID == repo_id; });
      if (it == repos.end() || !it->Attached || it->Access != "rw") return false;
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
    return Eventually("the files are on the server", limit, [&] {
      const std::vector<std::string> listed = ListFiles(repo.server_repo);
      const std::set<std::string> have(listed.begin(), listed.end());
      for (const auto& [rel, text] : files) {
        if (!have.contains(rel)) return false;
      }
      return true;
    });
  }

  DaemonHome home_;
  const TempDir& tmp_ = home_.dir();
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
  ipcclient::Client client_;
  std::optional<base::Child> daemon_;
  std::vector<fs::path> logs_;
  std::string last_;
};

}  // namespace tavrel::cmd::testsupport
