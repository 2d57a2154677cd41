// writers_test.cpp: exclusive creation and atomic replacement of enrolment files.
#include "pkg/deploy/writers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;

// The mask keeps the set-id and sticky bits beside the nine permission bits, so an unexpected
// special bit fails the comparison too.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts direct children only, dot files included, so a leftover temporary file raises the number
// while the contents of a subfolder do not.
size_t Entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteBytesExclusive, CreatesOnceAndNeverReplaces) {
  TempDir dir;
  auto first = WriteBytesExclusive(dir / "key", "one", 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  // Different content on the second call lets the read below tell an untouched file from one
  // rewritten in place.
  auto second = WriteBytesExclusive(dir / "key", "two", 0600);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(dir / "key"), "one");
  EXPECT_EQ(ModeOf(dir / "key"), 0600u);
  EXPECT_THAT(privatefile::Verify(dir / "key"), IsOk());
  EXPECT_EQ(Entries(dir.path()), 1u);  // no temporary file left behind
  // A missing parent folder is an error, unlike an existing target, which is a successful result
  // holding false.
  EXPECT_FALSE(WriteBytesExclusive(dir / "missing" / "key", "x", 0600).has_value());
}

TEST(WriteBytesExclusive, ConcurrentWritersAgreeOnOneWinner) {
  TempDir dir;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = WriteBytesExclusive(dir / "record", "writer " + std::to_string(i), 0600);
      // Losers are expected to get false; counting only true results makes the total the number of
      // calls that claim to have created the file.
      if (r.has_value() && *r) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Any thread may win, so only the shared prefix is checked; it still rules out an empty file.
  EXPECT_TRUE(ReadFile(dir / "record").starts_with("writer "));
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteBytesAtomic, ReplacesWholeWithMode) {
  TempDir dir;
  ASSERT_THAT(WriteBytesAtomic(dir / "id.pub", "old\n", 0644), IsOk());
  ASSERT_THAT(WriteBytesAtomic(dir / "id.pub", "new\n", 0644), IsOk());
  EXPECT_EQ(ReadFile(dir / "id.pub"), "new\n");
  EXPECT_EQ(ModeOf(dir / "id.pub"), 0644u);
  ASSERT_THAT(WriteJSONAtomic(dir / "s.json", base::json::Value{{"schema", "x"}, {"n", 1}}, 0600), IsOk());
  EXPECT_EQ(ReadFile(dir / "s.json"), "{\n  \"schema\": \"x\",\n  \"n\": 1\n}\n");
  EXPECT_EQ(ModeOf(dir / "s.json"), 0600u);
  EXPECT_EQ(Entries(dir.path()), 2u);
  // A folder in the way fails after every attempt and leaves no temporary file.
  std::filesystem::create_directory(dir / "busy");
  // The inner folder keeps the target non-empty.
  std::filesystem::create_directory(dir / "busy" / "inner");
  EXPECT_FALSE(WriteBytesAtomic(dir / "busy", "x", 0600).has_value());
  // The three entries are id.pub, s.json and busy; inner lies one level down and is not counted.
  EXPECT_EQ(Entries(dir.path()), 3u);
}

}  // namespace
}  // namespace tavrel::deploy
