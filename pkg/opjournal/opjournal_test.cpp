// opjournal_test.cpp: the log folder, the entries' exact lines, and appends
// of several threads and processes, one of them killed in mid-write.
#include "pkg/opjournal/opjournal.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/privatefile/privatefile.hpp"

extern char** environ;

namespace tavrel::opjournal {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::SplitLines;
using testing::TempDir;
using testing::WriteFile;

// The journal of the child writers below.
constexpr const char* kJournalVar = "OPJOURNAL_TEST_JOURNAL";
constexpr const char* kWriterVar = "OPJOURNAL_TEST_WRITER";
constexpr const char* kCountVar = "OPJOURNAL_TEST_COUNT";
constexpr const char* kDetailsVar = "OPJOURNAL_TEST_DETAILS";
constexpr const char* kReachedVar = "OPJOURNAL_TEST_REACHED";
constexpr const char* kTearVar = "OPJOURNAL_TEST_TEAR";

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::optional<base::json::Value> ParseEntry(const std::string& line) {
  base::json::DecodeOptions opts;
  opts.max_bytes = 8 << 20;
  opts.reject_duplicate_keys = true;
  auto v = base::json::Decode(line, opts);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

// Every line of the journal must be a whole entry; returns the messages by
// scope in the order of the file.
std::map<std::string, std::vector<std::string>> WholeEntriesByScope(const fs::path& journal) {
  std::map<std::string, std::vector<std::string>> by_scope;
  const std::string text = ReadFile(journal);
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  for (const std::string& line : SplitLines(text)) {
    auto entry = ParseEntry(line);
    EXPECT_TRUE(entry.has_value()) << line.substr(0, 200);
    if (!entry) continue;
    by_scope[(*entry)["scope"].get<std::string>()].push_back((*entry)["msg"].get<std::string>());
  }
  return by_scope;
}

std::vector<std::string> Sequence(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

// One whole entry of a child writer, built without the sink so that the
// writer spends its time in the write and a kill lands there.
std::string ChildLine(std::string_view writer, int seq, std::string_view details) {
  std::string line;
  line.reserve(details.size() + 200);
  line = R"({"ts":"2026-12-30T10:00:00+01:00","scope":")";
  line.append(writer);
  line.append(R"(","code":"NET-4007","severity":"ERROR","hint":"RETRY_LOCAL","msg":")");
  line.append(std::to_string(seq));
  line.append(R"(","details":")");
  line.append(details);
  line.append("\"}\n");
  return line;
}

// A writer in a process of its own: appends entries "0", "1", ... under the
// scope $OPJOURNAL_TEST_WRITER with details of $OPJOURNAL_TEST_DETAILS bytes,
// $OPJOURNAL_TEST_COUNT of them; after the third it creates the file
// $OPJOURNAL_TEST_REACHED when that is set. With $OPJOURNAL_TEST_TEAR set,
// the file size limit then stops the next entry halfway and the writer kills
// itself with SIGKILL, a kill in mid-write at a known point. Run only as a
// child.
TEST(OpJournalChild, DISABLED_Appends) {
  const char* journal = std::getenv(kJournalVar);
  const char* writer = std::getenv(kWriterVar);
  ASSERT_NE(journal, nullptr);
  ASSERT_NE(writer, nullptr);
  const int count = std::atoi(std::getenv(kCountVar));
  const std::string details(std::strtoull(std::getenv(kDetailsVar), nullptr, 10), 'd');
  const char* reached = std::getenv(kReachedVar);
  errmap::LineWriter write = AppendWriter(journal);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(write(ChildLine(writer, i, details)).has_value());
    if (i == 2 && reached != nullptr) WriteFile(reached, "");
  }
  if (std::getenv(kTearVar) != nullptr) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = static_cast<rlim_t>(fs::file_size(journal) + details.size() / 2),
                       .rlim_max = RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_FALSE(write(ChildLine(writer, count, details)).has_value());
    ::kill(::getpid(), SIGKILL);
  }
}

size_t EnvSize() {
  size_t n = 0;
  while (environ[n] != nullptr) ++n;
  return n;
}

// The variables of one child writer, beside those it inherits.
std::vector<std::string> WriterEnv(const fs::path& journal, const std::string& writer, int count, size_t details,
                                   const std::string& reached = "") {
  std::vector<std::string> env;
  env.push_back(std::string(kJournalVar) + "=" + journal.string());
  env.push_back(std::string(kWriterVar) + "=" + writer);
  env.push_back(std::string(kCountVar) + "=" + std::to_string(count));
  env.push_back(std::string(kDetailsVar) + "=" + std::to_string(details));
  if (!reached.empty()) env.push_back(std::string(kReachedVar) + "=" + reached);
  return env;
}

