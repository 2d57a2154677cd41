// What lets a downloaded file be deleted: the helper's state of a clean,
// whole file under its remote identity, and its bytes read through a fresh
// descriptor against the BASE checksum (real files).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchordelete/session.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchordelete {
namespace {

const std::string kResidentIdentity = "tavrel.remote/v1:3:5:docs/a.txt";
const std::string kSha1Hello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";  // "hello"
// The digest of no bytes at all, which VerifyContents must reach without a single successful read.
const std::string kSha1Empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A whole file of five bytes, in sync, under kResidentIdentity.
anchorbridge::cfapiAnswer Whole() {
  // The baseline that each row below spoils in one respect. The on-disk count equals the size, and
  // the usn is a plain decimal without sign or leading zero.
  anchorbridge::cfapiAnswer s;
  s.ok = s.placeholder = s.in_sync = true;
  s.usn = "12";
  s.size = 5;
  s.on_disk = 5;
  s.identity = kResidentIdentity;
  return s;
}

// Checks both predicates on the same answer. No row expects both to hold, so a file is either
// provable by its bytes, remote with none of them, or refused by both.
TEST(ResidentState, OnlyAWholeUnchangedFileUnderItsIdentityMayBeProven) {
  struct row {
    std::string name;
    // Applied to a fresh answer for each row, so changes do not add up.
    std::function<void(anchorbridge::cfapiAnswer&)> change;
    std::string sha1;
    bool resident;
    bool remote;
  };
  const std::vector<row> rows = {
      {"whole", [](auto&) {}, kSha1Hello, true, false},
      {"no bytes here", [](auto& s) { s.on_disk = 0; }, kSha1Hello, false, true},
      {"partly here",
       [](auto& s) {
         // Two of five bytes are here: too many for the remote state and too few for the resident
         // one.
         s.partial = true;
         s.on_disk = 2;
       },
       kSha1Hello, false, false},
      {"modified", [](auto& s) { s.modified = 1; }, kSha1Hello, false, false},
      {"written, out of sync", [](auto& s) { s.in_sync = false; }, kSha1Hello, false, false},
      {"local marker", [](auto& s) { s.local = true; }, kSha1Hello, false, false},
      {"another identity", [](auto& s) { s.identity = "tavrel.remote/v1:4:5:docs/a.txt"; }, kSha1Hello, false, false},
      {"grown",
       [](auto& s) {
         // The on-disk count grows along with the size, so this row cannot be refused merely for
         // being partly here.
         s.size = 6;
         s.on_disk = 6;
       },
       kSha1Hello, false, false},
      {"size unknown", [](auto& s) { s.size.reset(); }, kSha1Hello, false, false},
      {"usn zero", [](auto& s) { s.usn = "0"; }, kSha1Hello, false, false},
      {"usn with a leading zero", [](auto& s) { s.usn = "012"; }, kSha1Hello, false, false},
      {"usn with a sign", [](auto& s) { s.usn = "+12"; }, kSha1Hello, false, false},
      // The working copy does not hold the file: no BASE to prove against.
      {"no checksum", [](auto&) {}, "", false, false},
      {"short checksum", [](auto&) {}, kSha1Hello.substr(1), false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    anchorbridge::cfapiAnswer s = Whole();
    r.change(s);
    // The checksum goes to this predicate alone. The two checksum rows leave the answer whole, so
    // it is the checksum that turns them down.
    EXPECT_EQ(ResidentState(s, kResidentIdentity, r.sha1), r.resident);
    EXPECT_EQ(RemoteState(s, kResidentIdentity), r.remote);
  }
}

// Covers both halves of the comparison: "hellp" has the right length and fails by its hash, while
// "hello!" and "hell" already fail by their count of 6 or 4 against 5.
TEST(VerifyContents, TheBytesMustBeExactlyTheBaseOfTheExpectedSize) {
  testing::TempDir dir;
  struct row {
    std::string name;
    std::string bytes;
    int64_t size;
    std::string sha1;
    bool same;
  };
  const std::vector<row> rows = {
      {"the base", "hello", 5, kSha1Hello, true},
      {"empty, the base of an empty file", "", 0, kSha1Empty, true},
      {"other bytes of the same size", "hellp", 5, kSha1Hello, false},
      // The read goes one byte past the expected size, so growth is seen.
      {"grown", "hello!", 5, kSha1Hello, false},
      {"shrunk", "hell", 5, kSha1Hello, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one path. Each opens it anew after the write, so reading starts at offset 0.
    const auto path = dir / "f";
    testing::WriteFile(path, r.bytes);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    base::Status st = VerifyContents(base::Context::Background(), fd.get(), r.size, r.sha1);
    if (r.same) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Stops the test here on an unexpected success, because the next line reads the error of a
      // failed status.
      ASSERT_FALSE(st);
      // The kind of error matters: a failed open or read would also refuse, but would say nothing
      // about the bytes.
      EXPECT_TRUE(base::Is(st.error(), ErrBytesDiffer())) << st.error().Message();
    }
  }
}

// File, size and checksum all agree here, so only the context can cause the failure. A caller can
// then tell a proof that was cut short from a file whose content is really different.
TEST(VerifyContents, AnEndedContextIsNotTakenForDifferingBytes) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "hello");
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the check at the top of the read loop returns before any byte is
  // read.
  cancel();
  base::Status st = VerifyContents(ctx, fd.get(), 5, kSha1Hello);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrBytesDiffer()));
}

}  // namespace
}  // namespace tavrel::anchordelete
