// The hash of a partial file taken behind its writer, on real files: the
// writer appends and renames as the server read does.
#include "pkg/anchors/landing_hash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The device and inode of p as the pin of a staged file names them.
std::pair<uint64_t, uint64_t> IdentityOf(const fs::path& p) {
  base::Result<winlayer::FileStat> st = winlayer::StatNoFollow(p);
  return st ? std::pair{st->dev, st->inode} : std::pair<uint64_t, uint64_t>{};
}

// How many descriptors of this process are open on the file with inode ino.
int OpenHere(ino_t ino) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == ino) ++n;
  }
  return n;
}

// Waits until the hash has the partial file open (beside the writer's
// descriptors the test holds), so that what is written next lands while it
// is followed.
void AwaitFollowed(const fs::path& part, int writers = 0) {
  const ino_t ino = InodeOf(part);
  ASSERT_NE(ino, 0u);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (OpenHere(ino) <= writers) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the partial file was never opened";
    std::this_thread::sleep_for(1ms);
  }
}

void Append(const base::UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    ASSERT_GT(put, 0);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

class LandingHashTest : public ::testing::Test {
 protected:
  // A whole partial file, as a read that has written it and closed it.
  void WritePart(std::string_view bytes) {
    base::UniqueFd fd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_NO_FATAL_FAILURE(Append(fd, bytes));
  }

  base::Context ctx_ = base::Context::Background();
  tavrel::testing::TempDir dir_;
  fs::path target_ = dir_ / "large.bin";
  fs::path part_ = dir_ / "large.bin.part";
};

TEST_F(LandingHashTest, AFileWrittenWhileItIsFollowedHashesToItsBytes) {
  const std::string content = Bytes(3 * 1024 * 1024 + 123, 1);
  base::UniqueFd fd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  landingHash hash(ctx_, part_.string());
  ASSERT_NO_FATAL_FAILURE(AwaitFollowed(part_, 1));
  // Pieces of uneven length, as a buffered writer leaves them.
  for (size_t at = 0; at < content.size(); at += 70001) {
    ASSERT_NO_FATAL_FAILURE(Append(fd, std::string_view(content).substr(at, 70001)));
  }
  fd.Reset();
  fs::rename(part_, target_);
  const auto digest = hash.finish(ctx_, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->sha256, base::Sha256Hex(content));
  EXPECT_EQ(digest->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(std::pair(digest->device, digest->inode), IdentityOf(target_));
}

TEST_F(LandingHashTest, AReadBegunAgainLeavesNoDigestOfTheStagedFile) {
  const std::string first = Bytes(200000, 2);
  const std::string second = Bytes(200000, 3);
  ASSERT_NO_FATAL_FAILURE(WritePart(first));
  landingHash hash(ctx_, part_.string());
  ASSERT_NO_FATAL_FAILURE(AwaitFollowed(part_));
  // The first partial file is given up and a new one written in its place.
  fs::remove(part_);
  ASSERT_NO_FATAL_FAILURE(WritePart(second));
  fs::rename(part_, target_);
  const auto digest = hash.finish(ctx_, static_cast<int64_t>(second.size()));
  // Whatever it hashed, it does not name the staged file.
  if (digest) {
    EXPECT_NE(std::pair(digest->device, digest->inode), IdentityOf(target_));
  }
}

TEST_F(LandingHashTest, NoDigestForAFileNeverSeenOrOfAnotherLength) {
  const std::string content = Bytes(5000, 4);
  ASSERT_NO_FATAL_FAILURE(WritePart(content));
  {
    landingHash hash(ctx_, part_.string());
    ASSERT_NO_FATAL_FAILURE(AwaitFollowed(part_));
    EXPECT_FALSE(hash.finish(ctx_, static_cast<int64_t>(content.size()) - 1).has_value()) << "more bytes";
  }
  {
    landingHash hash(ctx_, part_.string());
    ASSERT_NO_FATAL_FAILURE(AwaitFollowed(part_));
    EXPECT_FALSE(hash.finish(ctx_, static_cast<int64_t>(content.size()) + 1).has_value()) << "fewer bytes";
  }
  fs::rename(part_, target_);
  landingHash late(ctx_, part_.string());
  EXPECT_FALSE(late.finish(ctx_, static_cast<int64_t>(content.size())).has_value()) << "renamed before it was seen";
  // A hash given up before the end stops its task.
  { landingHash dropped(ctx_, (dir_ / "never.part").string()); }
}

}  // namespace
}  // namespace tavrel::anchors
