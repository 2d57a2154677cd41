// driver.hpp: drives one installation's daemon and the user's server it
// publishes to through crashes (test-only): publications asked for through
// the contract, SIGKILLs of the daemon or the server, restarts, and the
// wait until the daemon has settled, resolving a held commit through the
// contract's recovery plan as a user would.
//
// Built on the end-to-end rig of the daemon (internal/testing/daemon): a
// test program that uses it links tavrel_testing_daemon and depends on the
// programs that rig starts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/syncharness/checks.hpp"
#include "internal/syncharness/model.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::syncharness {

// What a crash takes down.
enum class Crash {
  kDaemonGroup,  // the daemon's process group and every helper it started
  kDaemonAlone,  // the daemon only; its helpers end as the system ends them
  kServer,       // the user's server
};
inline std::string_view CrashName(Crash c) {
  switch (c) {
    case Crash::kDaemonGroup: return "daemon-group";
    case Crash::kDaemonAlone: return "daemon-alone";
    case Crash::kServer: return "server";
  }
  return "?";
}

// The figures of a run of crashes.
struct Figures {
  int kills = 0;
  int lost = 0;        // changes that never reached the head
  int duplicated = 0;  // changes or commit identifiers committed more than once
  int frozen = 0;      // times the repository did not settle and offered no way out
  int held_resolved = 0;
  int rebuilt = 0;  // times a held commit's plan rebuilt the copy from the server
  std::string Line() const {
    return base::Sprintf("kills=%d lost=%d duplicated=%d frozen=%d held_resolved=%d rebuilt=%d", kills, lost,
                         duplicated, frozen, held_resolved, rebuilt);
  }
};

// One repo.publish sent on a connection of its own from a thread of its
// own, so that the caller can crash things while it runs; the destructor
// breaks it off and joins.
class Publication {
 public:
  Publication(std::filesystem::path socket, std::string repo_id, std::string comment) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread(
        [this, ctx, socket = std::move(socket), repo_id = std::move(repo_id), comment = std::move(comment)] {
          ipcclient::Client client;
          client.socket_path = socket;
          client.timeout = std::chrono::seconds(30);
          client.client_id = "sync-harness";
          contract::v1::RepoPublishPayload payload;
          payload.Comment = comment;
          auto r = client.Exchange(ctx, "repo.publish", repo_id, contract::v1::Marshal(payload));
          std::string answer;
          bool ok = false;
          if (!r) {
            answer = r.error().Message();
          } else if (r->status == contract::v1::kStatusOK) {
            ok = true;
            answer = r->result;
          } else {
            answer = r->error ? r->error->code + " " + r->error->message_key : r->status;
            if (r->error) {
              for (const auto& [k, v] : r->error->details) answer += " " + k + "=" + v;
            }
          }
          std::lock_guard lock(mu_);
          answer_ = std::move(answer);
          ok_ = ok;
          took_ = std::chrono::steady_clock::now() - started_;
          done_ = true;
          cv_.notify_all();
        });
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication() {
    cancel_();
    thread_.join();
  }

  // Waits up to d for the answer; whether it came.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  bool Ok() {
    std::lock_guard lock(mu_);
    return ok_;
  }
  std::string Answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }
  std::chrono::steady_clock::duration Took() {
    std::lock_guard lock(mu_);
    return took_;
  }

 private:
  base::CancelFunc cancel_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::string answer_;
  std::chrono::steady_clock::duration took_{};
  std::thread thread_;
};

// A tavrel-svn helper a daemon runs: its process and the command it runs.
struct Helper {
  pid_t pid = 0;
  std::string verb;
};

// The whole of a /proc file ("" when it cannot be read).
inline std::string ProcFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether pid has ended: gone, or a zombie its parent has not reaped yet.
inline bool ProcessEnded(pid_t pid) {
  const std::string stat = ProcFile(base::Sprintf("/proc/%d/stat", pid));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// A process held stopped (SIGSTOP) while this lives and let go (SIGCONT)
// whatever ends the scope, a failed assertion included: no test leaves a
// stopped process behind.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  ~StoppedProcess() { Continue(); }
  bool stopped() const { return stopped_; }
  void Continue() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_;
};

