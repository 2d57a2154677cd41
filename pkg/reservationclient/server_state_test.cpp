/*
 * Checks the server-state mirror and the storage-hold latches against real files, each test in a
 * temporary folder of its own. Small builders make valid records, which the tests bend in one
 * respect, store or observe, and read back through the public functions or straight from disk.
 * Time is steered twice over: the moment goes in as an argument, and the file's modification time,
 * from which validity counts, is set by hand after a store. Tests of refusals and failures also
 * look at what stays on disk, so that a changed mirror or a leftover temporary file shows.
 */
#include "pkg/reservationclient/server_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::reservationclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

constexpr std::string_view kMirrorServer = "srv-home";
constexpr std::string_view kHeldRepo = "8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d";

// A text that does not parse fails the running test but does not stop it; the zero time returned
// then lets the caller go on.
v1::Time TimeAt(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.has_value() ? v1::Time(*t) : v1::Time();
}

// The server-wide record a server answers, without capacity.
v1::Result ServerRecord(std::string_view server = kMirrorServer) {
  v1::Result r;
  r.Schema = std::string(v1::kSchemaV2);
  r.ServerID = std::string(server);
  r.ServerDisplayName = "Home server";
  r.Reservations.emplace();
  r.ViewGeneration = 3;
  r.ViewGeneratedAt = TimeAt("2026-03-01T09:00:00+01:00");
  return r;
}

// The default measurement carries an offset and a trailing zero on purpose: 11:30:00.250+02:00 is
// the instant 09:30:00.25Z, the form the status reader is expected to give back. The available
// figure is a parameter so that a test can change it while the measurement time stays the same.
v1::StorageCapacity Capacity(int64_t valid, std::string_view measured = "2026-03-01T11:30:00.250+02:00",
                             uint64_t available = 400) {
  return {.State = "observed",
          .TotalBytes = 1000,
          .AvailableBytes = available,
          .MeasuredAt = TimeAt(measured),
          .ValidForSeconds = valid};
}

// Starts from a complete record of this server, so a store that fails or alters something does so
// because of the capacity alone.
v1::Result WithCapacity(v1::StorageCapacity c) {
  v1::Result r = ServerRecord();
  r.StorageCapacity = std::move(c);
  return r;
}

// A per-repository v3 result carrying a storage write state.
v1::Result RepoWrite(std::string_view state, int64_t valid,
                     v1::OptionalTime measured = TimeAt("2026-03-01T10:00:00Z")) {
  v1::Result r;
  r.Schema = std::string(v1::kSchemaV3);
  r.RepoID = std::string(kHeldRepo);
  r.RepositoryState = "active";
  r.Reservations.emplace();
  r.AsOf = TimeAt("2026-03-01T10:00:00Z");
  r.Generation = "g-1";
  r.OwnershipDetail = "ownership index is rebuilding";
  r.StorageWrite = v1::StorageWrite{.State = std::string(state), .MeasuredAt = measured, .ValidForSeconds = valid};
  return r;
}

