// process_test.cpp: child processes on real programs. /bin/sh scripts serve
// as test children only; the facility itself never runs a shell.
#include "pkg/base/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::base {
namespace {

using std::chrono::steady_clock;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace std::chrono_literals;

// Runs real programs through Run, Child::Start, WriteToPipe and LookPath and compares exit
// statuses, captured bytes, error texts and what /proc shows of the children. Most tests build
// their child with Sh, which passes the script to /bin/sh -c with "sh" as $0, so the extra
// arguments arrive as $1 and up. Tests that look at a child while it lives, or at its end without
// Run, hold a Child themselves. Hangs and late kills are caught by context deadlines or by upper
// bounds that lie well below the children's 30 second sleeps.
ProcessSpec Sh(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  return spec;
}

Context Bg() { return Context::Background(); }

// True once pid is gone or only a zombie waiting for its new parent.
bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  // The loop checks before it looks at the clock, so even a limit of zero gives one check.
  auto until = steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // A stat file that cannot be opened means the process was reaped and its /proc entry is gone.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last ')' marks its end. The state letter follows after one space: in "12 (sleep) Z 1"
    // the parenthesis is at index 9 and the state at index 11.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  } while (steady_clock::now() < until);
  return false;
}

// The entries of /proc/<pid>/fd are named after the open descriptor numbers. The process must
// still exist: the iterator throws when the folder cannot be opened.
std::set<int> ChildFds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST(Run, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    // Given in the order exited, code, signal. A child killed by a signal has no exit code, so
    // those cases keep code at its default of -1.
    ExitStatus want;
    std::string text;
  } cases[] = {
      {"exit 0", {true, 0, 0}, "exit status 0"},
      {"exit 3", {true, 3, 0}, "exit status 3"},
      {"kill -TERM $$", {false, -1, SIGTERM}, "signal: terminated"},
      {"kill -KILL $$", {false, -1, SIGKILL}, "signal: killed"},
  };
  for (const Case& c : cases) {
    RunResult r = base::Run(Bg(), Sh(c.script));
    // err stays Ok for "exit 3" and for the killed children too, because the run itself worked.
    // Only Check() below turns an unsuccessful end into an error.
    ASSERT_TRUE(r.err) << r.err.error().Message();
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit.exited, c.want.exited) << c.script;
    if (c.want.exited) {
      EXPECT_EQ(r.exit.code, c.want.code) << c.script;
    }
    EXPECT_EQ(r.exit.signal, c.want.signal) << c.script;
    EXPECT_EQ(r.exit.ToString(), c.text);
    Status check = r.Check();
    EXPECT_EQ(static_cast<bool>(check), c.want.Success()) << c.script;
    if (!check) {
      EXPECT_EQ(check.error().Message(), c.text);
      // Callers get the code or signal back from the error through its ExitStatus payload, without
      // parsing the text.
      ASSERT_NE(As<ExitStatus>(check.error()), nullptr);
    }
  }
}