// How a wait for the daemon to settle ended.
struct Settled {
  bool ok = false;      // the head is the model and nothing is pending or held
  bool frozen = false;  // not ok, and the daemon still holds or cannot publish what it has
  // Not ok: a held commit's plan rebuilt the copy from the server, the local
  // files kept aside; the user puts their work back before the copy can.
  bool rebuilt = false;
  HeadDiff diff;    // the last comparison of the head with the model
  std::string why;  // what the daemon said last, when not ok
};

class Driver {
 public:
  using Installation = testing::daemon::Installation;
  using Attached = testing::daemon::Attached;

  // daemon_env: added to the environment of every daemon StartDaemon starts.
  Driver(Installation& inst, server::test::LoopbackServer& server, Attached repo, std::filesystem::path scratch,
         std::vector<std::string> daemon_env = {})
      : inst_(inst),
        server_(server),
        repo_(std::move(repo)),
        scratch_(std::move(scratch)),
        daemon_env_(std::move(daemon_env)) {}

  const Attached& repo() const { return repo_; }
  // Makes Settle end (rebuilt) once a held commit's plan has rebuilt the
  // copy, for a caller that puts the user's work back itself.
  void StopAtRebuild() { stop_at_rebuild_ = true; }
  int held_resolved() const { return held_resolved_; }

  // Starts a daemon and waits until its contract socket answers.
  ::testing::AssertionResult StartDaemon() {
    inst_.Start(daemon_env_);
    if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the daemon did not start";
    return testing::daemon::WaitUntil(
        "the daemon answers", std::chrono::seconds(120), [&] { return inst_.Answers(); },
        std::chrono::milliseconds(100), [&] { return inst_.Ended() ? std::string("the daemon") : std::string(); },
        [&] { return inst_.last() + "\n" + inst_.Logs(4000); });
  }

