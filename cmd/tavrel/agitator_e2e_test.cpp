// agitator_e2e_test.cpp: random work and faults in two or three
// installations, each in a realm of its own, that share one read-write
// repository on one user's server (the first realm's, granted to the
// others), with an outside client committing into it now and then. A plan
// drawn from a seed creates, rewrites, cuts, extends, deletes, renames and
// moves files and folders in every copy, renames them to their own names in
// another letter case, makes files of a few mebibytes and files under names
// the portable-name rules refuse, rewrites one shared file in two at once,
// commits from outside with svnmucc, SIGKILLs a daemon's process group
// (restarting it) between steps, and makes the faults it is asked for: the
// user's server SIGKILLed and restarted on its port, the server stopped
// until a daemon reports the repository offline and started again, a
// running tavrel-svn helper of a daemon SIGKILLed, or SIGSTOPped until its
// daemon ends it (the session's limit shortened to a minute for such a
// run, so that every command's limit runs out),
// the filesystem of a copy (a tmpfs of its own, where mounting is allowed)
// filled up for a few steps and freed again. Then a quiet phase: every
// daemon settles (a held commit resolved through its plan, what is pending
// published; a copy that does not settle fails; when the plan rebuilt the
// copy from the server, what the user had not published must be in the
// conflict folder, and the user puts their area back and it settles again),
// and the run's invariants must hold: every copy and the server's head are
// one tree (the conflict folder and the portable-name refusals aside: a
// refused file stays in its copy as written, never at the head, and its
// copy's status lists it); no name at the head is one the rules refuse;
// each copy's own area at the head is what its user left; every file a user
// wrote and did not replace is at the head, in some revision or in a
// conflict copy; no commit identifier is on two revisions and every
// daemon's revision has one; svnadmin verify is clean. A second repository
// of the first realm's, shared too, requires edit passports, and the server
// assigns its one file to the second copy's realm: that copy's user rewrites
// it now and then (and once more in each quiet phase) once it is writable,
// the other users find it read-only; at the end its text at the head is the
// owner's last, every copy has it, and no revision changed its bytes but the
// owner's.
//
// TAVREL_AGITATOR_SEED (default 10) chooses the plan; TAVREL_AGITATOR_COPIES
// (2 or 3, default 2) how many installations; TAVREL_AGITATOR_OPS (default
// 24) how many steps of work, TAVREL_AGITATOR_KILLS (default 2) how many
// kills among them; TAVREL_AGITATOR_FAULTS (e.g.
// "server_kill=1,server_stop=1,helper_kill=1,helper_stop=1,full_disk=1",
// commas or spaces between; default kDefaultFaults) how many of each fault,
// placed among the steps as kills are; TAVREL_AGITATOR_WEIGHTS (e.g.
// "create=6,twin=2,shared=1") overrides how often each kind of step is
// drawn (the names of Weights::Describe; default kDefaultWeights, Weights'
// own). The run prints the plan with the line that replays it
// before it starts, each step's outcome as it goes, and on failure the
// seed, the plan and what was found. TAVREL_AGITATOR_STEPS (e.g.
// "0-12,15,20-") makes only those steps of the plan, and
// TAVREL_AGITATOR_SHRINK=<minutes> lets a failed run look, for at most that
// long, for a shorter selection that fails the same way, and print it.
//
// A long run goes round after round on the same installations:
// TAVREL_AGITATOR_ROUNDS=<n> makes n rounds, TAVREL_AGITATOR_MINUTES=<m>
// starts rounds until m minutes have passed (then ROUNDS, when given, is
// the most it makes). Each round is a plan of OPS steps with its KILLS and
// FAULTS, drawn on what the rounds before left (so that a run's seed and
// its number of rounds replay it), then its quiet phase and every
// invariant. The run prints, at the end of each round and of the run, the
// steps made of each kind, the time each quiet phase took to converge
// (median and worst) and how often each invariant was checked. E.g. an
// hour of three installations with every fault, as one command line:
//   TAVREL_AGITATOR_SEED=1 TAVREL_AGITATOR_COPIES=3 TAVREL_AGITATOR_MINUTES=60
//     TAVREL_AGITATOR_OPS=60 TAVREL_AGITATOR_KILLS=3
//     TAVREL_AGITATOR_FAULTS=server_kill=1,server_stop=1,helper_kill=2,helper_stop=1,full_disk=1
//     build/asan/cmd/tavrel/cmd_tavrel_agitator_e2e_test
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/syncharness/agitator.hpp"
#include "internal/syncharness/checks.hpp"
#include "internal/syncharness/driver.hpp"
#include "internal/testing/daemon/two_installations.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace sh = syncharness;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::Installation;
using testing::daemon::Tool;
using ::tavrel::testing::WriteFile;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

// "name=n,name=n" (commas or spaces between) over the values names points
// at; false on a name it does not know.
bool ParseCounts(std::string_view text, const std::map<std::string, int*>& names) {
  std::string items(text);
  std::replace(items.begin(), items.end(), ' ', ',');
  for (std::string_view item : base::SplitAt(items, ",")) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    auto it = names.find(std::string(item.substr(0, eq)));
    if (it == names.end()) return false;
    *it->second = std::atoi(std::string(item.substr(eq + 1)).c_str());
  }
  return true;
}

bool ParseWeights(std::string_view text, sh::Weights& w) {
  return ParseCounts(text, {
                               {"create", &w.create},
                               {"modify", &w.modify},
                               {"truncate", &w.truncate},
                               {"append", &w.append},
                               {"delete", &w.remove},
                               {"rename", &w.rename},
                               {"move", &w.move},
                               {"new_folder", &w.new_folder},
                               {"delete_folder", &w.delete_folder},
                               {"rename_folder", &w.rename_folder},
                               {"twin", &w.twin},
                               {"outside", &w.outside},
                               {"pause", &w.pause},
                               {"shared", &w.shared},
                               {"case_rename", &w.case_rename},
                               {"case_folder", &w.case_folder},
                               {"unportable", &w.unportable},
                               {"large", &w.large},
                               {"guarded", &w.guarded},
                               {"replace_kind", &w.replace_kind},
                           });
}

