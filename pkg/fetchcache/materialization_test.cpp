// The pin of a staged file on real files: what it refuses, what it makes
// of the file, and what its recheck finds after another program's change.
#include "pkg/fetchcache/materialization.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::fetchcache {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;

class MaterializationPin : public ::testing::Test {
 protected:
  fs::path Stage(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    tavrel::testing::WriteFile(p, bytes);
    return p;
  }
  tavrel::testing::TempDir dir_;  // 0700, as the work folders are
};

TEST_F(MaterializationPin, PinsARegularFileReadOnly) {
  const fs::path p = Stage("a.txt", "twelve bytes");
  auto pin = anchorOpenMaterialization(p);
  ASSERT_THAT(pin, IsOk());
  EXPECT_EQ(pin->size(), 12);
  EXPECT_THAT(pin->Recheck(), IsOk());
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  char buf[16] = {};
  EXPECT_EQ(::pread(pin->fd(), buf, sizeof buf, 0), 12);

  // While the lease holds, an open for writing cannot go through at once.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  base::UniqueFd writer(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(writer);
  EXPECT_EQ(errno, EWOULDBLOCK);
  pin->Close();
  writer = base::UniqueFd(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(writer);
}

TEST_F(MaterializationPin, RefusesWhatIsNoOwnFile) {
  const fs::path target = Stage("target.txt", "x");
  fs::create_symlink(target, dir_ / "link.txt");
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "open");
  const fs::path shared = Stage("open/shared.txt", "x");
  fs::permissions(dir_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  EXPECT_THAT(anchorOpenMaterialization(dir_ / "link.txt"), FailsWith("invalid argument"));
  EXPECT_THAT(anchorOpenMaterialization(dir_ / "folder"), FailsWith("invalid argument"));
  EXPECT_THAT(anchorOpenMaterialization(shared), FailsWith("invalid argument"));
  auto missing = anchorOpenMaterialization(dir_ / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();

  // A file some program holds open for writing is not pinned.
  base::UniqueFd writer(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  auto busy = anchorOpenMaterialization(target);
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::ErrnoOf(busy.error()), ETXTBSY) << busy.error().Message();
}

TEST_F(MaterializationPin, RecheckFindsAReplacedFile) {
  const fs::path p = Stage("a.txt", "abc");
  auto pin = anchorOpenMaterialization(p);
  ASSERT_THAT(pin, IsOk());
  const fs::path other = Stage("b.txt", "abc");
  fs::rename(other, p);
  EXPECT_THAT(pin->Recheck(), FailsWith("invalid Explorer materialization"));
}

TEST_F(MaterializationPin, RecheckFindsAWriterThatWaitsForTheLease) {
  const fs::path p = Stage("a.txt", "abc");
  auto pin = anchorOpenMaterialization(p);
  ASSERT_THAT(pin, IsOk());
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // A writer is not refused, it only waits for the lease's break: the
  // recheck is what tells that one came.
  std::thread writer([&] { base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC)); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pin->Recheck() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_THAT(pin->Recheck(), FailsWith("invalid Explorer materialization"));
  pin->Close();
  writer.join();
}

}  // namespace
}  // namespace tavrel::fetchcache
