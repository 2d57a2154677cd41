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
// daemon ends it (let go after a while when the command's limit is longer),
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
// daemon's revision has one; svnadmin verify is clean.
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
// long, for a shorter selection that fails the same way, and print it. A
// long run: every kind of work (naming any weight starts from Weights'
// own), three copies, a larger OPS, KILLS and FAULTS, and a loop over
// seeds, e.g.
//   for s in $(seq 1 50); do TAVREL_AGITATOR_SEED=$s TAVREL_AGITATOR_COPIES=3 \
//     TAVREL_AGITATOR_OPS=300 TAVREL_AGITATOR_KILLS=12 TAVREL_AGITATOR_WEIGHTS=twin=2 \
//     TAVREL_AGITATOR_FAULTS=server_kill=3,server_stop=3,helper_kill=6,helper_stop=3 \
//     build/asan/cmd/tavrel/cmd_tavrel_agitator_e2e_test || break; done
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/daemon_pair_e2e_test_support.hpp"
#include "internal/syncharness/agitator.hpp"
#include "internal/syncharness/checks.hpp"
#include "internal/syncharness/driver.hpp"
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
using testsupport::Attached;
using testsupport::Installation;
using testsupport::Tool;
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
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    std::error_code ec;
    fs::create_directories(at_, ec);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=128m,mode=0755") == 0;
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

// The limits only bound a failure. A settle may wait out a commit window,
// a scan after a restart and the wait after which a missing file counts as
// deleted; the quiet phase as a whole may take a few rounds of them.
constexpr auto kSettleLimit = 600s;
constexpr auto kQuietLimit = 1500s;
constexpr auto kConvergeLimit = 300s;
// How often one copy's settling may end in a rebuild before it counts as
// not settling.
constexpr int kRebuildLimit = 3;
// A pause lasts until the server's head moves, or this long at most: it
// only lets the daemons work between the user's edits.
constexpr auto kPauseLimit = 20s;
// The weights of a run that names none: Weights' own, every kind of work.
constexpr char kDefaultWeights[] = "";
// The faults a run that names none places among its steps (see
// TAVREL_AGITATOR_FAULTS): those the daemon is known to come through. A
// helper's stop is left out for its time (a stopped command that talks to
// the server hangs until kHelperStopLimit). The server's kill and stop are
// left out: while the server is away a folder's rename stays unpublished,
// and when the user then deletes what it renamed the daemon holds its
// publication for good ("native rename destination ... disappeared").
constexpr char kDefaultFaults[] = "helper_kill=1,full_disk=1";
// A helper fault waits this long at most for a helper to run, and takes a
// commit's at once, else one that updates or changes the working copy, else
// any (see Driver::WaitForHelper); none running is no finding, the step then
// does nothing.
constexpr auto kHelperWait = 10s;
const std::vector<std::string> kHelperVerbs = {"commit", "update", "cleanup", "revert", "add", "delete", "move"};
// A stopped helper is let go after this long if its daemon has not ended it
// by then: the daemon's limit of a local command (30 s) falls within it; a
// command that talks to the server has the session's (30 minutes by
// default), too long to wait out here, so such a helper only hangs a while.
constexpr auto kHelperStopLimit = 45s;
// The installations follow the server this often, so that the grant
// reaches the second one within seconds.
constexpr std::string_view kFollowInterval = "5s";

