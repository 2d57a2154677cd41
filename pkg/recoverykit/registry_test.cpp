// The registry of recovery receipts: the receipt's file form, receipts
// that never change once written, listings that drop what is past its grace,
// and the refusals of a damaged folder; the reader that keeps its last
// listing, against every change a listing must see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::recoverykit {
namespace {

using namespace testsupport;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::string_view kOtherOperation = "9b2e4d6f-8a1c-4e3b-b5d7-0f9a2c4e6b81";
constexpr std::string_view kThirdOperation = "3c5e7a9b-1d2f-4b4d-8e6f-a0b1c2d3e4f5";

RegistryEntry Entry(std::string_view operation, std::string_view grace) {
  RegistryEntry e;
  e.Schema = "tavrel.recovery-registry/v1";
  e.OperationID = operation;
  e.ServerID = "home";
  e.ServerName = "Home server";
  e.KitPath = "/data/recovery/" + std::string(operation) + ".tkr";
  e.ArchiveCount = 2;
  e.DownloadUntil = At("2026-02-01T00:00:00Z");
  e.AdminGraceUntil = At(grace);
  return e;
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Registry registry_{dir_ / "recovery"};
  const base::WallTime now_ = At("2026-03-01T00:00:00Z");
};

TEST_F(RegistryTest, PutWritesTheReceiptOnceAndNeverChangesIt) {
  RegistryEntry e = Entry(kOperation, "2026-04-01T00:00:00.5Z");
  ASSERT_THAT(registry_.Put(e), IsOk());
  const fs::path path = registry_.Root / (std::string(kOperation) + ".json");
  EXPECT_EQ(ReadFile(path), R"({
  "schema": "tavrel.recovery-registry/v1",
  "operation_id": "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10",
  "server_id": "home",
  "server_name": "Home server",
  "kit_path": "/data/recovery/5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10.tkr",
  "archive_count": 2,
  "download_until": "2026-02-01T00:00:00Z",
  "admin_grace_until": "2026-04-01T00:00:00.5Z"
}
)");
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(registry_.Root.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // The same receipt again succeeds without a write.
  ASSERT_THAT(registry_.Put(e), IsOk());
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  // Any difference, also only the contact, is a conflict; the first stays.
  const std::string before = ReadFile(path);
  RegistryEntry contact = e;
  contact.AdminContact = "admin@example.org";
  EXPECT_THAT(registry_.Put(contact), FailsWith("recovery registry entry conflicts with prior receipt"));
  RegistryEntry count = e;
  count.ArchiveCount = 3;
  EXPECT_THAT(registry_.Put(count), FailsWith("recovery registry entry conflicts with prior receipt"));
  EXPECT_EQ(ReadFile(path), before);

  // A contact, when there is one, is written between the kit and the count.
  RegistryEntry other = Entry(kOtherOperation, "2026-04-01T00:00:00Z");
  other.AdminContact = "admin@example.org";
  ASSERT_THAT(registry_.Put(other), IsOk());
  EXPECT_NE(ReadFile(registry_.Root / (std::string(kOtherOperation) + ".json"))
                .find("\"kit_path\": \"/data/recovery/" + std::string(kOtherOperation) +
                      ".tkr\",\n  \"admin_contact\": \"admin@example.org\",\n  \"archive_count\": 2,"),
            std::string::npos);
}

TEST_F(RegistryTest, PutRefusesInvalidReceipts) {
  const auto changed = [](std::function<void(RegistryEntry&)> f) {
    RegistryEntry e = Entry(kOperation, "2026-04-01T00:00:00Z");
    f(e);
    return e;
  };
  struct Case {
    RegistryEntry e;
    std::string error;
  };
  const std::vector<Case> cases = {
      {changed([](RegistryEntry& e) { e.Schema = "tavrel.recovery-registry/v2"; }),
       "recovery registry schema is invalid"},
      {changed([](RegistryEntry& e) { e.OperationID = "../x"; }), "recovery registry operation ID must be UUID"},
      {changed([](RegistryEntry& e) { e.ServerID.clear(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.ServerName.clear(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.KitPath = "kit.tkr"; }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.ArchiveCount = -1; }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.DownloadUntil.reset(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.AdminGraceUntil = At("2026-01-31T00:00:00Z"); }),
       "recovery registry entry is invalid"},
  };
  for (const Case& c : cases) EXPECT_THAT(registry_.Put(c.e), FailsWith(c.error)) << c.error;
  EXPECT_FALSE(fs::exists(registry_.Root));
  EXPECT_THAT(Registry{"recovery"}.Put(Entry(kOperation, "2026-04-01T00:00:00Z")),
              FailsWith("recovery registry root must be absolute"));
}

// Receipts past their grace go at the next listing (their kits stay); the
// rest come back earliest grace end first; kits and folders are not
// receipts.
TEST_F(RegistryTest, ListKeepsCurrentReceiptsAndDeletesExpiredOnes) {
  auto empty = registry_.List(now_);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty()) << "a missing folder lists nothing";

  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  ASSERT_THAT(registry_.Put(Entry(kOtherOperation, "2026-03-01T00:00:00Z")), IsOk());  // ends now
  ASSERT_THAT(registry_.Put(Entry(kThirdOperation, "2026-03-01T00:00:00.000000001Z")), IsOk());
  const fs::path kit = registry_.Root / (std::string(kOtherOperation) + ".tkr");
  WriteFile(kit, "not a receipt");
  fs::create_directory(registry_.Root / "folder.json");

  auto listed = registry_.List(now_);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].OperationID, kThirdOperation);
  EXPECT_EQ((*listed)[1].OperationID, kOperation);
  EXPECT_FALSE(fs::exists(registry_.Root / (std::string(kOtherOperation) + ".json")));
  EXPECT_TRUE(fs::exists(kit));

  auto found = registry_.Find(kOperation, now_);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->KitPath, "/data/recovery/" + std::string(kOperation) + ".tkr");
  auto gone = registry_.Find(kOtherOperation, now_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().Message();
  EXPECT_THAT(registry_.Find("home", now_), FailsWith("recovery operation ID must be UUID"));
}

