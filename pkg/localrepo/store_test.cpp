// store_test.cpp: the file of the lifecycle store, opening it, writing it and
// the mutation primitives, on real files in a temporary folder.
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using namespace std::chrono_literals;
using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// Drives the store through its calls and compares what they return, what List and Get show and
// what the file holds. The fixture supplies the path, a fake clock that moves when a test advances
// it, and a rename that counts its calls and can be made to fail. States that the calls would
// refuse to create are written straight into the file before Open. Reopening the file and
// comparing it with the live store is the recurring check that memory and disk agree.
constexpr char kOp1[] = "11111111-1111-4111-8111-111111111111";
// Sorts after kOp1, which the test of the written order relies on.
constexpr char kOp2[] = "22222222-2222-4222-8222-222222222222";

// The mask drops the file type, so the 0100600 of a regular file compares equal to 0600.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, MissingFileOpensEmptyAndTheFirstBeginWritesTheExactDocument) {
  auto store = Open();
  EXPECT_TRUE(store->List().empty());
  // Opening alone must not create the file.
  EXPECT_FALSE(std::filesystem::exists(path()));

  // The name has outer spaces, and the path a doubled and a trailing slash; the expected text
  // below has neither.
  auto r = store->BeginCreateOperation(kOp1, "srv", "  Project ", "/home/me//Project/");
  ASSERT_THAT(r, IsOk());
  // Compares the whole text, so a change in indentation, key order or the omission of empty fields
  // shows up. The clock stands at 1,700,000,000.5 seconds, hence the .5Z without trailing zeros.
  EXPECT_EQ(ReadFile(path()),
            "{\n"
            "  \"schema\": \"tavrel.local-repository-lifecycle/v1\",\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"shelf_fetch\": {\n"
            "        \"placement\": {}\n"
            "      },\n"
            "      \"operation_id\": \"11111111-1111-4111-8111-111111111111\",\n"
            "      \"server_id\": \"srv\",\n"
            "      \"display_name\": \"Project\",\n"
            "      \"local_path\": \"/home/me/Project\",\n"
            "      \"state\": \"request_pending\",\n"
            "      \"created_at\": \"2023-11-14T22:13:20.5Z\",\n"
            "      \"updated_at\": \"2023-11-14T22:13:20.5Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(ModeOf(path()), 0600u);
  // The state folder did not exist before; the write made it, open to its owner alone.
  EXPECT_EQ(ModeOf(path().parent_path()), 0700u);
  EXPECT_TRUE(Leftovers().empty());
}

// No records must give an empty array, not a missing key or null.
TEST_F(StoreTest, EmptyStoreDocumentHasAnEmptyRecordsArray) {
  EXPECT_EQ(EncodeDocument({}), "{\n  \"schema\": \"tavrel.local-repository-lifecycle/v1\",\n  \"records\": []\n}\n");
}

