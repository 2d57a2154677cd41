/*
 * Exercises the operation record and its store: the JSON text of a record, the rules a record must
 * pass, the paths derived from it, and saving, reading and listing on a real temporary folder.
 * PutRecord and GetRecord build one valid upload and one valid download, and most tests change a
 * few fields of such a record and check the exact error text or file state that results. The
 * store's hooks stand in for the clock, the warning sink and rename, so timestamps are fixed and
 * failures can be placed at a chosen step. The crash test needs a second process: a disabled test
 * runs as the child and is stopped just before its folder rename.
 */
#include "pkg/whaleclient/operation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::whaleclient {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Lower-case hyphenated form, the one Get accepts; the tests derive refused spellings from this
// same value.
constexpr char kOpID[] = "0b6c5f3e-8a43-4c2e-9d55-2f4a1e7b9c01";
constexpr char kRepoID[] = "7d0e2b1a-3c4f-4e5a-8b6c-9d0e1f2a3b4c";
constexpr char kGenID[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kSHA[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

base::WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::WallTime(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

// A valid upload with a complete spool binding and no identity yet. The 4096 reserved bytes equal
// the size IdentityOf gives. Tests that need a record without a binding clear the four spool
// fields themselves.
Operation PutRecord(const fs::path& spool_root) {
  Operation op;
  op.OperationID = kOpID;
  op.ServerID = "srv-1";
  op.Direction = "put";
  op.LogicalRepoID = kRepoID;
  op.LogicalPath = "media/film.mkv";
  op.GenerationID = kGenID;
  op.SourcePath = "/home/u/film.mkv";
  op.SpoolRoot = spool_root.string();
  op.SpoolVolumeID = "dev:8:1";
  op.SpoolDeviceID = "disk:sda";
  op.ReservedBytes = 4096;
  op.State = "preparing";
  op.CreatedAt = "2026-12-17T10:00:00.25Z";
  op.UpdatedAt = op.CreatedAt;
  return op;
}

// A valid download that has not learned its generation: GenerationID stays empty, which passes in
// state "quoting" but not in "awaiting_confirmation".
Operation GetRecord() {
  Operation op;
  op.OperationID = kOpID;
  op.ServerID = "srv-1";
  op.Direction = "get";
  op.LogicalRepoID = kRepoID;
  op.LogicalPath = "media/film.mkv";
  op.Revision = 12;
  op.DestinationPath = "/home/u/film.mkv";
  // Derived from the two fields above, so both must be set first.
  op.PartialPath = partialPath(op.DestinationPath, op.OperationID);
  op.State = "quoting";
  op.CreatedAt = "2026-12-17T10:00:00Z";
  op.UpdatedAt = op.CreatedAt;
  return op;
}

// Copies the identifiers the record holds at the time of the call, so the identity matches it.
// Validation refuses one whose generation differs from the record's, so set the record's
// identifiers before calling this.
vozuv::v1::Identity IdentityOf(const Operation& op) {
  return vozuv::v1::Identity{op.LogicalRepoID, op.LogicalPath, op.GenerationID, 4096, kSHA};
}

// Pins the time that save stamps into UpdatedAt, so whole records and file bytes can be compared.
// The half second shows that trailing zeros of the fraction are dropped: 500000000 ns becomes
// ".5Z".
OperationStoreHooks FixedClock() {
  OperationStoreHooks h;
  h.now = [] { return At(1797501600, 500000000); };  // 2026-12-17T10:00:00.5Z
  return h;
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so comparing with 0600 also fails if one of those is set.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OperationRecord, EncodesMembersInOrderWithOmissions) {
  Operation op = PutRecord("/spool/.tavrel-whales");
  op.Identity = IdentityOf(op);
  op.State = "committing";
  op.BytesHave = 4096;
  op.LastError = "a<b";
  EXPECT_EQ(EncodeOperation(op), R"({
  "schema": "tavrel.vozuv-operation/v2",
  "operation_id": "0b6c5f3e-8a43-4c2e-9d55-2f4a1e7b9c01",
  "server_id": "srv-1",
  "direction": "put",
  "logical_repo_id": "7d0e2b1a-3c4f-4e5a-8b6c-9d0e1f2a3b4c",
  "logical_path": "media/film.mkv",
  "generation_id": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
  "identity": {
    "logical_repo_id": "7d0e2b1a-3c4f-4e5a-8b6c-9d0e1f2a3b4c",
    "logical_path": "media/film.mkv",
    "generation_id": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
    "expected_size": 4096,
    "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
  },
  "source_path": "/home/u/film.mkv",
  "spool_root": "/spool/.tavrel-whales",
  "spool_volume_id": "dev:8:1",
  "spool_device_id": "disk:sda",
  "reserved_bytes": 4096,
  "state": "committing",
  "bytes_have": 4096,
  "last_error": "a\u003cb",
  "created_at": "2026-12-17T10:00:00.25Z",
  "updated_at": "2026-12-17T10:00:00.25Z"
}
)");

  // The download shows which empty values are still written: generation_id appears as "" and
  // bytes_have as 0, while identity, the spool members and last_error disappear.
  Operation get = GetRecord();
  get.ConfirmationToken = kGenID;
  EXPECT_EQ(EncodeOperation(get), R"({
  "schema": "tavrel.vozuv-operation/v2",
  "operation_id": "0b6c5f3e-8a43-4c2e-9d55-2f4a1e7b9c01",
  "server_id": "srv-1",
  "direction": "get",
  "logical_repo_id": "7d0e2b1a-3c4f-4e5a-8b6c-9d0e1f2a3b4c",
  "logical_path": "media/film.mkv",
  "generation_id": "",
  "revision": 12,
  "confirmation_token": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
  "destination_path": "/home/u/film.mkv",
  "partial_path": "/home/u/film.mkv.tavrel-whale-0b6c5f3e-8a43-4c2e-9d55-2f4a1e7b9c01.partial",
  "state": "quoting",
  "bytes_have": 0,
  "created_at": "2026-12-17T10:00:00Z",
  "updated_at": "2026-12-17T10:00:00Z"
}
)");

  // Strict decoding must take back what encoding wrote, with omitted members returning to their
  // defaults, or the comparison fails.
  for (const Operation& o : {op, get}) {
    auto back = DecodeOperation(EncodeOperation(o), /*strict=*/true);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, o);
  }
}