// Keeps the nanoseconds, because the tests compare modification times for equality to prove that a
// file was not rewritten.
base::WallTime Mtime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return base::WallTime(seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Moves the modification time alone; UTIME_OMIT leaves the access time as it is. The count since
// the epoch is split into seconds and nanoseconds, so 1,500,000,000 ns becomes 1 s and 500,000,000
// ns; t must not lie before the epoch, or the remainder would be negative. The ASSERT leaves only
// this helper, not the test that called it.
void SetMtime(const fs::path& p, base::WallTime t) {
  const auto ns = t.time_since_epoch().count();
  const struct timespec ts[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                 {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. The mask
// keeps the set-id and sticky bits beside the permissions, so an unexpected one breaks the
// comparison too.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists every entry, hidden ones included, which is how a leftover temporary file is noticed
// whatever its name. Sorted because a directory is iterated in no defined order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The cast brings the system clock's own tick, which differs between platforms, to the resolution
// of base::WallTime.
base::WallTime Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

// The validity as it stands on disk, not reduced by the file's age. -1 stands for an unreadable
// mirror or one without capacity, which keeps it apart from 0, a kept observation with no validity
// left.
int64_t StoredValidity(const fs::path& mirror) {
  auto snap = loadServerStateSnapshot(mirror.string(), kMirrorServer);
  EXPECT_THAT(snap, IsOk());
  if (!snap || !snap->Result.StorageCapacity) return -1;
  return snap->Result.StorageCapacity->ValidForSeconds;
}

// GoogleTest builds a new fixture for each test, so no mirror or latch carries over from one to
// the next. Tests that run through a table of cases therefore take a TempDir per case or clear the
// folder themselves.
class ServerStateTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder and not created here, so a first store or a first latch
  // has to make the missing folders itself.
  fs::path Folder() const { return dir_ / "servers" / "home"; }
  std::string Cache() const { return (Folder() / "client-view.json").string(); }
  fs::path Mirror() const { return ServerStatePath(Cache()); }
  fs::path Holds() const { return Folder() / "storage-holds"; }
  // Gives an empty path, after failing the test, when the binding is refused. The file itself need
  // not exist.
  fs::path Latch() const {
    auto p = storageLatchPath(Cache(), kMirrorServer, kHeldRepo);
    EXPECT_THAT(p, IsOk());
    return p ? fs::path(*p) : fs::path();
  }

  TempDir dir_;
};

// A relative cache path gives "", and that empty path has to be refused further on. If it were
// used, the mirror would end up relative to whatever folder the process runs in.
TEST_F(ServerStateTest, MirrorPathNeedsAnAbsoluteCachePath) {
  EXPECT_EQ(ServerStatePath("/var/lib/t/servers/a/client-view.json"), "/var/lib/t/servers/a/server-state.json");
  EXPECT_EQ(ServerStatePath("servers/a/client-view.json"), "");
  EXPECT_EQ(ServerStatePath(""), "");

  const std::string none = ServerStatePath("servers/a/client-view.json");
  EXPECT_THAT(loadServerStateSnapshot(none, kMirrorServer), FailsWith("server state mirror path must be absolute"));
  EXPECT_THAT(LoadServerState(none, kMirrorServer), FailsWith("server state mirror path must be absolute"));
  EXPECT_THAT(StoreServerState(none, kMirrorServer, ServerRecord()),
              FailsWith("server state mirror path must be absolute"));
  // The capacity reader has no error to return, so the failure the other calls report shows up
  // here as "unknown".
  EXPECT_EQ(LoadServerCapacity(none, kMirrorServer, Now()).State, "unknown");
}

// Covers the whole round trip: nothing there, store, bytes and modes on disk, then both ways of
// reading.
TEST_F(ServerStateTest, StoresCompactRecordPrivatelyAndReadsItBack) {
  // Neither the mirror nor its folder exists yet, and both readers have to treat that as absence,
  // not as a failure.
  auto missing = loadServerStateSnapshot(Mirror().string(), kMirrorServer);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->Present);
  auto none = LoadServerState(Mirror().string(), kMirrorServer);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  const v1::Result record = WithCapacity(Capacity(60));
  ASSERT_THAT(StoreServerState(Mirror().string(), kMirrorServer, record, std::nullopt, Now()), IsOk());

  EXPECT_EQ(ReadFile(Mirror()), v1::Encode(record) + "\n");
  // The first line feed is also the last byte, so there is none inside the record.
  EXPECT_EQ(ReadFile(Mirror()).find("\n"), ReadFile(Mirror()).size() - 1) << "compact JSON, one line";
  // File and folder are open to their owner alone. The folder was made by the store, so its mode
  // is the store's doing as well.
  EXPECT_EQ(Mode(Mirror()), 0600);
  EXPECT_EQ(Mode(Folder()), 0700);
  // The exact list also proves that the temporary file the record was written to is gone after the
  // rename.
  EXPECT_EQ(Names(Folder()), std::vector<std::string>{"server-state.json"});

  auto snap = loadServerStateSnapshot(Mirror().string(), kMirrorServer);
  ASSERT_THAT(snap, IsOk());
  EXPECT_TRUE(snap->Present);
  EXPECT_EQ(v1::Encode(snap->Result), v1::Encode(record));
  // The snapshot must carry the file's own time to the nanosecond, because the expiry is worked
  // out from it.
  EXPECT_EQ(snap->Modified, Mtime(Mirror()));
  auto loaded = LoadServerState(Mirror().string(), kMirrorServer);
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->ServerDisplayName, "Home server");
}

// Each case puts something else in the mirror's place. Whatever the loaders report as an error,
// the capacity reader must turn into a bare "unknown" with no figures.
TEST_F(ServerStateTest, RefusesDamagedOrForeignMirrors) {
  const std::string good = v1::Encode(ServerRecord());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: read as present
  };
  // The two cap cases pad a good record with spaces, which JSON allows after a value: filled up to
  // 65,536 bytes it still reads, while 65,537 is refused for its size alone. The pipe has no
  // writer, so a plain blocking open would hang the test instead of failing it.
  const std::vector<Case> cases = {
      {"exactly the cap", [&](const fs::path& p) { WriteFile(p, good + std::string(65536 - good.size(), ' ')); }, ""},
      {"one byte over the cap", [&](const fs::path& p) { WriteFile(p, good + std::string(65537 - good.size(), ' ')); },
       "invalid server state mirror file"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "invalid server state mirror file"},
      {"a pipe, without waiting for a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "invalid server state mirror file"},
      {"another server", [](const fs::path& p) { WriteFile(p, v1::Encode(ServerRecord("srv-other")) + "\n"); },
       "server state mirror identity mismatch"},
      {"a repository record", [](const fs::path& p) { WriteFile(p, v1::Encode(RepoWrite("blocked", 30)) + "\n"); },
       "server state mirror identity mismatch"},
      {"not JSON", [](const fs::path& p) { WriteFile(p, "{\"schema\":"); }, "json"},
      {"a file where the folder is",
       [](const fs::path& p) {
         // The empty folder is swapped for a file, so opening the mirror fails with "Not a
         // directory". That must stay an error and not pass for a missing mirror, which would read
         // as nothing stored yet.
         fs::remove(p.parent_path());
         WriteFile(p.parent_path(), "x");
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path mirror = ServerStatePath((root / "srv" / "client-view.json").string());
    fs::create_directories(mirror.parent_path());
    c.make(mirror);
    auto snap = loadServerStateSnapshot(mirror.string(), kMirrorServer);
    // An empty error marks a case that must read as present, and the checks for refusals below do
    // not apply to it.
    if (c.error.empty()) {
      ASSERT_THAT(snap, IsOk());
      EXPECT_TRUE(snap->Present);
      continue;
    }
    EXPECT_THAT(snap, FailsContaining(c.error));
    EXPECT_THAT(LoadServerState(mirror.string(), kMirrorServer), FailsContaining(c.error));
    // Compares the whole status, so a byte count or a time left over beside "unknown" would fail
    // as well.
    EXPECT_EQ(LoadServerCapacity(mirror.string(), kMirrorServer, Now()),
              contract::v1::StorageCapacityStatus{.State = "unknown"});
  }
}

// Storing looks at the old mirror to carry over its validity, but one it cannot decode must not
// block the new record; otherwise a single damaged file would stop updates for good.
TEST_F(ServerStateTest, StoreOverwritesADamagedMirror) {
  WriteFile(Mirror(), "not a record");
  ASSERT_THAT(StoreServerState(Mirror().string(), kMirrorServer, ServerRecord()), IsOk());
  EXPECT_EQ(ReadFile(Mirror()), v1::Encode(ServerRecord()) + "\n");
}

// A refused result must leave both the bytes and the modification time alone, since moving the
// time would lengthen the validity of the capacity already stored.
TEST_F(ServerStateTest, StoreRefusesWhatIsNotThisServersRecordAndKeepsTheMirror) {
  ASSERT_THAT(StoreServerState(Mirror().string(), kMirrorServer, ServerRecord()), IsOk());
  // Set 100 s back so that a rewrite with the very same bytes would still show in the modification
  // time.
  const base::WallTime before = Now() - seconds(100);
  SetMtime(Mirror(), before);
  const std::string bytes = ReadFile(Mirror());

  v1::Result unmeasured = ServerRecord();
  // An "observed" capacity without a measurement time, available bytes or validity. It is refused
  // when the result's encoding is parsed, before anything is written.
  unmeasured.StorageCapacity = v1::StorageCapacity{.State = "observed", .TotalBytes = 10};
  const struct {
    std::string name;
    v1::Result result;
    std::string error;
  } cases[] = {
      {"a repository result", RepoWrite("blocked", 30), "broker server identity mismatch"},
      {"another server", ServerRecord("srv-other"), "broker server identity mismatch"},
      {"v1",
       [] {
         // Everything but the schema is right, so the refusal comes from the rule that server
         // metadata belongs to v2 and not from the identity check.
         v1::Result r = ServerRecord();
         r.Schema = std::string(v1::kSchemaV1);
         return r;
       }(),
       "server metadata outside v2 server selector"},
      {"an invalid capacity", unmeasured, "invalid server storage capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(StoreServerState(Mirror().string(), kMirrorServer, c.result), FailsWith(c.error));
    EXPECT_EQ(ReadFile(Mirror()), bytes);
    EXPECT_EQ(Mtime(Mirror()), before);
  }

  // A failed write leaves the old mirror and no temporary file: a folder
  // stands in the way of the rename.
  TempDir other;
  // The folder at the target is not empty, and a file cannot be renamed over a folder, so the
  // store gets as far as its last step before it fails.
  const fs::path blocked = other / "server-state.json";
  fs::create_directories(blocked / "inside");
  EXPECT_THAT(StoreServerState(blocked.string(), kMirrorServer, ServerRecord()), ::testing::Not(IsOk()));
  EXPECT_EQ(Names(other.path()), std::vector<std::string>{"server-state.json"});
}

// The remainder is rounded down, so validity is never overstated: 60 s less 1.5 s is 58.5 s and is
// stored as 58, and 60 s less 0.2 s is stored as 59. A transit longer than the validity stops at
// 0. A negative transit, which would otherwise add time, also gives 0.
TEST_F(ServerStateTest, TransitTimeComesOffTheValidityInWholeSeconds) {
  const struct {
    std::optional<base::Duration> transit;
    int64_t want;
  } cases[] = {
      {std::nullopt, 60}, {milliseconds(1500), 58}, {milliseconds(200), 59}, {seconds(0), 60},
      {seconds(60), 0},   {seconds(75), 0},         {milliseconds(-1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transit ? base::FormatDuration(*c.transit) : "none");
    TempDir root;
    const fs::path mirror = root / "server-state.json";
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(60)), c.transit, Now()), IsOk());
    EXPECT_EQ(StoredValidity(mirror), c.want);
  }
}

TEST_F(ServerStateTest, RepeatedObservationNeverExtendsItsValidity) {
  // The first write's modification time lies at written; the second store
  // runs at written + after, its capacity given as next.
  const struct {
    // For a repeated measurement the smaller of two values is kept: what the old one has left, and
    // what the new one claims. After 20 s the old 60 has 40 left, so a claim of 60 gives 40 and a
    // claim of 30 gives 30; after 20.5 s the 39.5 left is rounded down to 39. A clock 5 s before
    // the old write gives 0, as the elapsed time cannot be trusted. A changed time or changed
    // figures (399 for 400) make a new observation with its full validity, while the same instant
    // written with another offset does not.
    std::string name;
    base::Duration after;
    v1::StorageCapacity next;
    int64_t want;
  } cases[] = {
      {"same measurement 20 s later", seconds(20), Capacity(60), 40},
      {"same measurement 20.5 s later", milliseconds(20500), Capacity(60), 39},
      {"same measurement, shorter validity of its own", seconds(20), Capacity(30), 30},
      {"same measurement after the old one ran out", seconds(70), Capacity(60), 0},
      {"same measurement, clock before the old write", seconds(-5), Capacity(60), 0},
      {"new measurement time", seconds(20), Capacity(60, "2026-03-01T11:31:00+02:00"), 60},
      {"same time, new figures", seconds(20), Capacity(60, "2026-03-01T11:30:00.250+02:00", 399), 60},
      {"same instant, another offset", seconds(20), Capacity(60, "2026-03-01T09:30:00.25Z"), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path mirror = root / "server-state.json";
    const base::WallTime written = Now() - seconds(20);
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(60)), std::nullopt, written),
                IsOk());
    // The store's now does not date the file, whose time comes from the real clock at the rename.
    // Without this step the second store would count from about 20 s too late and find too much
    // validity left.
    SetMtime(mirror, written);
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(c.next), std::nullopt, written + c.after),
                IsOk());
    EXPECT_EQ(StoredValidity(mirror), c.want);
  }

  // The rewrite moves the modification time, yet the expiry stays where the
  // first write put it.
  TempDir root;
  const fs::path mirror = root / "server-state.json";
  const base::WallTime written = Now() - seconds(20);
  ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(60)), std::nullopt, written),
              IsOk());
  SetMtime(mirror, written);
  ASSERT_THAT(
      StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(60)), std::nullopt, written + seconds(20)),
      IsOk());
  EXPECT_EQ(StoredValidity(mirror), 40);
  // The file really was written again, at about written + 20 s; an untouched file would still
  // carry written.
  EXPECT_GT(Mtime(mirror), written + seconds(10));
  const auto status = LoadServerCapacity(mirror.string(), kMirrorServer, Now());
  EXPECT_EQ(status.State, "fresh");
  auto expires = base::ParseRFC3339(status.ExpiresAt);
  ASSERT_THAT(expires, IsOk());
  // The rewrite at about written + 20 s with 40 s left expires at about written + 60 s, as the
  // first write did. The second of slack on either side covers the rounding and the time the test
  // takes to run.
  EXPECT_LE(written + seconds(59), expires->time);
  EXPECT_LT(expires->time, written + seconds(61));
}

