// daemon_pair_e2e_test_support.hpp: the fixture of the end-to-end tests in
// which two installations share one user's server (test-only). A real
// tavrel-server runs on loopback; each installation has a home of its own
// (DaemonHome), its own daemon process and log, and enrols through its
// contract as its own client, in a realm of its own. The server's side is
// driven by its admin commands and read from its state folder directly.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/daemon_e2e_test_support.hpp"
#include "cmd/tavrel/daemon_home_test_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::cmd::testsupport {

// One installation: its home, its daemon and its contract client.
class Installation {
 public:
  explicit Installation(std::string name) : name_(std::move(name)) {
    client_.socket_path = home_.runtime() / "tavrel.sock";
    client_.timeout = 10s;
    client_.client_id = "daemon-pair-e2e-" + name_;
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& name() const { return name_; }
  const DaemonHome& home() const { return home_; }
  const fs::path& dir() const { return home_.dir().path(); }
  // The client-profile root: enrolments land there.
  fs::path ProfileRoot() const { return home_.state() / "servers"; }
  fs::path ProfileFile() const { return ProfileRoot() / kServerID / "client-profile.json"; }
  bool Running() const { return daemon_ && !daemon_->Ended(); }
  bool Ended() const { return daemon_ && daemon_->Ended(); }
  const std::string& last() const { return last_; }

  // Starts a daemon whose output goes to a log of its own; the caller waits
  // for its socket (Answers).
  void Start() {
    const fs::path log = dir() / ("daemon-" + std::to_string(logs_.size() + 1) + ".log");
    logs_.push_back(log);
    const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto child =
        base::Child::Start(home_.DaemonSpec(), {base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)});
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    daemon_.emplace(std::move(*child));
  }
  bool Answers() { return Call("system.hello", "{}").has_value(); }

  // An orderly stop (the terminate signal), else a kill.
  void Stop() {
    if (!daemon_) return;
    if (!daemon_->Ended()) ::kill(daemon_->pid(), SIGTERM);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << name_ << ": the daemon did not stop within " << kStopLimit.count() << " s\n" << Logs();
      daemon_->Kill();
      base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
    } else {
      EXPECT_TRUE(st->exited && st->code == 0) << name_ << " daemon: " << st->ToString() << "\n" << Logs();
    }
    daemon_.reset();
  }

  // Ends what a daemon of this installation left behind: the processes
  // whose environment names its runtime folder.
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
  std::string Logs() const {
    std::string out;
    std::error_code ec;
    for (const fs::path& log : logs_) {
      out += "--- " + name_ + " " + log.filename().string() + "\n" +
             Tail(fs::exists(log, ec) ? ReadFile(log) : "", 8000) + "\n";
    }
    return out;
  }

  // One request; its result, or a failure that carries the whole error body.
  base::Result<std::string> Call(std::string_view command, const std::string& payload, std::string_view repo_id = "") {
    auto r = client_.Exchange(base::Context::Background(), command, repo_id, payload);
    if (!r) {
      last_ = name_ + " " + std::string(command) + ": " + r.error().Message();
      return base::Fail(r.error());
    }
    if (r->status != cv1::kStatusOK) {
      std::string text = name_ + " " + std::string(command) + ": error";
      if (r->error) {
        text += " " + r->error->code + " " + r->error->message_key;
        for (const auto& [k, v] : r->error->details) text += " " + k + "=" + v;
      }
      last_ = text;
      return base::Fail(text);
    }
    last_ = name_ + " " + std::string(command) + ": " + r->result;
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
  // server (an enrolment checks the service repository out).
  template <class R>
  std::optional<R> PatientCallFor(std::string_view command, const std::string& payload) {
    const auto saved = client_.timeout;
    client_.timeout = 600s;
    auto r = CallFor<R>(command, payload);
    client_.timeout = saved;
    return r;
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

 private:
  std::string name_;
  DaemonHome home_;
  ipcclient::Client client_;
  std::optional<base::Child> daemon_;
  std::vector<fs::path> logs_;
  std::string last_;
};

// Whether the owner may write the file (false when it is missing).
inline bool OwnerWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}
// Whether anybody may write it.
inline bool AnyWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