TEST(OperationRecord, DecodingChecksTypesAndUnknownMembers) {
  const std::string text = EncodeOperation(GetRecord());
  std::string unknown = text;
  // Inserts a member before "state", which keeps the text valid JSON, so a refusal can come from
  // the unknown name alone.
  unknown.insert(unknown.find("\"state\""), "\"extra\": 1, ");
  EXPECT_THAT(DecodeOperation(unknown, /*strict=*/true), FailsContaining("unknown member \"extra\""));
  EXPECT_THAT(DecodeOperation(unknown, /*strict=*/false), IsOk());

  std::string unknown_in_identity = EncodeOperation([] {
    Operation op = PutRecord("/s");
    op.Identity = IdentityOf(op);
    return op;
  }());
  // The strict check reaches into the nested identity object as well as the top level.
  unknown_in_identity.insert(unknown_in_identity.find("\"sha256\""), "\"size\": 1, ");
  EXPECT_THAT(DecodeOperation(unknown_in_identity, /*strict=*/true), FailsContaining("unknown member \"size\""));

  std::string wrong_type = text;
  // The 14 characters replaced are the whole of "revision": 12, quotes included. Lenient decoding
  // forgives unknown names but not a wrong type.
  wrong_type.replace(wrong_type.find("\"revision\": 12"), 14, "\"revision\": \"12\"");
  EXPECT_THAT(DecodeOperation(wrong_type, /*strict=*/false), FailsContaining("must be an integer"));

  // One value is read; what follows it is not looked at.
  EXPECT_THAT(DecodeOperation(text + "{ not json", /*strict=*/true), IsOk());
}