// The reader that keeps what it read answers as LoadServerCapacity does, at
// every step of a mirror's life: its freshness reckoned from the moment
// asked, a new capacity stored over it read anew (also one stored within
// the same second as the first), a mirror written in place or turned
// foreign read anew, a removed one unknown.
TEST_F(ServerStateTest, TheKeepingReaderAnswersAsAFreshRead) {
  // One reader serves all the steps, so that each answer could wrongly come from what an earlier
  // step left in it.
  ServerCapacityReader reader;
  const std::string mirror = Mirror().string();
  // Asked by the mirror's path and by the cache file beside it, in turn.
  bool beside = false;
  // Asks the kept reader and a fresh read for the same moment and demands equal answers, then
  // returns the answer so that the caller can pin its content too. The flag flips before each
  // call, so the first goes through LoadBeside and the next through Load.
  auto same = [&](base::WallTime at, std::string_view server = kMirrorServer) {
    beside = !beside;
    const auto kept = beside ? reader.LoadBeside(Cache(), server, at) : reader.Load(mirror, server, at);
    EXPECT_EQ(kept, LoadServerCapacity(mirror, server, at));
    return kept;
  };
  // Asked before any mirror exists: the absence must not be remembered once the store below
  // creates the file.
  EXPECT_EQ(same(Now()).State, "unknown");
  ASSERT_THAT(StoreServerState(mirror, kMirrorServer, WithCapacity(Capacity(60))), IsOk());
  EXPECT_EQ(same(Now()).State, "fresh");
  // The file has not changed since the last question, only the moment asked about: 120 s is past
  // the 60 s of validity. Keeping the finished answer instead of the record would still say
  // "fresh".
  EXPECT_EQ(same(Now() + seconds(120)).State, "stale");
  ASSERT_THAT(StoreServerState(mirror, kMirrorServer, WithCapacity(Capacity(60, "2026-03-01T11:31:00+02:00", 77))),
              IsOk());
  EXPECT_EQ(same(Now()).AvailableBytes, 77u);
  // Encodes to the same length as the record before it (78 for 77, 11:32 for 11:31), so the file's
  // size cannot reveal the change; its inode and times must.
  ASSERT_THAT(StoreServerState(mirror, kMirrorServer, WithCapacity(Capacity(60, "2026-03-01T11:32:00+02:00", 78))),
              IsOk());
  EXPECT_EQ(same(Now()).AvailableBytes, 78u);
  // The file is unchanged but the server asked for is not, so what was kept for one server must
  // not answer for another. The next line checks that this question did not spoil the first
  // server's answer either.
  EXPECT_EQ(same(Now(), "srv-other").State, "unknown");
  EXPECT_EQ(same(Now()).AvailableBytes, 78u);
  // Bytes that no longer decode must replace the good answer with "unknown"; the last capacity
  // read may not live on.
  WriteFile(mirror, "{ damaged");
  EXPECT_EQ(same(Now()).State, "unknown");
  ASSERT_THAT(StoreServerState(mirror, kMirrorServer, WithCapacity(Capacity(60))), IsOk());
  EXPECT_EQ(same(Now()).State, "fresh");
  fs::remove(mirror);
  EXPECT_EQ(same(Now()).State, "unknown");
}

