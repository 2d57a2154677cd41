/*
 * Exercises the evidence state from the daemon's side: commands are prepared against an editable
 * list of anchor records, evidence lines are fed to the returned trace, and the effect is read
 * from the next prepare or from the journal on disk. One evidence object serves a whole test as if
 * it were one daemon process, so the order of calls matters: each prepare may use up budget or
 * change the mode of the next. A fake clock and a fixed random source make pauses, deadlines and
 * operation ids exact; the last test, built only with TAVREL_CFAPI_BIN, runs the real helper
 * instead.
 */
#include "pkg/registrationevidence/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::registrationevidence {
namespace {

using namespace std::chrono_literals;
using testing::IsOk;

// The closing line feed belongs to the line: without it the writer keeps the text back and neither
// the journal nor the sampling sees it.
std::string TraceLine(bool healthy, bool anomaly, std::string_view phase = "after") {
  return R"({"schema":"tavrel.registration-evidence/v1","phase":")" + std::string(phase) + R"(","healthy":)" +
         (healthy ? "true" : "false") + R"(,"anomaly":)" + (anomaly ? "true" : "false") + "}\n";
}

// Defaults to an attached anchor without a pending move; tests that need an ordinary record clear
// Anchor afterwards.
localrepo::Record AnchorRecord(std::string local, std::string pending = "") {
  localrepo::Record r;
  r.OperationID = "op-" + local;
  r.ServerID = "srv";
  r.RepoID = "repo";
  r.State = "attached";
  r.Anchor = true;
  r.LocalPath = std::move(local);
  r.PendingLocalPath = std::move(pending);
  return r;
}

// The daemon's side around the evidence state: a profile root in a
// temporary folder, a lifecycle list the test edits, a clock it moves.
class TraceTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so changes to records_ and random_fails_ reach an evidence
  // object that already exists. helper_ is copied, so it must be set before the first use of
  // Evidence().
  registrationEvidenceDeps Deps() {
    registrationEvidenceDeps d;
    d.profiles = tmp_.path() / "data" / "servers";
    d.lifecycle = [this] { return records_; };
    d.helper = helper_;
    d.daemon_version = "9.9.9";
    d.clock = clock_;
    d.random16 = [this]() -> base::Result<std::string> {
      if (random_fails_) return base::Fail("no entropy");
      // Sixteen bytes of 0x5a, which the operation id shows as "5a" repeated sixteen times.
      return std::string(16, '\x5a');
    };
    d.warn = [this](const std::string& m) { warnings_.push_back(m); };
    return d;
  }
  // Built at the first use, so a test can still adjust the fixture before it. emplace constructs
  // in place because the type cannot be copied.
  registrationEvidence& Evidence() {
    if (!evidence_) evidence_.emplace(Deps());
    return *evidence_;
  }
  // The trace itself is thrown away, but the call still counts the root and can turn the next info
  // from "sample" into "anomaly".
  std::optional<std::string> Mode(const std::vector<std::string>& args) {
    auto t = Evidence().prepare(args);
    return t ? std::optional(t->mode()) : std::nullopt;
  }
  // The journals lie next to the profile root, not inside it: data/servers leads to
  // data/cfapi-registration-evidence.
  std::filesystem::path Dir() const { return tmp_.path() / "data" / "cfapi-registration-evidence"; }
  // Reads the disk directly instead of through the evidence object, so it shows what was really
  // stored. A failed read fails the test and returns an empty journal.
  registrationEvidenceFile Journal(std::string_view root) {
    auto j = readRegistrationEvidence(Dir(), registrationEvidenceKey(root));
    EXPECT_THAT(j, IsOk());
    return j ? *j : registrationEvidenceFile{};
  }

  testing::TempDir tmp_;
  // /w/a has no move under way, while /w/b has /w/b-new pending; between them they cover both ways
  // a root can match.
  std::vector<localrepo::Record> records_{AnchorRecord("/w/a"), AnchorRecord("/w/b", "/w/b-new")};
  std::filesystem::path helper_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  bool random_fails_ = false;
  std::vector<std::string> warnings_;
  std::optional<registrationEvidence> evidence_;
};