TEST(OpJournalDir, FollowsTheRuntimeFolderOnlyWhenItIsAbsolute) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path runtime = tmp / "run" / "user";
  struct Case {
    std::optional<std::string> runtime_dir;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {runtime.string(), runtime / "tavrel-logs"}, {" " + runtime.string() + "/ ", runtime / "tavrel-logs"},
      {"run/user", home / ".tavrel" / "logs"},     {"", home / ".tavrel" / "logs"},
      {std::nullopt, home / ".tavrel" / "logs"},
  };
  ScopedEnv home_env("HOME", home.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_dir.value_or("<unset>"));
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime_dir);
    auto dir = Dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
    EXPECT_EQ(ModeOf(*dir), 0700);
    EXPECT_TRUE(privatefile::Verify(*dir).has_value());
    auto path = Path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.want / "daemon.jsonl");
  }
}

TEST(OpJournalDir, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  WriteFile(tmp / "run", "a file where the folder should be");
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", (tmp / "run").string());
  EXPECT_FALSE(Dir().has_value());
  EXPECT_FALSE(Open("interface").has_value());
  // The failure to record is lost without a word, and nothing is left behind.
  RecordFailure("interface", "m", base::Error::New("cause"));
  EXPECT_EQ(ReadFile(tmp / "run"), "a file where the folder should be");
}

// The zone of local time for one scope; POSIX rules need no zone database.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

TEST(OpJournalRecord, WritesTheEntriesOfTheProgramByteForByte) {
  TempDir tmp;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", tmp.path().string());
  ScopedZone zone("TVR-2");
  auto clock = std::make_shared<base::FakeClock>(base::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
  // Local time, to the second, with the zone's offset.
  const std::string ts = "2023-11-15T00:13:20+02:00";
  RecordActivationFailure("finish", base::Error::New("activation.finish: connection refused"), clock);
  RecordFailure(std::string(kScopeInterface), "Okno nie dostało małej ikony (Alt-Tab, pasek tytułu)",
                base::Error::New("gtk: \"no icon\"\n<theme>"), clock);
  const fs::path journal = tmp / "tavrel-logs" / "daemon.jsonl";
  EXPECT_EQ(ReadFile(journal),
            "{\"ts\":\"" + ts +
                "\",\"scope\":\"activation\",\"code\":\"NET-4007\",\"severity\":\"ERROR\",\"hint\":\"RETRY_LOCAL\","
                "\"msg\":\"Interfejs nie doczekał się odpowiedzi demona podczas aktywacji (finish)\","
                "\"details\":\"activation.finish: connection refused\"}\n"
                "{\"ts\":\"" +
                ts +
                "\",\"scope\":\"interface\",\"code\":\"NET-4007\",\"severity\":\"ERROR\",\"hint\":\"RETRY_LOCAL\","
                "\"msg\":\"Okno nie dostało małej ikony (Alt-Tab, pasek tytułu)\","
                "\"details\":\"gtk: \\\"no icon\\\"\\n\\u003ctheme\\u003e\"}\n");
  EXPECT_EQ(ModeOf(journal), 0600);
}

TEST(OpJournalRecord, WithoutACauseNothingIsWritten) {
  TempDir tmp;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", tmp.path().string());
  RecordActivationFailure("finish", std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "tavrel-logs" / "daemon.jsonl"));
}

TEST(OpJournalRecord, AnUnwritableJournalLosesTheEntrySilently) {
  TempDir tmp;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", tmp.path().string());
  fs::create_directories(tmp / "tavrel-logs" / "daemon.jsonl");
  auto sink = Open("interface");
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().Message().find("daemon.jsonl"), std::string::npos) << sink.error().Message();
  RecordFailure("interface", "m", base::Error::New("cause"));
  EXPECT_TRUE(fs::is_empty(tmp / "tavrel-logs" / "daemon.jsonl"));
}

TEST(OpJournalRecord, AnUnfinishedLastLineStaysApartFromTheNextEntry) {
  TempDir tmp;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", tmp.path().string());
  const fs::path journal = tmp / "tavrel-logs" / "daemon.jsonl";
  // What a writer killed in the middle of its write leaves.
  const std::string fragment = R"({"ts":"2026-12-30T10:00:00+01:00","scope":"activ)";
  WriteFile(journal, "{\"msg\":\"earlier\"}\n" + fragment);
  RecordActivationFailure("finish", base::Error::New("timeout"));
  RecordActivationFailure("finish", base::Error::New("timeout again"));
  const auto lines = SplitLines(ReadFile(journal));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], fragment);
  for (size_t i : {2u, 3u}) {
    auto entry = ParseEntry(lines[i]);
    ASSERT_TRUE(entry.has_value()) << lines[i];
    EXPECT_EQ((*entry)["details"], i == 2 ? "timeout" : "timeout again");
  }
}