// When the server stops giving a capacity, the last figures are kept with a validity of 0 while
// the rest of the record is updated.
TEST_F(ServerStateTest, LostObservationStaysVisibleAsStale) {
  const struct {
    std::string name;
    std::optional<v1::StorageCapacity> next;
  } cases[] = {
      {"capacity turned unknown", v1::StorageCapacity{.State = "unknown"}},
      {"capacity no longer given", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path mirror = root / "server-state.json";
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(60)), std::nullopt, Now()),
                IsOk());
    v1::Result next = ServerRecord();
    // The changed name shows that the new record was taken over, and not merely that the old file
    // was left in place.
    next.ServerDisplayName = "Renamed";
    next.StorageCapacity = c.next;
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, next, std::nullopt, Now()), IsOk());

    auto snap = loadServerStateSnapshot(mirror.string(), kMirrorServer);
    ASSERT_THAT(snap, IsOk());
    EXPECT_EQ(snap->Result.ServerDisplayName, "Renamed");
    v1::Result want = WithCapacity(Capacity(0));
    want.ServerDisplayName = "Renamed";
    EXPECT_EQ(v1::Encode(snap->Result), v1::Encode(want));

    const auto status = LoadServerCapacity(mirror.string(), kMirrorServer, Now());
    EXPECT_EQ(status.State, "stale");
    EXPECT_EQ(status.TotalBytes, 1000u);
    EXPECT_EQ(status.AvailableBytes, 400u);
    // With no validity left the expiry equals the file's modification time, here the time of the
    // second store.
    EXPECT_EQ(status.ExpiresAt, base::FormatRFC3339Nano(snap->Modified));
  }
}