// The rows share one evidence object and run in order. The info row has to come first: after any
// register of /w/a it would answer "anomaly" instead of "sample".
TEST_F(TraceTest, TracesOnlyRegistrationVerbsOfKnownAnchorRoots) {
  localrepo::Record plain = AnchorRecord("/w/plain");
  plain.Anchor = false;
  records_.push_back(plain);
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> mode;
  } cases[] = {
      {{"info", "--root", "/w/x/../a"}, "sample"},
      {{"register", "--root", "/w/a", "--identity", "x"}, "mutation"},
      {{"unregister", "--root", "/W/A/"}, "mutation"},
      {{"shell-register", "--root", "/w/b", "--identity", "--root"}, "mutation"},
      // The first "--root" names the root, whatever follows it.
      {{"shell-register", "--identity", "--root", "--root", "/w/b"}, std::nullopt},
      {{"registration-snapshot", "--root", "/w/b-new", "--phase", "move_after"}, "mutation"},
      {{"connect", "--root", "/w/a"}, std::nullopt},
      {{"revert", "--root", "/w/a"}, std::nullopt},
      {{"register", "--root", "/w/plain"}, std::nullopt},
      {{"register", "--root", "/w/other"}, std::nullopt},
      {{"register"}, std::nullopt},
      {{"register", "/w/a"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The label guards its indexes because some rows have fewer than three arguments and one has
    // none.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    EXPECT_EQ(Mode(c.args), c.mode);
  }

  registrationEvidenceDeps no_store = Deps();
  // Each of the two conditions is tested on its own object, with everything else left valid, so
  // the refusal can only come from the missing dependency.
  no_store.lifecycle = nullptr;
  EXPECT_FALSE(registrationEvidence(no_store).prepare({"register", "--root", "/w/a"}));
  registrationEvidenceDeps no_profiles = Deps();
  no_profiles.profiles.clear();
  EXPECT_FALSE(registrationEvidence(no_profiles).prepare({"register", "--root", "/w/a"}));
}

TEST_F(TraceTest, InfoIsSampledOnceThenTracedForAnomalies) {
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), "sample");
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), "anomaly");
  // A registration samples its root too.
  EXPECT_EQ(Mode({"register", "--root", "/w/b"}), "mutation");
  // The register before it already counted /w/b, so its first info is no longer a first sample.
  EXPECT_EQ(Mode({"info", "--root", "/w/b"}), "anomaly");
}

TEST_F(TraceTest, ARootWithAFirstAnomalyIsNoLongerSampled) {
  // Found in the journal at the root's first info of the process...
  ASSERT_THAT(saveRegistrationEvidence(Dir(), registrationEvidenceKey("/w/a"), TraceLine(false, true), {}, {}), IsOk());
  // Asked twice on purpose: the first refusal comes from reading the journal, the second from the
  // frozen set that the first one filled.
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), std::nullopt);
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), std::nullopt);
  EXPECT_EQ(Mode({"register", "--root", "/w/a"}), "mutation");

  // ...or written by a traced command of this process.
  auto t = Evidence().prepare({"info", "--root", "/w/b"});
  ASSERT_TRUE(t);
  // Write handles the finished line before it returns, so the very next prepare already sees the
  // root as frozen.
  t->Write(TraceLine(false, true, "observation"));
  EXPECT_EQ(Mode({"info", "--root", "/w/b"}), std::nullopt);
  EXPECT_EQ(Mode({"unregister", "--root", "/w/b"}), "mutation");
}