class TwoInstallations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bootstrap = deploy::BootstrapSigner();
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    server_.Admin("init", {});
    server_.UseBootstrapKey(bootstrap->AuthorizedKey());
    // The name the reservation command gives the server to installations
    // enrolled without an invitation, as these are.
    server_.Admin("configure", {"--server-id", kServerID});
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    address_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  void TearDown() override {
    for (Installation* i : {&a_, &b_}) {
      i->Stop();
      i->KillLeftovers();
    }
    server_.Stop();
  }

  std::string Logs() const { return a_.Logs() + b_.Logs(); }
  std::string Last() const { return a_.last() + "\n" + b_.last(); }

  // Polls cond every step until it holds or limit has passed; gives up early
  // when a daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (cond()) return ::testing::AssertionSuccess();
      for (const Installation* i : {&a_, &b_}) {
        if (i->Ended()) {
          return ::testing::AssertionFailure() << i->name() << "'s daemon ended while waiting until " << what << "\n"
                                               << Last() << "\n"
                                               << Logs();
        }
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(step);
    }
    return ::testing::AssertionFailure() << "not within " << limit.count() << " s: " << what << "\n"
                                         << "last answers:\n"
                                         << Last() << "\n"
                                         << Logs();
  }

  // Starts the installation's daemon and waits until its socket answers.
  void Start(Installation& i) {
    ASSERT_NO_FATAL_FAILURE(i.Start());
    ASSERT_TRUE(Eventually(i.name() + "'s daemon answers system.hello", kAnswerLimit, [&] { return i.Answers(); }));
  }

  // Enrols the installation with the server through its contract: the begin
  // with an e-mail address, the newest one-time code of the server's outbox,
  // the finish with the port the enrolment recorded; then waits until the
  // daemon has the server's client view.
  void Enrol(Installation& i) {
    const size_t codes_before = server_.OneTimeCodes().size();
    cv1::ActivationBeginPayload begin;
    begin.ServerID = kServerID;
    begin.ServerAddress = address_;
    begin.KnownHostsPath = known_hosts_.string();
    begin.StateRoot = i.ProfileRoot().string();
    begin.Email = i.name() + "@example.org";
    auto begun = i.PatientCallFor<cv1::ActivationCommandResult>("activation.begin", cv1::Marshal(begin));
    ASSERT_TRUE(begun) << i.last() << "\n" << i.Logs();
    EXPECT_EQ(begun->State, "otp_required");
    const std::vector<std::string> codes = server_.OneTimeCodes();
    ASSERT_EQ(codes.size(), codes_before + 1);

    auto passport = deploy::LoadOnboardPassport(i.ProfileRoot(), {kServerID, address_, known_hosts_.string()});
    ASSERT_TRUE(passport.has_value()) << passport.error().Message();
    cv1::ActivationFinishPayload finish;
    finish.ServerID = kServerID;
    finish.ServerAddress = address_;
    finish.KnownHostsPath = known_hosts_.string();
    finish.StateRoot = i.ProfileRoot().string();
    finish.RemotePort = static_cast<int>(passport->RemotePort);
    finish.OTP = cv1::Secret(codes.back());
    auto finished = i.PatientCallFor<cv1::ActivationCommandResult>("activation.finish", cv1::Marshal(finish));
    ASSERT_TRUE(finished) << i.last() << "\n" << i.Logs();
    EXPECT_EQ(finished->State, "active") << i.last();
    ASSERT_TRUE(fs::exists(i.ProfileFile()));
    ASSERT_NO_FATAL_FAILURE(WaitForView(i));
  }

  void WaitForView(Installation& i) {
    ASSERT_TRUE(Eventually(i.name() + " has the server's client view", kRunLimit, [&] {
      auto st = i.CallFor<cv1::SystemStatusResult>("system.status", "{}");
      if (!st || !st->Activations) return false;
      return std::any_of(st->Activations->begin(), st->Activations->end(), [](const cv1::ActivationStatus& a) {
        return a.ServerID == kServerID && a.CanCreateRepositories && a.ViewGeneration > 0;
      });
    }));
  }

  // Makes the enrolled installation follow the server every interval (the
  // client view and the state lane alike): the profile it keeps for the
  // server says so, and a daemon reads it when it starts.
  void FollowEvery(Installation& i, std::string_view interval) {
    auto v = base::json::Decode(ReadFile(i.ProfileFile()));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    (*v)["poll_interval"] = std::string(interval);
    WriteFile(i.ProfileFile(), base::json::Encode(*v, {.indent = 2, .trailing_newline = true}));
    ::chmod(i.ProfileFile().c_str(), 0600);
  }

  // The client and realm the server registered for the installation.
  std::string ClientID(const Installation& i) const {
    auto v = base::json::Decode(ReadFile(i.ProfileFile()));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? v->value("client_id", "") : "";
  }
  std::string RealmID(const Installation& i) const {
    const std::string client = ClientID(i);
    auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || !v->contains("clients")) return "";
    for (const auto& c : (*v)["clients"]) {
      if (c.value("client_id", "") == client) return c.value("realm_id", "");
    }
    return "";
  }
  fs::path ServerRepository(const std::string& name) const { return server_.state() / "repositories" / name; }

  // Offers repo_id to the installation at folder and follows the attachment
  // until the daemon runs it read-write and online.
  void Attach(Installation& i, const std::string& repo_id, const fs::path& folder) {
    ASSERT_TRUE(Eventually(i.name() + " offers the repository", kRunLimit, [&] {
      auto s = i.Listed(repo_id);
      return s && !s->Attached && s->Access == "rw";
    }));
    cv1::RepoAttachIntentPayload intent;
    intent.ServerID = kServerID;
    intent.RepoID = repo_id;
    intent.LocalPath = folder.string();
    auto intended = i.CallFor<cv1::RepoLifecycleResult>("repo.attach_intent", cv1::Marshal(intent));
    ASSERT_TRUE(intended) << i.last() << "\n" << i.Logs();
    cv1::RepoAttachApprovePayload approve;
    approve.OperationID = intended->OperationID;
    approve.ServerID = kServerID;
    approve.RepoID = repo_id;
    // Until the projection settles the daemon answers "try again".
    ASSERT_TRUE(Eventually(i.name() + " approves the attachment", kRunLimit, [&] {
      return i.CallFor<cv1::RepoLifecycleResult>("repo.attach_approve", cv1::Marshal(approve)).has_value();
    }));
    cv1::RepoLifecycleResult done;
    ASSERT_NO_FATAL_FAILURE(FollowToAttached(i, intended->OperationID, done));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(i, repo_id));
  }

  // Asks the installation to make a repository of a new folder on its desk
  // holding files, follows the creation until the folder is attached and
  // waits until the daemon runs it; the repository's identifier.
  void Create(Installation& i, const std::string& name, const std::map<std::string, std::string>& files,
              std::string& repo_id) {
    const fs::path folder = i.dir() / "desk" / name;
    for (const auto& [rel, text] : files) WriteFile(folder / rel, text);
    cv1::RepoCreateRequestPayload req;
    req.ServerID = kServerID;
    req.DisplayName = name;
    req.LocalPath = folder.string();
    auto created = i.CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
    ASSERT_TRUE(created) << i.last() << "\n" << i.Logs();
    cv1::RepoLifecycleResult done;
    ASSERT_NO_FATAL_FAILURE(FollowToAttached(i, created->OperationID, done));
    ASSERT_FALSE(done.RepoID.empty()) << i.last();
    repo_id = done.RepoID;
    ASSERT_NO_FATAL_FAILURE(WaitRunning(i, repo_id));
  }

  // Follows a lifecycle operation until its folder is attached; a failed or
  // abandoned operation fails at once.
  void FollowToAttached(Installation& i, const std::string& operation_id, cv1::RepoLifecycleResult& out) {
    bool broken = false;
    ASSERT_TRUE(Eventually(i.name() + " attached the folder", kAttachLimit, [&] {
      cv1::RepoLifecycleStatusPayload ask;
      ask.OperationID = operation_id;
      auto r = i.CallFor<cv1::RepoLifecycleResult>("repo.lifecycle_status", cv1::Marshal(ask));
      if (!r) return false;
      out = *r;
      broken = r->State == "error" || r->State == "abandoned" || !r->LastError.empty();
      return r->State == "attached" || broken;
    }));
    ASSERT_FALSE(broken) << i.last() << "\n" << i.Logs();
  }

  // Waits until the installation runs the repository read-write and online.
  void WaitRunning(Installation& i, const std::string& repo_id) {
    ASSERT_TRUE(Eventually(i.name() + " runs the repository", kRunLimit, [&] {
      auto s = i.Listed(repo_id);
      if (!s || !s->Attached || s->Access != "rw") return false;
      auto st = i.CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
      return st && st->State == "active" && st->Connectivity == "online";
    }));
  }

  TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
  Installation a_{"ann"};
  Installation b_{"bob"};
};

}  // namespace tavrel::cmd::testsupport