class Agitator : public testsupport::TwoInstallations {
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
      case sh::StepKind::kPause: {
        // A head that does not move within the limit is no finding: the
        // pause only lets the daemons work between the user's edits.
        const int64_t head = HeadRevision(repo_);
        const auto moved = testsupport::WaitUntil(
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
        Eventually("a daemon reports the repository offline", testsupport::kOfflineLimit, [&] {
          for (int c = 0; c < static_cast<int>(installations_.size()); ++c) {
            auto st = Copy(c).CallFor<testsupport::cv1::RepoStatus>("repo.status", "{}", repo_id_);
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
        // Not a finding: the command's own limit is longer than the test's.
        stopped.Continue();
        std::cout << "agitator: " << s.Describe() << ": " << which << " still stopped after " << took.count()
                  << " s (its limit is longer), let go" << std::endl;
      }
    }
    const int c = s.copy;
    if (!Eventually(base::Sprintf("copy %d's daemon answers", c), testsupport::kAnswerLimit,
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
};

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
  const std::vector<sh::Step> planned = sh::PlanSteps(seed_, config);
  if (const char* s = std::getenv("TAVREL_AGITATOR_STEPS")) selection_ = s;
  auto selected = sh::SelectSteps(planned, selection_);
  ASSERT_TRUE(selected.has_value()) << selected.error().Message();
  const std::vector<sh::Step> steps = std::move(*selected);
  const std::string plan = sh::DescribePlan(seed_, config, steps);
  const std::string replay = base::Sprintf(
      "TAVREL_AGITATOR_SEED=%d TAVREL_AGITATOR_COPIES=%d TAVREL_AGITATOR_OPS=%d TAVREL_AGITATOR_KILLS=%d "
      "TAVREL_AGITATOR_FAULTS='%s' TAVREL_AGITATOR_WEIGHTS='%s'",
      seed_, config.copies, config.ops, config.kills, config.faults.Describe(), config.weights.Describe());
  std::cout << "replay: " << replay << (selection_.empty() ? "" : " TAVREL_AGITATOR_STEPS=" + selection_) << "\n"
            << plan << std::flush;

  installations_ = {&a_, &b_, &third_};
  installations_.resize(static_cast<size_t>(config.copies));
  for (Installation* i : installations_) {
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testsupport::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(Enrol(*i));
    i->Stop();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(*i, kFollowInterval));
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testsupport::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(WaitForView(*i));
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
  for (size_t c = 1; c < installations_.size(); ++c) {
    server_.Admin("grant", {installations_[c]->ClientID(), "agitated", "rw"});
  }
  const int64_t baseline = HeadRevision(repo_);
  for (size_t c = 0; c < installations_.size(); ++c) {
    folders_.push_back(installations_[c]->dir() / "desk" / "agitated");
  }
  // A copy whose disk the plan fills lives on a disk of its own.
  for (const sh::Step& s : steps) {
    if (s.kind != sh::StepKind::kDiskFull || disks_.contains(s.copy)) continue;
    auto disk = std::make_unique<SmallDisk>(folders_[static_cast<size_t>(s.copy)].parent_path());
    if (disk->mounted()) {
      std::cout << "agitator: copy " << s.copy << " lives on a tmpfs of its own" << std::endl;
    } else {
      std::cout << "agitator: no tmpfs for copy " << s.copy << " (" << disk->why() << "): its disk is never filled"
                << std::endl;
    }
    disks_[s.copy] = std::move(disk);
  }
  for (size_t c = 0; c < installations_.size(); ++c) {
    ASSERT_NO_FATAL_FAILURE(Attach(*installations_[c], repo_id, folders_[c]));
  }
  writes_ = std::make_unique<sh::Writes>(config.copies, first);

  std::vector<std::unique_ptr<sh::Driver>> drivers;
  for (int c = 0; c < config.copies; ++c) {
    drivers.push_back(std::make_unique<sh::Driver>(
        Copy(c), server_,
        Attached{.repo_id = repo_id, .folder = folders_[static_cast<size_t>(c)], .server_repo = repo_},
        tmp_ / base::Sprintf("head-export-%d", c), std::vector<std::string>{testsupport::kTestLatencyEnv}));
    drivers.back()->StopAtRebuild();
  }

  // The work.
  for (const sh::Step& s : steps) {
    std::cout << "step " << s.Describe() << " (head r" << HeadRevision(repo_) << ")" << std::endl;
    ASSERT_NO_FATAL_FAILURE(Make(s, drivers));
  }

  // A disk still full has the plan wrong; the quiet phase needs room.
  for (auto& [c, disk] : disks_) disk->Free();

  // The quiet phase: each daemon settles its own area against what its
  // user left, in rounds until a round moves the head no more; then both
  // copies must come to the head.
  std::cout << "quiet phase (head r" << HeadRevision(repo_) << ")" << std::endl;
  const auto quiet_until = std::chrono::steady_clock::now() + kQuietLimit;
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
        // not published is in the conflict folder.
        if (auto head = sh::ReadHead(repo_, tmp_ / "rebuild-export"); !head) {
          Found(base::Sprintf("copy %d after its rebuild: %s", c, head.error().Message()));
        } else if (auto kept = sh::ConflictCopies(folders_[static_cast<size_t>(c)]); !kept) {
          Found(base::Sprintf("copy %d after its rebuild: %s", c, kept.error().Message()));
        } else {
          for (const auto& [path, content] : writes_->of(c).files()) {
            const std::string digest = base::Sha256Hex(content);
            auto at = head->files.find(path);
            if ((at == head->files.end() || at->second != digest) && !kept->contains(digest)) {
              Found(base::Sprintf("copy %d %s: %d B neither at the head nor kept by the rebuild", c, path,
                                  content.size()));
            }
          }
        }
        if (auto st = writes_->Restore(c, folders_[static_cast<size_t>(c)]); !st) {
          Found(base::Sprintf("copy %d: putting the user's area back after the rebuild: %s", c, st.error().Message()));
          break;
        }
        std::cout << "agitator: copy " << c << " was rebuilt from the server; its user put their area back"
                  << std::endl;
      }
      if (!settled.ok && findings_.empty()) {
        Found(base::Sprintf("copy %d did not settle%s:\n%s%s", c, settled.frozen ? " (frozen)" : "",
                            settled.diff.Describe(), settled.why));
      }
    }
    if (!findings_.empty()) break;
    std::string diverged;
    const bool converged = Eventually(
        "both copies are the head", kConvergeLimit,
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

  // The invariants.
  const int64_t head = HeadRevision(repo_);
  if (quiet) {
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
    for (const std::string& lost : sh::FindLost(*writes_, *tree, *texts, kept)) Found("lost: " + lost);
    for (const std::string& name : sh::UnportableAtHead(*tree)) Found("unportable at the head: " + name);
    // The user sees every refusal in the repository's status.
    for (int c = 0; c < config.copies; ++c) {
      std::set<std::string> want, listed;
      for (const auto& [path, content] : writes_->refused(c).files()) want.insert(path);
      const bool shown = Eventually(base::Sprintf("copy %d's status lists its refused names", c), kConvergeLimit, [&] {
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
  if (const sh::TwiceFindings twice = sh::CheckTwice(*log); !twice.Clean()) Found("history:\n" + twice.Describe());
  if (auto st = sh::Verify(repo_, 0, head); !st) Found("svnadmin verify: " + st.error().Message());
  std::string held;
  for (const auto& d : drivers) held += (held.empty() ? "" : "+") + std::to_string(d->held_resolved());
  std::cout << "agitator seed=" << seed_ << ": " << steps.size() << " steps, head r" << head << ", " << findings_.size()
            << " findings, held resolved " << held << std::endl;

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
  std::string shrunk;
  if (!findings_.empty()) shrunk = ShrinkFailure(steps);
  EXPECT_TRUE(findings_.empty()) << "seed " << seed_ << " failed; replay with\n  " << replay
                                 << (selection_.empty() ? "" : " TAVREL_AGITATOR_STEPS=" + selection_) << "\n"
                                 << shrunk << plan << "findings:\n"
                                 << report << AllLogs();
}

}  // namespace
}  // namespace tavrel::cmd
