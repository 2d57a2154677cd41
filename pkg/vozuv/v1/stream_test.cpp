/*
 * Checks counted copies, the two end errors of ReadFull, and file regions at offsets. The
 * in-memory source gives at most three bytes per read, which makes CopyN and ReadFull loop over
 * short reads. The copy and buffered-reader tests keep one source across several calls, so each
 * expectation depends on what the calls before it consumed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/vozuv/v1/stream.hpp"

namespace tavrel::vozuv::v1 {
namespace {

using testing::IsOk;

// Hands out at most a few bytes per read, as a network stream does.
class trickle final : public Reader {
 public:
  explicit trickle(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once pos_ reaches the end the middle value is 0, which is the end-of-stream answer.
    // size_t{3} gives the list the single type std::min needs.
    size_t n = std::min({buf.size(), text_.size() - pos_, size_t{3}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(StreamCopyN, CopiesExactlyNAndReportsAShortSource) {
  trickle src("0123456789");
  StringWriter dst;
  // The 7 bytes cross as 3, 3 and 1: the last request is cut to 1, leaving "789" in src.
  CopyOutcome c = CopyN(dst, src, 7, 4);
  ASSERT_THAT(c.status, IsOk());
  EXPECT_EQ(c.copied, 7);
  EXPECT_EQ(dst.text(), "0123456");

  // One read yields "789"; the next asks for the missing 2 and gets 0, so the copy fails with 3
  // counted.
  CopyOutcome rest = CopyN(dst, src, 5, 4);
  EXPECT_EQ(rest.copied, 3);
  EXPECT_TRUE(!rest.status && base::Is(rest.status.error(), ErrEOF()));
  EXPECT_EQ(dst.text(), "0123456789");
}

TEST(StreamBufferedReader, ReadFullTellsEndFromShortEnd) {
  trickle src("abcde");
  BufferedReader in(src, 16);
  // Fills the buffer with "abc" and hands out 'a'; the "bc" wanted next is then already buffered.
  auto b = in.ReadByte();
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*b, 'a');
  std::string two(2, '\0');
  ASSERT_THAT(in.ReadFull(std::span<char>(two.data(), 2)), IsOk());
  EXPECT_EQ(two, "bc");
  std::string three(3, '\0');
  // Consumes the remaining "de" although it fails, so the one-byte read after it finds nothing and
  // gets the plain ErrEOF.
  auto short_read = in.ReadFull(std::span<char>(three.data(), 3));
  EXPECT_TRUE(!short_read && base::Is(short_read.error(), ErrUnexpectedEOF()));
  auto end = in.ReadFull(std::span<char>(three.data(), 1));
  EXPECT_TRUE(!end && base::Is(end.error(), ErrEOF()));
}

TEST(StreamFiles, RegionsAtOffsetsLeaveThePositionAlone) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "0123456789");
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FileReader r(fd.get(), 4);
  FileWriter w(fd.get(), 8);
  // Reads 4..7, writes over 8..11: the file grows by two bytes.
  CopyOutcome c = CopyN(w, r, 4, 3);
  ASSERT_THAT(c.status, IsOk());
  EXPECT_EQ(testing::ReadFile(dir / "f"), "012345674567");
  // Seeking by 0 from the current position only reports it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(r.offset(), 8);
  EXPECT_EQ(w.offset(), 12);

  // Offset 100 lies past the 12-byte file, where pread returns 0: an end, not an error.
  FileReader past(fd.get(), 100);
  std::string buf(4, '\0');
  auto n = past.Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 0u);
  EXPECT_THAT(FileWriter(-1, 0).Write("x"), testing::FailsContaining("write local file: "));
}

}  // namespace
}  // namespace tavrel::vozuv::v1
