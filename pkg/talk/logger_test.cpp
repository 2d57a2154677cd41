// logger_test.cpp: level parsing, exact line bytes, start-up environment, whole lines.
#include "pkg/talk/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/temp_dir.hpp"

// Checks the logger in two ways. The fixture sends lines to a temporary file under a fixed clock,
// in UTC and at trace level, so that whole outputs can be compared byte for byte. The start-up
// tests instead run a separate probe program, because the environment is read before main and this
// process is already past that point. The hooks, the level and TZ are process-wide, so SetUp sets
// them for each fixture test and TearDown puts the hooks and the level back.
extern char** environ;

namespace tavrel::talk {
namespace {

using namespace std::chrono;

// The marks are spelled out again instead of being taken from the logger, so a change to its bytes
// fails the comparisons below.
const std::string kError = "\xE2\x9D\x8C";
const std::string kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F";
const std::string kInfo = "\xE2\x84\xB9\xEF\xB8\x8F";
const std::string kDebug = "\xF0\x9F\x90\x9E";
const std::string kTrace = "\xF0\x9F\x94\xAC";

// Atomic because ConcurrentLinesStayWhole has two threads reading the clock at once.
std::atomic<int> gClockReads{0};

system_clock::time_point FixedClock() {
  ++gClockReads;
  // 2024-03-05 07:05:09.750 UTC: the fraction must not show.
  return system_clock::time_point(sys_days{2024y / March / 5} + 7h + 5min + 9s + 750ms);
}

// Counts how often the logger turned it into text.
struct Counted {
  static inline int conversions = 0;
  // Runs only when an argument is really formatted, since Logger passes its arguments on by const
  // reference.
  operator std::string() const {
    ++conversions;
    return "counted";
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ by itself, so tzset must follow each change of the variable.
    tzset();
    path_ = dir_ / "log";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    SetOutputForTest(fd_);
    detail::SetClockForTest(&FixedClock);
    // Lets all five levels through; a test that needs suppression lowers it itself.
    SetLevel(Level::kTrace);
  }
  void TearDown() override {
    // The hooks are undone before the descriptor is closed; otherwise a later line would go to a
    // closed number, or to whatever file is given that number next.
    SetOutputForTest(-1);
    detail::SetClockForTest(nullptr);
    SetLevel(Level::kInfo);
    ::close(fd_);
  }
  // Opens the file by path, so the read does not move the offset of the descriptor the logger
  // writes to.
  std::string Output() const { return testing::ReadFile(path_); }