// Each case applies one change to a record that is valid beforehand, so the error can be traced to
// that change. The messages are compared in full, which makes their wording part of what is
// tested.
TEST(OperationRecord, Validation) {
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    std::string want;  // empty: valid
    // Selects GetRecord instead of PutRecord as the starting record.
    bool download = false;
  };
  const std::vector<Case> cases = {
      {"valid upload", [](Operation&) {}, ""},
      {"valid upload with identity", [](Operation& o) { o.Identity = IdentityOf(o); }, ""},
      {"unknown state and direction values are taken as written", [](Operation& o) { o.State = "whatever"; }, ""},
      {"schema", [](Operation& o) { o.Schema = "tavrel.vozuv-operation/v3"; }, "unsupported Vozuv operation schema"},
      {"upper-case operation id", [](Operation& o) { o.OperationID = "0B6C5F3E-8A43-4C2E-9D55-2F4A1E7B9C01"; },
       "invalid Vozuv operation identity"},
      {"blank server", [](Operation& o) { o.ServerID = " \t"; }, "invalid Vozuv operation identity"},
      {"braced repository id", [](Operation& o) { o.LogicalRepoID = std::string("{") + kRepoID + "}"; },
       "invalid Vozuv logical target"},
      {"reserved path", [](Operation& o) { o.LogicalPath = ".tavrel-whales/x"; }, "invalid Vozuv logical target"},
      {"bad generation", [](Operation& o) { o.GenerationID = "nope"; }, "invalid Vozuv generation ID"},
      {"empty generation on an upload", [](Operation& o) { o.GenerationID.clear(); },
       "invalid empty Vozuv generation ID"},
      {"identity of another generation",
       [](Operation& o) {
         o.Identity = IdentityOf(o);
         // kOpID is itself a well-formed UUID, so the refusal comes from the mismatch with the
         // record's generation and not from the format.
         o.Identity->GenerationID = kOpID;
       },
       "invalid Vozuv operation content identity"},
      {"identity failing its own rules",
       [](Operation& o) {
         o.Identity = IdentityOf(o);
         // The identifiers still match the record here; it is the digest that breaks the
         // identity's own rules.
         o.Identity->SHA256 = "ABC";
       },
       "invalid Vozuv operation content identity"},
      {"relative spool root", [](Operation& o) { o.SpoolRoot = "spool"; }, "invalid Vozuv spool binding"},
      {"blank spool device", [](Operation& o) { o.SpoolDeviceID = " "; }, "invalid Vozuv spool binding"},
      {"reservation of 0", [](Operation& o) { o.ReservedBytes = 0; }, "invalid Vozuv spool binding"},
      {"reservation above 100 GiB", [](Operation& o) { o.ReservedBytes = 107374182401; },
       "invalid Vozuv spool binding"},
      {"reservation of 100 GiB", [](Operation& o) { o.ReservedBytes = 107374182400; }, ""},
      {"v2 upload without spool root",
       [](Operation& o) {
         // Clearing all four fields means there is no binding at all. The next case clears the
         // root alone and gets the "incomplete" message, so the two conditions stay apart.
         o.SpoolRoot.clear();
         o.SpoolVolumeID.clear();
         o.SpoolDeviceID.clear();
         o.ReservedBytes = 0;
       },
       "Vozuv PUT operation has no spool binding"},
      {"v2 upload with half a binding", [](Operation& o) { o.SpoolRoot.clear(); }, "incomplete Vozuv spool binding"},
      {"v1 upload without binding",
       [](Operation& o) {
         // The same four fields cleared as above, but under the v1 schema the missing binding is
         // valid. The case after this one shows the reverse: v1 together with a binding is
         // refused.
         o.Schema = kOperationSchemaV1;
         o.SpoolRoot.clear();
         o.SpoolVolumeID.clear();
         o.SpoolDeviceID.clear();
         o.ReservedBytes = 0;
       },
       ""},
      {"v1 upload with a binding", [](Operation& o) { o.Schema = kOperationSchemaV1; },
       "legacy Vozuv operation cannot contain a spool binding"},
      {"timestamp", [](Operation& o) { o.CreatedAt = "2026-12-17 10:00:00"; }, "invalid Vozuv operation timestamp"},
      {"updated_at is not checked", [](Operation& o) { o.UpdatedAt = "later"; }, ""},
      {"download waiting for its identity", [](Operation&) {}, "", true},
      {"download failed before discovery", [](Operation& o) { o.State = "failed"; }, "", true},
      {"download confirmed without generation", [](Operation& o) { o.State = "awaiting_confirmation"; },
       "invalid empty Vozuv generation ID", true},
      {"download with a spool root", [](Operation& o) { o.SpoolRoot = "/s"; }, "invalid Vozuv spool binding", true},
  };
  for (const auto& c : cases) {
    Operation op = c.download ? GetRecord() : PutRecord("/spool/.tavrel-whales");
    c.change(op);
    if (c.want.empty()) {
      EXPECT_THAT(validateOperation(op), IsOk()) << c.name;
    } else {
      auto st = validateOperation(op);
      // Must stop here on an unexpected success, because the next line reads the error. The ASSERT
      // leaves the whole test, so later cases do not run then.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(OperationRecord, PathRules) {
  // The trailing slash is deliberate: the expected paths below have none.
  OperationStore store("/data/tavrel/whales/");
  Operation v1 = PutRecord("");
  // The record is still of the current schema, so it is the empty spool root that moves the
  // payload path, not the version.
  v1.SpoolRoot.clear();
  EXPECT_EQ(store.recordDir(kOpID), fs::path("/data/tavrel/whales") / kOpID);
  EXPECT_EQ(store.statePath(kOpID), fs::path("/data/tavrel/whales") / kOpID / "state.json");
  // Without a spool root the payload lies in the record folder.
  EXPECT_EQ(store.spoolOperationDir(v1), store.recordDir(kOpID));
  // The doubled and trailing slashes of the stored root must be cleaned away before the operation
  // folder is appended.
  EXPECT_EQ(store.spoolPath(PutRecord("/mnt/b//.tavrel-whales/")),
            fs::path("/mnt/b/.tavrel-whales") / kOpID / "payload.ready");
  EXPECT_EQ(partialPath("/home/u/a.iso", kOpID), std::string("/home/u/a.iso.tavrel-whale-") + kOpID + ".partial");

  // The value is copied before setenv, since changing the environment may invalidate the pointer
  // getenv returned. Afterwards the pointer only tells whether the variable was set, so that the
  // test can put back the value or its absence for later tests in this process.
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(DefaultRoot(), fs::path("/x/data/tavrel/whales"));
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(OperationStore, SaveWritesOwnerOnlyAndGetReadsBack) {
  TempDir tmp;
  OperationStore store(tmp / "whales", FixedClock());
  Operation op = PutRecord(tmp / "whales");
  ASSERT_THAT(store.save(op), IsOk());
  // save stamps the caller's record as well as the file, which is why op can be compared with the
  // file and with Get's result below.
  EXPECT_EQ(op.UpdatedAt, "2026-12-17T10:00:00.5Z");
  EXPECT_EQ(ReadFile(store.statePath(kOpID)), EncodeOperation(op));
  // Owner-only access: 0600 for the file and 0700 for its folder, whatever the umask of the test
  // run.
  EXPECT_EQ(ModeOf(store.statePath(kOpID)), 0600u);
  EXPECT_EQ(ModeOf(store.recordDir(kOpID)), 0700u);
  EXPECT_THAT(privatefile::Verify(store.recordDir(kOpID)), IsOk());
  EXPECT_THAT(privatefile::Verify(store.statePath(kOpID)), IsOk());
  auto back = store.Get(kOpID);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, op);

  op.State = "ready";
  op.Identity = IdentityOf(op);
  ASSERT_THAT(store.save(op), IsOk());
  EXPECT_EQ(store.Get(kOpID)->State, "ready");
  // Nothing but the record is left in the folders.
  std::vector<std::string> names;
  // Collects the names of both levels in one list. The root must hold just the record folder and
  // that folder just state.json, so a leftover temporary file or prepared folder at either level
  // fails the check.
  for (const auto& e : fs::directory_iterator(tmp / "whales")) names.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(store.recordDir(kOpID))) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(kOpID, "state.json"));

  // An invalid record is not written, nor one whose source path JSON could
  // not carry byte for byte.
  Operation bad = op;
  bad.CreatedAt = "yesterday";
  EXPECT_THAT(store.save(bad), FailsWith("invalid Vozuv operation timestamp"));
  bad = op;
  // A state other than the stored "ready" makes a wrongly accepted write visible in the last check
  // of this test.
  bad.State = "transferring";
  // The byte 0xFF cannot occur in valid UTF-8.
  bad.SourcePath = "/home/u/\xff.mkv";
  EXPECT_THAT(store.save(bad), FailsWith("Vozuv operation path is not valid UTF-8"));
  EXPECT_EQ(store.Get(kOpID)->State, "ready");
}