// An equal record must not be written again: a rewrite would renew the modification time from
// which validity counts. Equality is judged after the capacity has been adjusted, so two of the
// repeats differ from the stored record as they come in.
TEST_F(ServerStateTest, UnchangedRecordLeavesTheFileUntouched) {
  const base::WallTime past = Now() - seconds(300);
  const struct {
    std::string name;
    v1::Result first;
    v1::Result again;
  } cases[] = {
      {"no capacity", ServerRecord(), ServerRecord()},
      // The kept stale observation makes the record equal again.
      {"observation still lost", WithCapacity(Capacity(0)),
       [] {
         v1::Result r = ServerRecord();
         r.StorageCapacity = v1::StorageCapacity{.State = "unknown"};
         return r;
       }()},
      // Validity long run out: the repeat clamps to 0, the stored value.
      {"repeated measurement with nothing left", WithCapacity(Capacity(0)), WithCapacity(Capacity(60))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path mirror = root / "server-state.json";
    // The time given here and the one set on the file are the same moment, 300 s ago, so the
    // second store reckons from a consistent age.
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, c.first, std::nullopt, past), IsOk());
    SetMtime(mirror, past);
    const std::string bytes = ReadFile(mirror);
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, c.again, std::nullopt, Now()), IsOk());
    EXPECT_EQ(Mtime(mirror), past);
    EXPECT_EQ(ReadFile(mirror), bytes);
    EXPECT_EQ(Names(root.path()), std::vector<std::string>{"server-state.json"});
  }
}