  // The tavrel-svn helpers the installation's daemon runs now: the
  // processes of the helper's program whose environment names the
  // installation's runtime folder (a helper leads a process group of its
  // own, so the daemon's group does not hold it).
  std::vector<Helper> Helpers() const {
    const std::string mark = "XDG_RUNTIME_DIR=" + inst_.home().runtime().string();
    std::vector<Helper> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const std::string exe = std::filesystem::read_symlink(e.path() / "exe", link_ec).filename().string();
      // " (deleted)" follows the name of a program replaced since it started.
      if (link_ec || !(exe == "tavrel-svn" || exe.starts_with("tavrel-svn "))) continue;
      const std::string env = ProcFile(e.path() / "environ");
      bool ours = false;
      for (std::string_view v : base::SplitAt(env, std::string_view("\0", 1))) ours = ours || v == mark;
      if (!ours) continue;
      const std::string cmdline = ProcFile(e.path() / "cmdline");
      const std::vector<std::string_view> argv = base::SplitAt(cmdline, std::string_view("\0", 1));
      out.push_back({.pid = static_cast<pid_t>(std::stol(name)), .verb = argv.size() > 1 ? std::string(argv[1]) : ""});
    }
    return out;
  }

  // A helper seen within limit, looked for every few milliseconds (helpers
  // run for moments): at once one running prefer's first command, else at
  // the limit the one seen running the earliest of prefer's commands, else
  // the first of any seen, else none.
  std::optional<Helper> WaitForHelper(std::chrono::milliseconds limit, const std::vector<std::string>& prefer) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<Helper> best;
    size_t best_rank = prefer.size() + 1;
    for (;;) {
      for (Helper& h : Helpers()) {
        const auto at = std::find(prefer.begin(), prefer.end(), h.verb);
        const size_t rank = static_cast<size_t>(at - prefer.begin());
        if (rank == 0) return h;
        // A helper seen earlier may have ended by now; a later one of the
        // same rank is likelier to be running still.
        if (rank <= best_rank) {
          best = h;
          best_rank = rank;
        }
      }
      if (std::chrono::steady_clock::now() >= until) {
        if (best && ProcessEnded(best->pid)) best.reset();
        return best;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Publication asked for now, answered in the background.
  std::unique_ptr<Publication> Publish(const std::string& comment) {
    return std::make_unique<Publication>(inst_.home().runtime() / "tavrel.sock", repo_.repo_id, comment);
  }

  // Crashes what c names; a crashed server is serving again on its port
  // when this returns, a crashed daemon is not running.
  void CrashNow(Crash c) {
    switch (c) {
      case Crash::kDaemonGroup:
        inst_.KillGroup();
        // The helpers lead process groups of their own.
        inst_.KillLeftovers();
        break;
      case Crash::kDaemonAlone: inst_.Kill(); break;
      case Crash::kServer: {
        const int port = server_.port();
        server_.Stop();
        server_.Start(port);
        break;
      }
    }
  }

  // The daemon's pending changes, all kinds together.
  static int Pending(const contract::v1::RepoStatus& st) {
    return st.Pending.Added + st.Pending.Modified + st.Pending.Deleted + st.Pending.Renamed +
           st.Pending.RenameUncertain;
  }

  // Waits until the daemon has settled: the head is the model (strict:
  // deletions and renames the daemon has not noticed yet count too), nothing
  // is pending and no commit is held. A held commit that offers a recovery
  // plan has the plan applied; what is pending is published every few
  // seconds, as a user pressing "publish" would. limit bounds a failure only.
  Settled Settle(const Model& model, bool strict, std::chrono::seconds limit, const std::string& comment) {
    return Settle([&](const HeadTree& head) { return CompareHead(model, head); }, strict, limit, comment);
  }

  // The same against a comparison of the head of one's own: a copy that
  // shares its repository with others answers for its own part of it.
  Settled Settle(const std::function<HeadDiff(const HeadTree&)>& compare, bool strict, std::chrono::seconds limit,
                 const std::string& comment) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    Settled out;
    std::unique_ptr<Publication> pub;
    clock::time_point last_publish{};
    int64_t seen = -2;
    bool compared = false;
    std::string said;
    for (;;) {
      if (inst_.Ended()) {
        out.why = "the daemon ended\n" + inst_.Logs(4000);
        return out;
      }
      if (const int64_t head = testing::daemon::RepositoryReads::HeadRevision(repo_.server_repo); head != seen) {
        auto tree = ReadHead(repo_.server_repo, scratch_);
        if (tree) {
          seen = head;
          out.diff = compare(*tree);
          compared = true;
        } else {
          said = tree.error().Message();
        }
      }
      auto st = inst_.CallFor<contract::v1::RepoStatus>("repo.status", "{}", repo_.repo_id);
      const bool publishing = pub && !pub->Done();
      if (pub && !publishing && !pub->Ok()) said = "publish: " + pub->Answer();
      if (!st) said = inst_.last();
      const int pending = st ? Pending(*st) : -1;
      if (st && st->CommitRecoveryRequired && !publishing) {
        if (Resolve(said) == kRebuildChoice && stop_at_rebuild_) {
          if (::testing::AssertionResult back = AwaitRebuiltInstance(deadline); !back) {
            out.frozen = true;
            out.why = back.message();
            return out;
          }
          out.rebuilt = true;
          out.why = "the copy was rebuilt from the server";
          return out;
        }
        seen = -2;  // what the copy should hold may have changed with it
      } else if (st && !publishing && st->Pending.RenameUncertain > 0 &&
                 (st->State == "degraded" || said.find("intent.ambiguous") != std::string::npos)) {
        // A publication held on changes it cannot prove: the user's way out
        // is the intent plan, taken once the daemon has said so (its status
        // shows the hold, or a publication answered with it).
        ResolveIntent(said);
      } else if (st && compared && out.diff.Matches(strict) && pending == 0 && !publishing && st->State == "active") {
        out.ok = true;
        return out;
      } else if (st && !publishing && st->State == "active" && st->Connectivity == "online") {
        const auto every = pending > 0 ? std::chrono::seconds(5) : std::chrono::seconds(30);
        if (clock::now() - last_publish >= every && (pending > 0 || !out.diff.Matches(strict))) {
          pub = Publish(comment);
          last_publish = clock::now();
        }
      }
      if (clock::now() >= deadline) {
        out.frozen = !st || st->CommitRecoveryRequired || pending > 0 || st->State != "active";
        out.why = base::Sprintf("not settled within %d s; status: %s\nlast word: %s\n%s", limit.count(),
                                st ? base::Sprintf("state=%s connectivity=%s pending=%d recovery_required=%t",
                                                   st->State, st->Connectivity, pending, st->CommitRecoveryRequired)
                                   : std::string("none"),
                                said, inst_.Logs(4000));
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

 private:
  // The recovery choice that rebuilds the working copy from the server and
  // keeps the local files aside.
  static constexpr std::string_view kRebuildChoice = "server_rebuild_preserve_local";

  // The apply of a rebuild answers once the old instance has stopped and the
  // new one was asked to start. Files the user puts back before the new
  // instance's scanner has taken its baseline would be taken by it as they
  // are: the caller puts them back only once the new instance's scanner
  // knows the copy. Its size is known only past the baseline, and the old
  // instance's scanner left the repository's record when it stopped.
  ::testing::AssertionResult AwaitRebuiltInstance(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    return testing::daemon::WaitUntil(
        "the rebuilt copy's instance runs past its baseline", std::max(left, std::chrono::seconds(1)),
        [&] {
          auto st = inst_.CallFor<contract::v1::RepoStatus>("repo.status", "{}", repo_.repo_id);
          return st && st->State != "stopping" && st->WorkingCopySizeKnown;
        },
        std::chrono::milliseconds(100), [&] { return inst_.Ended() ? std::string("the daemon") : std::string(); },
        [&] { return inst_.last() + "\n" + inst_.Logs(4000); });
  }

  // A held commit: its recovery plan, applied as offered; the choice applied
  // ("" when none was).
  std::string Resolve(std::string& said) {
    return Apply<contract::v1::CommitRecoveryPlan, contract::v1::CommitRecoveryApplyPayload,
                 contract::v1::CommitRecoveryApplyResult>("repo.commit_recovery", "plan", said);
  }

  // Ambiguous local changes: the intent plan, applied as offered.
  void ResolveIntent(std::string& said) {
    Apply<contract::v1::IntentPlan, contract::v1::IntentApplyPayload, contract::v1::IntentApplyResult>(
        "repo.intent", "intent plan", said);
  }

  // Asks command + ".plan" and applies its offered choice with ".apply";
  // the choice applied ("" when none was).
  template <class Plan, class Payload, class Result>
  std::string Apply(const std::string& command, std::string_view what, std::string& said) {
    auto plan = inst_.CallFor<Plan>(command + ".plan", "{}", repo_.repo_id);
    if (!plan) {
      said = inst_.last();
      Unresolved(what, said);
      return "";
    }
    Payload apply;
    apply.PlanID = plan->PlanID;
    apply.Choice = plan->Choice;
    auto applied = inst_.CallFor<Result>(command + ".apply", contract::v1::Marshal(apply), repo_.repo_id);
    if (!applied) {
      said = inst_.last();
      Unresolved(what, said + " (choice " + plan->Choice + ")");
      return "";
    }
    said.clear();
    ++held_resolved_;
    std::cout << "  held, resolved: " << what << " " << plan->Choice << " -> " << applied->State << std::endl;
    return plan->Choice;
  }

  // A held commit or intent the plan did not resolve, said once per answer:
  // an apply whose answer is lost may still have done its work.
  void Unresolved(std::string_view what, const std::string& said) {
    if (said == unresolved_) return;
    unresolved_ = said;
    std::cout << "  held, not resolved: " << what << ": " << said << std::endl;
  }

  Installation& inst_;
  server::test::LoopbackServer& server_;
  Attached repo_;
  std::filesystem::path scratch_;
  std::vector<std::string> daemon_env_;
  int held_resolved_ = 0;
  std::string unresolved_;
  bool stop_at_rebuild_ = false;
};

}  // namespace tavrel::syncharness