// Once a terminal state is on disk, saving that same state again succeeds, while moving to another
// state is refused and leaves the file as it was.
TEST(OperationStore, TerminalStateIsKept) {
  TempDir tmp;
  OperationStore store(tmp.path(), FixedClock());
  Operation op = GetRecord();
  op.State = "cancelled";
  ASSERT_THAT(store.save(op), IsOk());
  const std::string before = ReadFile(store.statePath(kOpID));
  EXPECT_THAT(store.save(op), IsOk()) << "a second cancel";
  // "failed" is a different state from the stored "cancelled", so this counts as an overwrite even
  // though the operation is over in both.
  op.State = "failed";
  op.LastError = "late failure";
  EXPECT_THAT(store.save(op), FailsWith("Vozuv terminal state cannot be overwritten"));
  EXPECT_EQ(ReadFile(store.statePath(kOpID)), before);
}

TEST(OperationStore, StoredFilesThatDoNotReadStrictly) {
  TempDir tmp;
  OperationStore store(tmp.path(), FixedClock());
  Operation op = GetRecord();
  ASSERT_THAT(store.save(op), IsOk());

  // An unknown member fails Get but does not keep save from replacing it,
  // even when the lenient reading says the stored state is terminal.
  std::string text = ReadFile(store.statePath(kOpID));
  std::string terminal = text;
  // Nine characters are "quoting" with its quotes. The stored state is now terminal and the file
  // also has an unknown member, so Get refuses it while save still honours its state.
  terminal.replace(terminal.find("\"quoting\""), 9, "\"local\"");
  terminal.insert(terminal.find("\"state\""), "\"extra\": true, ");
  WriteFile(store.statePath(kOpID), terminal);
  EXPECT_THAT(store.Get(kOpID), FailsContaining("unknown member \"extra\""));
  EXPECT_THAT(store.save(op), FailsWith("Vozuv terminal state cannot be overwritten"));

  // Starts again from the text saved first, whose state is "quoting". With no terminal state in
  // the way, save replaces the file and the extra member is gone, so the strict Get works again.
  std::string unknown = text;
  unknown.insert(unknown.find("\"state\""), "\"extra\": true, ");
  WriteFile(store.statePath(kOpID), unknown);
  ASSERT_THAT(store.save(op), IsOk());
  EXPECT_THAT(store.Get(kOpID), IsOk());

  // A file that does not decode at all is overwritten.
  WriteFile(store.statePath(kOpID), "{\"state\": \"cancelled\", ");
  // The text is cut off after "cancelled". As it does not decode, no terminal state is recognised
  // and the save goes through.
  EXPECT_THAT(store.save(op), IsOk());
  EXPECT_EQ(store.Get(kOpID)->State, "quoting");
}