// Validity includes its start and excludes its end: with 30 s, an age of 29.999 s is fresh and one
// of exactly 30 s is stale. A moment before the write is stale too, so a clock set back cannot
// make an old figure look fresh.
TEST_F(ServerStateTest, CapacityIsFreshOnlyWithinItsValidity) {
  // A fixed moment with half a second in it, so that an expiry cut to whole seconds would not
  // match.
  const base::WallTime mtime = base::WallTime(seconds(1'780'000'000) + milliseconds(500));
  const struct {
    std::string name;
    int64_t valid;
    base::Duration age;
    std::string state;
  } cases[] = {
      {"just written", 30, seconds(0), "fresh"}, {"within", 30, milliseconds(29999), "fresh"},
      {"at the end", 30, seconds(30), "stale"},  {"clock before the write", 30, milliseconds(-1), "stale"},
      {"no validity", 0, seconds(0), "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path mirror = root / "server-state.json";
    ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, WithCapacity(Capacity(c.valid)), std::nullopt, mtime),
                IsOk());
    SetMtime(mirror, mtime);
    // The figures and times are given for stale observations as well; only the state differs.
    // MeasuredAt comes out in UTC with the trailing zero dropped, though it was stored with an
    // offset.
    const contract::v1::StorageCapacityStatus want{
        .State = c.state,
        .TotalBytes = 1000,
        .AvailableBytes = 400,
        .MeasuredAt = "2026-03-01T09:30:00.25Z",
        .ExpiresAt = base::FormatRFC3339Nano(mtime + seconds(c.valid)),
    };
    EXPECT_EQ(LoadServerCapacity(mirror.string(), kMirrorServer, mtime + c.age), want);
    // The keeping reader, on its first read and from what it kept.
    ServerCapacityReader reader;
    // The first round reads the file, the second finds it unchanged, and both must give the full
    // status and not just the same state.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reader.Load(mirror.string(), kMirrorServer, mtime + c.age), want) << i;
  }

  TempDir root;
  const fs::path mirror = root / "server-state.json";
  const contract::v1::StorageCapacityStatus unknown{.State = "unknown"};
  EXPECT_EQ(LoadServerCapacity(mirror.string(), kMirrorServer, mtime), unknown) << "no mirror";
  v1::Result r = ServerRecord();
  r.StorageCapacity = v1::StorageCapacity{.State = "unknown"};
  ASSERT_THAT(StoreServerState(mirror.string(), kMirrorServer, r), IsOk());
  EXPECT_EQ(LoadServerCapacity(mirror.string(), kMirrorServer, mtime), unknown) << "nothing observed";
  EXPECT_EQ(LoadServerCapacity(mirror.string(), "srv-other", mtime), unknown) << "another server";
}

TEST_F(ServerStateTest, LatchPathBindsServerAndRepository) {
  const std::string cache = "/var/lib/t/servers/a/client-view.json";
  // Built in pieces because a literal "srv\0repo" turned into a string would end at the NUL.
  std::string key = "srv";
  key.push_back('\0');
  key += "repo";
  auto path = storageLatchPath(cache, "srv", "repo");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, "/var/lib/t/servers/a/storage-holds/" + base::Sha256Hex(key) + ".hold");
  // The NUL keeps the two identifiers apart.
  auto shifted = storageLatchPath(cache, "sr", "vrepo");
  ASSERT_THAT(shifted, IsOk());
  EXPECT_NE(*shifted, *path);

  const struct {
    std::string cache, server, repo;
  } invalid[] = {
      {"servers/a/client-view.json", "srv", "repo"},
      {"", "srv", "repo"},
      {cache, "", "repo"},
      {cache, "srv", ""},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.cache + "|" + c.server + "|" + c.repo);
    EXPECT_THAT(storageLatchPath(c.cache, c.server, c.repo), FailsWith("invalid storage latch binding"));
    // A binding that names no latch file cannot prove that storage is free, so it reads as held,
    // with the reason beside it.
    const StorageHold hold = StorageBlocked(c.cache, c.server, c.repo);
    EXPECT_TRUE(hold.Held);
    ASSERT_TRUE(hold.Err.has_value());
    EXPECT_EQ(hold.Err->Message(), "invalid storage latch binding");
  }
}