// Every field set: each reaches the file under its own key, in the order of
// the record, and reads back to the same value.
TEST_F(StoreTest, EveryFieldHasItsKeyInRecordOrderAndReadsBack) {
  Record r;
  r.ShelfFetch = ShelfFetch{{"parent", "/root", "svn+ssh://h/p", "rel"}, "f1", "u1", "/a", "ab", 42, "queued", "e"};
  r.OperationID = kOp1;
  r.ServerID = "srv";
  r.RepoID = "repo";
  r.RepoURL = "svn+ssh://h/repo";
  r.Access = "rw";
  r.Purpose = "upload_shelf";
  r.Sparse = r.Anchor = r.ExplorerShortcut = true;
  r.SparsePath = "docs";
  r.DisplayName = "Repo";
  r.LocalPath = "/w/repo";
  r.PendingLocalPath = "/w/next";
  r.RelocationQueued = r.RelocationAdoptExisting = r.RelocationMoveExisting = r.RelocationPreserveRecovery = true;
  r.ConversionID = kOp2;
  r.PublicationRelocationSource = "/w/repo";
  r.PublicationRelocationProof = std::string(64, 'a');
  r.RelocationCopyJournal = "/s/moves/x.json";
  r.DetachOperationID = kOp2;
  r.DeleteRepository = r.DeleteLocal = r.ServerDeleteCompleted = true;
  r.RetainUntil = "2030-01-01T00:00:00Z";
  r.RecoveryPrepared = r.RecoveryDismissed = r.LocalCleanupCompleted = true;
  r.RecoveryKitPath = "/k/kit";
  r.RemoteDeletionObserved = r.RemoteCleanupStarted = r.LocalProjectionDismissed = true;
  r.PreservedCopyStatus = "clean";
  r.PreservedAlternatePath = "/w/alt";
  r.ReconcileOperationID = kOp2;
  r.LoadDumpApplyIgnorePolicy = true;
  r.LoadDumpKeepLastRevisions = 0;  // written whenever present, zero included
  r.State = "attached";
  // Some JSON writers escape these characters; the comparison at the end shows that they come back
  // unchanged.
  r.LastError = "boom <&>";
  r.LastErrorKey = "repo.locate_failed";
  // One time uses all nine fractional digits and the next has none, which covers both ends of the
  // time format checked below.
  r.CreatedAt = base::Clock::WallTime(1'700'000'000'123'456'789ns);
  r.UpdatedAt = base::Clock::WallTime(1'700'000'001'000'000'000ns);

  std::string bytes = EncodeDocument({r});
  auto doc = base::json::Decode(bytes);
  ASSERT_THAT(doc, IsOk());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*doc)["records"][0].items()) keys.push_back(k);
  // ElementsAre compares position by position, so a renamed, dropped, added or moved key fails
  // here.
  EXPECT_THAT(keys,
              ::testing::ElementsAre(
                  "shelf_fetch", "operation_id", "server_id", "repo_id", "repo_url", "access", "purpose", "sparse",
                  "sparse_path", "anchor", "explorer_shortcut", "display_name", "local_path", "pending_local_path",
                  "relocation_queued", "conversion_id", "relocation_adopt_existing", "relocation_move_existing",
                  "relocation_preserve_recovery", "publication_relocation_source", "publication_relocation_proof",
                  "relocation_copy_journal", "detach_operation_id", "delete_repository", "delete_local",
                  "server_delete_completed", "retain_until", "recovery_prepared", "recovery_kit_path",
                  "recovery_dismissed", "local_cleanup_completed", "remote_deletion_observed", "remote_cleanup_started",
                  "local_projection_dismissed", "preserved_copy_status", "preserved_alternate_path",
                  "reconcile_operation_id", "load_dump_apply_ignore_policy", "load_dump_keep_last_revisions", "state",
                  "last_error", "last_error_key", "created_at", "updated_at"));
  std::vector<std::string> shelf_keys;
  for (const auto& [k, v] : (*doc)["records"][0]["shelf_fetch"].items()) shelf_keys.push_back(k);
  EXPECT_THAT(shelf_keys,
              ::testing::ElementsAre("placement", "id", "upload_id", "repo_path", "sha256", "size", "state", "error"));
  EXPECT_EQ((*doc)["records"][0]["created_at"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ((*doc)["records"][0]["updated_at"], "2023-11-14T22:13:21Z");

  // decodeDocument is called directly because Open would also run Validate, and this record sets
  // fields together without regard to the rules between them.
  auto back = detail::decodeDocument(bytes);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), r);
}