bool ParseFaults(std::string_view text, sh::Faults& f) {
  return ParseCounts(text, {
                               {"server_kill", &f.server_kill},
                               {"server_stop", &f.server_stop},
                               {"helper_kill", &f.helper_kill},
                               {"helper_stop", &f.helper_stop},
                               {"full_disk", &f.full_disk},
                           });
}

// A small tmpfs of its own at a folder, so that a test can fill the
// filesystem a copy lives on: a file beside the copy takes every block left
// and is removed again. Unmounted when it goes (lazily: the daemons have
// ended by then, but nothing must hold the test's end). Where mounting is
// refused (no privilege) it says why and is no disk of its own.
class SmallDisk {
 public:
  // size: tmpfs's size option ("512m").
  SmallDisk(fs::path at, std::string_view size) : at_(std::move(at)) {
    std::error_code ec;
    fs::create_directories(at_, ec);
    const std::string options = base::Sprintf("size=%s,mode=0755", size);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    Free();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fills the disk up; the bytes the filler took.
  base::Result<uint64_t> Fill() {
    const int fd = ::open(Filler().c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Errorf("open %s: %s", Filler().string(), std::strerror(errno)));
    const std::string block(64 << 10, 'x');
    uint64_t took = 0;
    // Large writes while they fit, then pages: the last pages count too.
    for (size_t chunk : {block.size(), size_t{4096}, size_t{1}}) {
      for (ssize_t n; (n = ::write(fd, block.data(), chunk)) > 0;) took += static_cast<uint64_t>(n);
    }
    const int err = errno;
    ::close(fd);
    if (err != ENOSPC) return base::Fail(base::Errorf("fill %s: %s", Filler().string(), std::strerror(err)));
    return took;
  }
  void Free() {
    std::error_code ec;
    fs::remove(Filler(), ec);
  }

 private:
  fs::path Filler() const { return at_ / ".agitator-filler"; }
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// The local time of day, as the daemons' logs stamp their lines.
std::string ClockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The limits only bound a failure. A settle may wait out a commit window,
// a scan after a restart and the wait after which a missing file counts as
// deleted; the quiet phase as a whole may take a few rounds of them.
constexpr auto kSettleLimit = 600s;
constexpr auto kQuietLimit = 1500s;
constexpr auto kConvergeLimit = 300s;
// The log message of the commits that bring a repository's files in line
// with its lock-required policy begins so.
constexpr std::string_view kMarkingMessage = "Tavrel edit-passport ";
// A change of ownership or a passport's close reaches a copy's file
// permissions through a state refresh and a pass of the publication
// service.
constexpr auto kAccessLimit = 240s;
// How often one copy's settling may end in a rebuild before it counts as
// not settling.
constexpr int kRebuildLimit = 3;
// A pause lasts until the server's head moves, or this long at most: it
// only lets the daemons work between the user's edits.
constexpr auto kPauseLimit = 20s;
// The weights of a run that names none: Weights' own, every kind of work.
constexpr char kDefaultWeights[] = "";
// The faults a run that names none places among its steps (see
// TAVREL_AGITATOR_FAULTS), within CI's time: a helper's stop is left out for
// its time (a stopped command that talks to the server hangs until
// kHelperStopLimit), and so is the server's stop (it lasts until a daemon
// finds the server gone).
constexpr char kDefaultFaults[] = "helper_kill=1,full_disk=1,server_kill=1";
// A helper fault waits this long at most for a helper to run, and takes a
// commit's at once, else one that updates or changes the working copy, else
// any (see Driver::WaitForHelper); none running is no finding, the step then
// does nothing.
constexpr auto kHelperWait = 10s;
const std::vector<std::string> kHelperVerbs = {"commit", "update", "cleanup", "revert", "add", "delete", "move"};
// A run that stops helpers shortens each server's session to its least,
// a minute, so that a stopped command that talks to the server runs past
// its limit too. Its daemon must end a stopped helper within that limit,
// with time to spare for a loaded machine; one still running then is a
// finding (and let go).
constexpr int kStoppedSessionMinutes = 1;
constexpr auto kHelperStopLimit = std::chrono::minutes(kStoppedSessionMinutes) + 60s;
// The installations follow the server this often, so that the grant
// reaches the second one within seconds.
constexpr std::string_view kFollowInterval = "5s";

class Agitator : public testing::daemon::TwoInstallations {
 protected:
  void Found(const std::string& what) {
    std::cout << "  FOUND " << what << std::endl;
    findings_.push_back(what);
  }

  // A step the user or the outside client could not make: a finding in a
  // whole plan, where nobody else touches a copy's own area; in a selection
  // of its steps the step that made its ground may be left out.
  void Unmade(const std::string& what) {
    if (!selection_.empty()) {
      std::cout << "  skipped (not made in this selection): " << what << std::endl;
      return;
    }
    Found(what);
  }

  // The outside client: svnmucc over file:// straight into the server's
  // repository, as a plain Subversion client of the administrator's.
  base::Status Outside(const std::string& step, std::vector<std::string> actions) {
    std::vector<std::string> argv = {
        "svnmucc", "--non-interactive",     "--config-dir",   (tmp_ / "svn-config").string(),
        "-m",      "from outside: " + step, "--with-revprop", std::string(sh::kOutsideProperty) + "=" + step};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto r = Tool(argv);
    if (!r.exit.Success()) return base::Fail(base::Errorf("svnmucc: %s", r.stderr_data));
    return base::Ok();
  }

  Installation& Copy(int c) { return *installations_.at(static_cast<size_t>(c)); }

  void TearDown() override {
    third_.Stop();
    third_.KillLeftovers();
    TwoInstallations::TearDown();
  }

  // Every copy's logs, for the messages of failures.
  std::string AllLogs() const {
    std::string out;
    for (const Installation* i : installations_) out += i->Logs(8000);
    return out;
  }

  // Makes one step of the plan; a step the user or the outside client could
  // not make is a finding (nobody else touches a copy's own area).
  void Make(const sh::Step& s, std::vector<std::unique_ptr<sh::Driver>>& drivers) {
    switch (s.kind) {
      case sh::StepKind::kKill: {
        drivers[static_cast<size_t>(s.copy)]->CrashNow(sh::Crash::kDaemonGroup);
        ASSERT_TRUE(drivers[static_cast<size_t>(s.copy)]->StartDaemon());
        return;
      }
      case sh::StepKind::kServerKill: {
        ASSERT_NO_FATAL_FAILURE(drivers[0]->CrashNow(sh::Crash::kServer));
        std::cout << "agitator: " << s.Describe() << ": killed, serving again on port " << server_.port() << std::endl;
        return;
      }
      case sh::StepKind::kServerStop: return StopServer(s);
      case sh::StepKind::kHelperKill:
      case sh::StepKind::kHelperStop: return HelperFault(s, *drivers[static_cast<size_t>(s.copy)]);
      case sh::StepKind::kDiskFull:
      case sh::StepKind::kDiskFree: return DiskFault(s);
      case sh::StepKind::kGuarded: return GuardedStep(s);
      case sh::StepKind::kPause: {
        // A head that does not move within the limit is no finding: the
        // pause only lets the daemons work between the user's edits.
        const int64_t head = HeadRevision(repo_);
        const auto moved = testing::daemon::WaitUntil(
            "the server's head moves", kPauseLimit, [&] { return HeadRevision(repo_) != head; }, 200ms,
            [] { return std::string(); }, [] { return std::string(); });
        if (!moved) std::cout << "agitator: " << s.Describe() << ": the head stayed at " << head << "\n";
        return;
      }
      case sh::StepKind::kOutsidePut: {
        const fs::path file = tmp_ / "outside" / base::Sprintf("step-%d", s.index);
        WriteFile(file, s.content);
        if (auto st = Outside(base::Sprintf("step %d", s.index), {"put", file.string(), URL(repo_) + "/" + s.path});
            !st) {
          Unmade(s.Describe() + ": " + st.error().Message());
        }
        return;
      }
      case sh::StepKind::kOutsideDelete: {
        if (auto st = Outside(base::Sprintf("step %d", s.index), {"rm", URL(repo_) + "/" + s.path}); !st) {
          Unmade(s.Describe() + ": " + st.error().Message());
        }
        return;
      }
      default: break;
    }
    for (int c : {s.copy, s.other}) {
      if (c < 0) continue;
      if (auto st = writes_->Apply(s, c, folders_[static_cast<size_t>(c)]); !st) {
        Unmade(base::Sprintf("%s: copy %d: %s", s.Describe(), c, st.error().Message()));
      }
    }
  }

  // With TAVREL_AGITATOR_SHRINK=<minutes>, a failed run runs this test
  // again in processes of its own over ever smaller selections of its
  // steps, keeping a selection while its run fails the same way (its first
  // finding begins alike), for at most that long; answers the shortest
  // selection's replay line, or "" when no shrinking was asked for.
  std::string ShrinkFailure(const std::vector<sh::Step>& steps) {
    const uint64_t minutes = EnvNumber("TAVREL_AGITATOR_SHRINK", 0);
    if (minutes == 0 || std::getenv("TAVREL_AGITATOR_SHRINKING") != nullptr) return "";
    const std::string first = findings_.front();
    const std::string kind = first.substr(0, std::min(first.find_first_of(":\n"), size_t{40}));
    std::vector<int> indices;
    for (const sh::Step& s : steps) indices.push_back(s.index);
    int runs = 0;
    auto fails = [&](const std::vector<int>& kept) {
      ++runs;
      const std::string selection = sh::SelectionOf(kept);
      base::ProcessSpec spec;
      spec.program = "/proc/self/exe";
      spec.args = {
          "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
          "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
      spec.env = std::vector<std::string>{};
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("TAVREL_AGITATOR_STEPS=")) spec.env->emplace_back(v);
      }
      spec.env->push_back("TAVREL_AGITATOR_STEPS=" + selection);
      spec.env->push_back("TAVREL_AGITATOR_SHRINKING=1");
      base::RunOptions opts;
      opts.max_stdout = 64 << 20;
      const base::RunResult r = base::Run(base::Context::Background(), spec, opts);
      const bool failed = !r.exit.Success() && r.stdout_data.find("  FOUND " + kind) != std::string::npos;
      std::cout << "shrink: " << selection << (failed ? " fails" : " passes") << std::endl;
      return failed;
    };
    const std::vector<int> kept =
        sh::Shrink(indices, fails, std::chrono::steady_clock::now() + std::chrono::minutes(minutes));
    return base::Sprintf("shrunk in %d runs to %d of %d steps: TAVREL_AGITATOR_STEPS=%s\n", runs, kept.size(),
                         indices.size(), sh::SelectionOf(kept));
  }

  // The server down until a daemon reports the repository offline (it
  // found the server gone on a poll or a publication), then up again on its
  // port. A daemon that never notices is a finding.
  void StopServer(const sh::Step& s) {
    const int port = server_.port();
    server_.Stop();
    std::string seen;
    const ::testing::AssertionResult noticed =
        Eventually("a daemon reports the repository offline", testing::daemon::kOfflineLimit, [&] {
          for (int c = 0; c < static_cast<int>(installations_.size()); ++c) {
            auto st = Copy(c).CallFor<testing::daemon::cv1::RepoStatus>("repo.status", "{}", repo_id_);
            if (st && st->Connectivity != "online") {
              seen = base::Sprintf("copy %d is %s (%s)", c, st->Connectivity, st->State);
              return true;
            }
          }
          return false;
        });
    if (noticed) {
      std::cout << "agitator: " << s.Describe() << ": down until " << seen << std::endl;
    } else {
      Found(s.Describe() + ": no daemon found the server gone: " + noticed.message());
    }
    ASSERT_NO_FATAL_FAILURE(server_.Start(port));
    std::cout << "agitator: " << s.Describe() << ": serving again on port " << server_.port() << std::endl;
  }

  // A helper of the copy's daemon killed, or stopped until the daemon ends
  // it; either way the daemon must go on answering. No helper running
  // within kHelperWait is no finding.
  void HelperFault(const sh::Step& s, sh::Driver& driver) {
    const std::optional<sh::Helper> helper = driver.WaitForHelper(kHelperWait, kHelperVerbs);
    if (!helper) {
      std::cout << "agitator: " << s.Describe() << ": no helper ran within " << kHelperWait.count() << " s"
                << std::endl;
      return;
    }
    const std::string which = base::Sprintf("helper %d (%s)", helper->pid, helper->verb);
    if (s.kind == sh::StepKind::kHelperKill) {
      ::kill(helper->pid, SIGKILL);
      std::cout << "agitator: " << s.Describe() << ": killed " << which << std::endl;
    } else {
      sh::StoppedProcess stopped(helper->pid);
      if (!stopped.stopped()) {
        std::cout << "agitator: " << s.Describe() << ": " << which << " ended before it was stopped" << std::endl;
        return;
      }
      const auto from = std::chrono::steady_clock::now();
      const bool ended = Eventually("the daemon ends the stopped " + which, kHelperStopLimit,
                                    [&] { return sh::ProcessEnded(helper->pid); });
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from);
      if (ended) {
        std::cout << "agitator: " << s.Describe() << ": the daemon ended the stopped " << which << " after "
                  << took.count() << " s" << std::endl;
      } else {
        stopped.Continue();
        Found(base::Sprintf("%s: the daemon did not end the stopped %s within %d s, past its limit", s.Describe(),
                            which, took.count()));
      }
    }
    const int c = s.copy;
    if (!Eventually(base::Sprintf("copy %d's daemon answers", c), testing::daemon::kAnswerLimit,
                    [&] { return Copy(c).Answers(); })) {
      Found(base::Sprintf("%s: copy %d's daemon does not answer after it", s.Describe(), c));
    }
  }