// Only a latch that is plainly absent lets publication go on. The content must match byte for
// byte, so a record cut short by its line feed or followed by one more byte still holds, but with
// an error.
TEST_F(ServerStateTest, EveryUncertainLatchReadsAsHeld) {
  const std::string record(kStorageHoldRecord);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool held;
    std::string error;  // empty: none
  } cases[] = {
      {"no latch", [](const fs::path&) {}, false, ""},
      {"the record", [&](const fs::path& p) { WriteFile(p, record); }, true, ""},
      {"without the final line feed", [&](const fs::path& p) { WriteFile(p, record.substr(0, record.size() - 1)); },
       true, "invalid storage hold record"},
      {"something after it", [&](const fs::path& p) { WriteFile(p, record + "x"); }, true,
       "invalid storage hold record"},
      {"empty", [](const fs::path& p) { WriteFile(p, ""); }, true, "invalid storage hold record"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, true, "Is a directory"},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true,
       "invalid storage hold record"},
      {"a file where the latch folder is",
       [](const fs::path& p) {
         // Looking up the latch now fails with "Not a directory" instead of finding nothing, and
         // that must not be mistaken for an absent latch.
         fs::remove(p.parent_path());
         WriteFile(p.parent_path(), "x");
       },
       true, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's folder, so it is emptied first. The latch folder is then made
    // anew because the cases place their file in it or replace it.
    fs::remove_all(Folder());
    fs::create_directories(Holds());
    c.make(Latch());
    const StorageHold hold = StorageBlocked(Cache(), kMirrorServer, kHeldRepo);
    EXPECT_EQ(hold.Held, c.held);
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, that is, when there is an error
      // to read; a case that passes does not touch the empty optional.
      EXPECT_FALSE(hold.Err.has_value()) << hold.Err->Message();
    } else {
      ASSERT_TRUE(hold.Err.has_value());
      EXPECT_THAT(hold.Err->Message(), ::testing::HasSubstr(c.error));
    }
  }
}

// Follows one latch through its life. The steps build on each other: every check that a latch
// stays needs the one set before it.
TEST_F(ServerStateTest, BlockedSetsTheLatchAndOnlyAValidAvailableLiftsIt) {
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("blocked", 30), seconds(0)), IsOk());
  EXPECT_EQ(ReadFile(Latch()), kStorageHoldRecord);
  EXPECT_EQ(Mode(Latch()), 0600);
  EXPECT_EQ(Mode(Holds()), 0700);
  EXPECT_EQ(Names(Holds()), std::vector<std::string>{Latch().filename().string()});
  EXPECT_TRUE(StorageBlocked(Cache(), kMirrorServer, kHeldRepo).Held);

  // A second blocked observation leaves the latch as it is.
  const base::WallTime past = Now() - seconds(300);
  // Set back so that a needless rewrite of the intact latch would show.
  SetMtime(Latch(), past);
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("blocked", 30), seconds(0)), IsOk());
  EXPECT_EQ(Mtime(Latch()), past);

  // A damaged latch is rewritten by the next blocked observation.
  WriteFile(Latch(), "tavrel-storage-hold/v1");
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("blocked", 30), seconds(0)), IsOk());
  EXPECT_EQ(ReadFile(Latch()), kStorageHoldRecord);

  // "unknown" changes nothing, even for another binding.
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, "other", RepoWrite("unknown", 0, std::nullopt), seconds(0)),
              IsOk());
  v1::Result no_write = RepoWrite("blocked", 30);
  // Without a write state even a deleted repository is no error, although the same result with its
  // "blocked" state would be refused.
  no_write.StorageWrite.reset();
  no_write.RepositoryState = "deleted";
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, no_write, seconds(0)), IsOk());
  EXPECT_TRUE(fs::exists(Latch()));

  // An available observation that is no longer valid leaves the latch.
  const struct {
    std::string name;
    int64_t valid;
    base::Duration elapsed;
    v1::OptionalTime measured;
  } stale[] = {
      {"received 31 s ago, valid 30", 30, seconds(31), TimeAt("2026-03-01T10:00:00Z")},
      {"received exactly 30 s ago", 30, seconds(30), TimeAt("2026-03-01T10:00:00Z")},
      {"received in the future", 30, milliseconds(-1), TimeAt("2026-03-01T10:00:00Z")},
      {"no validity", 0, seconds(0), TimeAt("2026-03-01T10:00:00Z")},
      {"validity over the bound", 181, seconds(0), TimeAt("2026-03-01T10:00:00Z")},
      {"measured at the zero time", 30, seconds(0), v1::Time()},
      {"not measured", 30, seconds(0), std::nullopt},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(
        ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("available", c.valid, c.measured), c.elapsed),
        IsOk());
    EXPECT_EQ(ReadFile(Latch()), kStorageHoldRecord);
  }

  // 5 s elapsed of 30 s: the first observation here that may lift the latch.
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("available", 30), seconds(5)), IsOk());
  EXPECT_FALSE(fs::exists(Latch()));
  EXPECT_FALSE(StorageBlocked(Cache(), kMirrorServer, kHeldRepo).Held);
  // Available again with no latch: nothing to do.
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("available", 30), seconds(5)), IsOk());
  // The latch is gone but its folder stays, empty.
  EXPECT_TRUE(Names(Holds()).empty());

  // A v2 result counts as well, and a damaged latch goes with a valid one.
  WriteFile(Latch(), "junk");
  v1::Result v2 = RepoWrite("available", 180);
  v2.Schema = std::string(v1::kSchemaV2);
  // One millisecond short of the 180 s, so both the largest validity accepted and its last moment
  // are covered.
  ASSERT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, v2, milliseconds(179999)), IsOk());
  EXPECT_FALSE(fs::exists(Latch()));
}