TEST_F(StoreTest, OpenRefusesWhatIsNotAWellFormedLifecycleFile) {
  const std::string head = "{\"schema\":\"tavrel.local-repository-lifecycle/v1\",\"records\":[";
  Record valid = Attached("repo", "/w/repo");
  std::string record = EncodeDocument({valid});
  // Keeps the text between the first '[' and the last ']', which is one bare record without its
  // document. The duplicate case can then place it twice in one array.
  record = record.substr(record.find('[') + 1, record.rfind(']') - record.find('[') - 1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: opens
  };
  // Decoding errors are given as a prefix, since the parser's own words follow. In the case beyond
  // the read limit, the closing quote of the name lies past the part that is read, so the text
  // ends inside a string.
  const std::vector<Case> cases = {
      {"unknown top-level key", head + "],\"extra\":1}", "decode local repository lifecycle: "},
      {"unknown record key", head + "{\"operation_id\":\"x\",\"colour\":\"red\"}]}",
       "decode local repository lifecycle: "},
      {"unknown shelf key", head + "{\"shelf_fetch\":{\"placement\":{},\"other\":1}}]}",
       "decode local repository lifecycle: "},
      {"unknown placement key", head + "{\"shelf_fetch\":{\"placement\":{\"x\":\"y\"}}}]}",
       "decode local repository lifecycle: "},
      {"wrong type", head + "{\"sparse\":\"yes\"}]}", "decode local repository lifecycle: "},
      {"second value", head + "]} {}", "local repository lifecycle contains trailing data"},
      {"trailing white space", head + "]}\n \t\n", nullptr},
      {"not JSON", "schema", "decode local repository lifecycle: "},
      {"other schema version", "{\"schema\":\"tavrel.local-repository-lifecycle/v2\",\"records\":[]}",
       "local repository lifecycle schema is invalid"},
      {"no schema", "{\"records\":[]}", "local repository lifecycle schema is invalid"},
      {"duplicate operation", head + record + "," + record + "]}", "duplicate local repository operation"},
      {"record breaking a rule", head + "{\"operation_id\":\"x\"}]}", "local repository operation ID must be UUID"},
      {"document longer than the read limit",
       head + "{\"display_name\":\"" + std::string(kLifecycleReadLimit, 'a') + "\"}]}",
       "decode local repository lifecycle: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path(), c.bytes);
    // The fixture's Open expects success, so the store is opened directly here. No replace
    // function is needed, as nothing is written through the store.
    Store::Options opts;
    opts.clock = clock_;
    auto store = Store::Open(path(), opts);
    if (c.error == nullptr) {
      EXPECT_THAT(store, IsOk());
    } else {
      // ASSERT leaves the whole test, because error() must not be read from a result that holds a
      // store. The trace above names the case.
      ASSERT_FALSE(store.has_value());
      EXPECT_THAT(store.error().Message(), ::testing::StartsWith(c.error));
    }
  }
  // A relative path is refused before any file is read.
  EXPECT_THAT(Store::Open("state/repository-lifecycle.json"),
              FailsWith("local repository lifecycle path must be absolute"));
}

// The record is written as "deleted" without its later steps, which Open then fills in. UpdatedAt
// is 100.25 seconds after 1,700,000,000, that is 22:13:20 plus 1:40.25, and so RetainUntil becomes
// 22:15:00.25.
TEST_F(StoreTest, DeletedRecordIsCompletedWithItsDurableStepsOnOpen) {
  Record r = Attached("repo", "/w/repo");
  r.State = "deleted";
  r.DeleteRepository = true;
  r.DetachOperationID = kOp2;
  r.UpdatedAt = base::Clock::WallTime(1'700'000'100'250'000'000ns);
  WriteRecords({r});
  auto store = Open();
  auto got = store->Get(r.OperationID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ServerDeleteCompleted);
  EXPECT_EQ(got->RetainUntil, "2023-11-14T22:15:00.25Z");
  EXPECT_TRUE(got->RecoveryPrepared);
  EXPECT_EQ(got->RecoveryKitPath, "");
  EXPECT_TRUE(got->LocalCleanupCompleted);
}

TEST_F(StoreTest, RecordsAreWrittenSortedAndReopenUnchanged) {
  auto store = Open();
  // The larger ID is begun first, so the order in the file cannot come from the order of the
  // calls.
  ASSERT_THAT(store->BeginCreateOperation(kOp2, "srv", "B", "/w/b"), IsOk());
  ASSERT_THAT(store->BeginCreateOperation(kOp1, "srv", "A", "/w/a"), IsOk());
  std::string bytes = ReadFile(path());
  EXPECT_LT(bytes.find(kOp1), bytes.find(kOp2));
  auto reopened = Open();
  EXPECT_EQ(reopened->List(), store->List());
  ASSERT_EQ(store->List().size(), 2u);
  EXPECT_EQ(store->List()[0].OperationID, kOp1);
}

// Repeats a call with the same meaning after the clock has moved. The first call changes the
// record and stamps it 5 seconds after its creation; the second, with " repo " trimmed to the
// stored value, must leave both the time and the file alone.
TEST_F(StoreTest, UnchangedUpdateWritesNothingAndKeepsUpdatedAt) {
  auto store = Open();
  auto r = store->BeginCreateOperation(kOp1, "srv", "A", "/w/a");
  ASSERT_THAT(r, IsOk());
  clock_->Advance(5s);
  auto created = store->MarkRepositoryCreated(kOp1, "repo", "svn+ssh://h/repo");
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->UpdatedAt, r->CreatedAt + 5s);
  EXPECT_EQ(created->CreatedAt, r->CreatedAt);
  // Each write of the file ends in one rename, so an equal count later means that nothing was
  // written.
  int writes = renames_;
  clock_->Advance(5s);
  auto again = store->MarkRepositoryCreated(kOp1, " repo ", "svn+ssh://h/repo");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(renames_, writes);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldRecordInMemoryAndOnDiskAndLeavesNoTemporaryFile) {
  auto store = Open();
  ASSERT_THAT(store->BeginCreateOperation(kOp1, "srv", "A", "/w/a"), IsOk());
  const std::string before = ReadFile(path());
  auto old = store->Get(kOp1);

  // The injected failure comes at the last step, when the temporary file already exists, so its
  // removal is tested as well.
  fail_rename_ = true;
  clock_->Advance(1s);
  EXPECT_THAT(store->MarkRepositoryCreated(kOp1, "repo", "svn+ssh://h/repo"), FailsContaining("Input/output error"));
  // The failed change had replaced an existing record in the map, so the old one must be back.
  EXPECT_EQ(store->Get(kOp1), old);
  // This one had inserted a new record, which takes the other way back: the entry is erased.
  EXPECT_THAT(store->BeginCreateOperation(kOp2, "srv", "B", "/w/b"), FailsContaining("Input/output error"));
  EXPECT_FALSE(store->Get(kOp2));
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());

  // The same store must go on working after the failures, with no need to reopen it.
  fail_rename_ = false;
  EXPECT_THAT(store->MarkRepositoryCreated(kOp1, "repo", "svn+ssh://h/repo"), IsOk());
  EXPECT_EQ(Open()->List(), store->List());
}