TEST(Run, EchoesTenMegabytesThroughCatWithoutDeadlock) {
  std::string input(10 << 20, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two, so a lost or doubled block
  // of 4096 or 65536 bytes shifts everything after it and the comparison fails.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 23);
  ProcessSpec spec{.program = "/bin/cat"};
  // The cap must be raised: the input is 10 MiB, and the default of 8 MiB would cut the echo and
  // set the truncated flag.
  RunResult r = base::Run(Bg(), spec, {.stdin_data = input, .max_stdout = 16 << 20});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  EXPECT_FALSE(r.stdout_truncated);
  EXPECT_EQ(r.stdout_data.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
  EXPECT_TRUE(r.stdout_data == input);
}

TEST(Run, DrainsBothStreamsWhileTheChildWritesThemInTurn) {
  // Each stream alone overfills a pipe many times; reading one at a time
  // would deadlock.
  RunResult r = base::Run(Bg(),
                          Sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2; "
                             "i=$((i+1)); done"),
                          {.max_stdout = 8 << 20, .max_stderr = 8 << 20});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  // 40 rounds of 100000 bytes make 4000000 on each stream, below the cap of 8388608, so nothing
  // may be missing.
  EXPECT_EQ(r.stdout_data.size(), 4000000u);
  EXPECT_EQ(r.stderr_data.size(), 4000000u);
}

TEST(Run, CapsOutputButDrainsTheRest) {
  RunResult r = base::Run(Bg(), Sh("head -c 1000000 /dev/zero; echo done >&2; printf 'e%.0s' $(seq 500) >&2"),
                          {.max_stdout = 1000, .max_stderr = 100});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // The child wrote everything without error: the cap never shows to it.
  EXPECT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_EQ(r.stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(r.stdout_truncated);
  // The child writes 505 bytes here: "done\n" is 5, and printf adds one 'e' for each of the 500
  // numbers, since %.0s uses up an argument and prints nothing of it. The first 100 bytes are
  // kept, so the capture starts with the oldest output.
  EXPECT_EQ(r.stderr_data.size(), 100u);
  EXPECT_EQ(r.stderr_data.substr(0, 5), "done\n");
  EXPECT_TRUE(r.stderr_truncated);

  // Output that fills the cap exactly is not truncated; the flag stands for dropped bytes, and
  // here 5 of 5 were kept.
  RunResult exact = base::Run(Bg(), Sh("printf 12345"), {.max_stdout = 5});
  EXPECT_EQ(exact.stdout_data, "12345");
  EXPECT_FALSE(exact.stdout_truncated);
}

TEST(Run, DeliversStderrLinesWhileTheChildRuns) {
  TempDir dir;
  auto flag = dir / "seen";
  std::vector<std::string> lines;
  // The child only goes on after the handler has answered the first line,
  // so the line must arrive while the child still runs.
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 20s);
  RunResult r = base::Run(ctx,
                          Sh("echo progress-1 >&2; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo progress-2 >&2; "
                             "printf tail >&2; echo out",
                             {flag.native()}),
                          {.on_stderr_line = [&](std::string_view line, ChildInput&) -> Result<LineVerdict> {
                            lines.emplace_back(line);
                            // Creating the file releases the child's loop. If the line came only
                            // at the child's end, the loop would spin until the 20 second deadline
                            // and err would hold the context's error.
                            if (line == "progress-1\n") WriteFile(flag, "");
                            return line.starts_with("progress") ? LineVerdict::kConsume : LineVerdict::kCapture;
                          }});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  // "tail" has no line feed, so it is handed on at end of stream, and the handler still sees it as
  // a line of its own.
  EXPECT_THAT(lines, ::testing::ElementsAre("progress-1\n", "progress-2\n", "tail"));
  // The handler consumed both progress lines, so only the captured rest is left.
  EXPECT_EQ(r.stderr_data, "tail");
  EXPECT_EQ(r.stdout_data, "out\n");
}

TEST(Run, AnswersRequestLinesOnStandardInput) {
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 20s);
  int asked = 0;
  RunResult r = base::Run(
      ctx, Sh("for i in 1 2 3; do echo \"ask $i\"; read a; echo \"got $a\" >&2; done; echo receipt"),
      {.keep_stdin_open = true, .on_stdout_line = [&](std::string_view line, ChildInput& in) -> Result<LineVerdict> {
         // Lines that are not requests, here "receipt\n", go on into stdout_data.
         if (!line.starts_with("ask ")) return LineVerdict::kCapture;
         ++asked;
         // The line still carries its line feed, so substr(4) of "ask 2\n" is "2\n" and the answer
         // is "ack-2\n". The shell's read needs that line feed to finish.
         if (Status st = in.Write("ack-" + std::string(line.substr(4))); !st) return Fail(st.error());
         // Closing right after the write does not lose the last answer: end of file follows only
         // once the queued bytes are written.
         if (asked == 3) in.Close();
         return LineVerdict::kConsume;
       }});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(r.stdout_data, "receipt\n");
  EXPECT_EQ(r.stderr_data, "got ack-1\ngot ack-2\ngot ack-3\n");
}