  // A copy's disk filled, or freed again. A copy without a disk of its own
  // (mounting was refused) has the step logged and nothing done.
  void DiskFault(const sh::Step& s) {
    auto it = disks_.find(s.copy);
    if (it == disks_.end() || !it->second->mounted()) {
      std::cout << "agitator: " << s.Describe() << ": left out, the copy has no disk of its own" << std::endl;
      return;
    }
    if (s.kind == sh::StepKind::kDiskFree) {
      it->second->Free();
      std::cout << "agitator: " << s.Describe() << ": freed" << std::endl;
      return;
    }
    auto took = it->second->Fill();
    if (!took) {
      Found(s.Describe() + ": " + took.error().Message());
      return;
    }
    std::cout << "agitator: " << s.Describe() << ": filled with " << *took << " B" << std::endl;
  }

  // The head's tree, read again only when the head moved.
  const sh::HeadTree* Head() {
    const int64_t now = HeadRevision(repo_);
    if (now != head_seen_) {
      auto tree = sh::ReadHead(repo_, tmp_ / "converge-export");
      if (!tree) return nullptr;
      head_tree_ = std::move(*tree);
      head_seen_ = now;
    }
    return &head_tree_;
  }

  // Where the copies differ from the head now ("" when both are it).
  std::string Divergence() {
    const sh::HeadTree* head = Head();
    if (head == nullptr) return "the head could not be read";
    std::string out;
    for (size_t c = 0; c < folders_.size(); ++c) {
      auto tree = sh::ReadCopy(folders_[c]);
      if (!tree) return tree.error().Message();
      for (const std::string& d : sh::SetRefusedAside(*writes_, static_cast<int>(c), *tree, *head)) out += d + "\n";
      for (const std::string& d : sh::TreeDiff(*tree, *head, base::Sprintf("copy %d", c), "the head")) {
        out += d + "\n";
      }
    }
    return out;
  }