// The store never writes a file that Open could not read back: the change
// that would outgrow the read limit is refused, and everything before stays.
TEST_F(StoreTest, ChangeThatWouldOutgrowTheReadLimitIsRefused) {
  auto store = Open();
  // Each name takes 102,400 bytes. Ten need 1,024,000 of the 1,048,576 allowed and eleven would
  // need 1,126,400, so the 20 rounds are sure to reach the refusal.
  const std::string big(100 * 1024, 'n');
  int stored = 0;
  base::Status last = base::Ok();
  // The loop ends at the first failure, so last holds that error and stored counts the records
  // before it.
  for (int i = 0; i < 20 && last; ++i) {
    auto r = store->BeginCreate("srv", big, "/w/" + std::to_string(i));
    if (r) ++stored;
    last = r ? base::Ok() : base::Status(base::Fail(r.error()));
  }
  EXPECT_THAT(last, FailsWith("local repository lifecycle would exceed 1048576 bytes"));
  // A lower bound, so that the test does not depend on the exact size of the other fields.
  EXPECT_GE(stored, 9);
  // The refused record must be gone from memory too, or each later write would be too large as
  // well.
  EXPECT_EQ(store->List().size(), static_cast<size_t>(stored));
  EXPECT_LE(std::filesystem::file_size(path()), kLifecycleReadLimit);
  EXPECT_EQ(Open()->List(), store->List());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(StoreTest, WithdrawnRecordRefusesChangesAndNewRecordsOfItsRepository) {
  Record withdrawn = Withdrawn("repo", "/w/repo");
  WriteRecords({withdrawn});
  auto store = Open();
  EXPECT_TRUE(store->RemoteDeleted("srv", "repo"));
  EXPECT_FALSE(store->RemoteDeleted("srv", "other"));
  // update refuses before it runs the mutation, whatever the change is.
  EXPECT_THAT(store->MarkError(withdrawn.OperationID, base::Error::New("x")),
              FailsWith("repository was withdrawn by server authority"));
  // The folder is a different one, so this refusal rests on the repository alone.
  EXPECT_THAT(store->BeginAttach("srv", "repo", "/elsewhere", false),
              FailsWith("repository was withdrawn by server authority"));
  // Its folder waits for metadata clean-up: no other record may take it.
  EXPECT_THAT(store->BeginAttach("srv", "other", "/w/repo/inner", false),
              FailsWith("local folder still has pending metadata cleanup"));
  // A different repository in a folder that shares just the parent /w is not affected.
  EXPECT_THAT(store->BeginAttach("srv", "other", "/w/elsewhere", false), IsOk());
}

TEST_F(StoreTest, UnknownOperationIsTheNotFoundError) {
  auto store = Open();
  auto r = store->MarkAttached(kOp1, "repo");
  ASSERT_FALSE(r.has_value());
  // The error matches the store's own value and also counts as a missing file, since ErrNotExist
  // carries ENOENT.
  EXPECT_TRUE(base::Is(r.error(), ErrNotExist()));
  EXPECT_TRUE(base::IsNotExist(r.error()));
}

TEST_F(StoreTest, CurrentLifecycleFindsTheOneActiveRecord) {
  Record active = Attached("repo", "/w/a");
  // Same server and repository as the active record; its state is the reason it is passed over.
  Record done = Attached("repo", "/w/b");
  done.State = "abandoned";
  WriteRecords({active, done});
  auto store = Open();
  auto current = store->CurrentLifecycle("srv", "repo");
  ASSERT_THAT(current, IsOk());
  EXPECT_EQ(current->OperationID, active.OperationID);
  auto none = store->CurrentLifecycle("srv", "other");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNotExist()));

  // Beginning a second active record would be refused, so the pair is put into the file by hand.
  // Open accepts it, and the conflict shows when the current record is asked for.
  Record second = Attached("repo", "/w/c");
  WriteRecords({active, done, second});
  EXPECT_THAT(Open()->CurrentLifecycle("srv", "repo"), FailsWith("repository has multiple active lifecycle records"));
}