TEST_F(TraceTest, AnUnhealthyObservationPausesSamplingForAMinute) {
  auto t = Evidence().prepare({"info", "--root", "/w/a"});
  ASSERT_TRUE(t);
  // The pause starts at the fake clock's current time and ends 60 seconds later; the steps of 59
  // and 1 second below test both sides of that boundary.
  t->Write(TraceLine(false, false, "observation"));
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), std::nullopt);
  // The pause holds back info alone; changes to the registration are traced throughout.
  EXPECT_EQ(Mode({"register", "--root", "/w/a"}), "mutation");
  clock_->Advance(59s);
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), std::nullopt);
  clock_->Advance(1s);
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), "anomaly");

  // A healthy observation, or an unhealthy line of another phase, pauses nothing.
  auto healthy = Evidence().prepare({"info", "--root", "/w/b"});
  ASSERT_TRUE(healthy);
  // Two lines in a single write: the first is an observation but healthy, the second unhealthy but
  // of another phase, so neither meets both conditions for a pause.
  healthy->Write(TraceLine(true, false, "observation") + TraceLine(false, false, "after"));
  EXPECT_EQ(Mode({"info", "--root", "/w/b"}), "anomaly");
}

TEST_F(TraceTest, AtMost128RootsAreTracedPerProcess) {
  records_.clear();
  // One more anchor than the budget allows, r0 to r128, so that the last one is refused for the
  // budget and not for being unknown.
  for (int i = 0; i < 129; ++i) records_.push_back(AnchorRecord("/w/r" + std::to_string(i)));
  // ASSERT ends the test at the first wrong answer, since the checks below mean nothing unless
  // exactly 128 roots are counted.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Mode({"register", "--root", "/w/r" + std::to_string(i)}), "mutation");
  EXPECT_EQ(Mode({"register", "--root", "/w/r128"}), std::nullopt);
  EXPECT_EQ(Mode({"info", "--root", "/w/r128"}), std::nullopt);
  // r5 is already counted, so the full budget does not stop it, and its earlier register makes
  // this info "anomaly".
  EXPECT_EQ(Mode({"info", "--root", "/w/r5"}), "anomaly");
}

