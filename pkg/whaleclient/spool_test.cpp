/*
 * Drives spool selection through hooks that return in-memory candidates, records and a source
 * identity, so the ranking and space rules run without looking at the machine's real mounts. A
 * test fills a Rig, takes SpoolInputs from it and calls selectSpool or outstandingReservations;
 * the hooks read the Rig's fields at call time. Free space is simulated, but spool roots and spool
 * files are real paths in a temporary folder, because selection creates the root and reservations
 * are reduced by the bytes found on disk. Single tests swap one hook out to reach the default path
 * or a failure.
 */
#include "pkg/whaleclient/spool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::whaleclient {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Sixty-four bits from the start, since products such as 500 * kGiB would overflow a 32-bit int.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
// The floor of the safety margin. It applies to every content size up to 1.25 GiB, so the cases of
// 1 GiB can add it directly.
constexpr int64_t kMargin = 64 * kMiB;

// Builds an upload record whose n gives it a distinct operation identifier: 1 becomes
// "00000001-0000-4000-8000-000000000000". That identifier also names the operation's folder under
// spool_root, where tests put the bytes already written. Volume, reserved size, state and
// direction decide what the record reserves; the remaining fields are constant filling.
Operation Upload(int n, const std::string& volume, int64_t reserved, const std::string& state,
                 const fs::path& spool_root) {
  Operation op;
  op.OperationID = base::Sprintf("%08d-0000-4000-8000-000000000000", n);
  op.ServerID = "srv";
  op.Direction = "put";
  op.LogicalRepoID = "7d0e2b1a-3c4f-4e5a-8b6c-9d0e1f2a3b4c";
  op.LogicalPath = "big.bin";
  op.GenerationID = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  op.SpoolRoot = spool_root.string();
  op.SpoolVolumeID = volume;
  op.SpoolDeviceID = "disk:x";
  op.ReservedBytes = reserved;
  op.State = state;
  op.CreatedAt = "2026-12-17T10:00:00Z";
  return op;
}

