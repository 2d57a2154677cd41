/*
 * Exercises the stored record of a repository creation on two levels: the free functions that
 * encode, decode, validate and digest it, and the Store that moves it from state to state on disk.
 * The Store tests share a fixture with a temporary folder and a fake clock, so timestamps can be
 * compared as exact text. A flow test creates the operation, registers a request identifier, may
 * build the ticket for it, and then applies a result carrying that same identifier. Many tests
 * read the record file before and after a call, because a refused or repeated call must leave its
 * bytes as they were.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/provisioning/detail.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/provisioning/provisioning_test_support.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::provisioning::testing::kOp;
using ::tavrel::provisioning::testing::kRepoID;
using ::tavrel::provisioning::testing::kReq1;
using ::tavrel::provisioning::testing::kReq2;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Used where a flow has already spent kReq1 and kReq2. An identifier registered for one ticket
// type is refused for another, so each step of a flow needs its own.
constexpr char kReq3[] = "3e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e53";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the text the timestamp checks
    // expect. Changing it breaks those literals.
    clock_ = std::make_shared<base::FakeClock>(base::WallTime(std::chrono::seconds(1'700'000'000)));
    // Nothing here creates "data" first, so New has to make the parent folder as well.
    auto s = Store::New(dir_.path() / "data" / "repository-provisioning", clock_);
    // GoogleTest skips the test body after a fatal failure in SetUp, so no test goes on to use a
    // null store_.
    ASSERT_THAT(s, IsOk());
    store_ = *s;
  }

  // Builds the path from the text as given, so the identifier must be in the canonical lowercase,
  // hyphenated spelling that the store uses for its file names.
  fs::path File(const std::string& id = kOp) const { return store_->root() / (id + ".json"); }

  // Uses EXPECT because the ASSERT macros only work in functions returning void; after a failure
  // the caller gets an empty Operation. The 1234 bytes and 7 paths come back later as the payload
  // of the preflight ticket.
  Operation Create(const std::string& id = kOp) {
    auto op = store_->CreateValidated(id, "client-1", "/home/u/Project", "Project", 1234, 7);
    EXPECT_THAT(op, IsOk());
    return op ? *op : Operation{};
  }

  // Builds a success envelope for kOp only; result_json is raw JSON text and goes in unparsed. The
  // fixed default for completed matters: two calls with equal arguments give the same digest,
  // which lets a test recompute the digest the store saved.
  v1::Result Answer(std::string_view type, const std::string& req, std::string result_json,
                    std::string completed = "2026-01-02T03:04:05Z") {
    v1::Result r;
    r.Schema = std::string(v1::kSchema);
    r.OperationID = kOp;
    r.RequestID = req;
    r.Type = std::string(type);
    r.Status = "ok";
    r.CompletedAt = std::move(completed);
    r.Result = std::move(result_json);
    return r;
  }

  // Starts from an Answer with an empty result, since an error envelope carries an error body
  // instead. Two calls with the same arguments are equal, so the second counts as a repeat of the
  // first.
  v1::Result Refusal(std::string_view type, const std::string& req) {
    v1::Result r = Answer(type, req, "");
    r.Status = "error";
    r.Error = v1::ErrorBody{.Code = "QUOTA", .Message = "no room", .Details = {{"b", "2"}, {"a", "1"}}};
    return r;
  }

  // Drives a new operation to "repository_ready".
  void ToRepositoryReady() {
    // Goes straight to the repository request: the preflight is optional, as local_validated is an
    // accepted source state. This uses up kReq1, so callers continue with kReq2 or kReq3.
    Create();
    // A failing ASSERT leaves only this helper; the calling test still runs on.
    ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
    ASSERT_THAT(store_->ApplyRepositoryResult(
                    Answer(v1::kCreateRepository, kReq1,
                           R"({"repo_id":")" + std::string(kRepoID) + R"(","repo_url":"svn+ssh://h/r"})")),
                IsOk());
  }

  // Drives a new operation to "active" with revision 3 and 7 paths.
  void ToActive() {
    ToRepositoryReady();
    ASSERT_THAT(store_->StartInitialCommit(kOp, kReq2), IsOk());
    // Has to come before the acknowledgement, which is accepted only once the snapshot is
    // published.
    ASSERT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 3, 7), IsOk());
    ASSERT_THAT(store_->ApplyInitialCommitResult(Answer(v1::kInitialCommit, kReq2, R"({"acknowledged":true})")),
                IsOk());
  }

  // Declared first and therefore destroyed last, after the store that keeps its files inside it.
  TempDir dir_;
  // Shared with the store, so Advance changes the time it stamps next.
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<Store> store_;
};

// Compares whole documents as literals, which pins the member order, the two-space indent, the
// escaping and the final newline. The first record fills the optional members, the second leaves
// most of them unset.
TEST(OperationJSON, WritesEveryMemberInOrderAndLeavesOutEmptyOnes) {
  Operation op;
  op.Schema = kSchema;
  op.OperationID = kOp;
  op.ClientID = "c";
  op.LocalPath = "/p";
  op.Name = "n<&>";
  op.State = "active";
  op.RepoID = "r";
  op.RepoURL = "svn+ssh://h/r";
  op.Revision = 4;
  op.Paths = 2;
  op.SnapshotBytes = 10;
  op.SnapshotPaths = 3;
  op.Requests[kReq1] = RequestRecord{.Type = "INITIAL_COMMIT",
                                     .Status = "error",
                                     .ResultDigest = "ab",
                                     .Error = v1::ErrorBody{.Code = "X", .Message = "m", .Details = {{"z", "1"}}}};
  // Has neither digest nor error, and both members are then missing from the output instead of
  // appearing as empty values.
  op.Requests[kReq2] = RequestRecord{.Type = "CREATE_REPOSITORY", .Status = "ok"};
  op.CreatedAt = "2026-01-01T00:00:00Z";
  op.UpdatedAt = "2026-01-01T00:00:01.5Z";
  op.Archive = ArchiveImport{.Source = "/s.dump",
                             .Target = "/t",
                             .Size = 9,
                             .Modified = "m",
                             .Digest = "d",
                             .LoadedUUID = "u",
                             .Completed = true};
  EXPECT_EQ(detail::EncodeOperation(op), R"({
  "schema": "tavrel.provisioning/v1",
  "operation_id": "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01",
  "client_id": "c",
  "local_path": "/p",
  "name": "n\u003c\u0026\u003e",
  "state": "active",
  "repo_id": "r",
  "repo_url": "svn+ssh://h/r",
  "revision": 4,
  "paths": 2,
  "snapshot_bytes": 10,
  "snapshot_paths": 3,
  "requests": {
    "1e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e51": {
      "type": "INITIAL_COMMIT",
      "status": "error",
      "result_digest": "ab",
      "error": {
        "code": "X",
        "message": "m",
        "details": {
          "z": "1"
        }
      }
    },
    "2e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e52": {
      "type": "CREATE_REPOSITORY",
      "status": "ok"
    }
  },
  "created_at": "2026-01-01T00:00:00Z",
  "updated_at": "2026-01-01T00:00:01.5Z",
  "archive": {
    "source": "/s.dump",
    "target": "/t",
    "size": 9,
    "modified": "m",
    "digest": "d",
    "loaded_uuid": "u",
    "completed": true
  }
}
)");

  // Zero numbers are dropped just like empty strings: revision, paths and the snapshot counts
  // vanish, as do the empty requests map and a false "completed". In the file, a zero therefore
  // looks the same as a member that was never set.
  Operation bare;
  bare.Schema = kSchema;
  bare.OperationID = kOp;
  bare.ClientID = "c";
  bare.LocalPath = "/p";
  bare.Name = "n";
  bare.State = "local_validated";
  bare.CreatedAt = "t0";
  bare.UpdatedAt = "t1";
  bare.Archive = ArchiveImport{.Source = "/s", .Target = "/t", .Size = 1, .Modified = "m"};
  EXPECT_EQ(detail::EncodeOperation(bare), R"({
  "schema": "tavrel.provisioning/v1",
  "operation_id": "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01",
  "client_id": "c",
  "local_path": "/p",
  "name": "n",
  "state": "local_validated",
  "created_at": "t0",
  "updated_at": "t1",
  "archive": {
    "source": "/s",
    "target": "/t",
    "size": 1,
    "modified": "m"
  }
}
)");

  // The byte form reads back to the same record.
  auto back = detail::DecodeOperation(detail::EncodeOperation(op));
  ASSERT_THAT(back, IsOk());
  // Comparing the encodings covers each member that was written without needing an equality
  // operator on Operation.
  EXPECT_EQ(detail::EncodeOperation(*back), detail::EncodeOperation(op));
}

TEST(OperationJSON, ReadsLenientlyWithoutSizeCap) {
  // Unknown members anywhere are ignored; a record beyond the default 1 MiB
  // decoding cap still reads.
  std::string big(2 << 20, 'x');
  // The name is 2 << 20 = 2,097,152 bytes, twice the default cap. Unknown members sit both at the
  // top level ("future") and inside a request ("later"). The text has no operation_id either, yet
  // it decodes: decoding checks the form, while ValidateOperation checks the rules.
  auto op = detail::DecodeOperation(R"({"schema":"tavrel.provisioning/v1","future":{"a":[1,2]},"name":")" + big +
                                    R"(","requests":{")" + kReq1 +
                                    R"(":{"type":"STORAGE_PREFLIGHT","status":"ok","later":1}},"archive":null})");
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->Name.size(), big.size());
  EXPECT_EQ(op->Requests.at(kReq1).Status, "ok");
  // A JSON null means no archive at all. Reading it as an empty ArchiveImport would produce a
  // record that validation refuses for its blank paths.
  EXPECT_FALSE(op->Archive.has_value());

  // Leniency ends at the types: a quoted 3 is not converted, 1.5 is not cut down to 1, and the top
  // level has to be an object. The first two errors name the member at fault.
  EXPECT_THAT(detail::DecodeOperation(R"({"revision":"3"})"), FailsContaining("revision"));
  EXPECT_THAT(detail::DecodeOperation(R"({"paths":1.5})"), FailsContaining("paths"));
  EXPECT_THAT(detail::DecodeOperation("[1]"), FailsContaining("not an object"));
}

// Takes the smallest valid record and applies one change per case, so an error can only stem from
// that change.
TEST(ValidateOperation, AppliesEachInvariantInOrder) {
  // The timestamps stay empty and the record still passes, so validation does not depend on them.
  auto valid = [] {
    Operation op;
    op.Schema = kSchema;
    op.OperationID = kOp;
    op.ClientID = "c";
    op.LocalPath = "/p";
    op.Name = "n";
    op.State = "local_validated";
    return op;
  };
  // Case order carries no meaning, as each change works on its own record. The error pointer must
  // not be null, because the loop builds a std::string from it.
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    const char* error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Operation&) {}, ""},
      {"schema", [](Operation& o) { o.Schema = "tavrel.provisioning/v2"; },
       R"(unsupported provisioning schema "tavrel.provisioning/v2")"},
      {"schema before id",
       [](Operation& o) {
         // Two faults at once: the expected schema message shows that the schema is checked before
         // the identifier.
         o.Schema = "";
         o.OperationID = "x";
       },
       "unsupported provisioning schema"},
      {"operation id", [](Operation& o) { o.OperationID = "nope"; }, "invalid operation_id: invalid UUID"},
      {"braced id accepted", [](Operation& o) { o.OperationID = std::string("{") + kOp + "}"; }, ""},
      {"client", [](Operation& o) { o.ClientID = ""; }, "invalid provisioning identity or path"},
      {"name", [](Operation& o) { o.Name = ""; }, "invalid provisioning identity or path"},
      {"relative path", [](Operation& o) { o.LocalPath = "p"; }, "invalid provisioning identity or path"},
      {"archive source",
       [](Operation& o) { o.Archive = ArchiveImport{.Source = "s", .Target = "/t", .Size = 1, .Modified = "m"}; },
       "invalid archive import state"},
      {"archive size",
       [](Operation& o) { o.Archive = ArchiveImport{.Source = "/s", .Target = "/t", .Size = 0, .Modified = "m"}; },
       "invalid archive import state"},
      {"archive modified", [](Operation& o) { o.Archive = ArchiveImport{.Source = "/s", .Target = "/t", .Size = 1}; },
       "invalid archive import state"},
      {"completed without uuid",
       [](Operation& o) {
         // The other members are valid, so the refusal comes from Completed alone: an archive may
         // count as completed only when the loaded UUID is recorded.
         o.Archive = ArchiveImport{.Source = "/s", .Target = "/t", .Size = 1, .Modified = "m", .Completed = true};
       },
       "invalid archive import state"},
      {"loaded uuid",
       [](Operation& o) {
         // An empty LoadedUUID is fine while the archive is not loaded; once it is set it has to
         // parse as a UUID.
         o.Archive = ArchiveImport{.Source = "/s", .Target = "/t", .Size = 1, .Modified = "m", .LoadedUUID = "u"};
       },
       "invalid loaded archive UUID"},
      {"state", [](Operation& o) { o.State = "done"; }, R"(unsupported provisioning state "done")"},
      {"identity",
       [](Operation& o) {
         // Sets just one half of the identity. A repo_id without a repo_url is not enough.
         o.State = "repository_ready";
         o.RepoID = "r";
       },
       "state repository_ready requires repository identity"},
      {"abandoned identity",
       [](Operation& o) {
         // The mirror case, a URL without an identifier. Even the abandoned state must still say
         // which repository it refers to.
         o.State = "abandoned";
         o.RepoURL = "u";
       },
       "state abandoned requires repository identity"},
      {"negative revision",
       [](Operation& o) {
         // Both halves of the identity are filled in so that validation gets past that check and
         // reaches the revision.
         o.State = "active";
         o.RepoID = "r";
         o.RepoURL = "u";
         o.Revision = -1;
       },
       "state active requires published revision"},
      {"revision zero with paths",
       [](Operation& o) {
         // Revision is left at zero while two paths are claimed. Revision zero stands for an empty
         // snapshot, so the two contradict each other.
         o.State = "initial_snapshot_published";
         o.RepoID = "r";
         o.RepoURL = "u";
         o.Paths = 2;
       },
       "state initial_snapshot_published has non-empty revision-zero snapshot"},
      {"empty published snapshot",
       [](Operation& o) {
         // Revision 0 with 0 paths is valid, unlike the case above: this is how a published empty
         // folder looks.
         o.State = "active";
         o.RepoID = "r";
         o.RepoURL = "u";
       },
       ""},
      {"request id", [](Operation& o) { o.Requests["r1"] = {.Type = "INITIAL_COMMIT", .Status = "ok"}; },
       R"(invalid stored request_id "r1")"},
      {"request type", [](Operation& o) { o.Requests[kReq1] = {.Type = "DELETE_REPOSITORY", .Status = "ok"}; },
       R"(invalid stored request type "DELETE_REPOSITORY")"},
      {"request status", [](Operation& o) { o.Requests[kReq1] = {.Type = "INITIAL_COMMIT", .Status = "done"}; },
       R"(invalid stored request status "done")"},
  };
  for (const auto& c : cases) {
    // Puts the case name into failure messages, which would otherwise all point at the same line.
    SCOPED_TRACE(c.name);
    Operation op = valid();
    c.change(op);
    if (std::string(c.error).empty()) {
      EXPECT_THAT(ValidateOperation(op), IsOk());
    } else {
      // Matches part of the message, so a case may give just the start, as "schema before id"
      // does.
      EXPECT_THAT(ValidateOperation(op), FailsContaining(c.error));
    }
  }
}

// Spells out the exact text that gets hashed. The store keeps this digest for answered requests,
// so a change to member order or escaping would stop a resent result from matching a digest saved
// earlier.
TEST(ResultDigest, CoversTheCompactEnvelopeWithEscapesAndSortedDetails) {
  v1::Result r;
  r.Schema = "tavrel.control/v1";
  r.OperationID = kOp;
  r.RequestID = kReq1;
  r.Type = "STORAGE_PREFLIGHT";
  r.Status = "ok";
  r.CompletedAt = "2026-01-02T03:04:05.25Z";
  r.Result = "{ \"available_bytes\" : 1.50e3,\n \"note\": \"a<b>&c\u2028\" }";
  auto text = detail::CompactResultText(r);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"schema":"tavrel.control/v1","operation_id":"0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01",)"
                   R"("request_id":"1e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e51","type":"STORAGE_PREFLIGHT","status":"ok",)"
                   R"("completed_at":"2026-01-02T03:04:05.25Z","result":{"available_bytes":1.50e3,)"
                   R"("note":"a\u003cb\u003e\u0026c\u2028"}})");
  auto digest = detail::ResultDigest(r);
  ASSERT_THAT(digest, IsOk());
  EXPECT_EQ(*digest, base::Sha256Hex(*text));

  // Keeps the identity and time of r and swaps the result for an error. An empty Result leaves the
  // "result" member out altogether.
  v1::Result e = r;
  e.Status = "error";
  e.Result = "";
  // The details are listed with zeta first and expected with alpha first, so the digest does not
  // depend on the order in which they were given. Code, message and detail values are each escaped
  // as well.
  e.Error = v1::ErrorBody{.Code = "C&", .Message = "m\u2029", .Details = {{"zeta", "1"}, {"alpha", "<2>"}}};
  auto etext = detail::CompactResultText(e);
  ASSERT_THAT(etext, IsOk());
  EXPECT_EQ(*etext,
            R"({"schema":"tavrel.control/v1","operation_id":"0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01",)"
            R"("request_id":"1e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e51","type":"STORAGE_PREFLIGHT","status":"error",)"
            R"("completed_at":"2026-01-02T03:04:05.25Z","error":{"code":"C\u0026","message":"m\u2029",)"
            R"("details":{"alpha":"\u003c2\u003e","zeta":"1"}}})");
}

TEST_F(StoreTest, NewCreatesAnOwnerOnlyFolderAndRefusesRelativeRoots) {
  struct stat st {};
  ASSERT_EQ(::stat(store_->root().c_str(), &st), 0);
  // The mask keeps the permission bits only, dropping the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(store_->root(), dir_.path() / "data" / "repository-provisioning");
  EXPECT_THAT(Store::New("relative/dir"), FailsWith("provisioning store root must be absolute"));
  // A regular file in the place of a parent folder makes creation fail for root too, which a
  // permission-based setup would not.
  WriteFile(dir_ / "file", "x");
  EXPECT_THAT(Store::New(dir_ / "file" / "sub"), FailsContaining("create provisioning store: "));
}

TEST_F(StoreTest, CreateWritesAPrivateRecordAndGetReadsIt) {
  // Client and name are padded with blanks and a tab, and the path holds a "." step and a trailing
  // slash. The checks below expect the trimmed and normalised values, both in the returned copy
  // and in the file.
  auto op = store_->CreateValidated(kOp, "  client-1 ", "/home/u/./Project/", " Project\t", 1234, 7);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->State, "local_validated");
  EXPECT_EQ(op->ClientID, "client-1");
  EXPECT_EQ(op->Name, "Project");
  EXPECT_EQ(op->LocalPath, "/home/u/Project");
  EXPECT_EQ(op->CreatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(op->UpdatedAt, op->CreatedAt);
  EXPECT_TRUE(op->Requests.empty());

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The file holds exactly the encoder's output, with nothing before or after it.
  EXPECT_EQ(ReadFile(File()), detail::EncodeOperation(*op));
  // Listing the folder also proves that writing the record left no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_->root())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre(std::string(kOp) + ".json"));

  auto got = store_->Get(kOp);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(detail::EncodeOperation(*got), detail::EncodeOperation(*op));
  // Any spelling of the identifier names the same record.
  auto upper = store_->Get("0B7F6C1E3A524C559D0E6F2F1F0B9A01");
  ASSERT_THAT(upper, IsOk());
  EXPECT_EQ(upper->OperationID, kOp);

  // Well formed but never created, so the failure has to be "not found" and not a complaint about
  // the identifier. Callers can tell a free identifier from an unreadable record by this.
  auto missing = store_->Get("5e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e55");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// Breaks one input per call and keeps the others good, so each message belongs to a single rule.
// Text made of blanks counts as missing, because trimming comes before the check.
TEST_F(StoreTest, CreateRefusesBadInputs) {
  EXPECT_THAT(store_->CreateValidated("x", "c", "/p", "n", 0, 0), FailsContaining("operation_id must be UUID: "));
  EXPECT_THAT(store_->CreateValidated(kOp, " ", "/p", "n", 0, 0), FailsWith("client_id and name are required"));
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "\n", 0, 0), FailsWith("client_id and name are required"));
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "p", "n", 0, 0), FailsWith("local_path must be absolute"));
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", -1, 0), FailsWith("snapshot size cannot be negative"));
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 0, -1), FailsWith("snapshot size cannot be negative"));
  // An archive part the record invariants refuse is never written.
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 1, 1,
                                      ArchiveImport{.Source = "rel", .Target = "/t", .Size = 1, .Modified = "m"}),
              FailsWith("invalid archive import state"));
  // Covers the refusals above that used kOp: each was rejected before anything reached the disk.
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(StoreTest, CreateIsIdempotentWhateverTheStateAndRefusesOtherParameters) {
  const ArchiveImport archive{.Source = "/d/a.dump", .Target = "/t", .Size = 5, .Modified = "2026-01-01T00:00:00Z"};
  ASSERT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 5, 1, archive), IsOk());
  // Moves the record past its first state, so the repeated creation below meets an operation
  // already under way.
  ASSERT_THAT(store_->RequestStoragePreflight(kOp, kReq1), IsOk());
  const std::string stored = ReadFile(File());
  // Makes a needless rewrite visible: a new updated_at would differ by five seconds and break the
  // byte comparison.
  clock_->Advance(std::chrono::seconds(5));

  // The same parameters in another spelling: " c", "/p/" and "n " become c, /p and n before they
  // are compared. The caller gets the record in its current state, not one reset to
  // local_validated.
  auto again = store_->CreateValidated(kOp, " c", "/p/", "n ", 5, 1, archive);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->State, "storage_preflight_requested");
  EXPECT_EQ(ReadFile(File()), stored);

  struct Case {
    const char* name;
    std::string client, path, repo_name;
    int64_t bytes, paths;
    std::optional<ArchiveImport> archive;
  };
  // Works on a copy of the archive, so each row differs from the stored parameters in one field
  // only.
  auto with = [&](std::function<void(ArchiveImport&)> f) {
    ArchiveImport a = archive;
    f(a);
    return std::optional<ArchiveImport>(a);
  };
  const std::vector<Case> cases = {
      {"client", "c2", "/p", "n", 5, 1, archive},
      {"path", "c", "/q", "n", 5, 1, archive},
      {"name", "c", "/p", "m", 5, 1, archive},
      {"bytes", "c", "/p", "n", 6, 1, archive},
      {"paths", "c", "/p", "n", 5, 2, archive},
      {"no archive", "c", "/p", "n", 5, 1, std::nullopt},
      {"source", "c", "/p", "n", 5, 1, with([](ArchiveImport& a) { a.Source = "/d/b.dump"; })},
      {"target", "c", "/p", "n", 5, 1, with([](ArchiveImport& a) { a.Target = "/u"; })},
      {"size", "c", "/p", "n", 5, 1, with([](ArchiveImport& a) { a.Size = 6; })},
      {"modified", "c", "/p", "n", 5, 1, with([](ArchiveImport& a) { a.Modified = "2026-01-01T00:00:01Z"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(store_->CreateValidated(kOp, c.client, c.path, c.repo_name, c.bytes, c.paths, c.archive),
                FailsWith("operation_id already exists with different parameters"));
  }
  // The digest and later archive fields play no part in the comparison.
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 5, 1, with([](ArchiveImport& a) { a.Digest = "ff"; })),
              IsOk());
  // Also shows that the accepted call did not save its Digest of "ff": a repeated creation returns
  // the record and updates nothing.
  EXPECT_EQ(ReadFile(File()), stored);
}

TEST_F(StoreTest, CreateReturnsReadErrorsOtherThanNotFound) {
  // A damaged record must stop the creation. Treating it as absent would overwrite whatever could
  // still be recovered from it.
  WriteFile(File(), "{not json");
  EXPECT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 0, 0),
              FailsContaining("decode provisioning operation: json:"));
  EXPECT_EQ(ReadFile(File()), "{not json");
}

// Follows one operation from local_validated to active through three requests, checking the
// ticket, the state and the request status on the way.
TEST_F(StoreTest, TheWholeCreateConversationMovesThroughEveryState) {
  Create();
  auto pre = store_->RequestStoragePreflight(kOp, kReq1);
  ASSERT_THAT(pre, IsOk());
  EXPECT_EQ(pre->State, "storage_preflight_requested");
  // Registering only notes that an answer is awaited; the status changes when a result is applied.
  EXPECT_EQ(pre->Requests.at(kReq1).Status, "pending");

  auto t1 = store_->StoragePreflightTicket(kOp, kReq1);
  ASSERT_THAT(t1, IsOk());
  EXPECT_EQ(t1->Type, "STORAGE_PREFLIGHT");
  EXPECT_EQ(t1->ClientID, "client-1");
  EXPECT_EQ(t1->OperationID, kOp);
  EXPECT_EQ(t1->RequestID, kReq1);
  // The figures are those passed to Create, read back from the stored record.
  EXPECT_EQ(t1->Payload, R"({"content_bytes":1234,"paths":7})");
  // 1500 ms take 22:13:20 to 22:13:21.5, and the fraction is written without trailing zeros.
  clock_->Advance(std::chrono::milliseconds(1500));
  auto resend = store_->StoragePreflightTicket(kOp, kReq1);
  ASSERT_THAT(resend, IsOk());
  EXPECT_EQ(resend->CreatedAt, "2023-11-14T22:13:21.5Z");
  // Evens out the one member that follows the clock, so the comparison shows that the rest of a
  // rebuilt ticket is identical.
  resend->CreatedAt = t1->CreatedAt;
  EXPECT_EQ(*v1::MarshalTicket(*resend), *v1::MarshalTicket(*t1));

  auto approved = store_->ApplyStoragePreflightResult(
      Answer(v1::kStoragePreflight, kReq1, R"({"available_bytes":10,"required_bytes":5})"));
  ASSERT_THAT(approved, IsOk());
  EXPECT_EQ(approved->State, "storage_approved");
  EXPECT_EQ(approved->Requests.at(kReq1).Status, "ok");
  // Recomputes the digest from an equal Answer, which works because its completion time is fixed.
  EXPECT_EQ(
      approved->Requests.at(kReq1).ResultDigest,
      *detail::ResultDigest(Answer(v1::kStoragePreflight, kReq1, R"({"available_bytes":10,"required_bytes":5})")));
  // Once answered, a preflight ticket can no longer be built. The repository ticket below behaves
  // differently.
  EXPECT_THAT(store_->StoragePreflightTicket(kOp, kReq1),
              FailsWith("pending STORAGE_PREFLIGHT request is not registered"));

  ASSERT_THAT(store_->RequestRepository(kOp, kReq2), IsOk());
  auto t2 = store_->CreateRepositoryTicket(kOp, kReq2);
  ASSERT_THAT(t2, IsOk());
  EXPECT_EQ(t2->Payload, R"({"name":"Project"})");
  auto ready = store_->ApplyRepositoryResult(Answer(
      v1::kCreateRepository, kReq2, R"({"repo_id":")" + std::string(kRepoID) + R"(","repo_url":"svn+ssh://h/r"})"));
  ASSERT_THAT(ready, IsOk());
  EXPECT_EQ(ready->State, "repository_ready");
  EXPECT_EQ(ready->RepoID, kRepoID);
  EXPECT_EQ(ready->RepoURL, "svn+ssh://h/r");
  // A CREATE_REPOSITORY ticket stays buildable after its answer.
  EXPECT_THAT(store_->CreateRepositoryTicket(kOp, kReq2), IsOk());

  ASSERT_THAT(store_->StartInitialCommit(kOp, kReq3), IsOk());
  // The payload carries the revision and path count, which are known only after publication, so
  // asking for the ticket earlier is a transition error.
  EXPECT_THAT(store_->InitialCommitTicket(kOp, kReq3),
              FailsWith("invalid provisioning transition initial_commit_in_progress -> initial_snapshot_published"));
  // Publishes 8 paths although 7 were declared at creation. The two are not compared, and the
  // ticket reports the published number.
  auto published = store_->MarkInitialSnapshotPublished(kOp, kReq3, 1, 8);
  ASSERT_THAT(published, IsOk());
  EXPECT_EQ(published->State, "initial_snapshot_published");
  // Publication is a local step and leaves the request open; the server's acknowledgement closes
  // it.
  EXPECT_EQ(published->Requests.at(kReq3).Status, "pending");
  auto t3 = store_->InitialCommitTicket(kOp, kReq3);
  ASSERT_THAT(t3, IsOk());
  EXPECT_EQ(t3->Payload, R"({"repo_id":"9a8b7c6d-1111-4222-8333-444455556666","revision":1,"paths":8})");
  auto active = store_->ApplyInitialCommitResult(Answer(v1::kInitialCommit, kReq3, R"({"acknowledged":true})"));
  ASSERT_THAT(active, IsOk());
  EXPECT_EQ(active->State, "active");
  // Answered requests stay in the record, so a late repeat of an earlier result can still be
  // recognised.
  EXPECT_EQ(active->Requests.size(), 3u);

  auto back = store_->Get(kOp);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(detail::EncodeOperation(*back), detail::EncodeOperation(*active));
}

TEST_F(StoreTest, RegisteringIsIdempotentPerTypeAndFollowsTheSourceStates) {
  Create();
  ASSERT_THAT(store_->RequestStoragePreflight(kOp, kReq1), IsOk());
  const std::string stored = ReadFile(File());
  clock_->Advance(std::chrono::seconds(3));
  // Same identifier, same type: no change, not even updated_at, whatever the state.
  auto same = store_->RequestStoragePreflight(kOp, std::string(kReq1));
  ASSERT_THAT(same, IsOk());
  // Still the creation time, although the clock is three seconds further on.
  EXPECT_EQ(same->UpdatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(ReadFile(File()), stored);

  // The transition would be invalid as well, as the same call with kReq2 shows below, so the clash
  // of identifiers is checked before the state.
  EXPECT_THAT(store_->RequestRepository(kOp, kReq1), FailsWith("request_id already used for another ticket type"));
  EXPECT_THAT(store_->RequestStoragePreflight(kOp, "r-2"), FailsContaining("request_id must be UUID: invalid UUID"));
  // A second preflight cannot be opened while the first is pending: the state does not lead back
  // to itself.
  EXPECT_THAT(store_->RequestStoragePreflight(kOp, kReq2),
              FailsWith("invalid provisioning transition storage_preflight_requested -> storage_preflight_requested"));
  EXPECT_THAT(store_->RequestRepository(kOp, kReq2),
              FailsWith("invalid provisioning transition storage_preflight_requested -> provisioning_requested"));
  EXPECT_THAT(store_->StartInitialCommit(kOp, kReq2),
              FailsWith("invalid provisioning transition storage_preflight_requested -> initial_commit_in_progress"));
  EXPECT_THAT(store_->CreateRepositoryTicket(kOp, kReq2), FailsWith("CREATE_REPOSITORY request is not registered"));
  // One comparison for the whole group of refusals above.
  EXPECT_EQ(ReadFile(File()), stored);

  // A refused preflight may be retried under a new identifier; the history stays.
  ASSERT_THAT(store_->ApplyStoragePreflightResult(Refusal(v1::kStoragePreflight, kReq1)), IsOk());
  // This is kReq2 in uppercase. The store keeps the canonical form, which is why the lookups by
  // kReq2 below find it.
  auto retry = store_->RequestStoragePreflight(kOp, "2E4B1A9C-5A2B-4C3D-8E9F-0A1B2C3D4E52");
  ASSERT_THAT(retry, IsOk());
  EXPECT_EQ(retry->State, "storage_preflight_requested");
  // The start time of 22:13:20 plus the three seconds advanced above.
  EXPECT_EQ(retry->UpdatedAt, "2023-11-14T22:13:23Z");
  EXPECT_EQ(retry->Requests.at(kReq1).Status, "error");
  EXPECT_EQ(retry->Requests.at(kReq2).Status, "pending");
  // The server echoes the canonical spelling, which finds the request.
  EXPECT_THAT(store_->StoragePreflightTicket(kOp, kReq2), IsOk());
}

TEST_F(StoreTest, AResultIsAppliedOnceAndARepeatIsRecognised) {
  Create();
  ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
  // Kept in a constant so that the very same envelope can be sent twice.
  const v1::Result refusal = Refusal(v1::kCreateRepository, kReq1);
  auto failed = store_->ApplyRepositoryResult(refusal);
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->State, "repository_request_failed");
  // Refers into the returned copy, which stays alive and unchanged to the end of the test.
  const RequestRecord& req = failed->Requests.at(kReq1);
  EXPECT_EQ(req.Status, "error");
  ASSERT_TRUE(req.Error.has_value());
  EXPECT_EQ(req.Error->Code, "QUOTA");
  EXPECT_EQ(req.Error->Details.at("a"), "1");
  EXPECT_EQ(req.ResultDigest, *detail::ResultDigest(refusal));
  const std::string stored = ReadFile(File());

  // Any rewrite caused by the repeat would now carry a later updated_at and show up in the bytes.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_THAT(store_->ApplyRepositoryResult(refusal), IsOk());
  EXPECT_EQ(ReadFile(File()), stored);

  // Only the completion time differs, yet this is a conflict: the digest covers the whole
  // envelope, so the same refusal with another time counts as a different answer.
  v1::Result later = refusal;
  later.CompletedAt = "2026-01-02T03:04:06Z";
  EXPECT_THAT(store_->ApplyRepositoryResult(later), FailsWith("conflicting result for an already completed request"));
  EXPECT_EQ(ReadFile(File()), stored);
}

TEST_F(StoreTest, ResultsAreCheckedBeforeTheRecordChanges) {
  Create();
  ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
  const std::string stored = ReadFile(File());
  struct Case {
    const char* name;
    std::function<base::Result<Operation>()> apply;
    const char* error;
  };
  // The lambdas run later, in the loop, against one shared record. That works because each is
  // refused and leaves the record as it was for the next.
  const std::vector<Case> cases = {
      {"no url",
       [&] { return store_->ApplyRepositoryResult(Answer(v1::kCreateRepository, kReq1, R"({"repo_id":"r"})")); },
       "CREATE_REPOSITORY result requires repo_id and repo_url"},
      {"unknown result member",
       [&] {
         // The extra member x is an error here: server results are decoded strictly, whereas
         // stored records ignore members they do not know.
         return store_->ApplyRepositoryResult(
             Answer(v1::kCreateRepository, kReq1, R"({"repo_id":"r","repo_url":"u","x":1})"));
       },
       "unknown field"},
      {"wrong family", [&] { return store_->ApplyStoragePreflightResult(Refusal(v1::kCreateRepository, kReq1)); },
       "expected STORAGE_PREFLIGHT result"},
      {"wrong family 2", [&] { return store_->ApplyInitialCommitResult(Refusal(v1::kCreateRepository, kReq1)); },
       "expected INITIAL_COMMIT result"},
      {"unregistered request", [&] { return store_->ApplyRepositoryResult(Refusal(v1::kCreateRepository, kReq2)); },
       "result does not match a registered request"},
      {"request of another type",
       [&] {
         // The type fits the method being called, so the first check passes; the refusal comes
         // from the record, where kReq1 is registered as CREATE_REPOSITORY.
         v1::Result r = Refusal(v1::kStoragePreflight, kReq1);
         return store_->ApplyStoragePreflightResult(r);
       },
       "result does not match a registered request"},
      {"invalid envelope",
       [&] {
         v1::Result r = Refusal(v1::kCreateRepository, kReq1);
         // The rest of the envelope is well formed, so the bad time alone causes the refusal.
         r.CompletedAt = "yesterday";
         return store_->ApplyRepositoryResult(r);
       },
       "invalid completed_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.apply(), FailsContaining(c.error));
    // Checked after each case, so a write is pinned to the case that caused it.
    EXPECT_EQ(ReadFile(File()), stored);
  }
}

TEST_F(StoreTest, APendingResultOutsideItsWaitingStateIsATransitionError) {
  ToRepositoryReady();
  // Publication is left out on purpose, which keeps the operation in initial_commit_in_progress.
  ASSERT_THAT(store_->StartInitialCommit(kOp, kReq2), IsOk());
  // The import has not published yet: the acknowledgement cannot apply.
  EXPECT_THAT(store_->ApplyInitialCommitResult(Answer(v1::kInitialCommit, kReq2, R"({"acknowledged":true})")),
              FailsWith("invalid provisioning transition initial_commit_in_progress -> active"));
  auto op = store_->Get(kOp);
  ASSERT_THAT(op, IsOk());
  // A digest saved here could make the same acknowledgement look already handled when it arrives
  // again after publication.
  EXPECT_EQ(op->Requests.at(kReq2).ResultDigest, "");
}

TEST_F(StoreTest, InitialImportFailureAndPublicationFollowTheirRules) {
  ToRepositoryReady();
  // The operation is ready, but kReq2 is not registered until StartInitialCommit runs.
  EXPECT_THAT(store_->FailInitialCommit(kOp, kReq2, "c", "m"), FailsWith("INITIAL_COMMIT request is not registered"));
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 1, 1),
              FailsWith("INITIAL_COMMIT request is not registered"));
  ASSERT_THAT(store_->StartInitialCommit(kOp, kReq2), IsOk());

  EXPECT_THAT(store_->FailInitialCommit(kOp, kReq2, " ", "m"), FailsWith("failure code and message are required"));
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, -1, 0),
              FailsWith("revision and paths cannot be negative"));
  // The same rule that ValidateOperation applies to a stored record, here caught on the arguments.
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 0, 3),
              FailsWith("revision zero is valid only for an empty snapshot"));

  auto failed = store_->FailInitialCommit(kOp, kReq2, " IMPORT ", " disk full\n");
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->State, "initial_commit_failed");
  EXPECT_EQ(failed->Requests.at(kReq2).Status, "error");
  EXPECT_EQ(failed->Requests.at(kReq2).Error->Message, "disk full");
  // A failure reported locally has no server envelope behind it, so there is nothing to digest.
  EXPECT_EQ(failed->Requests.at(kReq2).ResultDigest, "");
  const std::string stored = ReadFile(File());
  // Matches the first call once that one's blanks are trimmed, so it is a repeat and writes
  // nothing. Such repeats are recognised by code and message, as there is no digest.
  EXPECT_THAT(store_->FailInitialCommit(kOp, kReq2, "IMPORT", "disk full"), IsOk());
  EXPECT_EQ(ReadFile(File()), stored);
  EXPECT_THAT(store_->FailInitialCommit(kOp, kReq2, "IMPORT", "other"),
              FailsWith("conflicting failure for an already completed request"));
  // A failed attempt cannot be published later under its old identifier; the retry below registers
  // a new one.
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 1, 1),
              FailsWith("invalid provisioning transition initial_commit_failed -> initial_snapshot_published"));

  // A new attempt publishes an empty folder: revision zero with no paths.
  ASSERT_THAT(store_->StartInitialCommit(kOp, kReq3), IsOk());
  auto empty = store_->MarkInitialSnapshotPublished(kOp, kReq3, 0, 0);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->State, "initial_snapshot_published");
  // The same revision and path count are accepted again as a repeat.
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq3, 0, 0), IsOk());
  // Revision 2 with 0 paths passes the number checks, so the call gets as far as the state. It
  // differs from what was published and is refused there.
  EXPECT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq3, 2, 0),
              FailsWith("invalid provisioning transition initial_snapshot_published -> initial_snapshot_published"));
  // After publication the import can no longer be failed locally; only the server's refusal,
  // applied below, leads back to initial_commit_failed.
  EXPECT_THAT(store_->FailInitialCommit(kOp, kReq3, "c", "m"),
              FailsWith("invalid provisioning transition initial_snapshot_published -> initial_commit_failed"));

  // The server refuses the acknowledgement: back to failed, retry allowed.
  auto refused = store_->ApplyInitialCommitResult(Refusal(v1::kInitialCommit, kReq3));
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(refused->State, "initial_commit_failed");
}

TEST_F(StoreTest, AbandoningNeedsTheRepositoryIdentityAndAnUnfinishedImport) {
  // No record exists yet, so any failure will do and the message is not pinned.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, kRepoID), ::testing::Not(IsOk()));
  Create();
  // The new record has no repository identifier, so a plain comparison would find the empty
  // argument equal to it. An operation without an identity must be refused all the same.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, ""),
              FailsWith("only an identified server repository can abandon initial import"));
  // Calls Create a second time for kOp, which works because repeating a creation with the same
  // parameters returns the existing record.
  ToRepositoryReady();
  EXPECT_THAT(store_->AbandonInitialImport(kOp, "other"),
              FailsWith("only an identified server repository can abandon initial import"));
  // Blanks around the identifier are trimmed before it is compared.
  auto gone = store_->AbandonInitialImport(kOp, std::string(" ") + kRepoID + " ");
  ASSERT_THAT(gone, IsOk());
  EXPECT_EQ(gone->State, "abandoned");
  // Abandoning twice succeeds, so a caller may repeat the call after losing the first answer.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, kRepoID), IsOk());
  EXPECT_THAT(store_->StartInitialCommit(kOp, kReq2),
              FailsWith("invalid provisioning transition abandoned -> initial_commit_in_progress"));
}

TEST_F(StoreTest, AbandonRefusesStatesBeforeTheRepositoryAndFinishedImports) {
  Create();
  ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
  ASSERT_THAT(store_->ApplyRepositoryResult(Refusal(v1::kCreateRepository, kReq1)), IsOk());
  // A failed request has no identity to match.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, kRepoID),
              FailsWith("only an identified server repository can abandon initial import"));

  // Clears the way for a second run under the same identifiers. Otherwise Create would hand back
  // the failed record, in which kReq1 is already answered.
  fs::remove(File());
  ToActive();
  // The identifier matches this time, so the refusal comes from the finished import, which has no
  // archive left to load.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, kRepoID), FailsWith("active import cannot be abandoned"));
}

TEST_F(StoreTest, AnActiveArchiveCreationIsAbandonedOnlyWhileItsArchiveIsPending) {
  // An archive creation whose dump was published but not loaded.
  ArchiveImport archive{.Source = "/d/a.dump", .Target = "/t", .Size = 5, .Modified = "m"};
  ASSERT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 5, 1, archive), IsOk());
  ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
  ASSERT_THAT(
      store_->ApplyRepositoryResult(Answer(
          v1::kCreateRepository, kReq1, R"({"repo_id":")" + std::string(kRepoID) + R"(","repo_url":"svn+ssh://h/r"})")),
      IsOk());
  ASSERT_THAT(store_->StartInitialCommit(kOp, kReq2), IsOk());
  ASSERT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 1, 1), IsOk());
  ASSERT_THAT(store_->ApplyInitialCommitResult(Answer(v1::kInitialCommit, kReq2, R"({"acknowledged":true})")), IsOk());
  // The state is active, as in the refused case of the test above. The difference is the archive,
  // whose Completed flag was never set, so the creation as a whole is still unfinished.
  auto gone = store_->AbandonInitialImport(kOp, kRepoID);
  ASSERT_THAT(gone, IsOk());
  EXPECT_EQ(gone->State, "abandoned");
}

TEST_F(StoreTest, ListOrdersByCreationThenIdentifierAndFailsOnAStrayRecord) {
  const std::string a = "aaaaaaaa-3a52-4c55-9d0e-6f2f1f0b9a01";
  const std::string b = "bbbbbbbb-3a52-4c55-9d0e-6f2f1f0b9a01";
  const std::string c = "cccccccc-3a52-4c55-9d0e-6f2f1f0b9a01";
  // c comes first in time but last by name; b and a then share one timestamp and are created in
  // reverse order. The expected c, a, b thus shows that time decides first and the identifier only
  // breaks ties.
  ASSERT_THAT(store_->CreateValidated(c, "x", "/p", "n", 0, 0), IsOk());
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_THAT(store_->CreateValidated(b, "x", "/p", "n", 0, 0), IsOk());
  ASSERT_THAT(store_->CreateValidated(a, "x", "/p", "n", 0, 0), IsOk());
  // Leftovers of interrupted writes and folders are not records.
  WriteFile(store_->root() / (a + ".json.5e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e55.tmp"), "{broken");
  // Ends in .json but is a folder, so the name alone does not make an entry a record.
  fs::create_directories(store_->root() / "archives.json");
  fs::create_directories(store_->root() / "archives" / "x");

  auto list = store_->List();
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> ids;
  for (const auto& op : *list) ids.push_back(op.OperationID);
  EXPECT_THAT(ids, ::testing::ElementsAre(c, a, b));

  WriteFile(store_->root() / "notes.json", "{}");
  EXPECT_THAT(store_->List(), FailsContaining("load provisioning operation notes: "));
  // Removed so that the next failure can only come from the record damaged below.
  fs::remove(store_->root() / "notes.json");
  // A record that fails validation blocks every listing until it is repaired.
  WriteFile(store_->root() / (a + ".json"), R"({"schema":"tavrel.provisioning/v0"})");
  // The message names the record's identifier, so whoever repairs the store knows which file to
  // open.
  EXPECT_THAT(store_->List(), FailsWith("load provisioning operation " + a +
                                        R"(: unsupported provisioning schema "tavrel.provisioning/v0")"));
  EXPECT_THAT(store_->Get(a), FailsContaining("unsupported provisioning schema"));
}

TEST_F(StoreTest, CopiesHandedOutAreIndependent) {
  Create();
  auto op = store_->RequestStoragePreflight(kOp, kReq1);
  ASSERT_THAT(op, IsOk());
  // Changes only the returned copy. If it shared data with the store, the Get below would show the
  // state "active" and no requests.
  op->Requests.clear();
  op->State = "active";
  auto again = store_->Get(kOp);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->State, "storage_preflight_requested");
  EXPECT_EQ(again->Requests.size(), 1u);
}

TEST_F(StoreTest, AFailedWriteKeepsTheRecordAndLeavesNoTemporaryFile) {
  // Permission bits do not hold root back, so the write would succeed and the test would fail for
  // the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Create();
  const std::string stored = ReadFile(File());
  // Without write permission no file can be created in the folder, but reading still works. The
  // record therefore loads and the failure comes from the write itself.
  fs::permissions(store_->root(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THAT(store_->RequestStoragePreflight(kOp, kReq1), FailsContaining(store_->root().string()));
  // Restored so that the folder can be cleaned up afterwards. The check above is an EXPECT, which
  // does not return on failure, so this line is still reached.
  fs::permissions(store_->root(), fs::perms::owner_all);
  EXPECT_EQ(ReadFile(File()), stored);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_->root())) ++n;
  // The single entry is the record; a leftover temporary file would make it two.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace tavrel::provisioning