// An answer that cannot reach the child fails at once instead of vanishing:
// a child that closed its input, an input that is no pipe, a closed input.
TEST(Run, AnswersThatCannotReachTheChildFail) {
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 20s);
  struct Case {
    const char* script;
    bool keep_open;
    bool close_first;
    const char* message;
  } cases[] = {
      {"exec 0<&-; echo ask; sleep 5", true, false, "write child input: Broken pipe"},
      {"echo ask; sleep 5", false, false, "child input is closed"},
      {"echo ask; sleep 5", true, true, "child input is closed"},
  };
  // In the first case the child closes its input before it prints, so the pipe has no reader by
  // the time the handler runs. In the second, neither stdin_data nor keep_stdin_open is set, so
  // the child's input is /dev/null and there is no pipe. In the third, the handler's own Close()
  // forbids further writes, although the child could still read.
  for (const Case& c : cases) {
    std::vector<std::string> answers;
    RunResult r = base::Run(ctx, Sh(c.script),
                            {.keep_stdin_open = c.keep_open,
                             .on_stdout_line = [&](std::string_view, ChildInput& in) -> Result<LineVerdict> {
                               if (c.close_first) in.Close();
                               Status st = in.Write("answer\n");
                               answers.push_back(st ? "sent" : st.error().Message());
                               if (!st) return Fail(st.error());
                               return LineVerdict::kConsume;
                             }});
    ASSERT_FALSE(r.err) << c.script;
    EXPECT_EQ(r.err.error().Message(), c.message) << c.script;
    // Exactly one answer: the error returned for the first line stops the run, so the handler is
    // not called again.
    EXPECT_EQ(answers, std::vector<std::string>{c.message}) << c.script;
    // The child would end by itself after 5 seconds; SIGKILL shows that the handler's error ended
    // it.
    EXPECT_EQ(r.exit.signal, SIGKILL) << c.script;
  }
}

TEST(Run, HandlerErrorStopsTheChild) {
  auto start = steady_clock::now();
  // exec puts sleep in the shell's place, so the process that Run waits for is the one that would
  // last 30 seconds.
  RunResult r = base::Run(
      Bg(), Sh("echo bad; exec sleep 30"),
      {.on_stdout_line = [](std::string_view, ChildInput&) -> Result<LineVerdict> { return Fail("refused line"); }});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().Message(), "refused line");
  EXPECT_EQ(r.exit.signal, SIGKILL);
  EXPECT_LT(steady_clock::now() - start, 5s);
}

// The start is announced with the child's identifier before the child can
// read any of its input; a refused announcement kills it unfed.
TEST(Run, AnnouncesTheChildBeforeItsInput) {
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 20s);
  TempDir dir;
  const std::string seen = (dir.path() / "seen").string();
  pid_t announced = 0;
  RunResult r = base::Run(ctx, Sh("echo $$ > \"$1\"; cat", {seen}),
                          {.stdin_data = "payload", .on_started = [&](pid_t pid) -> Status {
                             announced = pid;
                             return Ok();
                           }});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(r.stdout_data, "payload");
  // The script stored its own $$, so the announced identifier is that of the child itself and not
  // of some helper process.
  EXPECT_EQ(std::to_string(announced) + "\n", tavrel::testing::ReadFile(seen));

  RunResult refused =
      base::Run(ctx, Sh("cat; echo after"),
                {.stdin_data = "payload", .on_started = [](pid_t) -> Status { return Fail("no record"); }});
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.err.error().Message(), "no record");
  // The child was already running when the callback refused it, so started is true and exit is
  // valid although err is set.
  EXPECT_TRUE(refused.started);
  EXPECT_EQ(refused.exit.signal, SIGKILL);
  // Neither the payload nor "after" may show up. If the input had merely been closed, cat would
  // have met end of file and the shell would have gone on to echo.
  EXPECT_EQ(refused.stdout_data, "");
}