  testing::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(LoggerTest, LevelTexts) {
  struct Case {
    std::string text;
    Level want;
  };
  // Digits outside 0 to 5 and texts with blanks around them count as unknown and give info. The
  // dotted capital in "İNFO" does not lower-case to a plain "i", so it matches nothing either.
  const Case cases[] = {
      {"0", Level::kOff},        {"off", Level::kOff},     {"SILENT", Level::kOff},   {"1", Level::kError},
      {"err", Level::kError},    {"Error", Level::kError}, {"2", Level::kWarn},       {"warn", Level::kWarn},
      {"WARNING", Level::kWarn}, {"3", Level::kInfo},      {"INFO", Level::kInfo},    {"4", Level::kDebug},
      {"debug", Level::kDebug},  {"5", Level::kTrace},     {"Trace", Level::kTrace},  {"7", Level::kInfo},
      {" 4", Level::kInfo},      {"debug ", Level::kInfo}, {"verbose", Level::kInfo}, {"6", Level::kInfo},
      {"", Level::kInfo},        {"İNFO", Level::kInfo},   {"\xFF", Level::kInfo},
  };
  for (const auto& c : cases) {
    // Start from a level that no case yields by accident, so that an
    // unrecognised text is seen to reset rather than keep it.
    SetLevel(Level::kTrace);
    // For the trace cases the starting level must differ from trace, or a call that did nothing
    // would pass.
    if (c.want == Level::kTrace) SetLevel(Level::kOff);
    SetLevelString(c.text);
    EXPECT_EQ(detail::CurrentLevel(), c.want) << "\"" << c.text << "\"";
  }
}

TEST_F(LoggerTest, ExactLineBytes) {
  Logger plain = With("repo:x");
  // The pairs are given as b, a but come out as a=1 b=2, because Tags is a map sorted by key.
  Logger tagged = With("repo:x", {{"b", "2"}, {"a", "1"}});
  plain.Errorf("M");
  plain.Warnf("M");
  plain.Infof("M");
  plain.Debugf("M");
  plain.Tracef("M");
  tagged.Warnf("M");
  EXPECT_EQ(Output(), "07:05:09 " + kError +
                          " repo:x:  M\n"
                          "07:05:09 " +
                          kWarn +
                          " repo:x:  M\n"
                          "07:05:09 " +
                          kInfo +
                          " repo:x:  M\n"
                          "07:05:09 " +
                          kDebug +
                          " repo:x:  M\n"
                          "07:05:09 " +
                          kTrace +
                          " repo:x:  M\n"
                          "07:05:09 " +
                          kWarn + " repo:x:  [a=1 b=2] M\n");
}

TEST_F(LoggerTest, LocalTimeZoneIsUsed) {
  // POSIX counts the offset westward, hence the minus sign for a zone to the east: 07:05:09 UTC
  // becomes 08:05:09.
  setenv("TZ", "<+01>-1", 1);  // one hour east of UTC
  tzset();
  With("s").Infof("x");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Output(), "08:05:09 " + kInfo + " s:  x\n");
}

TEST_F(LoggerTest, EmptyScopeAndDefaultLogger) {
  // An empty scope also drops the blank before it, so the colon follows the mark directly. The two
  // loggers take different paths in WriteLine: this one has an empty map, the default one a null
  // pointer.
  With("").Infof("hi");
  Logger().Errorf("no %s", "scope");
  EXPECT_EQ(Output(), "07:05:09 " + kInfo + ":  hi\n" + "07:05:09 " + kError + ":  no scope\n");
}

TEST_F(LoggerTest, TagText) {
  With("s", {}).Infof("none");
  // Blanks around the pairs are trimmed, blanks inside them are kept.
  With("s", {{" k", "v "}}).Infof("trimmed");
  // The joined text " =\t" trims to "=", which is not empty, so the brackets still appear.
  With("s", {{" ", "\t"}}).Infof("blank");
  // A later pair with the same key wins.
  With("s", {{"a", "1"}, {"a", "2"}}).Infof("replaced");
  EXPECT_EQ(Output(), "07:05:09 " + kInfo +
                          " s:  none\n"
                          "07:05:09 " +
                          kInfo +
                          " s:  [k=v] trimmed\n"
                          "07:05:09 " +
                          kInfo +
                          " s:  [=] blank\n"
                          "07:05:09 " +
                          kInfo + " s:  [a=2] replaced\n");
}

TEST_F(LoggerTest, CopiesShareTheirTags) {
  Logger a = With("s", {{"k", "v"}});
  Logger b = a;
  // Equal addresses show one shared map, not two maps with equal contents.
  EXPECT_EQ(&a.tags(), &b.tags());
  b.Infof("copy");
  EXPECT_EQ(Output(), "07:05:09 " + kInfo + " s:  [k=v] copy\n");
}

TEST_F(LoggerTest, MessageIsFormattedButNotAltered) {
  // The newline and the bytes 01 and FF pass through unescaped, so one message can span two lines
  // of output; only %q quotes its own argument.
  With("s").Infof("n=%d q=%q line1\nline2\x01\xFF", 42, "a\"b");
  EXPECT_EQ(Output(), "07:05:09 " + kInfo + " s:  n=42 q=\"a\\\"b\" line1\nline2\x01\xFF\n");
}

TEST_F(LoggerTest, SuppressedLevelsDoNoWork) {
  SetLevel(Level::kInfo);
  Logger l = With("s");
  // Reset here because both counters are shared by the whole process and earlier tests add to
  // them.
  gClockReads = 0;
  Counted::conversions = 0;
  l.Debugf("%s", Counted{});
  l.Tracef("%s", Counted{});
  EXPECT_EQ(gClockReads.load(), 0);
  EXPECT_EQ(Counted::conversions, 0);
  EXPECT_EQ(Output(), "");

  l.Infof("%s", Counted{});
  // One written line costs exactly one clock read and one conversion.
  EXPECT_EQ(gClockReads.load(), 1);
  EXPECT_EQ(Counted::conversions, 1);
  EXPECT_EQ(Output(), "07:05:09 " + kInfo + " s:  counted\n");

  SetLevel(Level::kOff);
  // With kOff the test is 1 <= 0, so even errors are dropped and both the count and the file stay
  // as they were.
  l.Errorf("%s", Counted{});
  EXPECT_EQ(Counted::conversions, 1);
  EXPECT_EQ(Output(), "07:05:09 " + kInfo + " s:  counted\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kLines = 2000;
  // The different lengths and letters mean that a line mixed from both threads equals neither
  // expected text.
  const std::string a(300, 'a');
  const std::string b(500, 'b');
  auto run = [](std::string scope, std::string msg) {
    Logger l = With(scope, {{"t", scope}});
    for (int i = 0; i < kLines; ++i) l.Infof("%s", msg);
  };
  std::thread t1(run, "one", a);
  std::thread t2(run, "two", b);
  t1.join();
  t2.join();
  const std::string lineA = "07:05:09 " + kInfo + " one:  [t=one] " + a;
  const std::string lineB = "07:05:09 " + kInfo + " two:  [t=two] " + b;
  std::istringstream in(Output());
  int countA = 0, countB = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == lineA) {
      ++countA;
    } else if (line == lineB) {
      ++countB;
    } else {
      ADD_FAILURE() << "mixed line of " << line.size() << " bytes";
      // One report is enough; going on could repeat the failure for thousands of lines.
      break;
    }
  }
  // Whole lines alone would not reveal lost ones, so the counts are checked too.
  EXPECT_EQ(countA, kLines);
  EXPECT_EQ(countB, kLines);
}

// Runs the probe program with the given additions to a clean environment.
struct ProbeOutput {
  std::string out, err;
};
ProbeOutput RunProbe(const std::map<std::string, std::string>& env) {
  testing::TempDir dir;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // rfind at position 0 is a starts-with test; it drops TAVREL_LOG and TAVREL_LOG_PREFIX alike,
    // so the caller's settings cannot leak into the probe.
    if (v.rfind("TAVREL_LOG", 0) != 0) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer to the strings inside vars, so vars must not grow or change from here until
  // execve.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Built before the fork, so the child has only system calls left to make.
  const std::string outPath = dir / "out", errPath = dir / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed redirection and 127 a failed execve. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    char* argv[] = {const_cast<char*>(TALK_ENV_PROBE), nullptr};
    execve(TALK_ENV_PROBE, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return {testing::ReadFile(outPath), testing::ReadFile(errPath)};
}

// The lines the probe writes, with the time replaced by "T".
std::string Untimed(const std::string& err) {
  // The group keeps the newline that $1 puts back, so "07:05:09 node7 ..." becomes "T node7 ..."
  // on every line.
  static const std::regex time("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  return std::regex_replace(err, time, "$1T ");
}

TEST(LoggerStartUp, LevelFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string level;
    std::string lines;  // first letters of the messages written
  };
  const Case cases[] = {
      {{}, "3", "EMI"},
      {{{"TAVREL_LOG", ""}}, "3", "EMI"},
      {{{"TAVREL_LOG", "WARNING"}}, "2", "EM"},
      {{{"TAVREL_LOG", "Trace"}}, "5", "EMIDT"},
      {{{"TAVREL_LOG", "silent"}}, "0", ""},
      {{{"TAVREL_LOG", "7"}}, "3", "EMI"},
      {{{"TAVREL_LOG", " 4"}}, "3", "EMI"},
      {{{"TAVREL_LOG", "1"}}, "1", "E"},
  };
  for (const auto& c : cases) {
    ProbeOutput p = RunProbe(c.env);
    EXPECT_EQ(p.out, c.level + "\n");
    std::string letters;
    std::istringstream in(p.err);
    // Each probe message is a single letter at the end of its line, so level 2 yields "EM".
    for (std::string line; std::getline(in, line);) letters += line.back();
    EXPECT_EQ(letters, c.lines) << p.err;
  }
}

TEST(LoggerStartUp, PrefixFromEnvironment) {
  ProbeOutput p = RunProbe({{"TAVREL_LOG", "2"}, {"TAVREL_LOG_PREFIX", "node7"}});
  EXPECT_EQ(Untimed(p.err), "T node7 " + kError +
                                " repo:x:  [a=1 b=2] E\n"
                                "T node7 " +
                                kWarn + " repo:x:  [a=1 b=2] M\n");
  // Taken as it is: no trimming.
  p = RunProbe({{"TAVREL_LOG", "1"}, {"TAVREL_LOG_PREFIX", " n "}});
  // The blank after the time, the prefix " n " and the blank after the prefix add up to two blanks
  // on either side of n.
  EXPECT_EQ(Untimed(p.err), "T  n  " + kError + " repo:x:  [a=1 b=2] E\n");
  p = RunProbe({{"TAVREL_LOG", "1"}, {"TAVREL_LOG_PREFIX", ""}});
  // An empty variable counts as unset, so no extra blank appears.
  EXPECT_EQ(Untimed(p.err), "T " + kError + " repo:x:  [a=1 b=2] E\n");
}

}  // namespace
}  // namespace tavrel::talk
