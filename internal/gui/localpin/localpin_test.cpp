/*
 * Exercises the PIN store against real files, each run in a temporary folder of its own. A typical
 * test opens a store on that folder, seals a PIN with Setup, then compares what Verify answers
 * with the count of attempts read back from disk. The machine's identity is handed in rather than
 * asked of the system, so a second store opened on the same folder with one field altered plays
 * the part of a changed computer. The two crash tests work as a pair: the second runs the first as
 * a child process, kills it while it writes and inspects what it left behind.
 */
#include "internal/gui/localpin/localpin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::localpin {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

// Stores opened on one folder must share this identity for a sealed PIN to open again, so a test
// copies it and alters just the fields whose effect it wants to see.
Machine Here() {
  return Machine{.Host = "desk", .UID = "1000", .UserName = "ala", .HardwareAddress = "52:54:00:12:34:56"};
}

// The root must be absolute and fit to open, since the result is taken out right after the check.
// The check is EXPECT because the fatal ASSERT macros compile only in functions that return void.
Store OpenStore(const fs::path& root, Machine m = Here()) {
  auto s = Store::Open(root, Options{.machine = m});
  EXPECT_THAT(s, IsOk());
  return std::move(*s);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's pattern or comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The unnamed stream is closed at the end of the statement, so the bytes are in the file on
// return. Empty bytes still create the file, which the crash test's marker relies on.
void WriteRaw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the count from the record on disk, not from a Verify answer. A failed load and an absent
// record both give -1, which no test expects as a count.
int64_t AttemptsLeft(const Store& s) {
  auto rec = s.Load();
  EXPECT_THAT(rec, IsOk());
  return rec && *rec ? (*rec)->AttemptsLeft : -1;
}

TEST(LocalPinTest, OpenRefusesARelativeRootAndMakesThePrivateFolder) {
  EXPECT_THAT(Store::Open("rel/localpin"), FailsWith("localpin root must be absolute"));
  TempDir dir;
  // Neither "a" nor "localpin" exists yet, so Open has to create both levels.
  auto s = Store::Open(dir / "a" / "localpin");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->Path(), dir / "a" / "localpin" / "pin.json");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "localpin").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits, so the
  // mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THAT(s->IsConfigured(), ::testing::Optional(false));
  EXPECT_THAT(s->Verify("1234"), FailsWith("no local PIN configured"));
}

TEST(LocalPinTest, SetupWritesTheRecordOwnerOnlyAndTheRightPinOpensIt) {
  TempDir dir;
  Store s = OpenStore(dir.path());
  EXPECT_THAT(s.Setup(""), FailsWith("PIN must not be empty"));
  ASSERT_THAT(s.Setup("2468"), IsOk());

  const std::string bytes = ReadAll(s.Path());
  // MatchesRegex must match the whole text, so this fixes member order, indentation and the
  // absence of a final newline; the sealed value is checked by its alphabet alone.
  EXPECT_THAT(bytes, ::testing::MatchesRegex("\\{\n  \"schema\": \"tavrel.local-pin/v1\",\n"
                                             "  \"encrypted_pin\": \"[A-Za-z0-9+/=]+\",\n"
                                             "  \"attempts_left\": 5,\n  \"require_on_launch\": false\n\\}"));
  EXPECT_EQ(bytes.find("2468"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(s.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string id = ReadAll(dir / "device_id");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}"));

  auto v = s.Verify("2468");
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Correct);
  EXPECT_FALSE(v->Locked);
  // A copy of the file in another place opens nowhere: the path is in the key.
  TempDir other;
  // The device identifier is copied along with the record, so that a missing identifier cannot be
  // the reason for the refusal.
  fs::copy_file(s.Path(), other / "pin.json");
  fs::copy_file(dir / "device_id", other / "device_id");
  EXPECT_THAT(OpenStore(other.path()).Verify("2468"), FailsContaining("local PIN cannot be opened on this device"));
}

TEST(LocalPinTest, FiveWrongEntriesLockAndTheSixthIsRefusedWithoutDecrypting) {
  TempDir dir;
  Store s = OpenStore(dir.path());
  ASSERT_THAT(s.Setup("2468"), IsOk());
  for (int i = 1; i <= 5; ++i) {
    auto v = s.Verify(i == 3 ? "" : "1111");  // an empty entry counts as a wrong one
    ASSERT_THAT(v, IsOk());
    EXPECT_FALSE(v->Correct);
    // The lock is reported by the entry that uses up the last attempt: entry 4 leaves 1 and is not
    // locked, entry 5 leaves 0 and is.
    EXPECT_EQ(v->Locked, i == 5) << "entry " << i;
    EXPECT_EQ(AttemptsLeft(s), 5 - i);
  }
  // Under another machine's keys a decryption would fail; the locked
  // answer shows that none was tried.
  Machine renamed = Here();
  renamed.Host = "elsewhere";
  auto v = OpenStore(dir.path(), renamed).Verify("2468");
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Locked);
  EXPECT_FALSE(v->Correct);
  EXPECT_EQ(AttemptsLeft(s), 0);
  // Only a new PIN leaves the lock.
  ASSERT_THAT(s.Setup("1357"), IsOk());
  EXPECT_EQ(AttemptsLeft(s), 5);
  EXPECT_TRUE(s.Verify("1357")->Correct);
}