TEST(Run, TimeoutKillsChildAndGrandchildQuickly) {
  pid_t grandchild = 0;
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 300ms);
  auto start = steady_clock::now();
  // The background sleep stays in the shell's process group, because a non-interactive shell runs
  // without job control. Killing the group therefore reaches it, while killing only the shell
  // would leave it running.
  RunResult r = base::Run(ctx, Sh("sleep 30 & echo $!; wait"),
                          {.on_stdout_line = [&](std::string_view line, ChildInput&) -> Result<LineVerdict> {
                            grandchild = std::stoi(std::string(line));
                            return LineVerdict::kCapture;
                          }});
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Is(r.err.error(), ErrDeadlineExceeded())) << r.err.error().Message();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.exit.signal, SIGKILL);
  // This must hold before the next check: there is no /proc/0, so GoneWithin(0, ...) would be true
  // without any process having been killed.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, 2s));
}

TEST(Run, NoDescendantOutlivesACallThatSucceeded) {
  // The background sleep keeps no output open, so the call ends at once;
  // it must still take the sleep with it.
  RunResult r = base::Run(Bg(), Sh("sleep 30 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  EXPECT_TRUE(GoneWithin(std::stoi(r.stdout_data), 2s));
}

TEST(Run, StopsWaitingForOutputHeldOpenByADescendant) {
  auto start = steady_clock::now();
  // The sleep inherits both output pipes, so they reach no end of file when the shell exits. Run
  // then reads on for wait_delay only, here 200 ms.
  RunResult r = base::Run(Bg(), Sh("sleep 30 & echo hi"), {.wait_delay = 200ms});
  // Running out of wait_delay is not a failure: the child's own status and the output read so far
  // are kept.
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  EXPECT_EQ(r.stdout_data, "hi\n");
  EXPECT_LT(steady_clock::now() - start, 3s);
}

TEST(Run, ChildThatIgnoresItsInputDoesNotKillTheParent) {
  // Writing into a pipe nobody reads raises SIGPIPE; the parent survives and
  // the run is a plain success.
  RunResult r = base::Run(Bg(), ProcessSpec{.program = "/bin/true"}, {.stdin_data = std::string(4 << 20, 'x')});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success());
  // A bad descriptor comes back as an error too, with the "write: " prefix in front of the
  // system's text.
  EXPECT_TRUE(WriteToPipe(-1, "x").error().Message().starts_with("write: "));
}

TEST(Run, CanceledContextStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Bg());
  cancel();
  RunResult r = base::Run(ctx, Sh("exit 0"));
  EXPECT_FALSE(r.started);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Is(r.err.error(), ErrCanceled()));
}

TEST(Run, ConcurrentRunsKeepTheirOwnPipes) {
  // A child started by one thread must not hold another thread's pipes open,
  // or that thread's run would wait for a stranger's end.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 10; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        // Odd rounds end at once and even ones stay for 50 ms, so short and long children of
        // different threads overlap.
        RunResult r =
            base::Run(Bg(), Sh(i % 2 ? "echo \"$1\"" : "echo \"$1\"; sleep 0.05", {word}), {.wait_delay = 10s});
        if (!r.err || r.stdout_data != word + "\n") ++bad;
      }
    });
  }
  auto start = steady_clock::now();
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The sleeps add up to 0.25 seconds per thread. The limit lies below the wait_delay of 10
  // seconds, so a single run that had to sit out its whole delay fails the test.
  EXPECT_LT(steady_clock::now() - start, 8s);
}

TEST(Start, ExecFailuresAreClear) {
  TempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    ProcessSpec spec;
    std::string message;
    int err;
  } cases[] = {
      {{.program = "/nonexistent/prog"}, "start /nonexistent/prog: No such file or directory", ENOENT},
      {{.program = dir / "not-executable"},
       "start " + (dir / "not-executable").native() + ": Permission denied",
       EACCES},
      {{.program = "no-such-program-xyz", .env = std::vector<std::string>{"PATH=/bin:/usr/bin"}},
       "start no-such-program-xyz: executable file not found in $PATH",
       ENOENT},
      {{.program = "/bin/true", .cwd = dir / "absent"},
       "start /bin/true: chdir " + (dir / "absent").native() + ": No such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    // As root, a file without execute bits is still refused by execve.
    auto child = Child::Start(c.spec);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().Message(), c.message);
    // The errno must survive next to the text. ENOENT alone does not tell a missing program from a
    // missing folder; the "chdir" part of the message does.
    EXPECT_EQ(ErrnoOf(child.error()), c.err) << c.message;
  }
}

