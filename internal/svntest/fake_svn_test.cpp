// fake_svn_test.cpp: tavrel-fake-svn obeys its script and logs what it saw.
#include "internal/svntest/fake_svn.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::svntest {
namespace {

using namespace std::chrono_literals;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Runs the built fake as a real child process and checks both what it writes and what it logs. The
// usual path is to set a script, start the fake through Run with its input given up front, and
// compare the streams, the exit code and at times the parsed log. Two tests call base::Run with
// standard input held open instead, one to answer the fake line by line and one to leave it
// waiting.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)

class FakeSvnTest : public ::testing::Test {
 protected:
  // An exit code other than 0 still comes back as a value; a child that is still running at the
  // timeout gives an error instead.
  base::Result<CommandResult> Run(const std::vector<std::string>& args, std::string stdin_data = {},
                                  std::chrono::milliseconds timeout = 5000ms) {
    std::vector<std::string> argv = {fake_.binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions opts;
    opts.env = fake_.Env();
    opts.env.push_back("FAKE_TEST_MARK=marked");
    // The working folder is the parent of the script's folder, so a relative out-file path that
    // works shows it is taken from the script.
    opts.cwd = dir_.path();
    opts.stdin_data = std::move(stdin_data);
    opts.timeout = timeout;
    return RunCommand(argv, opts);
  }
  TempDir dir_;
  // Declared after dir_, because members are initialized in order and this one needs the path.
  FakeSvn fake_{dir_.path() / "fake"};
};

struct OutputCase {
  const char* name;
  const char* script;
  std::string out;
  std::string err;
  int code;
};

TEST_F(FakeSvnTest, WritesWhatTheScriptSays) {
  // The length 16 in the first row keeps the NUL byte, where a plain literal would end: 7 bytes of
  // JSON, line feed, NUL, 0xff, backslash and the 5 bytes of " end ".
  const OutputCase cases[] = {
      {"bytes with escapes", "case *\nout {\"a\":1}\\n\\x00\\xff\\\\ end \nexit 0\n",
       std::string("{\"a\":1}\n\0\xff\\ end ", 16), "", 0},
      {"lines on both streams", "case *\nerrln progress 50%\noutln done\nerrln progress 100%\nexit 7\n", "done\n",
       "progress 50%\nprogress 100%\n", 7},
      {"no exit means 0", "# a comment\n\ncase *\n  outln indented\n", "indented\n", "", 0},
      {"first matching case wins", "case other\nexit 1\ncase status\nexit 2\ncase *\nexit 3\n", "", "", 2},
      {"unknown action", "case *\nshout x\n", "", "tavrel-fake-svn: line 2: unknown action \"shout\"\n", 99},
      {"action before a case", "outln x\n", "", "tavrel-fake-svn: line 1: action before the first case\n", 99},
      {"no case matches", "case update\n", "", "tavrel-fake-svn: no case for invocation 1 (verb \"status\")\n", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script starts the count again; that is why the last row expects invocation 1 although
    // earlier rows already ran the fake.
    ASSERT_OK(fake_.SetScript(c.script));
    auto r = Run({"status", "--json"});
    ASSERT_OK(r);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.code);
  }
}

TEST_F(FakeSvnTest, WritesFilesAndOversizeOutput) {
  WriteFile(dir_.path() / "fake" / "receipt.json", "{\"receipt\":true}");
  ASSERT_OK(fake_.SetScript("case cat\nout-file receipt.json\ncase fill\nout-fill 1000001 abc\n"));
  auto cat = Run({"cat"});
  ASSERT_OK(cat);
  EXPECT_EQ(cat->out, "{\"receipt\":true}");
  auto fill = Run({"fill"});
  ASSERT_OK(fill);
  ASSERT_EQ(fill->out.size(), 1000001u);
  EXPECT_EQ(fill->out.substr(0, 7), "abcabca");
  // 999996 is a multiple of 3, so the tail starts with a new copy: one whole abc, then ab from the
  // cut one. A slip at a seam between the fake's writes would shift it.
  EXPECT_EQ(fill->out.substr(999996), "abcab");
}

TEST_F(FakeSvnTest, CountsInvocationsPerVerbAndOverall) {
  ASSERT_OK(
      fake_.SetScript("case status 1\nexit 3\n"
                      "case status\noutln status again\n"
                      "case * 4\noutln fourth overall\n"
                      "case *\noutln other\n"));
  // The third call is the second status, so the first case no longer matches and the next one
  // does. The fourth is only the second info, but * counts all verbs, so case * 4 takes it. The
  // fifth falls through to the last case.
  std::vector<std::pair<std::string, std::string>> want = {{"status", ""},
                                                           {"info", "other\n"},
                                                           {"status", "status again\n"},
                                                           {"info", "fourth overall\n"},
                                                           {"info", "other\n"}};
  std::vector<int> codes;
  for (const auto& [verb, out] : want) {
    auto r = Run({verb});
    ASSERT_OK(r);
    EXPECT_EQ(r->out, out) << verb;
    codes.push_back(r->exit_code);
  }
  EXPECT_EQ(codes, (std::vector<int>{3, 0, 0, 0, 0}));
}

TEST_F(FakeSvnTest, LogsArgvEnvironmentFolderAndStdin) {
  ASSERT_OK(fake_.SetScript("case *\nreadln\nread-stdin\nexit 4\n"));
  // 24 bytes with a NUL inside: readln takes the 11 up to the line feed, read-stdin the other 13.
  // They reach the log as two records.
  const std::string input("first line\nrest\0with nul", 24);
  auto r = Run({"commit", "--message", "a b"}, input);
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 4);
  auto calls = fake_.Calls();
  ASSERT_OK(calls);
  ASSERT_EQ(calls->size(), 1u);
  const FakeCall& c = calls->front();
  EXPECT_EQ(c.call, 1);
  EXPECT_EQ(c.argv, (std::vector<std::string>{fake_.binary().string(), "commit", "--message", "a b"}));
  EXPECT_EQ(c.env.at("FAKE_TEST_MARK"), "marked");
  EXPECT_EQ(c.cwd, dir_.path().string());
  EXPECT_EQ(c.stdin_data, input);
  EXPECT_EQ(c.exit_code, 4);
}

TEST_F(FakeSvnTest, SleepsSilently) {
  ASSERT_OK(fake_.SetScript("case quick\nsleep 150\noutln awake\ncase stall\nsleep 20000\noutln never\n"));
  auto start = std::chrono::steady_clock::now();
  auto quick = Run({"quick"});
  ASSERT_OK(quick);
  // Only a lower bound: a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(quick->out, "awake\n");

  start = std::chrono::steady_clock::now();
  // Long enough for a sanitized fake to start and log its call on a loaded
  // machine, far below its sleep.
  auto stall = Run({"stall"}, "", 2s);
  ASSERT_FALSE(stall.has_value());
  // Well below the 20 s sleep, so the timeout ended the run and not the script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto calls = fake_.Calls();
  ASSERT_OK(calls);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].exit_code, 0);
  EXPECT_FALSE((*calls)[1].exit_code.has_value());  // killed in its sleep
}

