/*
 * Runs ExecClient's command runner against small shell scripts that stand in for the helper and
 * leave files behind, from which the tests read its arguments, folder, environment and input.
 * Clients in a test share the fixture's feature cache and process budget, except where a test
 * brings its own budget. Timing tests either use short real timeouts or move a fake clock from a
 * second thread while the main thread blocks in the call. The tests of path lists and batches
 * start no process, and the pause tests at the end add a SyncPause whose signal travels in the
 * context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/client/test_helpers.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;

using testing::kPlain;

// A final newline adds no empty entry: "a\nb\n" gives two lines, while a blank line in the middle
// is kept.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Waits for the helper to show it runs; the bound only ends a failure (a
// loaded machine can take seconds to start a sanitized shell).
bool WaitForFile(const std::filesystem::path& p) {
  // Uses the real clock even in tests with a fake one, since the script runs in real time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The cache and the budget are handed to clients by address, so they live in the fixture and
// outlast the clients made inside a test body.
class RunnerTest : public ::testing::Test {
 protected:
  // The path is the same for each call within a test, so a later call replaces the script that
  // earlier clients would run.
  std::filesystem::path Helper(std::string_view body, std::string_view features = testing::kAllTestFeatures) {
    return testing::WriteHelper(dir_ / "tavrel-svn", body, features);
  }
  // Overwrites NativeSVNPath in its own copy of the options; a test that needs another path builds
  // ExecClient directly.
  std::unique_ptr<ExecClient> Client(const std::filesystem::path& helper, Options o = {}) {
    o.NativeSVNPath = helper.string();
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  std::string Out(std::string_view name) { return (dir_ / name).string(); }

  TempDir dir_;
  FeatureCache cache_;
  ProcessBudget budget_;
  base::Context ctx_ = base::Context::Background();
};

// The process's pin function sees every helper command before it starts:
// its error stops the command, and its release runs once the child ended.
TEST_F(RunnerTest, CommandPinnerWrapsEveryChild) {
  // The script creates "ran" before it prints its receipt, so the file's existence tells whether
  // the child got to run.
  auto helper = Helper(base::Sprintf(": > %s\n%s", Out("ran"), kPlain));
  std::vector<std::string> events;
  SetCommandPinner([&](base::ProcessSpec& spec) -> base::Result<PinReleaseFunc> {
    events.push_back("pin " + spec.args.front());
    if (spec.args.front() == "cleanup") return base::Fail("pin refused");
    // Release looks for "ran": finding it shows that the release came after the child did its
    // work, not right after the pin.
    return PinReleaseFunc([&] { events.push_back(std::filesystem::exists(Out("ran")) ? "released after" : "early"); });
  });
  auto c = Client(helper);
  auto r = c->NativeRun(ctx_, dir_.path(), {"status"});
  EXPECT_TRUE(r) << r.error().Message();
  // Removed so that the check after the refused command cannot be met by the first run's file.
  std::filesystem::remove(Out("ran"));
  EXPECT_EQ(base::ErrorText(c->NativeRun(ctx_, dir_.path(), {"cleanup"})), "pin refused");
  EXPECT_FALSE(std::filesystem::exists(Out("ran")));
  // The pinner is process-wide and refers to locals of this test, so it has to be cleared before
  // they go. The checks above are EXPECT, which does not leave the test early.
  SetCommandPinner({});
  // The refused pin adds no release entry, because it never returned a release function.
  EXPECT_EQ(events, (std::vector<std::string>{"pin status", "released after", "pin cleanup"}));
}

TEST_F(RunnerTest, ReceiptArgumentsFolderAndEnvironment) {
  // The doubled percent signs pass through base::Sprintf and reach the shell's printf as single
  // ones.
  auto helper = Helper(base::Sprintf("printf '%%s\\n' \"$@\" > %s\npwd > %s\nenv > %s\n%s", Out("args"), Out("pwd"),
                                     Out("env"), kPlain));
  // Space, non-ASCII letters and "@" in one name, to show that the folder reaches the child
  // unchanged.
  auto wc = dir_ / "wc żółw@2";
  std::filesystem::create_directories(wc);
  ::setenv("TAVREL_SVN_PULL_PAUSE", "/tmp/should-not-pass", 1);
  ::setenv("tavrel_svn_pull_token", "x", 1);
  ::setenv("LC_ALL", "C", 1);
  auto c = Client(helper);
  // The runner reads the environment during the call, so the variables are set before it and unset
  // right after.
  auto r = c->NativeRun(ctx_, wc, {"status", "--", "zażółć.txt", "plik@2.txt"});
  ::unsetenv("TAVREL_SVN_PULL_PAUSE");
  ::unsetenv("tavrel_svn_pull_token");
  ::unsetenv("LC_ALL");
  // The variables are already unset here, so a failing assertion leaves nothing behind for later
  // tests.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(Lines(ReadFile(dir_ / "args")), (std::vector<std::string>{"status", "--", "zażółć.txt", "plik@2.txt"}));
  EXPECT_EQ(ReadFile(dir_ / "pwd"), wc.string() + "\n");
  auto env = Lines(ReadFile(dir_ / "env"));
  // The caller's LC_ALL must be replaced, not joined by a second entry, hence the pair of checks.
  EXPECT_THAT(env, ::testing::Contains("LC_ALL=C.UTF-8"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("LC_ALL=C")));
  // The second name is in lower case: inherited pull variables are dropped whatever their case.
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("TAVREL_SVN_PULL_PAUSE=")) << e;
    EXPECT_FALSE(e.starts_with("tavrel_svn_pull_token=")) << e;
  }
}

TEST_F(RunnerTest, PayloadIsTheWholeStandardInput) {
  auto helper = Helper(base::Sprintf("cat > %s\n%s", Out("stdin"), kPlain));
  auto c = Client(helper);
  // The explicit length keeps the NUL inside the payload; a string made from the bare literal
  // would stop at the first one.
  std::string payload = std::string("a/zażółć.txt\0b@c\0", 19);
  auto r = c->NativeCommandInput(ctx_, dir_.path(), std::chrono::seconds(10), payload, {"commit", "--targets-stdin"});
  ASSERT_TRUE(r) << r.error().Message();
  // Compares the whole file, so a cut at the NUL or an added newline would show.
  EXPECT_EQ(ReadFile(dir_ / "stdin"), payload);
}

// native_failure tells a NativeFailure from a plain error; truncated is compared only when a
// NativeFailure was found.
struct FailureCase {
  const char* name;
  std::string body;
  std::string want;  // substring of the error text
  bool native_failure;
  bool truncated;
};

TEST_F(RunnerTest, FailuresOfTheHelper) {
  // The exit is judged before the output. No output with exit 0 is therefore a JSON error without
  // NativeFailure, while no output with exit 3 is a NativeFailure. The last case would be a valid
  // receipt but for its 9 MiB of padding, which goes past the stdout cap and must not be parsed as
  // a success.
  const FailureCase cases[] = {
      {"empty_output", "exit 0", "native SVN \"info\" returned invalid JSON: json: unexpected end of JSON input\n",
       false, false},
      {"not_json", "echo hello; exit 0", "native SVN \"info\" returned invalid JSON: ", false, false},
      {"not_object", "echo '[1]'; exit 0", "returned invalid JSON: json: value is not an object", false, false},
      {"error_document_on_exit_0",
       R"(printf '%s\n' '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200004,"message":"bad"}]}'; exit 0)",
       "native SVN \"info\": E200004: bad", true, false},
      {"wrong_schema", R"(printf '%s\n' '{"schema":"x","ok":true}')", "native SVN \"info\" failed\n{\"schema\":\"x\"",
       true, false},
      {"exit_1_with_document",
       R"(printf '%s\n' '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":1,"message":"m"}]}'; echo oops >&2; exit 1)",
       "native SVN \"info\": E1: m; process: exit status 1; stderr: \"oops\"", true, false},
      {"exit_3_no_output", "exit 3", "native SVN \"info\" failed: exit status 3\n", true, false},
      {"oversize_receipt",
       "printf '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"pad\":\"'; head -c 9437184 /dev/zero | tr '\\0' a; "
       "printf '\"}\\n'",
       "native SVN \"info\": output truncated", true, true},
  };
  for (const FailureCase& fc : cases) {
    auto helper = Helper(fc.body);
    auto c = Client(helper);
    auto r = c->NativeRun(ctx_, dir_.path(), {"info"});
    ASSERT_FALSE(r) << fc.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(fc.want)) << fc.name;
    // Looked up through the error's chain, so the test does not depend on what else is joined to
    // it.
    const NativeFailure* f = base::As<NativeFailure>(r.error());
    EXPECT_EQ(f != nullptr, fc.native_failure) << fc.name;
    if (f != nullptr) {
      EXPECT_EQ(f->Truncated, fc.truncated) << fc.name;
    }
  }
}

TEST_F(RunnerTest, KnownCodeBecomesAFaultThatStillShowsTheExit) {
  auto helper = Helper(
      R"(printf '%s\n' '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":155004,"message":"another Tavrel native writer is active"}]}'; exit 1)");
  // The client is a temporary that is gone after this statement; the error it returned must stand
  // on its own.
  auto r = Client(helper)->NativeRun(ctx_, dir_.path(), {"update"});
  ASSERT_FALSE(r);
  // The code 155004 in the receipt selects the catalogue entry, and the details keep the code in
  // its "E" form.
  const errcat::Fault* f = errcat::Find(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key("sync.working_copy_busy"));
  EXPECT_EQ(f->Details->at("native_code"), "E155004");
  // The exit status that ProcessError attached must survive the change into a fault.
  const base::ExitStatus* st = base::As<base::ExitStatus>(r.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 1);
}

TEST_F(RunnerTest, SilentHelperIsKilledAtTheDeadline) {
  auto helper = Helper("sleep 30");
  auto start = std::chrono::steady_clock::now();
  // Calls NativeCommandInput directly, because NativeRun accepts neither an empty folder nor a
  // timeout of the caller's choice.
  auto r = Client(helper)->NativeCommandInput(ctx_, {}, std::chrono::milliseconds(300), std::nullopt, {"log"});
  ASSERT_FALSE(r);
  // The script would sleep for 30 seconds, so ending within 5 shows that the deadline stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  // The exit comes first in the joined error, so the signal follows "failed:" directly while the
  // deadline is still found by base::Is.
  EXPECT_THAT(r.error().Message(), HasSubstr("native SVN \"log\" failed: signal: killed"));
}

TEST_F(RunnerTest, LocalCommandsAreCappedAtThirtySeconds) {
  Options o;
  o.Timeout = std::chrono::seconds(45);
  auto c = Client(Helper(kPlain), o);
  // The option itself keeps its 45 seconds; the lower limit is applied per call in NativeRun.
  EXPECT_EQ(c->timeout(), std::chrono::seconds(45));
  auto fake = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(fake);
  // A helper that waits until the test lets it go, so the deadline can be
  // observed on the fake clock.
  auto helper =
      Helper(base::Sprintf("touch %s\nwhile [ ! -e %s ]; do sleep 0.01; done\n%s", Out("started"), Out("go"), kPlain));
  std::thread t([&] {
    // The clock moves on even when the helper never showed up, so that the
    // command ends and the test fails instead of hanging.
    EXPECT_TRUE(WaitForFile(dir_ / "started"));
    // 29 seconds stay below the cap of thirty. The next step brings the total to 31, past the cap
    // but short of the configured 45, so the expiry comes from the cap.
    fake->Advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake->Advance(std::chrono::seconds(2));
  });
  // Blocks until the other thread has moved the clock. Nothing creates "go", so the script does
  // not finish by itself.
  auto r = c->NativeRun(ctx, dir_.path(), {"status"});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
}

TEST_F(RunnerTest, RefusalsBeforeAnyProcess) {
  auto helper = Helper(base::Sprintf("touch %s\n%s", Out("ran"), kPlain));
  {
    Options o;
    o.NativeSVNPath = "tavrel-svn";
    ExecClient c(o, &cache_, &budget_);
    EXPECT_EQ(base::ErrorText(c.NativeRun(ctx_, dir_.path(), {"status"})),
              "native SVN: explicit absolute executable and WC required");
    // An empty folder is allowed here, so the relative program path is what causes this refusal.
    EXPECT_EQ(base::ErrorText(c.NativeCommandInput(ctx_, {}, std::chrono::seconds(1), std::nullopt, {"status"})),
              "native SVN: invalid executable, directory or command");
  }
  auto c = Client(helper);
  // The same bad folder gives a different message through each entry point, because NativeRun
  // checks before it passes the call on.
  EXPECT_EQ(base::ErrorText(c->NativeRun(ctx_, "relative/wc", {"status"})),
            "native SVN: explicit absolute executable and WC required");
  EXPECT_EQ(base::ErrorText(c->NativeCommandInput(ctx_, "rel", std::chrono::seconds(1), std::nullopt, {"status"})),
            "native SVN: invalid executable, directory or command");
  EXPECT_EQ(base::ErrorText(c->NativeCommandInput(ctx_, {}, std::chrono::seconds(1), std::nullopt, {})),
            "native SVN: invalid executable, directory or command");
  // Covers the refusals made with the absolute helper path: none of them got as far as the script.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(RunnerTest, ArgumentBudget) {
  // Helper path of 100 units: 200 arguments of 70 units fit (28,803 units),
  // 210 do not (30,233).
  auto sub = dir_ / std::string(100 - dir_.path().string().size() - 2 - 10, 'd');
  std::filesystem::create_directories(sub);
  auto helper = testing::WriteHelper(sub / "tavrel-svn", kPlain);
  // The name of "d" letters fills what the temporary folder, two separators and the ten characters
  // of "tavrel-svn" leave of 100. The sums below need exactly this length, so a wrong one ends the
  // test here.
  ASSERT_EQ(helper.string().size(), 100u);
  auto c = Client(helper);
  std::vector<std::string> args{"status"};
  // The verb counts too: 6 + 3 = 9 units, the arguments make up the rest.
  std::string arg70(70, 'x');
  // By NativeArgumentUnits the path weighs 203, the verb 15 and 199 arguments of 143 units 28,457,
  // which makes 28,675 in all.
  for (int i = 0; i < 199; ++i) args.push_back(arg70);
  EXPECT_TRUE(c->NativeRun(ctx_, dir_.path(), args));
  // Now 210 long arguments: 203 + 15 + 30,030 = 30,248 units, which is over the budget.
  for (int i = 0; i < 11; ++i) args.push_back(arg70);
  EXPECT_EQ(base::ErrorText(c->NativeRun(ctx_, dir_.path(), args)),
            "native SVN: command exceeds Windows argument budget before execution");
  EXPECT_EQ(NativeArgumentUnits(std::string(70, 'x')), 143u);
  EXPECT_EQ(NativeArgumentUnits("\xF0\x9F\x98\x80"), 7u);  // one character outside the BMP
  EXPECT_EQ(NativeArgumentUnits("ż"), 5u);
}

// Begin and end must pair up on every route out of a call: success, refusal before a process and a
// cancelled wait.
TEST_F(RunnerTest, MutationBarrier) {
  int begins = 0, ends = 0;
  Options o;
  // The counters are captured by reference, so copies of these options in both clients count
  // together.
  o.BeginMutation = [&] {
    ++begins;
    return MutationEndFunc([&] { ++ends; });
  };
  auto c = Client(Helper(kPlain), o);
  ASSERT_TRUE(c->NativeRun(ctx_, dir_.path(), {"status"}));
  // "status" is not among the mutation verbs, so the hook is not even called.
  EXPECT_EQ(begins, 0);
  ASSERT_TRUE(c->NativeRun(ctx_, dir_.path(), {"commit", "-m", "x", "--", "a"}));
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  // The end function runs when the command fails before any process starts.
  EXPECT_FALSE(c->NativeCommandInput(ctx_, "rel", std::chrono::seconds(1), std::nullopt, {"lock"}));
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(ends, 2);
  // And when the budget wait is cancelled.
  ProcessBudget full(1, 1);
  // Takes the budget's single slot, which forces the client below to wait.
  auto hold = full.Acquire(ctx_, false);
  ASSERT_TRUE(hold);
  Options o2 = o;
  o2.NativeSVNPath = Helper(kPlain).string();
  ExecClient blocked(o2, &cache_, &full);
  auto [cctx, cancel] = base::Context::WithCancel(ctx_);
  // Cancels only once the budget reports a waiter, so the cancellation hits the wait for a slot
  // and not an earlier step.
  std::thread t([&, cancel = cancel] {
    while (full.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto r = blocked.NativeRun(cctx, dir_.path(), {"commit", "-m", "x"});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native SVN commit waiting for process slot: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // The barrier begins before the wait for a slot, so a third pair is counted although no process
  // started.
  EXPECT_EQ(begins, 3);
  EXPECT_EQ(ends, 3);
  (*hold)();
}

TEST_F(RunnerTest, ProjectionReplay) {
  // For "update" the script prints one removal record and then blocks in read until an answer
  // comes on standard input. Its third argument is the token, since the runner puts the flag and
  // the token straight after the verb.
  auto helper = Helper(base::Sprintf(
      "printf '%%s\\n' \"$@\" > %s\n"
      "if [ \"$1\" = update ]; then\n"
      "  tok=$3\n"
      "  printf '{\"schema\":\"tavrel.svn-projection/v1\",\"operation\":\"%%s\",\"sequence\":1,\"root\":\"%s\","
      "\"path\":\"a/zażółć@1.txt\",\"file_id\":\"12:34\"}\\n' \"$tok\"\n"
      "  read ack; echo \"$ack\" > %s\n"
      "fi\n%s",
      Out("args"), dir_.path().string(), Out("ack"), kPlain));
  std::vector<ProjectionRemoval> seen;
  Options o;
  // Returning success is what makes the runner send the acknowledgement that the script waits for.
  o.ProjectionRemove = [&](const base::Context&, const ProjectionRemoval& r) {
    seen.push_back(r);
    return base::Ok();
  };
  auto c = Client(helper, o);
  auto r = c->NativeRun(ctx_, dir_.path(), {"update", "--", "x"});
  // Success also shows that the record was taken out of the output: left in, it would precede the
  // receipt and the whole would not be a single JSON document.
  ASSERT_TRUE(r) << r.error().Message();
  auto args = Lines(ReadFile(dir_ / "args"));
  // Three arguments were given and the runner inserted two.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "update");
  EXPECT_EQ(args[1], "--projection-replay");
  // The text form of a UUID has 36 characters, hyphens included.
  EXPECT_EQ(args[2].size(), 36u);
  EXPECT_EQ((std::vector<std::string>{args[3], args[4]}), (std::vector<std::string>{"--", "x"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "a/zażółć@1.txt");
  EXPECT_EQ(seen[0].Sequence, 1u);
  // The answer repeats the token of this call and the sequence number of the record.
  EXPECT_EQ(ReadFile(dir_ / "ack"), "projection-ok " + args[2] + " 1\n");

  // status is unchanged; a payload cannot share standard input.
  ASSERT_TRUE(c->NativeRun(ctx_, dir_.path(), {"status"}));
  // The script rewrites "args" on each run, so this shows the second command alone, without the
  // inserted flag.
  EXPECT_EQ(Lines(ReadFile(dir_ / "args")), (std::vector<std::string>{"status"}));
  EXPECT_EQ(
      base::ErrorText(c->NativeCommandInput(ctx_, dir_.path(), std::chrono::seconds(5), std::string(), {"update"})),
      "projection cannot share stdin with targets");
}

TEST_F(RunnerTest, ProjectionCallbackErrorStopsTheCommand) {
  // After its read the script would print a good receipt, so the failure below can come only from
  // the callback.
  auto helper = Helper(base::Sprintf(
      "printf '{\"schema\":\"tavrel.svn-projection/v1\",\"operation\":\"%%s\",\"sequence\":1,\"root\":\"%s\","
      "\"path\":\"a\",\"file_id\":\"1:2\"}\\n' \"$3\"\nread ack\n%s",
      dir_.path().string(), kPlain));
  Options o;
  o.ProjectionRemove = [](const base::Context&, const ProjectionRemoval&) { return base::Status(base::Fail("busy")); };
  // Also exercises "cleanup", the other verb that gets the replay flag.
  auto r = Client(helper, o)->NativeRun(ctx_, dir_.path(), {"cleanup"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("physical SVN projection: busy"));
}

TEST_F(RunnerTest, ProjectionNeedsTheFeature) {
  // The feature list given here lacks workqueue_projection_v1.
  auto helper = Helper(base::Sprintf("touch %s\n%s", Out("ran"), kPlain), R"("pull_pause_v1")");
  Options o;
  o.ProjectionRemove = [](const base::Context&, const ProjectionRemoval&) { return base::Ok(); };
  auto r = Client(helper, o)->NativeRun(ctx_, dir_.path(), {"update"});
  EXPECT_EQ(base::ErrorText(r), "native SVN helper lacks workqueue_projection_v1; upgrade helper before mutation");
  // The version probe did consult the helper, but the script's body, which would create "ran", was
  // not reached.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(RunnerTest, CommitProgressLinesReachTheCallback) {
  // Mixes line endings on purpose: CRLF, plain newlines, a foreign line and a last record without
  // a newline. The script then fails, so that the captured stderr can be read from the
  // NativeFailure.
  auto helper = Helper(
      "printf 'tavrel-progress\\tfile\\r\\ntavrel-progress\\tbytes\\t300000\\nnoise\\n"
      "tavrel-progress\\tbytes\\t100\\ntavrel-progress\\tfile' >&2\n"
      R"(printf '%s\n' '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":1,"message":"m"}]}'; exit 1)");
  std::vector<CommitProgress> seen;
  auto ctx = WithCommitProgress(ctx_, [&](const CommitProgress& p) { seen.push_back(p); });
  // The "--progress" argument is required as well as the callback; without it the runner does not
  // split stderr.
  auto r = Client(helper)->NativeRun(ctx, dir_.path(), {"commit", "--progress"});
  ASSERT_FALSE(r);
  // Files add up and bytes are a running total. The later report of 100 is below 300,000 and
  // causes no call, while the last record counts despite its missing newline.
  EXPECT_EQ(seen, (std::vector<CommitProgress>{{1, 0}, {1, 300000}, {2, 300000}}));
  const NativeFailure* f = base::As<NativeFailure>(r.error());
  ASSERT_NE(f, nullptr);
  // Progress records are removed from stderr, which leaves the foreign line for the error.
  EXPECT_EQ(f->Stderr, "noise");
}

TEST_F(RunnerTest, TraceReportsEveryPhase) {
  auto queue = std::make_shared<TraceQueue>(16);
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  auto ctx = WithInteractiveRead(WithNativeCommandTrace(ctx_, "t1", queue, dropped));
  auto c = Client(Helper(kPlain));
  ASSERT_TRUE(c->NativeRun(ctx, dir_.path(), {"status"}));
  std::vector<std::pair<std::string, std::string>> got;
  uint64_t command = 0;
  // TryReceive does not wait, which is enough because the command has returned and its events are
  // already queued.
  while (auto ev = queue->TryReceive()) {
    got.emplace_back(ev->Phase, ev->Outcome);
    EXPECT_EQ(ev->Token, "t1");
    EXPECT_EQ(ev->Operation, "status");
    EXPECT_EQ(ev->Admission, "metadata");
    // Remembers the first event's number; the other events must carry the same one, as they belong
    // to one command.
    if (command == 0) command = ev->Command;
    EXPECT_EQ(ev->Command, command);
  }
  // The order follows the runner: client lock, then budget slot, then process, each with a begin
  // and an outcome.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"client_wait", "begin"},
                                                                   {"client_wait", "ok"},
                                                                   {"budget_wait", "begin"},
                                                                   {"budget_wait", "ok"},
                                                                   {"process", "begin"},
                                                                   {"process", "ok"}}));
  // A deadline shows as such; a full queue drops and counts.
  auto small = std::make_shared<TraceQueue>(1);
  auto sctx = WithNativeCommandTrace(ctx_, "t2", small, dropped);
  auto slow = Client(Helper("sleep 30"));
  ASSERT_FALSE(slow->NativeCommandInput(sctx, {}, std::chrono::milliseconds(200), std::nullopt, {"Log2"}));
  // A command sends six events and the queue holds one, so five are dropped. The counter is shared
  // with the first queue, which had room for all of its events.
  EXPECT_EQ(dropped->load(), 5u);
  auto first = small->TryReceive();
  ASSERT_TRUE(first);
  // A verb the trace does not know is reported as "other", so its text does not reach the trace.
  EXPECT_EQ(first->Operation, "other");
  // A later command has a higher number, even through another client and another queue.
  EXPECT_GT(first->Command, command);

  auto big = std::make_shared<TraceQueue>(16);
  // No drop counter is passed here; the queue has room for the six events.
  auto dctx = WithNativeCommandTrace(ctx_, "t3", big);
  ASSERT_FALSE(slow->NativeCommandInput(dctx, {}, std::chrono::milliseconds(200), std::nullopt, {"log"}));
  std::string last;
  while (auto ev = big->TryReceive()) last = ev->Phase + "/" + ev->Outcome;
  // The command's own timeout is reported as "deadline", apart from other failures.
  EXPECT_EQ(last, "process/deadline");
}

TEST(TargetLists, Relatives) {
  // The root itself disappears from the result and the rest keep their order, whether given as
  // absolute or relative.
  auto r = NativeRelatives("/w", {"/w", "/w/a/b.txt", "c.txt", "/w/zażółć/plik@2.txt"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a/b.txt", "c.txt", "zażółć/plik@2.txt"}));
  const std::pair<const char*, const char*> bad[] = {
      {"/other/x", "native SVN: invalid relative path \"/other/x\""},
      {"a/../b", "native SVN: invalid relative path \"a/../b\""},
      {"a\\b", "native SVN: invalid relative path \"a\\\\b\""},
      {"x/.SVN/y", "native SVN: invalid relative path \"x/.SVN/y\""},
      {".Tavrel", "native SVN: invalid relative path \".Tavrel\""},
      {"a//b", "native SVN: invalid relative path \"a//b\""},
      {"c:d", "native SVN: invalid relative path \"c:d\""},
  };
  // The good path in front shows that one bad entry refuses the whole list and returns no partial
  // result.
  for (auto [p, want] : bad) EXPECT_EQ(base::ErrorText(NativeRelatives("/w", {"ok", p})), want) << p;
}

TEST(TargetLists, Batches) {
  std::vector<std::string> shortp(1000, "p");
  auto b = NativeBatches(shortp);
  // These paths weigh 5 units apiece, so a full batch of 512 has just 2,560 units and the count is
  // what closes it; 1000 - 512 leaves 488.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 512u);
  EXPECT_EQ(b[1].size(), 488u);
  EXPECT_TRUE(NativeBatches({}).empty());
  // A path of 20,000 units forms a batch alone; weight decides the rest.
  std::string huge(9999, 'h');  // 20,001 units
  std::string big(2998, 'b');   // 5,999 units
  b = NativeBatches({"a", huge, big, big, big});
  // "a" is closed off because the huge path would pass the weight limit, and the huge path then
  // fills a batch alone. Two big paths weigh 11,998 units and fit, but a third would make 17,997.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], (std::vector<std::string>{"a"}));
  EXPECT_EQ(b[1], (std::vector<std::string>{huge}));
  EXPECT_EQ(b[2], (std::vector<std::string>{big, big}));
  EXPECT_EQ(b[3], (std::vector<std::string>{big}));
}

// --- pull pause through the runner ---

class PullPauseRunnerTest : public RunnerTest {
 protected:
  // Its EnterPull returns a context that carries the pause signal; a command run with any other
  // context does not see the pause.
  runtime::SyncPause pause_;
};

TEST_F(PullPauseRunnerTest, HelperStopsItselfThroughTheMailbox) {
  // The script saves the mailbox as it first finds it, then polls its first byte. On "1" it saves
  // the mailbox again and reports error 200015 by itself, so no forced stop is needed.
  auto helper = Helper(base::Sprintf(
      "cp \"$TAVREL_SVN_PULL_PAUSE\" %s; echo \"$TAVREL_SVN_PULL_TOKEN\" > %s; echo \"$TAVREL_SVN_PULL_PAUSE\" > %s\n"
      "touch %s\n"
      "while :; do b=$(head -c1 \"$TAVREL_SVN_PULL_PAUSE\"); if [ \"$b\" = 1 ]; then cp \"$TAVREL_SVN_PULL_PAUSE\" %s; "
      R"(printf '%%s\n' '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200015,"message":"Tavrel pull paused"}]}'; exit 1; fi; sleep 0.01; done)",
      Out("mb_start"), Out("token"), Out("mb_path"), Out("started"), Out("mb_paused")));
  auto adm = pause_.EnterPull(ctx_, "wc1");
  ASSERT_TRUE(adm);
  auto c = Client(helper);
  std::thread t([&] {
    EXPECT_TRUE(WaitForFile(dir_ / "started"));
    // The pause is set only after the script has started, or the runner would refuse the call
    // before any process.
    pause_.SetManual(true);
  });
  auto r = c->NativeRun(adm->ctx, dir_.path(), {"update"});
  t.join();
  ASSERT_FALSE(r);
  // The helper's own report becomes ErrPullPaused because the caller's context is still live.
  EXPECT_TRUE(base::Is(r.error(), ErrPullPaused())) << r.error().Message();
  std::string token = Lines(ReadFile(dir_ / "token"))[0];
  // The mailbox is one state byte followed by the token; a request changes the byte and leaves the
  // token as it was.
  EXPECT_EQ(ReadFile(dir_ / "mb_start"), "0" + token);
  EXPECT_EQ(ReadFile(dir_ / "mb_paused"), "1" + token);
  std::string mb_path = Lines(ReadFile(dir_ / "mb_path"))[0];
  EXPECT_THAT(mb_path, HasSubstr("tavrel-pull-pause-"));
  // The mailbox belongs to the call, so its file must be gone once the call has returned.
  EXPECT_FALSE(std::filesystem::exists(mb_path));
}

TEST_F(PullPauseRunnerTest, HelperThatKeepsRunningIsCancelledAfterTheGrace) {
  auto fake = std::make_shared<base::FakeClock>();
  // The fake clock enters through the context, so the command timeout and the grace period both
  // run on it.
  auto base_ctx = base::Context::Background(fake);
  // This script never reads the mailbox, so it can be ended only from outside.
  auto helper = Helper(base::Sprintf("touch %s\nwhile :; do sleep 0.01; done", Out("started")));
  auto adm = pause_.EnterPull(base_ctx, "wc1");
  ASSERT_TRUE(adm);
  auto c = Client(helper);
  std::thread t([&] {
    EXPECT_TRUE(WaitForFile(dir_ / "started"));
    // Timers armed before the pause, such as the command's timeout, are counted first, so that one
    // more can be recognised as the grace timer.
    const size_t armed = fake->PendingTimers();
    pause_.SetManual(true);
    // The watcher writes the request and arms its grace timer; just before
    // the grace period ends nothing happens yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Moving the clock before the grace timer exists would not count towards it, so the test waits
    // for the timer to appear.
    while (fake->PendingTimers() <= armed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // 1.9 seconds end just inside the grace period; with the next step the total is 2.1 seconds,
    // which is past it.
    fake->Advance(std::chrono::milliseconds(1900));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake->Advance(std::chrono::milliseconds(200));
  });
  auto r = c->NativeRun(adm->ctx, dir_.path(), {"update"});
  t.join();
  ASSERT_FALSE(r);
  // The command was cancelled by force, yet the caller sees the pause and not a cancelled or
  // killed process.
  EXPECT_TRUE(base::Is(r.error(), ErrPullPaused())) << r.error().Message();
}

TEST_F(PullPauseRunnerTest, CallerCancellationWinsOverThePause) {
  auto helper = Helper(base::Sprintf("touch %s\nwhile :; do sleep 0.01; done", Out("started")));
  auto [cctx, cancel] = base::Context::WithCancel(ctx_);
  // The admission is derived from the cancellable context, so cancelling reaches the command
  // through adm->ctx.
  auto adm = pause_.EnterPull(cctx, "wc1");
  ASSERT_TRUE(adm);
  std::thread t([&, cancel = cancel] {
    EXPECT_TRUE(WaitForFile(dir_ / "started"));
    pause_.SetManual(true);
    // A short real wait lets the pause request go out first; it is well below the grace period, so
    // the caller's cancellation is what ends the command.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r = Client(helper)->NativeRun(adm->ctx, dir_.path(), {"update"});
  t.join();
  ASSERT_FALSE(r);
  // The pause was requested, but a finished caller context takes precedence, so the ordinary
  // failure with its cancellation is returned.
  EXPECT_FALSE(base::Is(r.error(), ErrPullPaused()));
  EXPECT_NE(base::As<NativeFailure>(r.error()), nullptr);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
}

TEST_F(PullPauseRunnerTest, PausedBeforeTheCallOrOtherVerbs) {
  // The feature list leaves out pull_pause_v1, which the first pull below must report.
  auto helper = Helper(base::Sprintf("touch %s\n%s", Out("ran"), kPlain), R"("update_changes")");
  auto adm = pause_.EnterPull(ctx_, "wc1");
  ASSERT_TRUE(adm);
  auto c = Client(helper);
  // The signal has not fired: a pull needs the feature.
  EXPECT_EQ(base::ErrorText(c->NativeRun(adm->ctx, dir_.path(), {"update"})),
            "native SVN helper lacks pull_pause_v1; upgrade helper before mutation");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  pause_.SetManual(true);
  // Taken after the first attempt, so the comparison below covers the paused call alone.
  int probes = testing::ProbeCount(helper);
  auto r = c->NativeRun(adm->ctx, dir_.path(), {"update"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPullPaused()));
  // A fired signal is answered before the feature check, so the helper is not asked for its
  // features again, and the error is the pause and not the missing feature.
  EXPECT_EQ(testing::ProbeCount(helper), probes);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  // Other verbs ignore the signal.
  EXPECT_TRUE(c->NativeRun(adm->ctx, dir_.path(), {"status"}));
}

}  // namespace
}  // namespace tavrel::client
