// file_lease_test.cpp: leases conflict across open descriptions and survive
// in inherited copies.
#include "internal/winlayer/file_lease.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

// flock conflicts arise between open file descriptions, not processes, so separate opens in one
// process are enough to show them.
TEST(FileLease, SharedCoexistExclusiveConflicts) {
  testing::TempDir dir;
  const auto path = dir / ".pin-x";
  auto a = OpenFileLease(path, LeaseMode::kShared);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = OpenFileLease(path, LeaseMode::kShared);
  ASSERT_TRUE(b) << b.error().Message();
  auto ex = OpenFileLease(path, LeaseMode::kExclusive);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(base::Is(ex.error(), ErrLeaseBusy()));
  a->Reset();
  // One shared holder, b, remains, and a single one is enough to refuse an exclusive lease.
  EXPECT_FALSE(OpenFileLease(path, LeaseMode::kExclusive));
  b->Reset();
  // This also shows that the two refused attempts left no lock behind.
  auto ex2 = OpenFileLease(path, LeaseMode::kExclusive);
  ASSERT_TRUE(ex2) << ex2.error().Message();
  auto sh = OpenFileLease(path, LeaseMode::kShared);
  ASSERT_FALSE(sh);
  EXPECT_TRUE(base::Is(sh.error(), ErrLeaseBusy()));
  // The file was created by the first open; the mask drops the special bits, leaving exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileLease, InheritedCopyKeepsLease) {
  testing::TempDir dir;
  const auto path = dir / ".pin-y";
  auto lease = OpenFileLease(path, LeaseMode::kShared);
  ASSERT_TRUE(lease);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child holds its inherited copy until the parent lets it go.
    ::close(go[1]);
    // Blocks until the parent closes its write end and the read sees end of file. The child had to
    // close its own write end first, or that end would keep the pipe open and the read would never
    // return.
    char c;
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  // Closes only the parent's descriptor; the child's copy refers to the same open file
  // description, which keeps the lock.
  lease->Reset();
  EXPECT_FALSE(OpenFileLease(path, LeaseMode::kExclusive)) << "the child's copy still holds the lease";
  ::close(go[1]);
  int status = 0;
  // Reaping the child proves that its copy is closed, so the exclusive attempt below cannot race
  // with its exit.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(OpenFileLease(path, LeaseMode::kExclusive));
}

TEST(FileLease, SymbolicLinkIsNotFollowed) {
  testing::TempDir dir;
  testing::WriteFile(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto lease = OpenFileLease(dir / "link", LeaseMode::kShared);
  ASSERT_FALSE(lease);
  // O_NOFOLLOW makes the open itself fail, so the error is that of the open and not a lease
  // conflict.
  EXPECT_FALSE(base::Is(lease.error(), ErrLeaseBusy()));
}

}  // namespace
}  // namespace tavrel::winlayer