TEST(LocalPinTest, ACorrectEntryAfterThreeWrongOnesRestoresFive) {
  TempDir dir;
  Store s = OpenStore(dir.path());
  ASSERT_THAT(s.Setup("2468"), IsOk());
  // The wrong entry begins with the right PIN, so a comparison that stopped at the PIN's length
  // would be caught here. Three of them take the count from 5 to 2.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s.Verify("24680")->Correct);
  EXPECT_EQ(AttemptsLeft(s), 2);
  EXPECT_TRUE(s.Verify("2468")->Correct);
  EXPECT_EQ(AttemptsLeft(s), 5);
}

TEST(LocalPinTest, APinSealedByTheHardwareAddressIsResealedUnderANewDeviceId) {
  TempDir dir;
  Store s = OpenStore(dir.path());
  // A device identifier that cannot be read leaves the hardware address as
  // the preferred binding.
  fs::create_directory(dir / "device_id");
  ASSERT_THAT(s.Setup("2468"), IsOk());
  // The folder has to go before Verify, which can then create a regular file under that name.
  fs::remove(dir / "device_id");

  EXPECT_TRUE(s.Verify("2468")->Correct);
  EXPECT_THAT(ReadAll(dir / "device_id"), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Resealed under the new identifier: the card may change now.
  Machine new_card = Here();
  new_card.HardwareAddress = "52:54:00:ff:ff:ff";
  // The old hardware address is gone from this identity, so success here can come only from the
  // identifier that the Verify above wrote.
  EXPECT_TRUE(OpenStore(dir.path(), new_card).Verify("2468")->Correct);
}

TEST(LocalPinTest, APinNoLongerOpenedCountsNothingUntilANewSetup) {
  struct Case {
    const char* name;
    // Takes the root because one case alters the disk and the others alter the identity. It runs
    // as an argument of OpenStore, hence before the second store is opened.
    std::function<Machine(const fs::path& root)> change;
  };
  const std::vector<Case> cases = {
      {"device id lost",
       [](const fs::path& root) {
         fs::remove(root / "device_id");
         return Here();
       }},
      {"host renamed",
       [](const fs::path&) {
         Machine m = Here();
         m.Host = "desk-2";
         return m;
       }},
      {"another account",
       [](const fs::path&) {
         Machine m = Here();
         m.UID = "1001";
         m.UserName = "ola";
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store s = OpenStore(dir.path());
    ASSERT_THAT(s.Setup("2468"), IsOk());
    ASSERT_THAT(s.SetRequireOnLaunch(true), IsOk());
    Store after = OpenStore(dir.path(), c.change(dir.path()));
    // Seven tries exceed the five a record allows: if failures to decrypt were counted, the sixth
    // would answer "locked" instead of this error.
    for (int i = 0; i < 7; ++i) {
      auto v = after.Verify("2468");
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(base::Is(v.error(), ErrUndecryptable())) << v.error().Message();
      EXPECT_THAT(v, FailsWith("local PIN cannot be opened on this device: cipher: message authentication failed"));
    }
    EXPECT_EQ(AttemptsLeft(after), 5);
    ASSERT_THAT(after.Setup("9999"), IsOk());
    EXPECT_TRUE(after.Verify("9999")->Correct);
    // The launch setting is stored outside the sealed value, so Setup can carry it over from a
    // record whose PIN it cannot open.
    EXPECT_THAT(after.RequireOnLaunch(), ::testing::Optional(true));
  }
}

TEST(LocalPinTest, ARecordThatIsNotStrictlyItsSchemaIsRefusedAndSetupReplacesIt) {
  const std::string good_pin = "\"encrypted_pin\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"";
  struct Case {
    const char* name;
    std::string bytes;
    const char* fails;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"other schema",
       "{\"schema\":\"tavrel.local-pin/v2\"," + good_pin + ",\"attempts_left\":5,\"require_on_launch\":false}",
       "unexpected local PIN schema"},
      {"repeated member",
       "{\"schema\":\"tavrel.local-pin/v1\"," + good_pin +
           ",\"attempts_left\":5,\"attempts_left\":9,"
           "\"require_on_launch\":false}",
       "attempts_left"},
      {"trailing data",
       "{\"schema\":\"tavrel.local-pin/v1\"," + good_pin + ",\"attempts_left\":5,\"require_on_launch\":false} {}",
       "json"},
      {"count as text",
       "{\"schema\":\"tavrel.local-pin/v1\"," + good_pin + ",\"attempts_left\":\"5\",\"require_on_launch\":false}",
       "local PIN record: member \"attempts_left\" must be an integer"},
      {"missing count", "{\"schema\":\"tavrel.local-pin/v1\"," + good_pin + ",\"require_on_launch\":false}",
       "local PIN record: member \"attempts_left\" is required"},
      {"not an object", "[1,2]", "local PIN record: value is not an object"},
      {"too large", std::string(kMaxFileBytes + 1, ' '), "pin.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store s = OpenStore(dir.path());
    WriteRaw(s.Path(), c.bytes);
    EXPECT_THAT(s.Verify("2468"), FailsContaining(c.fails));
    EXPECT_THAT(s.Load(), FailsContaining(c.fails));
    EXPECT_EQ(ReadAll(s.Path()), c.bytes);  // a refused record is never rewritten by a check
    ASSERT_THAT(s.Setup("2468"), IsOk());
    EXPECT_TRUE(s.Verify("2468")->Correct);
  }
  // A link or a pipe under the name is no record.
  TempDir dir;
  Store s = OpenStore(dir.path());
  WriteRaw(dir / "elsewhere", "{}");
  fs::create_symlink(dir / "elsewhere", s.Path());
  EXPECT_FALSE(s.Load().has_value());
  fs::remove(s.Path());
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test; Load has to return without waiting for a writer.
  ASSERT_EQ(::mkfifo(s.Path().c_str(), 0600), 0);
  EXPECT_FALSE(s.Load().has_value());
}

TEST(LocalPinTest, TwoEntriesAtOnceNeverWinAnExtraGuess) {
  TempDir dir;
  ASSERT_THAT(OpenStore(dir.path()).Setup("2468"), IsOk());
  // Each entry opens the store on its own, as two programs would: the lock
  // is on the open file, not the object.
  constexpr int kEntries = 12;
  std::atomic<int> unlocked_wrong{0};
  std::atomic<int> locked{0};
  // Threads that have opened their store spin on this flag, so that their Verify calls overlap as
  // much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> entries;
  for (int i = 0; i < kEntries; ++i) {
    entries.emplace_back([&] {
      Store s = OpenStore(dir.path());
      while (!go.load()) std::this_thread::yield();
      auto v = s.Verify("0000");
      // A failed ASSERT leaves just this lambda; its thread then adds to neither counter and the
      // totals below come out short.
      ASSERT_THAT(v, IsOk());
      (v->Locked ? locked : unlocked_wrong).fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : entries) t.join();
  // Four answers with attempts left, the fifth locks, the rest are refused.
  EXPECT_EQ(unlocked_wrong.load(), 4);
  // Of 12 entries, 4 are wrong with attempts left, 1 locks and 7 meet the lock, so 8 answers say
  // locked.
  EXPECT_EQ(locked.load(), kEntries - 4);
  EXPECT_EQ(AttemptsLeft(OpenStore(dir.path())), 0);
}

// Run as a child by the next test: writes records without pause until the
// parent kills it.
TEST(LocalPinCrash, DISABLED_WritesUntilKilled) {
  const char* root = std::getenv("LOCALPIN_CRASH_ROOT");
  const char* reached = std::getenv("LOCALPIN_CRASH_REACHED");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(reached, nullptr);
  Store s = OpenStore(root);
  ASSERT_THAT(s.Setup("2468"), IsOk());
  // The marker comes after the first Setup, so that a whole record exists by the time the parent
  // may kill this process.
  WriteRaw(reached, "");
  // Verify takes the count from 5 to 4 and Setup puts it back, so a whole record holds one of
  // these two values at any moment. The loop ends by itself only when an assertion fails.
  for (;;) {
    ASSERT_THAT(s.Verify("0000"), IsOk());
    ASSERT_THAT(s.Setup("2468"), IsOk());
  }
}

TEST(LocalPinCrashTest, AKilledWriterLeavesTheLastWholeRecord) {
  TempDir dir;
  // The store gets a subfolder, which keeps the marker and the child's log out of the folder under
  // test.
  const fs::path root = dir / "localpin";
  auto killed = ::tavrel::testing::RunSelfUntilReached(
      "LocalPinCrash.DISABLED_WritesUntilKilled",
      {"LOCALPIN_CRASH_ROOT=" + root.native(), "LOCALPIN_CRASH_REACHED=" + (dir / "reached").native()}, dir / "reached",
      dir / "child.log");
  ASSERT_THAT(killed, IsOk());
  ASSERT_TRUE(killed->reached) << killed->log;
  // A child that ended by itself failed one of its own assertions, and the record would then say
  // nothing about a kill in mid-write.
  ASSERT_FALSE(killed->exited) << killed->log;

  Store s = OpenStore(root);
  // The record is loaded before any Verify, because a correct entry sets the count back to 5 and
  // would hide what the child left.
  auto rec = s.Load();
  ASSERT_THAT(rec, IsOk());
  ASSERT_TRUE(rec->has_value());
  EXPECT_THAT((*rec)->AttemptsLeft, ::testing::AnyOf(4, 5));
  // The killed holder's lock went with it.
  EXPECT_TRUE(s.Verify("2468")->Correct);
}

}  // namespace
}  // namespace tavrel::localpin