  // The lock-required file in copy c.
  fs::path GuardedFile(int c) const { return guarded_folders_.at(static_cast<size_t>(c)) / sh::kGuardedFile; }

  // Whether only the owner's copy of the lock-required file may be written.
  bool OnlyOwnerMayWrite() const {
    for (int c = 0; c < static_cast<int>(guarded_folders_.size()); ++c) {
      if (c == sh::kGuardedOwner ? !testing::daemon::OwnerWritable(GuardedFile(c))
                                 : testing::daemon::AnyWritable(GuardedFile(c))) {
        return false;
      }
    }
    return true;
  }

  // The owner's user rewrites the lock-required file once it may (a
  // passport's close and the next pass of the daemon's may leave it
  // read-only a while); another realm's user finds it read-only. Either
  // failing is a finding. The tests run as root, whom the permission does
  // not stop: the user's side is its write bits.
  void GuardedStep(const sh::Step& s) {
    const fs::path file = GuardedFile(s.copy);
    ++counts_["guarded: only its realm may write it"];
    if (s.copy != sh::kGuardedOwner) {
      if (testing::daemon::AnyWritable(file)) {
        Found(base::Sprintf("%s: copy %d may write the lock-required file, which copy %d's realm owns", s.Describe(),
                            s.copy, sh::kGuardedOwner));
      }
      return;
    }
    if (!Eventually(base::Sprintf("copy %d may write %s", s.copy, sh::kGuardedFile), kAccessLimit,
                    [&] { return testing::daemon::OwnerWritable(file); })) {
      Found(base::Sprintf("%s: copy %d's realm owns the lock-required file and cannot write it", s.Describe(), s.copy));
      return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(s.content.data(), static_cast<std::streamsize>(s.content.size()));
    out.close();
    if (!out) {
      Unmade(base::Sprintf("%s: write %s", s.Describe(), file.string()));
      return;
    }
    guarded_text_ = s.content;
    ++guarded_writes_;
  }

  // The lock-required repository settles in every copy: each daemon has
  // nothing pending and no commit held there, the head has the owner's
  // last text, every copy has it and only the owner's may write it. The
  // owner's user first rewrites it once more, so that every round proves
  // that its realm's writes reach the head.
  void SettleGuarded(int round, std::vector<std::unique_ptr<sh::Driver>>& drivers) {
    sh::Step last{.index = -1, .kind = sh::StepKind::kGuarded, .copy = sh::kGuardedOwner, .path = sh::kGuardedFile};
    last.content = base::Sprintf("agitator seed %d round %d: the owner's last word\n", seed_, round);
    GuardedStep(last);
    if (!findings_.empty()) return;
    const std::string want = base::Sha256Hex(guarded_text_);
    for (size_t c = 0; c < drivers.size() && findings_.empty(); ++c) {
      const sh::Settled settled = drivers[c]->Settle(
          [&](const sh::HeadTree& head) {
            sh::HeadDiff d;
            auto at = head.files.find(sh::kGuardedFile);
            if (at == head.files.end()) {
              d.missing.push_back(sh::kGuardedFile);
            } else if (at->second != want) {
              d.wrong.push_back(sh::kGuardedFile);
            }
            return d;
          },
          /*strict=*/false, kSettleLimit, "agitator quiet phase");
      if (!settled.ok) {
        Found(base::Sprintf("copy %d's lock-required repository did not settle%s:\n%s%s", c,
                            settled.frozen ? " (frozen)" : "", settled.diff.Describe(), settled.why));
      }
    }
    if (!findings_.empty()) return;
    ++counts_["guarded: its realm's writes reach the head"];
    std::string seen;
    const bool everywhere =
        Eventually("every copy has the owner's text, and only the owner may write it", kConvergeLimit, [&] {
          seen.clear();
          for (size_t c = 0; c < guarded_folders_.size(); ++c) {
            std::ifstream in(GuardedFile(static_cast<int>(c)), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            if (base::Sha256Hex(text) != want) seen += base::Sprintf(" copy %d", c);
          }
          return seen.empty() && OnlyOwnerMayWrite();
        });
    if (!everywhere) {
      Found(base::Sprintf("the lock-required file: copies without the owner's text:%s; only the owner may write it: %t",
                          seen.empty() ? " none" : seen, OnlyOwnerMayWrite()));
    }
  }

  // No revision changed the lock-required file's bytes but the owner
  // realm's client's; nothing there committed twice; verify clean.
  void CheckGuardedHistory(const std::string& owner_client) {
    const int64_t head = HeadRevision(guarded_repo_);
    auto log = sh::ReadLog(guarded_repo_, guarded_baseline_ + 1, head);
    if (!log) {
      Found("the lock-required repository's log: " + log.error().Message());
      return;
    }
    ++counts_["guarded: no revision but its realm's changed it"];
    std::string before = guarded_first_;
    for (const sh::LogEntry& e : *log) {
      const bool touched = std::any_of(e.paths.begin(), e.paths.end(),
                                       [](const auto& p) { return p.second == sh::kGuardedFile && p.first != "D"; });
      if (!touched) continue;
      auto text = sh::RunTool({"svn", "cat", "--non-interactive", "--config-dir", (tmp_ / "svn-config").string(),
                               base::Sprintf("%s/%s@%d", URL(guarded_repo_), sh::kGuardedFile, e.revision)});
      if (!text) {
        Found(base::Sprintf("the lock-required file at r%d: %s", e.revision, text.error().Message()));
        return;
      }
      const std::string who = e.author.empty() ? std::string("nobody") : e.author;
      if (*text != before && who != owner_client) {
        Found(
            base::Sprintf("r%d changed the lock-required file's bytes and is %s's, not its realm's", e.revision, who));
      }
      before = *text;
    }
    // A daemon that starts an instance of the repository brings its files in
    // line with the policy, and commits the needs-lock marking it had to
    // add under a message of its own, without a publication's identifier.
    std::vector<sh::LogEntry> published;
    for (const sh::LogEntry& e : *log) {
      if (!e.message.starts_with(kMarkingMessage)) published.push_back(e);
    }
    ++counts_["nothing twice"];
    if (const sh::TwiceFindings twice = sh::CheckTwice(published); !twice.Clean()) {
      Found("the lock-required repository's history:\n" + twice.Describe());
    }
    ++counts_["svnadmin verify"];
    if (auto st = sh::Verify(guarded_repo_, 0, head); !st) {
      Found("svnadmin verify of the lock-required repository: " + st.error().Message());
    }
  }

  // The third installation a run of three copies adds, in a realm of its
  // own like the other two.
  Installation third_{"cy"};
  std::vector<Installation*> installations_;
  uint64_t seed_ = 0;
  std::string selection_;  // TAVREL_AGITATOR_STEPS: the plan's steps this run makes
  std::string repo_id_;
  fs::path repo_;
  std::vector<fs::path> folders_;
  std::unique_ptr<sh::Writes> writes_;
  // The disks of their own of the copies the plan fills, by copy; declared
  // after the fixture's installations, so unmounted before their homes go.
  std::map<int, std::unique_ptr<SmallDisk>> disks_;
  std::vector<std::string> findings_;
  int64_t head_seen_ = -2;
  sh::HeadTree head_tree_;
  // The lock-required repository: on the server, in each copy.
  fs::path guarded_repo_;
  std::vector<fs::path> guarded_folders_;
  int64_t guarded_baseline_ = 0;
  std::string guarded_first_;  // its file's first text
  std::string guarded_text_;   // what its owner's user wrote last
  int guarded_writes_ = 0;
  // How often each invariant was checked, by name.
  std::map<std::string, int> counts_;
};

// The median and the worst of seconds ("-" for none).
std::string MedianAndWorst(std::vector<double> seconds) {
  if (seconds.empty()) return "-";
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  const double median = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  return base::Sprintf("median %.1f s, worst %.1f s (%d quiet phases)", median, seconds.back(), n);
}

TEST_F(Agitator, CopiesConvergeAndNothingIsLostOrCommittedTwice) {
  seed_ = EnvNumber("TAVREL_AGITATOR_SEED", 10);
  sh::AgitatorConfig config;
  config.copies = static_cast<int>(std::clamp<uint64_t>(EnvNumber("TAVREL_AGITATOR_COPIES", 2), 2, 3));
  config.ops = static_cast<int>(EnvNumber("TAVREL_AGITATOR_OPS", 24));
  config.kills = static_cast<int>(EnvNumber("TAVREL_AGITATOR_KILLS", 2));
  const char* weights = std::getenv("TAVREL_AGITATOR_WEIGHTS");
  if (weights == nullptr) weights = kDefaultWeights;
  ASSERT_TRUE(ParseWeights(weights, config.weights)) << "TAVREL_AGITATOR_WEIGHTS: " << weights;
  {
    // The replay line names every weight and fault: each must parse back.
    sh::Weights w;
    sh::Faults f;
    ASSERT_TRUE(ParseWeights(sh::Weights{}.Describe(), w)) << sh::Weights{}.Describe();
    ASSERT_TRUE(ParseFaults(sh::Faults{}.Describe(), f)) << sh::Faults{}.Describe();
  }
  const char* faults = std::getenv("TAVREL_AGITATOR_FAULTS");
  if (faults == nullptr) faults = kDefaultFaults;
  ASSERT_TRUE(ParseFaults(faults, config.faults)) << "TAVREL_AGITATOR_FAULTS: " << faults;
  const uint64_t minutes = EnvNumber("TAVREL_AGITATOR_MINUTES", 0);
  const uint64_t max_rounds = EnvNumber("TAVREL_AGITATOR_ROUNDS", minutes > 0 ? 0 : 1);
  const auto run_until = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  sh::Plan plan(seed_, config);
  const std::vector<sh::Step> planned = plan.NextRound();
  if (const char* s = std::getenv("TAVREL_AGITATOR_STEPS")) selection_ = s;
  ASSERT_TRUE(selection_.empty() || (minutes == 0 && max_rounds == 1))
      << "TAVREL_AGITATOR_STEPS selects steps of a single round";
  auto selected = sh::SelectSteps(planned, selection_);
  ASSERT_TRUE(selected.has_value()) << selected.error().Message();
  std::vector<sh::Step> steps = std::move(*selected);
  const std::string plan_text = sh::DescribePlan(seed_, config, steps);
  const std::string replay = base::Sprintf(
      "TAVREL_AGITATOR_SEED=%d TAVREL_AGITATOR_COPIES=%d TAVREL_AGITATOR_OPS=%d TAVREL_AGITATOR_KILLS=%d "
      "TAVREL_AGITATOR_FAULTS='%s' TAVREL_AGITATOR_WEIGHTS='%s'",
      seed_, config.copies, config.ops, config.kills, config.faults.Describe(), config.weights.Describe());
  std::cout << "replay: " << replay << (selection_.empty() ? "" : " TAVREL_AGITATOR_STEPS=" + selection_) << "\n"
            << plan_text << std::flush;

  installations_ = {&a_, &b_, &third_};
  installations_.resize(static_cast<size_t>(config.copies));
  for (Installation* i : installations_) {
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testing::daemon::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(Enrol(*i));
    i->Stop();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(*i, kFollowInterval));
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testing::daemon::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(WaitForView(*i));
  }

  if (config.faults.helper_stop > 0) {
    for (Installation* i : installations_) {
      cv1::ServerSetSessionTimeoutPayload limit;
      limit.ServerID = testing::daemon::kServerID;
      limit.Minutes = kStoppedSessionMinutes;
      auto set =
          i->PatientCallFor<cv1::ServerSetSessionTimeoutResult>("server.set_session_timeout", cv1::Marshal(limit));
      ASSERT_TRUE(set.has_value()) << i->last();
      ASSERT_EQ(set->Minutes, kStoppedSessionMinutes);
    }
  }

  // Ann's repository, its first tree committed from outside, written by
  // Bob's realm too.
  const std::string repo_id = server_.Admin("create-repo", {"agitated", a_.ClientID()});
  repo_id_ = repo_id;
  ASSERT_FALSE(repo_id.empty());
  repo_ = ServerRepository("agitated");
  const auto first = sh::FirstTree(seed_, config.copies);
  {
    std::set<std::string> folders;
    for (const auto& [path, content] : first) {
      for (std::string f = sh::ParentOf(path); !f.empty(); f = sh::ParentOf(f)) folders.insert(f);
    }
    std::vector<std::string> actions;
    for (const std::string& f : folders) actions.insert(actions.end(), {"mkdir", URL(repo_) + "/" + f});
    int n = 0;
    for (const auto& [path, content] : first) {
      const fs::path file = tmp_ / "outside" / base::Sprintf("first-%d", n++);
      WriteFile(file, content);
      actions.insert(actions.end(), {"put", file.string(), URL(repo_) + "/" + path});
    }
    auto st = Outside("first tree", actions);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Ann's lock-required repository: its file assigned to the owner copy's
  // realm, which is not Ann's.
  const std::string guarded_id = server_.Admin("create-repo", {"guarded", a_.ClientID()});
  ASSERT_FALSE(guarded_id.empty());
  guarded_repo_ = ServerRepository("guarded");
  guarded_first_ = base::Sprintf("agitator seed %d: the lock-required file's first text\n", seed_);
  guarded_text_ = guarded_first_;
  {
    const fs::path file = tmp_ / "outside" / "guarded-first";
    WriteFile(file, guarded_first_);
    const std::string url = URL(guarded_repo_) + "/" + sh::kGuardedFile;
    auto st = Outside("first guarded", {"put", file.string(), url, "propset", "svn:needs-lock", "*", url});
    ASSERT_TRUE(st) << st.error().Message();
  }
  for (size_t c = 1; c < installations_.size(); ++c) {
    server_.Admin("grant", {installations_[c]->ClientID(), "agitated", "rw"});
    server_.Admin("grant", {installations_[c]->ClientID(), "guarded", "rw"});
  }
  server_.Admin("editing-policy", {"guarded", "lock_required"});
  const std::string owner_realm = RealmID(Copy(sh::kGuardedOwner));
  ASSERT_FALSE(owner_realm.empty());
  server_.Admin("assign-path", {"guarded", sh::kGuardedFile, owner_realm});
  const int64_t baseline = HeadRevision(repo_);
  guarded_baseline_ = HeadRevision(guarded_repo_);
  for (size_t c = 0; c < installations_.size(); ++c) {
    folders_.push_back(installations_[c]->dir() / "desk" / "agitated");
    guarded_folders_.push_back(installations_[c]->dir() / "desk" / "guarded");
  }
  // A copy whose disk the plan fills lives on a disk of its own: in a run
  // of several rounds, every copy, as later rounds are drawn later.
  const bool rounds = minutes > 0 || max_rounds != 1;
  for (int c = 0; c < config.copies; ++c) {
    const bool fills = std::any_of(steps.begin(), steps.end(),
                                   [&](const sh::Step& s) { return s.kind == sh::StepKind::kDiskFull && s.copy == c; });
    if (!fills && !(rounds && config.faults.full_disk > 0)) continue;
    // Room for the large files with their pristine copies; a run of many
    // rounds keeps, besides, the old copy of every rebuild the user has not
    // cleared away.
    auto disk = std::make_unique<SmallDisk>(folders_[static_cast<size_t>(c)].parent_path(), rounds ? "2g" : "512m");
    if (disk->mounted()) {
      std::cout << "agitator: copy " << c << " lives on a tmpfs of its own" << std::endl;
    } else {
      std::cout << "agitator: no tmpfs for copy " << c << " (" << disk->why() << "): its disk is never filled"
                << std::endl;
    }
    disks_[c] = std::move(disk);
  }
  for (size_t c = 0; c < installations_.size(); ++c) {
    ASSERT_NO_FATAL_FAILURE(Attach(*installations_[c], repo_id, folders_[c]));
    ASSERT_NO_FATAL_FAILURE(Attach(*installations_[c], guarded_id, guarded_folders_[c]));
  }
  writes_ = std::make_unique<sh::Writes>(config.copies, first);
  if (!Eventually("only the owner copy may write the lock-required file", kAccessLimit,
                  [&] { return OnlyOwnerMayWrite(); })) {
    Found("the lock-required file: only the owner's copy should be writable; it is not so");
  }

  std::vector<std::unique_ptr<sh::Driver>> drivers;
  std::vector<std::unique_ptr<sh::Driver>> guarded_drivers;
  for (int c = 0; c < config.copies; ++c) {
    drivers.push_back(std::make_unique<sh::Driver>(
        Copy(c), server_,
        Attached{.repo_id = repo_id, .folder = folders_[static_cast<size_t>(c)], .server_repo = repo_},
        tmp_ / base::Sprintf("head-export-%d", c), std::vector<std::string>{testing::daemon::kTestLatencyEnv}));
    drivers.back()->StopAtRebuild();
    guarded_drivers.push_back(std::make_unique<sh::Driver>(
        Copy(c), server_,
        Attached{
            .repo_id = guarded_id, .folder = guarded_folders_[static_cast<size_t>(c)], .server_repo = guarded_repo_},
        tmp_ / base::Sprintf("guarded-export-%d", c), std::vector<std::string>{testing::daemon::kTestLatencyEnv}));
  }

  std::map<std::string, int> made;   // steps made, by kind
  std::vector<double> converged_in;  // each quiet phase's seconds
  int64_t verified = -1;             // the last revision svnadmin verify passed
  int round = 0;
  size_t steps_made = 0;
  for (;; ++round) {
    if (!findings_.empty()) break;
    if (round > 0) {
      steps = plan.NextRound();
      std::cout << "round " << round << ":\n" << sh::DescribePlan(seed_, config, steps) << std::flush;
    }
    // The work.
    for (const sh::Step& s : steps) {
      std::cout << "step " << s.Describe() << " (head r" << HeadRevision(repo_) << ", " << ClockTime() << ")"
                << std::endl;
      ASSERT_NO_FATAL_FAILURE(Make(s, drivers));
      ++made[std::string(sh::StepKindName(s.kind))];
      ++steps_made;
    }

    // A disk still full has the plan wrong; the quiet phase needs room.
    for (auto& [c, disk] : disks_) disk->Free();

    // The quiet phase: each daemon settles its own area against what its
    // user left, in rounds until a round moves the head no more; then every
    // copy must come to the head.
    std::cout << "quiet phase (head r" << HeadRevision(repo_) << ", " << ClockTime() << ")" << std::endl;
    const auto quiet_from = std::chrono::steady_clock::now();
    const auto quiet_until = quiet_from + kQuietLimit;
    bool quiet = false;
    while (!quiet && findings_.empty()) {
      const int64_t before = HeadRevision(repo_);
      for (int c = 0; c < config.copies && findings_.empty(); ++c) {
        const std::string area = sh::AreaOf(c);
        const sh::Model own = writes_->of(c).Within(area);
        sh::Settled settled;
        // A held commit the daemon could only resolve by rebuilding the copy
        // from the server keeps the user's files aside: the user puts their
        // area back as they left it, and the copy settles again.
        for (int rebuilds = 0; rebuilds <= kRebuildLimit; ++rebuilds) {
          settled = drivers[static_cast<size_t>(c)]->Settle(
              [&](const sh::HeadTree& head) {
                sh::HeadTree part;
                for (const auto& [p, d] : head.files) {
                  if (sh::Inside(p, area)) part.files[p] = d;
                }
                for (const std::string& f : head.folders) {
                  if (f == area || sh::Inside(f, area)) part.folders.insert(f);
                }
                return sh::CompareHead(own, part);
              },
              /*strict=*/true, kSettleLimit, "agitator quiet phase");
          if (!settled.rebuilt) break;
          // The rebuild keeps every local file: what the user wrote and had
          // not published is in the conflict folder. What was published may
          // have been replaced since by another copy's write of a shared
          // file: it is in some revision.
          ++counts_["a rebuild keeps what was not published"];
          if (auto head = sh::ReadHead(repo_, tmp_ / "rebuild-export"); !head) {
            Found(base::Sprintf("copy %d after its rebuild: %s", c, head.error().Message()));
          } else if (auto kept = sh::ConflictCopies(folders_[static_cast<size_t>(c)]); !kept) {
            Found(base::Sprintf("copy %d after its rebuild: %s", c, kept.error().Message()));
          } else if (auto texts = sh::RevisionTexts(repo_); !texts) {
            Found(base::Sprintf("copy %d after its rebuild: %s", c, texts.error().Message()));
          } else {
            for (const auto& [path, content] : writes_->of(c).files()) {
              const std::string digest = base::Sha256Hex(content);
              auto at = head->files.find(path);
              if ((at == head->files.end() || at->second != digest) && !kept->contains(digest) &&
                  !texts->contains(digest)) {
                Found(base::Sprintf("copy %d %s: %d B neither in the history nor kept by the rebuild", c, path,
                                    content.size()));
              }
            }
          }
          if (auto st = writes_->Restore(c, folders_[static_cast<size_t>(c)]); !st) {
            Found(
                base::Sprintf("copy %d: putting the user's area back after the rebuild: %s", c, st.error().Message()));
            break;
          }
          std::cout << "agitator: copy " << c << " was rebuilt from the server; its user put their area back"
                    << std::endl;
        }
        ++counts_["each copy settles"];
        if (!settled.ok && findings_.empty()) {
          Found(base::Sprintf("copy %d did not settle%s:\n%s%s", c, settled.frozen ? " (frozen)" : "",
                              settled.diff.Describe(), settled.why));
        }
      }
      if (!findings_.empty()) break;
      std::string diverged;
      ++counts_["every copy is the head"];
      const bool converged = Eventually(
          "every copy is the head", kConvergeLimit,
          [&] {
            diverged = Divergence();
            return diverged.empty();
          },
          1s);
      if (!converged) {
        Found("the copies did not come to the head:\n" + diverged);
        break;
      }
      quiet = HeadRevision(repo_) == before;
      if (!quiet && std::chrono::steady_clock::now() >= quiet_until) {
        Found(base::Sprintf("the head still moves after %d s of quiet", kQuietLimit.count()));
      }
    }
    if (quiet) SettleGuarded(round, guarded_drivers);
    if (findings_.empty()) {
      converged_in.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_from).count());
    }

    // The invariants.
    const int64_t head = HeadRevision(repo_);
    if (quiet && findings_.empty()) {
      auto tree = sh::ReadHead(repo_, tmp_ / "final-export");
      ASSERT_TRUE(tree.has_value()) << tree.error().Message();
      auto texts = sh::RevisionTexts(repo_);
      ASSERT_TRUE(texts.has_value()) << texts.error().Message();
      std::set<std::string> kept;
      for (const fs::path& folder : folders_) {
        auto copies = sh::ConflictCopies(folder);
        ASSERT_TRUE(copies.has_value()) << copies.error().Message();
        kept.insert(copies->begin(), copies->end());
      }
      ++counts_["nothing lost"];
      for (const std::string& lost : sh::FindLost(*writes_, *tree, *texts, kept)) Found("lost: " + lost);
      ++counts_["no name the rules refuse at the head"];
      for (const std::string& name : sh::UnportableAtHead(*tree)) Found("unportable at the head: " + name);
      // The user sees every refusal in the repository's status.
      for (int c = 0; c < config.copies; ++c) {
        std::set<std::string> want, listed;
        for (const auto& [path, content] : writes_->refused(c).files()) want.insert(path);
        ++counts_["the status lists the refused names"];
        const bool shown =
            Eventually(base::Sprintf("copy %d's status lists its refused names", c), kConvergeLimit, [&] {
              auto st = Copy(c).CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
              if (!st) return false;
              listed.clear();
              for (const cv1::UnportableName& n : st->UnportableNames) listed.insert(n.Path);
              return listed == want;
            });
        if (!shown) {
          std::string line = base::Sprintf("copy %d's status lists the refused names", c);
          for (const std::string& p : listed) line += base::Sprintf(" %q", p);
          line += "; its user made";
          for (const std::string& p : want) line += base::Sprintf(" %q", p);
          Found(line);
        }
      }
      std::cout << "conflict copies kept: " << kept.size() << std::endl;
    }
    auto log = sh::ReadLog(repo_, baseline + 1, head);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    ++counts_["nothing twice"];
    if (const sh::TwiceFindings twice = sh::CheckTwice(*log); !twice.Clean()) Found("history:\n" + twice.Describe());
    ++counts_["svnadmin verify"];
    if (auto st = sh::Verify(repo_, verified + 1, head); !st) {
      Found("svnadmin verify: " + st.error().Message());
    } else {
      verified = head;
    }
    CheckGuardedHistory(Copy(sh::kGuardedOwner).ClientID());
    std::string held;
    for (const auto& d : drivers) held += (held.empty() ? "" : "+") + std::to_string(d->held_resolved());
    for (const auto& d : guarded_drivers) held += "+" + std::to_string(d->held_resolved());
    std::cout << "agitator seed=" << seed_ << " round " << round << ": " << steps.size() << " steps, head r" << head
              << ", " << findings_.size() << " findings, held resolved " << held << ", converged in "
              << (converged_in.size() > static_cast<size_t>(round) ? base::Sprintf("%.1f s", converged_in.back())
                                                                   : std::string("-"))
              << std::endl;
    if (!findings_.empty()) break;
    if (max_rounds > 0 && static_cast<uint64_t>(round + 1) >= max_rounds) break;
    if (minutes > 0 && std::chrono::steady_clock::now() >= run_until) break;
    if (minutes == 0 && max_rounds == 0) break;
  }