TEST(Start, ChildGetsExactlyTheGivenDescriptors) {
  TempDir dir;
  WriteFile(dir / "a", "a");
  WriteFile(dir / "b", "b");
  // Opened without O_CLOEXEC on purpose: the child must not get them anyway.
  int leak = ::open((dir / "a").c_str(), O_RDONLY);
  int fa = ::open((dir / "a").c_str(), O_RDONLY);
  int fb = ::open((dir / "b").c_str(), O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_GE(fb, 0);
  // Each source sits on the other's target number, which a naive dup2 order
  // would clobber.
  ProcessSpec spec{.program = "/bin/cat", .extra_fds = {{fa, fb}, {fb, fa}, {fa, 9}}};
  // Standard input is a pipe that the test keeps open, so cat blocks reading it and stays alive
  // while its descriptors are inspected.
  auto child = Child::Start(spec, {.in = Stdio::Pipe(), .out = Stdio::Null(), .err = Stdio::Null()});
  ASSERT_TRUE(child) << child.error().Message();
  pid_t pid = child->pid();
  // Start returns once exec succeeded, but the child's dynamic loader may
  // still hold a library open for a moment; a leaked descriptor stays.
  const std::set<int> want{0, 1, 2, fa, fb, 9};
  std::set<int> have = ChildFds(pid);
  for (auto until = steady_clock::now() + 5s; have != want && steady_clock::now() < until; have = ChildFds(pid)) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(have, want);
  auto target = [&](int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  };
  // With fa = 6 and fb = 7 the child needs file a on 7 and file b on 6. Calling dup2(6, 7) and
  // then dup2(7, 6) would leave a on both, since the first call overwrites the only copy of b.
  EXPECT_EQ(target(fb), dir / "a");
  EXPECT_EQ(target(fa), dir / "b");
  EXPECT_EQ(target(9), dir / "a");
  EXPECT_EQ(target(1), "/dev/null");
  // Gives cat its end of file. Without this Wait() would block for good, as the write end is held
  // here.
  child->stdin_pipe().Reset();
  auto st = child->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Success());
  ::close(leak);
  ::close(fa);
  ::close(fb);
}

TEST(Start, RefusesReservedOrDoubledChildDescriptors) {
  // Numbers 0 to 2 belong to StdioSpec, so mapping onto 1 is refused.
  ProcessSpec reserved{.program = "/bin/true", .extra_fds = {{0, 1}}};
  EXPECT_FALSE(Child::Start(reserved));
  // Two sources for the child's descriptor 5 are refused rather than letting one silently win.
  ProcessSpec doubled{.program = "/bin/true", .extra_fds = {{0, 5}, {1, 5}}};
  EXPECT_FALSE(Child::Start(doubled));
}