TEST_F(StoreTest, BeginRefusesASecondActiveRecordAndOverlappingFolders) {
  auto store = Open();
  auto first = store->BeginAttach("srv", "repo", "/w/Repo", false);
  ASSERT_THAT(first, IsOk());
  // The folder is free, so the repository is what clashes.
  EXPECT_THAT(store->BeginAttach("srv", "repo", "/x/other", false),
              FailsWith("repository already has a local lifecycle record"));
  // Differs from the held /w/Repo in letter case and lies below it; the comparison must see
  // through both.
  EXPECT_THAT(store->BeginAttach("srv", "two", "/W/repo/sub", false),
              FailsWith("local path overlaps another Tavrel repository root"));
  // The overlap counts in the other direction too: a parent of a held folder is refused.
  EXPECT_THAT(store->BeginAttach("srv", "two", "/w", false),
              FailsWith("local path overlaps another Tavrel repository root"));
  // /w/RepoB begins with the same letters as /w/Repo but is a sibling, so paths have to be
  // compared by whole components.
  EXPECT_THAT(store->BeginAttach("srv", "two", "/w/RepoB", false), IsOk());
  // The folder is free and no repository is named, which leaves the operation ID as the clash.
  EXPECT_THAT(store->BeginCreateOperation(first->OperationID, "srv", "X", "/y"),
              FailsWith("duplicate local repository operation"));
  // A finished record no longer holds its repository or its folder.
  ASSERT_THAT(store->MarkError(first->OperationID, base::Error::New("failed")), IsOk());
  EXPECT_THAT(store->BeginAttach("srv", "repo", "/w/Repo", false), IsOk());
}

// Each begin rewrites the whole file from the map while holding the mutex, so the last write
// contains the records of all threads. A begin outside the lock could lose some.
TEST_F(StoreTest, ConcurrentBeginsAllReachTheFile) {
  auto store = Open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, i] {
      for (int j = 0; j < 5; ++j) {
        // Thread and round together make each folder unique, so no begin is refused for an
        // overlap.
        auto r = store->BeginCreate("srv", "N", "/w/" + std::to_string(i) + "-" + std::to_string(j));
        EXPECT_THAT(r, IsOk());
      }
    });
  }
  // The threads hold a reference to store, and the count of 8 times 5 is final once they have all
  // ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(store->List().size(), 40u);
  EXPECT_EQ(Open()->List(), store->List());
}

}  // namespace
}  // namespace tavrel::localrepo