TEST(OpJournalAppend, ThreadsAndProcessesAtOnceLeaveWholeLines) {
  TempDir tmp;
  const fs::path journal = tmp / "daemon.jsonl";
  constexpr int kCount = 60;
  // Lines four times PIPE_BUF: beyond it nothing promises an append
  // stays whole but the lock.
  constexpr size_t kDetails = 16 << 10;
  std::vector<base::Child> children;
  for (int p = 0; p < 3; ++p) {
    base::ProcessSpec spec{
        .program = "/proc/self/exe",
        .args = {"--gtest_filter=OpJournalChild.DISABLED_Appends", "--gtest_also_run_disabled_tests"},
        .env = std::vector<std::string>(environ, environ + EnvSize())};
    for (std::string& v : WriterEnv(journal, "process:" + std::to_string(p), kCount, kDetails)) {
      spec.env->push_back(std::move(v));
    }
    auto child =
        base::Child::Start(spec, base::StdioSpec{base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Inherit()});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    children.push_back(std::move(*child));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&journal, t] {
        errmap::Sink sink(AppendWriter(journal), "thread:" + std::to_string(t));
        for (int i = 0; i < kCount; ++i) {
          sink.Emit(errmap::Entry{"NET-4007",
                                  {},
                                  errcat::kSeverityError,
                                  errcat::kHintRetryLocal,
                                  std::to_string(i),
                                  std::string(kDetails, 't')});
        }
      });
    }
  }
  for (base::Child& child : children) {
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString();
  }
  const auto by_scope = WholeEntriesByScope(journal);
  EXPECT_EQ(by_scope.size(), 6u);
  for (const auto& [scope, msgs] : by_scope) EXPECT_EQ(msgs, Sequence(kCount)) << scope;
}

TEST(OpJournalAppend, AWriterKilledInMidWriteCostsOnlyItsUnfinishedEntry) {
  TempDir tmp;
  const fs::path journal = tmp / "daemon.jsonl";
  int torn = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path reached = tmp / ("reached." + std::to_string(round));
    const std::string writer = "killed:" + std::to_string(round);
    // The first writer kills itself halfway through an entry; the others
    // are killed wherever they are once they wrote three.
    const bool tear = round == 0;
    // The self-killing writer reports nothing: it ends on its own.
    std::vector<std::string> env = WriterEnv(journal, writer, tear ? 3 : 1'000, 4 << 20, tear ? "" : reached.string());
    if (tear) env.push_back(std::string(kTearVar) + "=1");
    auto killed = testing::RunSelfUntilReached("OpJournalChild.DISABLED_Appends", env, reached, tmp / "child.log");
    ASSERT_TRUE(killed.has_value()) << killed.error().Message();
    ASSERT_EQ(killed->reached, !tear) << killed->log;
    ASSERT_FALSE(killed->exited) << killed->log;
    const bool ends_torn = ReadFile(journal).back() != '\n';
    if (tear) {
      ASSERT_TRUE(ends_torn) << killed->log;
    }
    if (ends_torn) ++torn;
    // The entry after the kill, through the same writer the program uses.
    errmap::Sink sink(AppendWriter(journal), "after:" + std::to_string(round));
    sink.Emit(errmap::Entry{"NET-4007", {}, errcat::kSeverityError, errcat::kHintRetryLocal, "after", "cause"});
  }
  // Each killed writer may have left one fragment, always just before the
  // entry that followed it; every other line is a whole entry, each writer's
  // entries count up from 0 with none lost or doubled.
  std::map<std::string, std::vector<std::string>> by_scope;
  const auto lines = SplitLines(ReadFile(journal));
  int fragments = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto entry = ParseEntry(lines[i]);
    if (!entry) {
      ++fragments;
      ASSERT_LT(i + 1, lines.size());
      auto next = ParseEntry(lines[i + 1]);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ((*next)["msg"], "after");
      continue;
    }
    by_scope[(*entry)["scope"].get<std::string>()].push_back((*entry)["msg"].get<std::string>());
  }
  EXPECT_EQ(fragments, torn);
  for (int round = 0; round < kRounds; ++round) {
    const auto& killed = by_scope["killed:" + std::to_string(round)];
    EXPECT_GE(killed.size(), 3u);
    EXPECT_EQ(killed, Sequence(static_cast<int>(killed.size())));
    EXPECT_EQ(by_scope["after:" + std::to_string(round)], std::vector<std::string>{"after"});
  }
  std::cout << "writers torn in mid-write: " << torn << " of " << kRounds << "\n";
}

}  // namespace
}  // namespace tavrel::opjournal