TEST(Start, EnvironmentIsExactlyAsGiven) {
  ProcessSpec spec{.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two words", "C="}};
  RunResult r = base::Run(Bg(), spec);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // The output holds nothing but the three entries, so no variable of the parent was mixed in, and
  // "C=" stays present with an empty value.
  EXPECT_EQ(r.stdout_data, "A=1\nB=two words\nC=\n");

  ::setenv("TAVREL_PROCESS_TEST", "inherited", 1);
  RunResult inherit = base::Run(Bg(), Sh("echo \"$TAVREL_PROCESS_TEST\""));
  ::unsetenv("TAVREL_PROCESS_TEST");
  EXPECT_EQ(inherit.stdout_data, "inherited\n");
}

TEST(Start, BareNameIsSearchedInTheGivenPath) {
  TempDir dir;
  WriteFile(dir / "bin" / "hello-tool", "#!/bin/sh\necho \"hello $0 $1\"\n");
  ::chmod((dir / "bin" / "hello-tool").c_str(), 0755);
  // The lookup passes over /nonexistent, where nothing is found, and the relative entry, which is
  // skipped, and reaches the absolute bin folder last.
  ProcessSpec spec{.program = "hello-tool",
                   .args = {"x"},
                   .env = std::vector<std::string>{"PATH=/nonexistent:relative:" + (dir / "bin").native()},
                   .cwd = dir.path()};
  RunResult r = base::Run(Bg(), spec);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // $0 is the full path here because for a "#!" script the kernel hands the interpreter the path
  // that was executed, not argv[0].
  EXPECT_EQ(r.stdout_data, "hello " + (dir / "bin" / "hello-tool").native() + " x\n");

  // argv[0] is the name as given, not the path found.
  ProcessSpec cat{.program = "cat", .args = {"/proc/self/cmdline"}, .env = std::vector<std::string>{"PATH=/bin"}};
  RunResult self = base::Run(Bg(), cat);
  ASSERT_TRUE(self.err) << self.err.error().Message();
  // The arguments in cmdline each end in a zero byte: 4 bytes for "cat" and 19 for the path make
  // 23. The length has to be given, or the string would stop at the first zero.
  EXPECT_EQ(self.stdout_data, std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(Start, ChildRunsInTheGivenFolderAndItsOwnGroup) {
  TempDir dir;
  // Field 5 of the stat line is the process group. Splitting at spaces works because the command
  // name "sh" contains none.
  RunResult r = base::Run(
      Bg(), ProcessSpec{.program = "/bin/sh", .args = {"-c", "pwd; cut -d' ' -f5 /proc/$$/stat"}, .cwd = dir.path()});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // The temporary folder may be reached through a symbolic link, while the shell reports the
  // resolved path when its inherited PWD names another folder.
  std::string want_dir = std::filesystem::canonical(dir.path()).native() + "\n";
  // Has to stop the test on a mismatch, because the next line parses whatever follows this prefix
  // as a number.
  ASSERT_EQ(r.stdout_data.substr(0, want_dir.size()), want_dir);
  EXPECT_NE(std::stoi(r.stdout_data.substr(want_dir.size())), ::getpgrp());
}

TEST(Child, WaitWithContextKillsOnTimeout) {
  auto child = Child::Start(ProcessSpec{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().Message();
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 100ms);
  auto start = steady_clock::now();
  auto st = child->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  EXPECT_LT(steady_clock::now() - start, 3s);
  // The child is reaped; waiting again reports how it ended.
  auto again = child->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(Child, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto child = Child::Start(ProcessSpec{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().Message();
    // Copied out because the Child is gone after the block, and its destructor is what is being
    // tested.
    pid = child->pid();
    EXPECT_FALSE(child->Ended());
  }
  // Reaped, so not even a zombie remains.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(LookPath, FindsExecutablesOnlyInAbsoluteEntries) {
  TempDir dir;
  WriteFile(dir / "tool", "#!/bin/sh\n");
  ::chmod((dir / "tool").c_str(), 0755);
  std::vector<std::string> env{"PATH=/nonexistent:" + dir.path().native()};
  auto found = LookPath("tool", &env);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, dir / "tool");

  // Two entries: "." and the empty one after the colon, which shells traditionally take as the
  // current folder.
  std::vector<std::string> relative{"PATH=.:" + std::string("")};
  std::filesystem::path old = std::filesystem::current_path();
  // Makes the current folder the one that holds the tool, so a lookup that followed either entry
  // would find it.
  std::filesystem::current_path(dir.path());
  auto none = LookPath("tool", &relative);
  // The current folder belongs to the whole process, so it is put back before the assertions,
  // which may leave the test early.
  std::filesystem::current_path(old);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tool: executable file not found in $PATH");
  EXPECT_TRUE(IsNotExist(none.error()));

  // A name with a slash is not searched for, so no PATH plays a part and the path comes back as it
  // was, being absolute already.
  auto with_slash = LookPath((dir / "tool").native(), nullptr);
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(*with_slash, dir / "tool");
}

}  // namespace
}  // namespace tavrel::base