TEST_F(RegistryTest, StoredReceiptsAreReadLenientlyButMustBeValid) {
  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  const fs::path path = registry_.Root / (std::string(kOperation) + ".json");
  std::string text = ReadFile(path);
  // A member this version does not know is ignored.
  text.insert(text.rfind('}'), ",\n  \"note\": \"from a later version\"\n");
  WriteFile(path, text);
  auto listed = registry_.List(now_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());

  // A receipt under another operation's name, or one that is not a receipt,
  // fails every listing and lookup until it is removed.
  const fs::path misnamed = registry_.Root / (std::string(kOtherOperation) + ".json");
  fs::copy_file(path, misnamed);
  EXPECT_THAT(registry_.List(now_), FailsWith("stored recovery registry entry is invalid"));
  EXPECT_THAT(registry_.Find(kOperation, now_), FailsWith("stored recovery registry entry is invalid"));
  fs::remove(misnamed);
  WriteFile(misnamed, "{\"schema\": 1}");
  EXPECT_THAT(registry_.List(now_), FailsWith("stored recovery registry entry is invalid"));
  EXPECT_THAT(registry_.Put(Entry(kOtherOperation, "2026-05-01T00:00:00Z")),
              FailsWith("stored recovery registry entry is invalid"));
}

std::vector<std::string> OperationsOf(const base::Result<std::vector<RegistryEntry>>& listed) {
  std::vector<std::string> out;
  if (listed) {
    for (const RegistryEntry& e : *listed) out.push_back(e.OperationID);
  }
  return out;
}

// Waits until the coarse real-time clock has passed the folder's times: a
// listing from then on may be kept.
void WaitPastTimesOf(const fs::path& folder) {
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, folder.c_str(), 0, STATX_MTIME | STATX_CTIME, &sx), 0);
  const auto past = [&](const struct statx_timestamp& t, const struct timespec& now) {
    return t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && static_cast<long>(t.tv_nsec) < now.tv_nsec);
  };
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (past(sx.stx_mtime, now) && past(sx.stx_ctime, now)) return;
    std::this_thread::yield();
  }
}

// Rounds of a fresh folder each: a receipt put, a listing, a second receipt
// put right after it and a listing again, which must hold both, also when
// the second came within the clock tick of the listing before. Returns the
// first round whose listing did not hold what was put, or -1.
int FirstStaleRound(const fs::path& folder, int rounds, base::WallTime now) {
  for (int round = 0; round < rounds; ++round) {
    const fs::path root = folder / std::to_string(round);
    RegistryReader reader(root);
    const Registry registry{root};
    std::vector<std::string> put;
    for (int i = 0; i < 2; ++i) {
      RegistryEntry e = Entry(kOperation, "2026-05-01T00:00:00Z");
      e.OperationID = base::Uuid::NewRandom().String();
      if (!registry.Put(e)) return round;
      put.push_back(e.OperationID);
      std::vector<std::string> listed = OperationsOf(reader.List(now));
      std::sort(listed.begin(), listed.end());
      std::vector<std::string> want = put;
      std::sort(want.begin(), want.end());
      if (listed != want) return round;
    }
  }
  return -1;
}

// The exit status of body, run in a child process with a ramfs mounted at
// folder in a mount namespace of its own: -1 when the child did not exit,
// nullopt when it could not mount the ramfs (without the right to).
std::optional<int> InRamfs(const fs::path& folder, const std::function<int()>& body) {
  constexpr int kNoMount = 125;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", folder.c_str(), "ramfs", 0, "mode=0700") != 0) {
      ::_exit(kNoMount);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kNoMount) return std::nullopt;
  return WEXITSTATUS(status);
}