  // The run's figures.
  std::cout << "agitator seed=" << seed_ << ": " << (round + 1) << " rounds, " << steps_made << " steps, "
            << findings_.size() << " findings; converged: " << MedianAndWorst(converged_in) << "\n  steps:";
  for (const auto& [kind, n] : made) std::cout << " " << kind << "=" << n;
  std::cout << "\n  lock-required file written by its owner: " << guarded_writes_ << "\n  invariants checked:";
  for (const auto& [name, n] : counts_) std::cout << "\n    " << name << ": " << n;
  std::cout << std::endl;

  std::string report;
  for (const std::string& f : findings_) report += f + "\n";
  // The daemons' warnings, whole: the tails of their logs seldom reach back
  // to the commit that went wrong.
  if (!findings_.empty()) {
    for (Installation* i : installations_) {
      report += "--- " + i->name() + "'s warnings\n";
      for (std::string_view line : base::SplitAt(i->LogText(), "\n")) {
        if (line.find("⚠️") != std::string_view::npos) report += std::string(line.substr(0, 600)) + "\n";
      }
    }
  }
  // The whole logs outlive the run's temporary folder: a finding's cause
  // may lie minutes before it, among lines no tail keeps.
  if (!findings_.empty()) {
    const char* keep = std::getenv("TAVREL_AGITATOR_KEEP_LOGS");
    const fs::path dir = (keep != nullptr && *keep != '\0')
                             ? fs::path(keep)
                             : fs::current_path() / "agitator-logs" / base::Sprintf("seed-%d-%d", seed_, ::getpid());
    for (Installation* i : installations_) {
      if (auto st = i->KeepLogs(dir); !st) report += "logs not kept: " + st.error().Message() + "\n";
    }
    report += "whole logs kept in " + dir.string() + "\n";
  }
  std::string shrunk;
  if (!findings_.empty() && !rounds) shrunk = ShrinkFailure(steps);
  const std::string rounds_replay = rounds ? base::Sprintf(" TAVREL_AGITATOR_ROUNDS=%d", round + 1) : std::string();
  EXPECT_TRUE(findings_.empty()) << "seed " << seed_ << " failed in round " << round << "; replay with\n  " << replay
                                 << rounds_replay << (selection_.empty() ? "" : " TAVREL_AGITATOR_STEPS=" + selection_)
                                 << "\n"
                                 << shrunk << plan_text << "findings:\n"
                                 << report << AllLogs();
}

}  // namespace
}  // namespace tavrel::cmd