// Each case differs in one point from a "blocked" observation that would set the latch, so the
// error names that point.
TEST_F(ServerStateTest, ObservationMustBindItsRepository) {
  // Hands each case its own changed copy, so no change leaks into the next one.
  const auto with = [](std::function<void(v1::Result&)> change) {
    v1::Result r = RepoWrite("blocked", 30);
    change(r);
    return r;
  };
  const struct {
    std::string name;
    std::string server;
    v1::Result result;
    std::string error;
  } cases[] = {
      {"a deleted repository", std::string(kMirrorServer), with([](v1::Result& r) { r.RepositoryState = "deleted"; }),
       "storage observation binding mismatch"},
      {"a v1 result", std::string(kMirrorServer), with([](v1::Result& r) { r.Schema = std::string(v1::kSchemaV1); }),
       "storage observation binding mismatch"},
      {"another repository", std::string(kMirrorServer),
       with([](v1::Result& r) { r.RepoID = "0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d"; }),
       "storage observation binding mismatch"},
      {"no server", "", RepoWrite("blocked", 30), "invalid storage latch binding"},
      {"another state", std::string(kMirrorServer), with([](v1::Result& r) { r.StorageWrite->State = "full"; }),
       "invalid storage observation state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ObserveStorage(Cache(), c.server, kHeldRepo, c.result, seconds(0)), FailsWith(c.error));
    // The refusal comes before any file work: not even the latch folder has been created.
    EXPECT_FALSE(fs::exists(Holds()));
  }
}

// Failing to set a latch must be reported, or publication would go on although the server said
// blocked. Failing to remove one must be reported too, as the repository would otherwise stay held
// without a reason given.
TEST_F(ServerStateTest, LatchFileFailuresAreReturned) {
  // A file where the latch folder belongs: neither the write nor the
  // removal can reach the latch, and no temporary file is left.
  fs::create_directories(Folder());
  WriteFile(Holds(), "x");
  EXPECT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("blocked", 30), seconds(0)),
              FailsContaining("Not a directory"));
  // Removing a latch that does not exist counts as success, but here the path itself is broken,
  // and that is an error.
  EXPECT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("available", 30), seconds(0)),
              FailsContaining("Not a directory"));
  EXPECT_EQ(Names(Folder()), std::vector<std::string>{"storage-holds"});

  // A folder in the latch's place cannot be removed by a valid available
  // observation, nor replaced by a blocked one.
  fs::remove(Holds());
  // The latch's own name is now a folder with something in it, which can neither be unlinked as a
  // file nor replaced by renaming a file over it.
  fs::create_directories(Latch() / "inside");
  EXPECT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("available", 30), seconds(0)),
              ::testing::Not(IsOk()));
  EXPECT_THAT(ObserveStorage(Cache(), kMirrorServer, kHeldRepo, RepoWrite("blocked", 30), seconds(0)),
              ::testing::Not(IsOk()));
  // The failed write must have cleared away its temporary file, leaving just the folder that stood
  // in the way.
  EXPECT_EQ(Names(Holds()), std::vector<std::string>{Latch().filename().string()});
}

}  // namespace
}  // namespace tavrel::reservationclient