// A receipt put right after a listing is in the next one. Most file systems
// of current kernels give a folder whose times were just read a finer time
// at its next change; ramfs keeps the coarse clock's times, as every file
// system did before, so that there a change within the tick of a listing
// leaves the folder's times as the listing saw them.
TEST_F(RegistryTest, ReaderSeesAReceiptPutRightAfterAListing) {
  EXPECT_EQ(FirstStaleRound(dir_ / "rounds", 200, now_), -1) << "in " << dir_.path();

  const fs::path mounted = dir_ / "ramfs";
  fs::create_directory(mounted);
  const std::optional<int> stale = InRamfs(mounted, [&] { return FirstStaleRound(mounted, 200, now_) + 1; });
  if (!stale) GTEST_SKIP() << "no ramfs could be mounted here";
  ASSERT_NE(*stale, -1) << "the child on ramfs did not exit";
  EXPECT_EQ(*stale, 0) << "a listing in round " << *stale - 1 << " missed a receipt on ramfs";
}

// The grace end counts as it does for List: the listing at it deletes the
// receipt and leaves it out, one a nanosecond before keeps it.
TEST_F(RegistryTest, ReaderDeletesAReceiptAtItsGraceEnd) {
  RegistryReader reader(registry_.Root);
  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  ASSERT_THAT(registry_.Put(Entry(kOtherOperation, "2026-04-01T00:00:00Z")), IsOk());
  ASSERT_NO_FATAL_FAILURE(WaitPastTimesOf(registry_.Root));
  const std::vector<std::string> both = {std::string(kOtherOperation), std::string(kOperation)};
  EXPECT_EQ(OperationsOf(reader.List(now_)), both);
  EXPECT_EQ(OperationsOf(reader.List(now_)), both);
  const base::WallTime end = At("2026-04-01T00:00:00Z");
  EXPECT_EQ(OperationsOf(reader.List(end - std::chrono::nanoseconds(1))), both);
  const fs::path receipt = registry_.Root / (std::string(kOtherOperation) + ".json");
  EXPECT_TRUE(fs::exists(receipt));

  EXPECT_EQ(OperationsOf(reader.List(end)), std::vector<std::string>{std::string(kOperation)});
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_EQ(OperationsOf(reader.List(now_)), std::vector<std::string>{std::string(kOperation)});
}

// A folder removed lists nothing, and one made again in its place lists
// its own receipts, whatever inode it is given.
TEST_F(RegistryTest, ReaderFollowsTheFolderAway) {
  RegistryReader reader(registry_.Root);
  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  ASSERT_NO_FATAL_FAILURE(WaitPastTimesOf(registry_.Root));
  EXPECT_EQ(OperationsOf(reader.List(now_)), std::vector<std::string>{std::string(kOperation)});
  fs::remove_all(registry_.Root);
  auto gone = reader.List(now_);
  ASSERT_THAT(gone, IsOk());
  EXPECT_TRUE(gone->empty());
  ASSERT_THAT(registry_.Put(Entry(kOtherOperation, "2026-05-01T00:00:00Z")), IsOk());
  EXPECT_EQ(OperationsOf(reader.List(now_)), std::vector<std::string>{std::string(kOtherOperation)});
}

// Whatever List refuses, the reader refuses in the same words, also right
// after a listing it kept.
TEST_F(RegistryTest, ReaderFailsAsListDoes) {
  struct Case {
    std::string name;
    fs::path root;
    // Brings the folder to the state refused, through the reader.
    std::function<void(RegistryReader&, const fs::path&)> damage;
    std::string error;
  };
  const fs::path file = dir_ / "file";
  WriteFile(file, "not a folder");
  const auto nothing = [](RegistryReader&, const fs::path&) {};
  const std::vector<Case> cases = {
      {"relative root", "recovery", nothing, "recovery registry root must be absolute"},
      {"a file as root", file, nothing, "open " + file.string() + ": Not a directory"},
      {"a damaged receipt", dir_ / "damaged",
       [&](RegistryReader& reader, const fs::path& root) {
         ASSERT_THAT(Registry{root}.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
         WaitPastTimesOf(root);
         ASSERT_THAT(reader.List(now_), IsOk());
         ASSERT_THAT(base::WriteFileAtomic(root / (std::string(kOtherOperation) + ".json"), "{}", {.mode = 0600}),
                     IsOk());
       },
       "stored recovery registry entry is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryReader reader(c.root);
    c.damage(reader, c.root);
    EXPECT_THAT(Registry{c.root}.List(now_), FailsWith(c.error));
    EXPECT_THAT(reader.List(now_), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace tavrel::recoverykit