// A v1 record without a binding must survive reading, changing and saving as v1. If save raised
// the schema to v2, the missing binding would make the record invalid.
TEST(OperationStore, LegacyRecordKeepsItsSchema) {
  TempDir tmp;
  OperationStore store(tmp.path(), FixedClock());
  Operation op = PutRecord("");
  op.Schema = kOperationSchemaV1;
  op.SpoolRoot.clear();
  op.SpoolVolumeID.clear();
  op.SpoolDeviceID.clear();
  op.ReservedBytes = 0;
  // Written directly, so that Get meets a v1 file that save has not touched.
  WriteFile(store.statePath(kOpID), EncodeOperation(op));
  auto read = store.Get(kOpID);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(store.spoolPath(*read), store.recordDir(kOpID) / "payload.ready");
  read->State = "ready";
  ASSERT_THAT(store.save(*read), IsOk());
  EXPECT_EQ(store.Get(kOpID)->Schema, "tavrel.vozuv-operation/v1");
}

// Upper case, braces, missing hyphens and a relative path are all refused with the same message.
// The last matters most, since the ID becomes a folder name below the root and "../x" would lead
// out of it.
TEST(OperationStore, GetRefusesNonCanonicalIdentifiers) {
  TempDir tmp;
  OperationStore store(tmp.path());
  for (std::string id : {std::string("0B6C5F3E-8A43-4C2E-9D55-2F4A1E7B9C01"), "{" + std::string(kOpID) + "}",
                         std::string("0b6c5f3e8a434c2e9d552f4a1e7b9c01"), std::string("../x")}) {
    EXPECT_THAT(store.Get(id), FailsWith("Vozuv operation ID must be a canonical UUID")) << id;
  }
  // A canonical ID without a record gives a different kind of error, one that base::IsNotExist
  // recognises, so callers can tell "absent" from "malformed".
  auto missing = store.Get(kOpID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

TEST(OperationStore, ListOrdersByCreationText) {
  TempDir tmp;
  OperationStore store(tmp.path(), FixedClock());
  // The expected order is the exact reverse of this one, so a list sorted by ID or by time of
  // saving would fail. Text order puts ".5Z" before "Z" because "." has a lower byte value than
  // "Z".
  const std::vector<std::pair<std::string, std::string>> made = {
      {"11111111-1111-4111-8111-111111111111", "2026-12-17T10:00:01Z"},
      {"22222222-2222-4222-8222-222222222222", "2026-12-17T10:00:00Z"},
      {"33333333-3333-4333-8333-333333333333", "2026-12-17T10:00:00.5Z"},
  };
  for (const auto& [id, created] : made) {
    Operation op = GetRecord();
    op.OperationID = id;
    // save replaces UpdatedAt but keeps CreatedAt, so these values reach the files and the sort.
    op.CreatedAt = created;
    ASSERT_THAT(store.save(op), IsOk());
  }
  WriteFile(tmp / "notes.txt", "files in the root are ignored");
  auto list = store.List();
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> order;
  for (const auto& op : *list) order.push_back(op.CreatedAt);
  // A text without a fraction sorts after one with a fraction of its second.
  EXPECT_THAT(order, ::testing::ElementsAre("2026-12-17T10:00:00.5Z", "2026-12-17T10:00:00Z", "2026-12-17T10:00:01Z"));
}

// One bad entry fails the whole listing instead of being left out: a folder not named by a UUID, a
// file with a wrongly typed member, and a record that decodes but does not validate.
TEST(OperationStore, ListFailsOnForeignAndUnreadableFolders) {
  {
    TempDir tmp;
    fs::create_directory(tmp / "not-a-uuid");
    EXPECT_FALSE(OperationStore(tmp.path()).List());
  }
  {
    TempDir tmp;
    OperationStore store(tmp.path());
    WriteFile(store.statePath(kOpID), "{\"schema\": 1}");
    EXPECT_THAT(store.List(), FailsContaining("must be a string"));
  }
  {
    TempDir tmp;
    OperationStore store(tmp.path());
    Operation op = GetRecord();
    op.State = "awaiting_confirmation";
    // EncodeOperation does not validate, which makes it possible to store this record; save would
    // refuse it.
    WriteFile(store.statePath(kOpID), EncodeOperation(op));
    EXPECT_THAT(store.List(), FailsWith("invalid empty Vozuv generation ID"));
  }
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(OperationStore("/nonexistent/whales").List());
}

// A record folder without its state file, as an earlier version left one
// when it crashed between making the folder and the first rename, is
// skipped with a warning; a later save of that record fills it.
TEST(OperationStore, ListSkipsRecordFolderWithoutStateFile) {
  TempDir tmp;
  std::vector<std::string> warnings;
  OperationStoreHooks hooks = FixedClock();
  // Captures the vector by reference, so the vector must outlive the store; it is declared first
  // for that.
  hooks.warn = [&](const base::Error& e) { warnings.push_back(e.Message()); };
  OperationStore store(tmp.path(), hooks);
  Operation kept = GetRecord();
  kept.OperationID = "44444444-4444-4444-8444-444444444444";
  ASSERT_THAT(store.save(kept), IsOk());
  // Makes the folder without going through save and puts just a half-written temporary file in it.
  fs::create_directory(store.recordDir(kOpID));
  WriteFile(store.recordDir(kOpID) / ".state-0123456789abcdef.tmp", "{\"schema\"");

  auto list = store.List();
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].OperationID, kept.OperationID);
  // The skipped folder is reported once, with its path in the message, while the intact record is
  // still returned.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr(store.recordDir(kOpID).string()));

  // The folder already exists this time, and save must still be able to put a state file into it.
  Operation op = GetRecord();
  ASSERT_THAT(store.save(op), IsOk());
  EXPECT_EQ(store.List()->size(), 2u);
}