TEST_F(TraceTest, ARandomSourceFailureLeavesTheCommandUntraced) {
  random_fails_ = true;
  EXPECT_EQ(Mode({"register", "--root", "/w/a"}), std::nullopt);
  // The running evidence object picks this up through the captured fixture, which shows that a
  // failure is not remembered.
  random_fails_ = false;
  auto t = Evidence().prepare({"register", "--root", "/w/a"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->operation(), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
}

TEST_F(TraceTest, TheChildGetsExactlyOneOfEachTraceVariable) {
  // The daemon's own environment holds both names in other spellings, which must all go. The
  // longer name ending in _EXTRA shares the prefix but is a different variable and must stay.
  testing::ScopedEnv lower("tavrel_registration_trace", "daemon's own");
  testing::ScopedEnv upper("TAVREL_REGISTRATION_OPERATION", "f00d");
  testing::ScopedEnv mixed("Tavrel_Registration_Operation", "beef");
  testing::ScopedEnv other("TAVREL_REGISTRATION_TRACE_EXTRA", "kept");
  auto t = Evidence().prepare({"register", "--root", "/w/a"});
  ASSERT_TRUE(t);
  std::vector<std::string> ours;
  for (const std::string& e : t->env()) {
    const std::string name = e.substr(0, e.find('='));
    std::string folded = name;
    // Folding to upper case makes a leftover in any spelling show up in the list; a plain
    // comparison would miss the lower-case one.
    std::transform(folded.begin(), folded.end(), folded.begin(), ::toupper);
    if (folded.starts_with("TAVREL_REGISTRATION_")) ours.push_back(e);
  }
  // Sorted because the order of the environment entries is not part of what is promised.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours,
            (std::vector<std::string>{"TAVREL_REGISTRATION_OPERATION=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
                                      "TAVREL_REGISTRATION_TRACE=mutation", "TAVREL_REGISTRATION_TRACE_EXTRA=kept"}));
  // PATH stands for the rest of the daemon's environment, which the child has to inherit as it is.
  EXPECT_NE(std::find(t->env().begin(), t->env().end(), "PATH=" + std::string(std::getenv("PATH"))), t->env().end());
}

TEST_F(TraceTest, CollectsWholeLinesOnly) {
  auto t = Evidence().prepare({"register", "--root", "/w/a"});
  ASSERT_TRUE(t);
  const std::string first = TraceLine(true, false, "before");
  // In pieces across the line feed, then an empty line and noise.
  EXPECT_EQ(t->Write(first.substr(0, 10)), 10u);
  // The first piece and this one join to a whole line. The extra line feed then makes an empty
  // line, which is skipped before it reaches the store.
  t->Write(first.substr(10) + "\n" + "not evidence\n");
  // Longer than a line may be: dropped whole, the next line still counts.
  const std::string head = R"({"schema":"tavrel.registration-evidence/v1","p":")";
  // The filler alone is as long as the limit, so the head pushes the line over it whatever the
  // limit is.
  t->Write(head + std::string(kEvidenceLineLimit, 'x') + "\"}\n");
  t->Write(TraceLine(true, false, "after"));
  // A last line without its line feed is never stored.
  std::string unfinished = TraceLine(false, true, "after");
  // Removing the line feed leaves an anomaly line that would set first_anomaly if it were handed
  // on, which the check further down rules out.
  unfinished.pop_back();
  t->Write(unfinished);

  const registrationEvidenceFile j = Journal("/w/a");
  // Two entries remain of all that was written: the "before" line put together from pieces and the
  // "after" line that followed the overlong one.
  ASSERT_EQ(j.recent.size(), 2u);
  EXPECT_NE(j.recent[0].find(R"("phase":"before")"), std::string::npos);
  EXPECT_NE(j.recent[1].find(R"("phase":"after")"), std::string::npos);
  EXPECT_EQ(j.first_anomaly, "");
  ASSERT_TRUE(j.lifecycle);
  EXPECT_EQ(*j.lifecycle, lifecyclePosition(records_[0]));
  EXPECT_EQ(j.daemon_version, "9.9.9");
  // No readable helper: its digest stays empty.
  EXPECT_EQ(j.helper_sha256, "");
  // Text that is not evidence is left out of the journal without counting as a storage failure.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(TraceTest, AFailedStoreIsWarnedOnceAndChangesNothingElse) {
  std::filesystem::create_directories(Dir());
  // 128 files fill the evidence folder to its root limit before any command runs, so the store has
  // no room for a new journal.
  for (int i = 0; i < 128; ++i) testing::WriteFile(Dir() / ("j" + std::to_string(i)), "");
  for (const char* root : {"/w/a", "/w/b"}) {
    auto t = Evidence().prepare({"register", "--root", root});
    ASSERT_TRUE(t);
    // Two lines for each of two roots make four failed stores, of which only the first may warn.
    t->Write(TraceLine(true, false) + TraceLine(false, true));
  }
  EXPECT_EQ(warnings_,
            std::vector<std::string>{"CFAPI registration evidence unavailable: evidence root limit reached"});
  // The anomaly was still seen.
  EXPECT_EQ(Mode({"info", "--root", "/w/a"}), std::nullopt);
}

TEST_F(TraceTest, RelocationSnapshotsNameTheRootOfTheirPhase) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<base::Clock::TimePoint>> deadlines;
  // Stands in for the one-shot runner: it records what it was asked for and starts no process.
  const registrationSnapshotCall call = [&](const base::Context& ctx, const std::vector<std::string>& args) {
    calls.push_back(args);
    deadlines.push_back(ctx.Deadline());
  };
  // The context runs on the fake clock, which makes the deadline an exact value instead of a
  // range.
  const base::Context ctx = base::Context::Background(clock_);
  Evidence().traceRelocation(ctx, "move_before", records_[1], call);
  Evidence().traceRelocation(ctx, "move_after", records_[1], call);
  Evidence().traceRelocation(ctx, "rollback", records_[1], call);
  localrepo::Record plain = records_[1];
  plain.Anchor = false;
  // The fourth request is for a record that is no anchor, so the list below must hold three calls,
  // not four.
  Evidence().traceRelocation(ctx, "move_after", plain, call);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"registration-snapshot", "--root", "/w/b", "--phase", "move_before"},
                       {"registration-snapshot", "--root", "/w/b-new", "--phase", "move_after"},
                       {"registration-snapshot", "--root", "/w/b", "--phase", "rollback"},
                   }));
  for (const auto& d : deadlines) EXPECT_EQ(d, clock_->Now() + 3s);
}

