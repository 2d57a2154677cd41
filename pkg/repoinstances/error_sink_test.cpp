// error_sink_test.cpp: the working copy's error log file under the
// structured error sink, on real files in a temporary folder.
#include "pkg/repoinstances/error_sink.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;

// The process's open descriptors.
size_t OpenFds() {
  // The iteration's own descriptor is counted too, in the same way at each call, so a count is
  // only good for comparing with another.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Text after the last newline counts as a line of its own, so a torn record would show up as an
// extra line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Records differ only in their details, which is what the tests tell them apart by.
errmap::Entry Record(std::string details) {
  return errmap::Entry{"NET-4007", "net.unreachable", "WARN", "RETRY_BACKOFF", "Network down", std::move(details)};
}

const base::WallTime kAt = base::WallTime(std::chrono::seconds(1'700'000'000));

// Creates the logs folder but not the log itself, so each test decides how the file comes into
// being. The paths are built from tmp, which therefore has to be declared first.
struct RepoErrorSinkTest : ::testing::Test {
  TempDir tmp;
  fs::path logs = tmp / "wc" / ".tavrel" / "logs";
  fs::path log = logs / "errors.jsonl";

  void SetUp() override { fs::create_directories(logs); }
};

TEST_F(RepoErrorSinkTest, OpeningCreatesAnEmptyOwnerOnlyLogAndKeepsTheScope) {
  const size_t before = OpenFds();
  auto sink = openRepoErrorSink(log, "commit:r1");
  ASSERT_THAT(sink, IsOk());
  EXPECT_EQ((*sink)->scope(), "commit:r1");
  EXPECT_EQ(ReadFile(log), "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // An ordinary umask such as 022 takes nothing from 0600, so the mode can be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(RepoErrorSinkTest, OpeningOnAMissingLogsFolderFailsAndCreatesNothing) {
  const fs::path missing = tmp / "other" / ".tavrel" / "logs" / "errors.jsonl";
  // The expected text stops after the colon because the system's own wording follows it.
  EXPECT_THAT(openRepoErrorSink(missing, "sync:r1"), FailsContaining("open " + missing.string() + ": "));
  EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST_F(RepoErrorSinkTest, EachRecordIsAppendedWithNoDescriptorLeftOpenBetweenRecords) {
  auto sink = openRepoErrorSink(log, "commit:r1");
  ASSERT_THAT(sink, IsOk());
  // Counted after the sink is open, so anything the sink itself might hold is part of the
  // baseline.
  const size_t before = OpenFds();
  for (int i = 0; i < 3; ++i) {
    (*sink)->EmitAt(kAt, Record("attempt " + std::to_string(i)));
    EXPECT_EQ(OpenFds(), before) << "after record " << i;
    auto lines = Lines(ReadFile(log));
    // The log must grow by exactly one line per record, from 1 to 3, which a truncating open would
    // fail.
    ASSERT_EQ(lines.size(), static_cast<size_t>(i + 1));
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("\"attempt " + std::to_string(i) + "\""));
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("commit:r1"));
  }
}

// The log opens afresh for every record: a deleted log starts again, and a
// record that cannot be written is lost without spoiling the ones after it.
TEST_F(RepoErrorSinkTest, LaterRecordsRecoverFromADeletedOrBlockedLog) {
  auto sink = openRepoErrorSink(log, "commit:r1");
  ASSERT_THAT(sink, IsOk());
  (*sink)->EmitAt(kAt, Record("first"));
  // Takes "first" away with the file; the next open creates a new log, so only "second" is found
  // below.
  fs::remove(log);
  (*sink)->EmitAt(kAt, Record("second"));
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("second"));

  // Something that cannot be opened for writing stands in the log's place
  // (a folder: permission bits do not stop the root user).
  fs::remove(log);
  fs::create_directory(log);
  (*sink)->EmitAt(kAt, Record("lost"));
  ASSERT_TRUE(fs::is_directory(log));
  // Removes a folder only when it is empty, so this also shows that the lost record left nothing
  // inside.
  fs::remove(log);
  (*sink)->EmitAt(kAt, Record("third"));
  lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("third"));
}

TEST_F(RepoErrorSinkTest, WriterAnswersTheBytesWrittenOrTheOpenError) {
  repoErrorWriter w{log};
  auto [n, st] = w.Write("one\n");
  EXPECT_THAT(st, IsOk());
  // Three letters and the newline; the writer adds nothing of its own to the bytes it is given.
  EXPECT_EQ(n, 4u);
  auto [n2, st2] = w.Write("two\n");
  EXPECT_THAT(st2, IsOk());
  EXPECT_EQ(n2, 4u);
  EXPECT_EQ(ReadFile(log), "one\ntwo\n");

  repoErrorWriter missing{tmp / "nowhere" / "errors.jsonl"};
  auto [n3, st3] = missing.Write("x\n");
  EXPECT_EQ(n3, 0u);
  // The whole message can be compared here, since a missing folder has one known cause.
  EXPECT_THAT(st3, FailsWith("open " + missing.path.string() + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// The pipeline's sink and the passport manager's append to the same log
// independently; each record lands whole.
TEST_F(RepoErrorSinkTest, TwoSinksOnOneLogKeepEveryRecordWhole) {
  auto a = openRepoErrorSink(log, "commit:r1");
  ASSERT_THAT(a, IsOk());
  // Built straight from a second writer, so the two sinks share nothing but the path. No lock in
  // this process orders their records; whole lines depend on the single append call in Write.
  auto b = errmap::NewSink(repoErrorWriter{log}.Lines(), "passport:r1");
  constexpr int kEach = 200;
  // Makes each record longer than 300 bytes, so that a mixed or cut one is easy to notice.
  const std::string pad(300, 'x');
  std::thread ta([&] {
    for (int i = 0; i < kEach; ++i) (*a)->EmitAt(kAt, Record("a" + pad));
  });
  std::thread tb([&] {
    for (int i = 0; i < kEach; ++i) b->EmitAt(kAt, Record("b" + pad));
  });
  ta.join();
  tb.join();
  auto lines = Lines(ReadFile(log));
  // 2 * 200 = 400 lines: a lost record would lower the count and a torn one would raise it or fail
  // to decode below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kEach));
  int from_a = 0;
  for (const auto& line : lines) {
    auto v = base::json::Decode(line);
    ASSERT_THAT(v, IsOk()) << line;
    if (line.find("commit:r1") != std::string::npos) {
      // The scope tells which sink wrote the line and the details must agree with it. With 400
      // lines in all, 200 from the first sink leave 200 for the second.
      ++from_a;
      EXPECT_THAT(line, ::testing::HasSubstr("\"a" + pad + "\""));
    } else {
      EXPECT_THAT(line, ::testing::HasSubstr("\"b" + pad + "\""));
    }
  }
  EXPECT_EQ(from_a, kEach);
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
