// snapshot_file_test.cpp: gate exclusion, key spelling and rename retries.
#include "internal/snapshotfile/snapshot_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::snapshotfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SnapshotFileTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::SetRenameForTesting(nullptr); }
  tavrel::testing::TempDir dir_;
};

TEST_F(SnapshotFileTest, PathKeyJoinsSpellingsOfOneFile) {
  EXPECT_EQ(PathKey("/State/X.json"), PathKey("/state/./x.json"));
  EXPECT_EQ(PathKey("/a//b/../c/"), "/a/c");
  EXPECT_EQ(PathKey("/a/b/.."), "/a");
  EXPECT_EQ(PathKey("/ÄB/Ü"), "/äb/ü");
  EXPECT_EQ(PathKey("rel/x"), PathKey(fs::current_path() / "REL" / "x"));
}

TEST_F(SnapshotFileTest, ReadFileReturnsWholeContentAndOpenErrorsUnchanged) {
  std::string big(200 * 1024, 'x');
  tavrel::testing::WriteFile(dir_ / "f", big);
  auto got = ReadFile(dir_ / "f", 1 << 20);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);

  auto missing = ReadFile(dir_ / "missing", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "missing").string() + ": No such file or directory");
  EXPECT_EQ(testing::GateCount(), 0u);
}

TEST_F(SnapshotFileTest, ReplaceExcludesReaderOfDifferentlySpelledPath) {
  fs::create_directories(dir_ / "State");
  fs::create_directories(dir_ / "state");
  tavrel::testing::WriteFile(dir_ / "State" / "X.json", "upper");
  tavrel::testing::WriteFile(dir_ / "tmp", "new");

  std::promise<void> in_rename;
  std::promise<void> let_go;
  auto let_go_f = let_go.get_future().share();
  testing::SetRenameForTesting([&](const fs::path& from, const fs::path& to) {
    in_rename.set_value();
    let_go_f.wait();
    return testing::RealRename(from, to);
  });
  auto writer = std::async(std::launch::async, [&] { return Replace(dir_ / "tmp", dir_ / "state" / "." / "x.json"); });
  in_rename.get_future().wait();

  std::atomic<bool> read_done{false};
  auto reader = std::async(std::launch::async, [&] {
    auto r = ReadFile(dir_ / "State" / "X.json", 1 << 20);
    read_done = true;
    return r;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(read_done) << "reader ran while the replace held the gate";
  EXPECT_EQ(testing::GateCount(), 1u);

  let_go.set_value();
  ASSERT_TRUE(writer.get());
  auto r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "upper");
  EXPECT_EQ(tavrel::testing::ReadFile(dir_ / "state" / "x.json"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
  EXPECT_EQ(testing::GateCount(), 0u);
}

struct RetryCase {
  const char* name;
  int failures;  // retriable failures injected before the real rename
  int code;
  int want_attempts;
  bool want_ok;
  milliseconds min_elapsed;
};

class ReplaceRetryTest : public SnapshotFileTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ReplaceRetryTest, RetriesOnlySharingFailures) {
  const RetryCase& c = GetParam();
  tavrel::testing::WriteFile(dir_ / "tmp", "new");
  tavrel::testing::WriteFile(dir_ / "dest", "old");
  int attempts = 0;
  testing::SetRenameForTesting([&](const fs::path& from, const fs::path& to) {
    ++attempts;
    if (attempts <= c.failures) return c.code;
    return testing::RealRename(from, to);
  });
  auto start = steady_clock::now();
  auto st = Replace(dir_ / "tmp", dir_ / "dest");
  auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(attempts, c.want_attempts);
  EXPECT_GE(elapsed, c.min_elapsed);
  if (c.want_ok) {
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(tavrel::testing::ReadFile(dir_ / "dest"), "new");
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(base::ErrnoOf(st.error()), c.code);
    EXPECT_EQ(tavrel::testing::ReadFile(dir_ / "dest"), "old");
    EXPECT_TRUE(fs::exists(dir_ / "tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceRetryTest,
                         ::testing::Values(RetryCase{"HeldBriefly", 6, EBUSY, 7, true, milliseconds(30)},
                                           RetryCase{"AccessDeniedBriefly", 3, EACCES, 4, true, milliseconds(15)},
                                           RetryCase{"HeldTooLong", 1000, EACCES, 20, false, milliseconds(95)},
                                           RetryCase{"TextBusyTooLong", 1000, ETXTBSY, 20, false, milliseconds(95)},
                                           RetryCase{"OtherErrorAtOnce", 1000, EXDEV, 1, false, milliseconds(0)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnapshotFileTest, MissingTemporaryFailsWithoutRetries) {
  int attempts = 0;
  testing::SetRenameForTesting([&](const fs::path& from, const fs::path& to) {
    ++attempts;
    return testing::RealRename(from, to);
  });
  auto st = Replace(dir_ / "absent", dir_ / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(base::IsNotExist(st.error()));
  EXPECT_EQ(st.error().Message(),
            "rename " + (dir_ / "absent").string() + " " + (dir_ / "dest").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavrel::snapshotfile
