/*
 * Checks the hashing of an exact byte count and the never-replacing JSON write, first in a
 * temporary folder and then through a mounted anchor. The hashing tests feed HashAnchorRelease
 * from in-memory sources and sinks, which lets them choose the read size, end the context in the
 * middle or fail a write. The write tests compare what is on disk afterwards: content,
 * permissions, leftover temporary files and the file that was there first.
 */
#include "pkg/anchorguard/evidence.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorguard::detail {
namespace {

namespace fs = std::filesystem;
using testing::Succeeds;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// A source of the bytes of text, handed out at most chunk bytes a read.
AnchorReleaseSource TextSource(std::string text, size_t chunk = 1 << 20) {
  // The position is shared because a std::function copies its lambda, and HashAnchorRelease copies
  // the source into its reader: all copies then advance through the text together.
  auto at = std::make_shared<size_t>(0);
  return [text = std::move(text), chunk, at](char* buf, size_t n) -> base::Result<size_t> {
    // At the end of the text the remaining length is 0, so the source answers 0, which the hashing
    // loop takes as the end.
    const size_t take = std::min({n, chunk, text.size() - *at});
    std::copy_n(text.data() + *at, take, buf);
    *at += take;
    return take;
  };
}

TEST(HashAnchorRelease, HashesExactlyTheExpectedCount) {
  // With 7000 bytes a read this takes fourteen full reads and one of 2000; a sixteenth read then
  // asks for 1 byte and gets 0.
  const std::string big(100000, 'x');  // more than one buffer
  struct Case {
    std::string bytes;
    int64_t count;
    std::string want;  // the digest, or the error
  } cases[] = {
      {"", 0, base::Sha256Hex("")},
      {"hello!", 6, base::Sha256Hex("hello!")},
      {big, 100000, base::Sha256Hex(big)},
      {"hello!", 5, std::string(kErrByteCountChanged)},  // a longer source
      {"hell", 5, std::string(kErrByteCountChanged)},    // a shorter one
      {"x", -1, std::string(kErrInvalidByteCount)},
      {"x", std::numeric_limits<int64_t>::max(), std::string(kErrInvalidByteCount)},
  };
  const base::Context ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto got = HashAnchorRelease(ctx, TextSource(c.bytes, 7000), nullptr, c.count);
    // One column serves both outcomes: a success is compared by its digest, a failure by its
    // message.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(HashAnchorRelease, CopiesWhatItHashesAndStopsWhenTheContextEnds) {
  const std::string bytes(70000, 'q');
  std::string copied;
  const AnchorReleaseSink sink = [&](std::string_view b) -> base::Status {
    copied.append(b);
    return base::Ok();
  };
  // The source's default chunk is larger than the hash buffer, so the buffer sets the sizes: the
  // sink receives 32768, 32768 and 4464 bytes and must join them in order.
  auto got = HashAnchorRelease(base::Context::Background(), TextSource(bytes), &sink, 70000);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, base::Sha256Hex(bytes));
  EXPECT_EQ(copied, bytes);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  size_t reads = 0;
  const AnchorReleaseSource source = [&](char* buf, size_t n) -> base::Result<size_t> {
    // The context ends during the second read, which still delivers its bytes. The reader refuses
    // the third before calling the source, so the counter stays at 2.
    if (++reads == 2) cancel();
    std::fill_n(buf, n, 'z');
    return n;
  };
  // The count of 1048576 is far more than two reads can deliver, so the loop cannot finish before
  // the cancel is noticed.
  auto stopped = HashAnchorRelease(ctx, source, nullptr, 1 << 20);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), ctx.Err().error().Message());
  EXPECT_EQ(reads, 2u);

  // A sink's error ends the hashing at the first chunk and arrives with its message unchanged.
  const AnchorReleaseSink failing = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  auto unwritten = HashAnchorRelease(base::Context::Background(), TextSource("abc"), &failing, 3);
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(unwritten.error().Message(), "disk full");
}

TEST(EvidenceWrite, WritesCompactJsonUpToTheLimitAndNeverReplaces) {
  TempDir dir;
  base::json::Value v = base::json::Value::object();
  v["schema"] = "s";
  v["n"] = 1;
  // The text is 20 bytes long, so a limit of 20 admits it and 19 does not. Members are expected in
  // the order they were set, schema before n.
  const std::string text = R"({"schema":"s","n":1})";
  struct Case {
    const char* name;
    int64_t limit;
    bool written;
  } cases[] = {
      {"exact.json", static_cast<int64_t>(text.size()), true},
      {"short.json", static_cast<int64_t>(text.size()) - 1, false},
      {"zero.json", 0, false},
      {"negative.json", -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = WriteAnchorReleaseJSONFileLimit(dir.path(), c.name, v, c.limit);
    if (c.written) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(ReadFile(dir / c.name), text);
      // The mode 0600 given to the temporary file survives the rename.
      EXPECT_EQ(fs::status(dir / c.name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), kErrRecordTooLarge);
      EXPECT_FALSE(fs::exists(dir / c.name));
    }
  }
  // Another program's file under the target name stays as it was.
  ASSERT_TRUE(Succeeds({"/bin/sh", "-c", "printf other > \"$0\"", (dir / "taken.json").string()}));
  // The name exact.json was written by the loop above, so the function must refuse to replace its
  // own earlier file as well as a foreign one.
  for (const char* name : {"taken.json", "exact.json"}) {
    // The record is 7 bytes under a limit of 100, so the refusal comes from the rename and not
    // from the size test.
    auto again = WriteAnchorReleaseJSONFileLimit(dir.path(), name, base::json::Value{{"x", 2}}, 100);
    ASSERT_FALSE(again.has_value()) << name;
    EXPECT_TRUE(base::IsExist(again.error())) << again.error().Message();
  }
  EXPECT_EQ(ReadFile(dir / "taken.json"), "other");
  EXPECT_EQ(ReadFile(dir / "exact.json"), text);
  // The refused renames left their temporary files, which no reader takes.
  size_t pending = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    pending += e.path().filename().string().starts_with(".pending-");
  // Just the two refused renames count: the records over the limit never reached a file, and the
  // successful write renamed its temporary away.
  EXPECT_EQ(pending, 2u);
}

class EvidenceInRootTest : public testing::MountedAnchorTest {};

// The never-replacing rename goes through the cloud-files filter as such.
TEST_F(EvidenceInRootTest, TheNeverReplacingWriteWorksThroughTheMount) {
  const fs::path state = fs::path(root()) / ".tavrel" / "state";
  fs::create_directories(state);
  const base::json::Value first{{"phase", "one"}};
  // The same name is written twice with different phases, so the content read afterwards tells
  // which write won.
  ASSERT_TRUE(WriteAnchorReleaseJSONFileLimit(state, "record.json", first, 1024).has_value());
  // Reading with cat goes through the mount from another process instead of through this test's
  // own descriptors.
  EXPECT_EQ(tavrel::testing::RunTool({"/bin/cat", (state / "record.json").string()}).out, R"({"phase":"one"})");
  auto again = WriteAnchorReleaseJSONFileLimit(state, "record.json", base::json::Value{{"phase", "two"}}, 1024);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::IsExist(again.error())) << again.error().Message();
  EXPECT_EQ(tavrel::testing::RunTool({"/bin/cat", (state / "record.json").string()}).out, R"({"phase":"one"})");
}

}  // namespace
}  // namespace tavrel::anchorguard::detail