#ifdef TAVREL_CFAPI_BIN
// The real helper, run as the one-shot runner runs it: its evidence lines on
// standard error land in the journal of the root the snapshot names.
TEST_F(TraceTest, TheBuiltHelpersSnapshotEvidenceLandsInTheJournal) {
  // Set before the first Evidence(), because the helper's path is copied when the object is built
  // and its digest is taken at the first prepare.
  helper_ = TAVREL_CFAPI_BIN;
  // These variables point the helper's data at the temporary folder. They must be set before
  // prepare, which builds the child's environment from the current one.
  testing::ScopedEnv data("XDG_DATA_HOME", (tmp_.path() / "xdg-data").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp_.path() / "xdg-config").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (tmp_.path() / "xdg-cache").string());
  testing::ScopedEnv notify("TAVREL_SHELL_NOTIFY_LOG", (tmp_.path() / "notify.log").string());
  testing::ScopedEnv machine("TAVREL_REGISTRY_MACHINE", (tmp_.path() / "HKLM.json").string());
  const std::filesystem::path old_root = tmp_.path() / "old";
  const std::filesystem::path new_root = tmp_.path() / "new";
  std::filesystem::create_directories(old_root);
  std::filesystem::create_directories(new_root);
  // A single record names both folders, the old one as current and the new one as pending, so the
  // snapshots of both phases find their anchor.
  records_ = {AnchorRecord(old_root.string(), new_root.string())};

  std::vector<std::string> operations;
  std::string answers;
  const registrationSnapshotCall runner = [&](const base::Context& ctx, const std::vector<std::string>& args) {
    base::ProcessSpec spec{.program = TAVREL_CFAPI_BIN, .args = args};
    auto trace = Evidence().prepare(args);
    ASSERT_TRUE(trace);
    spec.env = trace->env();
    operations.push_back(trace->operation());
    base::RunResult r = base::Run(ctx, spec);
    ASSERT_THAT(r.err, IsOk());
    answers += r.stdout_data;
    // The whole standard error is handed over once the process has ended, which the writer treats
    // like output that arrives in pieces.
    trace->Write(r.stderr_data);
  };
  const base::Context ctx = base::Context::Background();
  Evidence().traceRelocation(ctx, "move_before", records_[0], runner);
  Evidence().traceRelocation(ctx, "move_after", records_[0], runner);
  EXPECT_NE(answers.find("diagnostic_snapshot"), std::string::npos) << answers;

  // at() throws if the runner stopped before recording an operation, where plain indexing would
  // read past the end.
  for (const auto& [root, phase, operation] :
       {std::tuple{old_root, "move_before", operations.at(0)}, std::tuple{new_root, "move_after", operations.at(1)}}) {
    SCOPED_TRACE(phase);
    const registrationEvidenceFile j = Journal(root.string());
    // Each folder has a journal of its own, so each holds just the one entry of its phase.
    ASSERT_EQ(j.recent.size(), 1u);
    auto entry = base::json::Decode(j.recent[0]);
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ((*entry)["schema"], "tavrel.registration-evidence/v1");
    EXPECT_EQ((*entry)["operation"], "lifecycle");
    EXPECT_EQ((*entry)["phase"], phase);
    EXPECT_EQ((*entry)["operation_id"], operation);
    EXPECT_EQ((*entry)["daemon_version"], "9.9.9");
    EXPECT_EQ((*entry)["lifecycle"]["pending"], new_root.string());
    // A SHA-256 is 32 bytes, hence 64 hexadecimal digits; an unreadable helper would leave the
    // text empty.
    EXPECT_EQ(j.helper_sha256.size(), 64u);
    EXPECT_EQ((*entry)["helper_sha256"], j.helper_sha256);
  }
  // front() is evaluated only when the expectation fails, that is, when there is a warning to
  // show.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}
#endif

}  // namespace
}  // namespace tavrel::registrationevidence