TEST_F(FakeSvnTest, WaitsForAcknowledgements) {
  ASSERT_OK(
      fake_.SetScript("case sync\noutln projection 1\nexpect ack 1\noutln projection 2\nexpect ack 2\noutln done\n"));
  base::ProcessSpec spec;
  spec.program = fake_.binary();
  spec.args = {"sync"};
  spec.env = fake_.Env();
  base::RunOptions opts;
  opts.keep_stdin_open = true;
  std::vector<std::string> seen;
  opts.on_stdout_line = [&](std::string_view line, base::ChildInput& in) -> base::Result<base::LineVerdict> {
    seen.emplace_back(line);
    if (line.starts_with("projection ")) {
      // "projection " is 11 characters long, so projection 1 gives ack 1. The line still carries
      // its line feed, which the fake needs to end its read.
      if (auto st = in.Write("ack " + std::string(line.substr(11))); !st) return base::Fail(st.error());
    }
    if (line == "done\n") in.Close();
    return base::LineVerdict::kConsume;
  };
  // If an acknowledgement got lost, the fake would wait up to its default 10000 ms; this bound
  // ends the run sooner.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  base::RunResult r = base::Run(ctx, spec, opts);
  cancel();
  ASSERT_TRUE(r.err.has_value()) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
  EXPECT_EQ(seen, (std::vector<std::string>{"projection 1\n", "projection 2\n", "done\n"}));
  auto calls = fake_.Calls();
  ASSERT_OK(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->front().stdin_data, "ack 1\nack 2\n");
}

TEST_F(FakeSvnTest, FailsOnAWrongOrMissingAcknowledgement) {
  ASSERT_OK(fake_.SetScript("case *\nread-timeout 200\noutln projection\nexpect ack\noutln unreachable\n"));
  auto wrong = Run({"x"}, "nack\n");
  ASSERT_OK(wrong);
  EXPECT_EQ(wrong->exit_code, kFakeSvnInputError);
  EXPECT_EQ(wrong->out, "projection\n");
  EXPECT_EQ(wrong->err, "tavrel-fake-svn: line 4: got \"nack\", expected \"ack\"\n");

  auto eof = Run({"x"}, "ack");  // no line feed: not a line
  ASSERT_OK(eof);
  EXPECT_EQ(eof->exit_code, kFakeSvnInputError);

  // Standard input held open but silent: the read bound ends the wait.
  base::ProcessSpec spec;
  spec.program = fake_.binary();
  // No arguments are set: the verb is empty and case * still matches.
  spec.env = fake_.Env();
  base::RunOptions opts;
  opts.keep_stdin_open = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  base::RunResult silent = base::Run(ctx, spec, opts);
  cancel();
  ASSERT_TRUE(silent.err.has_value()) << silent.err.error().Message();
  EXPECT_EQ(silent.exit.code, kFakeSvnInputError);
  EXPECT_EQ(silent.stderr_data, "tavrel-fake-svn: stdin: no input within 200 ms\n");

  auto calls = fake_.Calls();
  ASSERT_OK(calls);
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].stdin_data, "nack\n");
  EXPECT_EQ((*calls)[0].exit_code, kFakeSvnInputError);
}

TEST_F(FakeSvnTest, NeedsItsScript) {
  // Bypasses Run, whose environment would name a script. The fake treats an empty value like an
  // unset one.
  auto r = RunCommand({fake_.binary().string()}, CommandOptions{.env = {"TAVREL_FAKE_SVN_SCRIPT="}});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, kFakeSvnScriptError);
  EXPECT_EQ(r->err, "tavrel-fake-svn: TAVREL_FAKE_SVN_SCRIPT is not set\n");
}

}  // namespace
}  // namespace tavrel::svntest