// A file of the given size without the blocks (its size is what counts).
void SparseFile(const fs::path& p, int64_t size) {
  // ftruncate sets the length without writing data, so sizes of several GiB cost next to no disk
  // space. The ASSERT macros return from the function they stand in, which is why this helper
  // returns void; a failure here ends the helper but not the calling test.
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Shared fixture. The default source lies on disk:sda, so a candidate on that device shares the
// source's disk and any other device string counts as another disk.
struct Rig {
  TempDir tmp;
  std::vector<SpoolCandidate> candidates;
  std::vector<Operation> records;
  PathIdentity source{"/", "dev:8:1", "disk:sda"};

  // Only forms the path. Nothing is created here, so a root that exists after a selection was made
  // by selectSpool.
  std::string Root(std::string_view name) { return (tmp / "vol" / name / ".tavrel-whales").string(); }
  SpoolCandidate Candidate(std::string_view name, std::string volume, std::string device, int64_t available) {
    return SpoolCandidate{Root(name), std::move(volume), std::move(device), available};
  }
  // The hooks capture this and copy the fields at each call, so changes to candidates, records or
  // source after Inputs() are still seen. The Rig must outlive the returned value and stay at its
  // address.
  SpoolInputs Inputs() {
    SpoolInputs in;
    in.Root = tmp / "whales";
    in.SpoolCandidates = [this](const std::string&) -> base::Result<std::vector<SpoolCandidate>> { return candidates; };
    in.SpoolSourceIdentity = [this](const std::string&) -> base::Result<PathIdentity> { return source; };
    in.List = [this]() -> base::Result<std::vector<Operation>> { return records; };
    return in;
  }
};

// The twentieth overtakes the floor just above 1.25 GiB: 1342177280 / 20 is exactly 67108864, or
// 64 MiB, and 20 bytes more give 67108865. At 100 GiB the margin is 5 GiB.
TEST(SpoolSelection, SafetyMargin) {
  EXPECT_EQ(spoolSafetyMargin(1), kMargin);
  EXPECT_EQ(spoolSafetyMargin(1342177280), kMargin);  // 1.25 GiB
  EXPECT_EQ(spoolSafetyMargin(1342177300), 67108865);
  EXPECT_EQ(spoolSafetyMargin(100 * kGiB), 5 * kGiB);
}

TEST(SpoolSelection, Ranking) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, const char*, int64_t>> candidates;  // name, volume, device, free
    std::vector<std::tuple<const char*, int64_t, const char*>> records;                  // volume, reserved, state
    int64_t size;
    std::string want_volume;  // empty: want_error
    std::string want_error;
  };
  // With 1 GiB of content a volume needs 1 GiB + 64 MiB left after its reservations.
  const int64_t size = kGiB;
  // The boundary pair starts from 4 GiB + 64 MiB free: taking off the 3 GiB reserved leaves
  // exactly what is needed, and one byte less fails. In the case of two volumes with reservations,
  // the failed upload cuts dev:8:17 from 4 GiB to 1 GiB, too little for content and margin, so
  // dev:8:33 wins with 3 GiB. The last case offers one byte less than 100 GiB of content plus its
  // 5 GiB margin.
  const std::vector<Case> cases = {
      {"another disk wins with less room",
       {{"a", "dev:8:1", "disk:sda", 500 * kGiB}, {"b", "dev:8:17", "disk:sdb", 2 * kGiB}},
       {},
       size,
       "dev:8:17"},
      {"more room wins among other disks",
       {{"b", "dev:8:17", "disk:sdb", 2 * kGiB}, {"c", "dev:8:33", "disk:sdc", 3 * kGiB}},
       {},
       size,
       "dev:8:33"},
      {"equal remaining: lower volume identifier",
       {{"c", "dev:8:33", "disk:sdc", 3 * kGiB}, {"b", "dev:8:17", "disk:sdb", 3 * kGiB}},
       {},
       size,
       "dev:8:17"},
      {"a device list differing from the source's is another disk",
       {{"a", "dev:8:1", "disk:sda", 500 * kGiB}, {"m", "dev:9:0", "disk:sda,disk:sdb", 2 * kGiB}},
       {},
       size,
       "dev:9:0"},
      {"exactly content, margin and outstanding bytes",
       {{"b", "dev:8:17", "disk:sdb", size + kMargin + 3 * kGiB}},
       {{"dev:8:17", 3 * kGiB, "transferring"}},
       size,
       "dev:8:17"},
      {"one byte less",
       {{"b", "dev:8:17", "disk:sdb", size + kMargin + 3 * kGiB - 1}},
       {{"dev:8:17", 3 * kGiB, "transferring"}},
       size,
       "",
       "insufficient space for Vozuv spool on eligible local volumes: required=1073741824 safety=67108864"},
      {"reservations count against their own volume only",
       {{"b", "dev:8:17", "disk:sdb", 4 * kGiB}, {"c", "dev:8:33", "disk:sdc", 3 * kGiB}},
       {{"dev:8:17", 3 * kGiB, "failed"}, {"dev:8:17", 3 * kGiB, "published"}},
       size,
       "dev:8:33"},
      {"a volume another upload overdraws is left out",
       {{"b", "dev:8:17", "disk:sdb", 1 * kGiB}, {"a", "dev:8:1", "disk:sda", 5 * kGiB}},
       {{"dev:8:17", 90 * kGiB, "paused"}},
       size,
       "dev:8:1"},
      {"a source without a device is on no candidate's disk",
       {{"a", "dev:8:1", "disk:sda", 500 * kGiB}, {"b", "dev:8:17", "disk:sdb", 2 * kGiB}},
       {},
       size,
       "dev:8:1"},
      {"candidates with a relative root or a blank identifier are skipped",
       {{"", "dev:8:1", "disk:sda", 500 * kGiB},
        {"b", " ", "disk:sdb", 500 * kGiB},
        {"c", "dev:8:33", "\t", 500 * kGiB},
        {"d", "dev:8:49", "disk:sdd", 2 * kGiB}},
       {},
       size,
       "dev:8:49"},
      {"no candidate left",
       {{"", "dev:8:1", "disk:sda", 500 * kGiB}},
       {},
       size,
       "",
       "insufficient space for Vozuv spool on eligible local volumes: required=1073741824 safety=67108864"},
      {"the margin of a large content",
       {{"b", "dev:8:17", "disk:sdb", 105 * kGiB - 1}},
       {},
       100 * kGiB,
       "",
       "insufficient space for Vozuv spool on eligible local volumes: required=107374182400 safety=5368709120"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Tied to the case's name: renaming that case would silently leave the source on disk:sda and
    // make dev:8:17 the winner.
    if (std::string(c.name).starts_with("a source without")) rig.source.DeviceID.clear();
    for (const auto& [name, volume, device, free] : c.candidates) {
      auto cand = rig.Candidate(name, volume, device, free);
      // An empty name marks the candidate that gets a relative root; Root() itself would give an
      // absolute one.
      if (std::string_view(name).empty()) cand.Root = "relative/spool";
      rig.candidates.push_back(cand);
    }
    int n = 1;
    for (const auto& [volume, reserved, state] : c.records) {
      // No folder exists under "elsewhere", so nothing counts as written and the full reserved
      // size is held against the volume.
      rig.records.push_back(Upload(n++, volume, reserved, state, rig.tmp / "elsewhere"));
    }
    auto got = selectSpool(rig.Inputs(), "/home/u/big.bin", c.size);
    if (c.want_volume.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The whole message is compared, which also pins the required and safety byte counts in it.
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(got->SpoolVolumeID, c.want_volume) << c.name;
    EXPECT_EQ(got->ReservedBytes, c.size) << c.name;
    // Finds the winner again by volume identifier, which is unique within each case that expects a
    // winner, to check that root and device came from the same candidate.
    for (const auto& cand : rig.candidates) {
      if (cand.VolumeID == c.want_volume) {
        EXPECT_EQ(got->SpoolRoot, cand.Root) << c.name;
        EXPECT_EQ(got->SpoolDeviceID, cand.DeviceID) << c.name;
      }
    }
    // The folder did not exist before the call, so this checks both that selection created it and
    // that only its owner has access.
    struct stat st {};
    ASSERT_EQ(::stat(got->SpoolRoot.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(SpoolSelection, OutstandingReservationsSubtractWrittenBytes) {
  Rig rig;
  const fs::path spool = rig.tmp / "vol" / "b" / ".tavrel-whales";
  Operation running = Upload(1, "dev:8:17", 10 * kGiB, "transferring", spool);
  SparseFile(spool / running.OperationID / "payload.ready", 4 * kGiB);
  WriteFile(spool / running.OperationID / "other.bin", std::string(1000, 'x'));  // not spool content
  fs::create_directories(spool / running.OperationID / ".capture-dir");          // folders are ignored
  Operation capturing = Upload(2, "dev:8:17", 2 * kGiB, "preparing", spool);
  SparseFile(spool / capturing.OperationID / ".capture-0123.tmp", kGiB / 2);
  Operation overwritten = Upload(3, "dev:8:17", kGiB, "ready", spool);
  SparseFile(spool / overwritten.OperationID / "payload.ready", 2 * kGiB);  // never counts below 0
  rig.records = {running, capturing, overwritten};
  auto in = rig.Inputs();
  // By record: 10 - 4 = 6 GiB, 2 - 0.5 = 1.5 GiB, and 1 - 2 clamped to 0, together 7.5 GiB.
  // Without the clamp, the third record would hide 1 GiB that the others still need.
  EXPECT_EQ(outstandingReservations(in, "dev:8:17").value(), 6 * kGiB + kGiB + kGiB / 2);
  EXPECT_EQ(outstandingReservations(in, "dev:8:33").value(), 0);

  // Uploads in these states hold no reservation, even though 6 GiB of this one were never written.
  for (const char* state : {"published", "cancelled", "local"}) {
    rig.records = {running};
    rig.records[0].State = state;
    EXPECT_EQ(outstandingReservations(rig.Inputs(), "dev:8:17").value(), 0) << state;
  }
  // A failed or paused upload keeps its claim just like an active one, so a new upload cannot take
  // the space it still needs.
  for (const char* state : {"failed", "paused", "committing"}) {
    rig.records = {running};
    rig.records[0].State = state;
    EXPECT_EQ(outstandingReservations(rig.Inputs(), "dev:8:17").value(), 6 * kGiB) << state;
  }
  rig.records = {running};
  // The state is still "transferring", so the direction alone removes the reservation.
  rig.records[0].Direction = "get";
  EXPECT_EQ(outstandingReservations(rig.Inputs(), "dev:8:17").value(), 0);
}

TEST(SpoolSelection, AllocatedBytesOfAMissingFolderIsZero) {
  TempDir tmp;
  EXPECT_EQ(spoolAllocatedBytes(tmp / "missing"), 0);
  fs::create_directories(tmp / "op");
  // The link carries a name that would count, so only the check of the file type keeps it at 0,
  // whatever the target's size.
  fs::create_symlink("/etc/hostname", tmp / "op" / "payload.ready");
  EXPECT_EQ(spoolAllocatedBytes(tmp / "op"), 0) << "a link is no regular file";
}

TEST(SpoolSelection, RecordsOfTheManagerFolderAreRead) {
  Rig rig;
  rig.candidates = {rig.Candidate("b", "dev:8:17", "disk:sdb", 3 * kGiB)};
  auto in = rig.Inputs();
  // With no List hook, selection reads the records through an OperationStore over Root, the same
  // folder this test's store writes to.
  in.List = nullptr;  // the records under Root
  OperationStore store(in.Root);
  Operation op = Upload(1, "dev:8:17", 2 * kGiB, "ready", rig.tmp / "vol" / "b" / ".tavrel-whales");
  ASSERT_THAT(store.save(op), IsOk());
  // 3 GiB free less 2 GiB reserved leaves 1 GiB, short by the 64 MiB margin.
  EXPECT_THAT(selectSpool(in, "/src", kGiB), FailsContaining("insufficient space"));

  // Saved under the same operation identifier, the record now reserves nothing, and the full 3 GiB
  // are available again.
  op.State = "cancelled";
  ASSERT_THAT(store.save(op), IsOk());
  EXPECT_THAT(selectSpool(in, "/src", kGiB), IsOk());

  // One folder that cannot be read as a record fails the whole selection instead of being skipped,
  // since an unknown reservation could lead to overbooking a volume.
  fs::create_directories(in.Root / "not-a-record");
  EXPECT_THAT(selectSpool(in, "/src", kGiB), FailsContaining("read Vozuv spool reservations: "));
}

TEST(SpoolSelection, UnwritableRootFallsToTheNextCandidate) {
  Rig rig;
  // A folder cannot be created beneath a regular file, whatever the user's rights, so this also
  // works when the tests run as root, where permission bits would not stop the creation.
  WriteFile(rig.tmp / "blocker", "a file where a folder should be");
  SpoolCandidate best{(rig.tmp / "blocker" / ".tavrel-whales").string(), "dev:8:17", "disk:sdb", 50 * kGiB};
  // Both are on other disks than the source, so the blocked one ranks first with 50 GiB and the
  // fallback is really exercised.
  rig.candidates = {best, rig.Candidate("c", "dev:8:33", "disk:sdc", 3 * kGiB)};
  auto got = selectSpool(rig.Inputs(), "/src", kGiB);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->SpoolVolumeID, "dev:8:33");

  rig.candidates = {best};
  EXPECT_THAT(selectSpool(rig.Inputs(), "/src", kGiB), FailsWith("eligible Vozuv spool volumes are not writable"));
}

TEST(SpoolSelection, HookFailures) {
  Rig rig;
  rig.candidates = {rig.Candidate("b", "dev:8:17", "disk:sdb", 3 * kGiB)};
  auto in = rig.Inputs();
  in.SpoolSourceIdentity = [](const std::string&) -> base::Result<PathIdentity> {
    return base::Fail("no mount holds /net/share/x");
  };
  auto got = selectSpool(in, "/net/share/x", kGiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "identify Vozuv source volume: no mount holds /net/share/x");

  in = rig.Inputs();
  in.SpoolCandidates = [](const std::string&) -> base::Result<std::vector<SpoolCandidate>> {
    return base::Fail("listing broke");
  };
  got = selectSpool(in, "/src", kGiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "listing broke");

  // An empty list has its own message, unlike a list whose candidates were all skipped or too
  // small, which reports insufficient space.
  rig.candidates.clear();
  got = selectSpool(rig.Inputs(), "/src", kGiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no eligible local volume is available for Vozuv spool");
}

TEST(SpoolSelection, WithoutCandidateHookTheManagerFolderIsTheOnlyOne) {
  Rig rig;
  auto in = rig.Inputs();
  in.SpoolCandidates = nullptr;
  in.Root = rig.tmp / "whales";
  // The free bytes are queried on this folder itself, and that query fails for a missing path.
  fs::create_directories(in.Root);  // the manager makes its folder first
  // Here the free space is real: the temporary folder's volume must have at least 64 MiB and one
  // byte available.
  auto got = selectSpool(in, "/src", 1);
  ASSERT_THAT(got, IsOk());
  const std::string root = (rig.tmp / "whales").string();
  // The path stands in for the volume and device identifiers too, so all three strings are equal.
  EXPECT_EQ(*got, (SpoolChoice{root, root, root, 1}));
}

TEST(SpoolSelection, CandidatesOnFixedVolumes) {
  // Derives the free bytes from the length of the mount point, 9 GiB for "/srv/raid" and 1 GiB for
  // "/", so the results show which path was asked about.
  auto free = [](const std::string& mount_point) -> base::Result<int64_t> {
    if (mount_point == "/mnt/gone") return base::Fail("statfs /mnt/gone: No such file or directory");
    return static_cast<int64_t>(mount_point.size()) * kGiB;
  };
  const std::vector<FixedVolume> volumes = {
      {"/srv/raid", "dev:9:0", "disk:sdb,disk:sdc"},
      {"/", "dev:8:2", "disk:sda"},
      {"/mnt/gone", "dev:8:65", "disk:sde"},
      {"/boot/efi", "dev:8:1", "disk:sda"},
  };
  // The input is unsorted and the output follows the volume identifiers. The unreadable volume
  // drops out without failing the call, and the manager root loses its trailing slash. Its entry
  // has 1 GiB because the query goes to the mount point "/" and not to the manager folder.
  EXPECT_THAT(
      spoolCandidatesOn(volumes, "/home/u/.local/share/tavrel/whales/", "dev:8:2", free),
      ::testing::ElementsAre(SpoolCandidate{"/boot/efi/.tavrel-whales", "dev:8:1", "disk:sda", 9 * kGiB},
                             SpoolCandidate{"/home/u/.local/share/tavrel/whales", "dev:8:2", "disk:sda", kGiB},
                             SpoolCandidate{"/srv/raid/.tavrel-whales", "dev:9:0", "disk:sdb,disk:sdc", 9 * kGiB}));
  // The only fixed volume holds the manager folder: one candidate, the
  // folder itself.
  EXPECT_THAT(spoolCandidatesOn({{"/", "dev:8:2", "disk:sda"}}, "/data/whales", "dev:8:2", free),
              ::testing::ElementsAre(SpoolCandidate{"/data/whales", "dev:8:2", "disk:sda", kGiB}));
  // A manager folder on no fixed volume claims none.
  EXPECT_EQ(spoolCandidatesOn({{"/", "dev:8:2", "disk:sda"}}, "/data/whales", "", free)[0].Root, "/.tavrel-whales");
}

TEST(SpoolSelection, FilesystemAvailable) {
  TempDir tmp;
  // The trailing "/./" checks that a path which is not in cleaned form is accepted.
  auto free = filesystemAvailable(tmp.path().string() + "/./");
  ASSERT_THAT(free, IsOk());
  EXPECT_GT(*free, 0);
  EXPECT_THAT(filesystemAvailable(tmp / "missing"), FailsContaining("No such file or directory"));
}

}  // namespace
}  // namespace tavrel::whaleclient