// The child side of the crash test: saves a new record and stops for good
// when the prepared folder is about to be renamed into place.
TEST(OperationStoreCrash, DISABLED_SaveUntilFolderRename) {
  // The parent passes both paths through the environment. The DISABLED_ prefix keeps googletest
  // from running this in a normal run, where the variables would be missing.
  const char* root = std::getenv("WHALES_CRASH_ROOT");
  const char* reached = std::getenv("WHALES_CRASH_REACHED");
  ASSERT_TRUE(root && reached);
  OperationStoreHooks hooks;
  hooks.rename = [&](const char* from, const char* to) {
    // Stops at the rename of a folder; renames of plain files pass straight through, so the state
    // file is complete by then.
    if (fs::is_directory(from)) {
      // The marker must be written before the sleep, as it tells the parent that the child has
      // reached this point. The two minutes limit how long a child that is not killed stays
      // blocked.
      WriteFile(reached, "");
      std::this_thread::sleep_for(std::chrono::minutes(2));
    }
    return ::rename(from, to);
  };
  OperationStore store(root, hooks);
  Operation op = GetRecord();
  ASSERT_THAT(store.save(op), IsOk());
}

TEST(OperationStore, CrashBeforeFolderRenameLeavesNoRecordFolder) {
  TempDir tmp;
  const fs::path root = tmp / "whales";
  // The string must match the suite and test name of the child above; renaming one without the
  // other breaks this test.
  auto killed = ::tavrel::testing::RunSelfUntilReached(
      "OperationStoreCrash.DISABLED_SaveUntilFolderRename",
      {"WHALES_CRASH_ROOT=" + root.string(), "WHALES_CRASH_REACHED=" + (tmp / "reached").string()}, tmp / "reached",
      tmp / "child.log");
  ASSERT_THAT(killed, IsOk());
  // Shows the child's log if it ended or stalled before the marker appeared.
  ASSERT_TRUE(killed->reached) << killed->log;

  // The torn record lies under its prepared name only, complete.
  const fs::path prepared = root / (std::string(".") + kOpID + ".tmp");
  EXPECT_TRUE(fs::exists(prepared / "state.json"));
  EXPECT_FALSE(fs::exists(root / kOpID));

  std::vector<std::string> warnings;
  OperationStoreHooks hooks = FixedClock();
  hooks.warn = [&](const base::Error& e) { warnings.push_back(e.Message()); };
  OperationStore store(root, hooks);
  auto list = store.List();
  ASSERT_THAT(list, IsOk());
  // The prepared folder is passed over without a warning, unlike a record folder that lacks its
  // state file, and unlike other names that are no UUID, which fail the listing.
  EXPECT_TRUE(list->empty());

  // Saving the same record again replaces what the crash left.
  Operation op = GetRecord();
  ASSERT_THAT(store.save(op), IsOk());
  // The leftover does not block the new save, and its name is free again afterwards.
  EXPECT_FALSE(fs::exists(prepared));
  list = store.List();
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], op);
  EXPECT_TRUE(warnings.empty());
}

TEST(OperationStore, FailedFolderRenameLeavesNothing) {
  TempDir tmp;
  OperationStoreHooks hooks = FixedClock();
  hooks.rename = [](const char* from, const char* to) {
    if (fs::is_directory(from)) {
      // Behaves like a real failing rename: sets errno, then returns -1. The store's error must
      // carry the system's text for that code.
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  OperationStore store(tmp.path(), hooks);
  Operation op = GetRecord();
  EXPECT_THAT(store.save(op), FailsContaining("Invalid cross-device link"));
  // After the failure the prepared folder is gone too, so the root is as empty as before the save.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A rename that fails as busy or denied is tried again, up to 20 calls in all; a missing source is
// final at once.
TEST(OperationStore, ReplaceRetriesABusyRename) {
  TempDir tmp;
  WriteFile(tmp / "from", "x");
  struct Case {
    int fail_times;
    int code;
    int want_calls;
    bool ok;
  };
  // With EBUSY the first three calls fail and the fourth succeeds. EACCES persists, so the
  // attempts end at 20. ENOENT gives up after one call.
  for (const Case& c : {Case{3, EBUSY, 4, true}, Case{100, EACCES, 20, false}, Case{100, ENOENT, 1, false}}) {
    int calls = 0;
    auto st = replaceActorState(tmp / "from", tmp / "to", [&](const char* from, const char* to) {
      if (++calls <= c.fail_times) {
        errno = c.code;
        return -1;
      }
      return ::rename(from, to);
    });
    EXPECT_EQ(calls, c.want_calls) << c.code;
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.code;
    if (!c.ok) {
      // The original error code must still be readable from the final error after the retries.
      EXPECT_EQ(base::ErrnoOf(st.error()), c.code);
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith("rename "));
    }
  }
  // The first case moved the file. The later two fail inside the hook without a real rename, so
  // the target keeps its content.
  EXPECT_EQ(ReadFile(tmp / "to"), "x");
}

TEST(OperationStore, RemoveExternalSpoolDir) {
  TempDir tmp;
  OperationStore store(tmp / "whales");
  // The spool root differs from the store's root, so the payload folder is separate from the
  // record folder and may be removed.
  Operation external = PutRecord(tmp / "spool");
  fs::create_directories(store.spoolOperationDir(external));
  store.removeExternalSpoolDir(external);
  EXPECT_FALSE(fs::exists(store.spoolOperationDir(external)));

  fs::create_directories(store.spoolOperationDir(external));
  WriteFile(store.spoolPath(external), "payload");
  store.removeExternalSpoolDir(external);
  EXPECT_TRUE(fs::exists(store.spoolPath(external))) << "only an empty folder goes";

  // Here the spool root is the store's own root, so the payload folder and the record folder are
  // the same. It must stay even though it is empty.
  Operation local = PutRecord(tmp / "whales");
  fs::create_directories(store.recordDir(kOpID));
  store.removeExternalSpoolDir(local);
  EXPECT_TRUE(fs::exists(store.recordDir(kOpID)));
}

}  // namespace
}  // namespace tavrel::whaleclient
