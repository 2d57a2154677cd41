// The large-file contract service: the projection of operation records,
// and every call over a real manager in a temporary folder with a scripted
// server, made with a contract context that has already ended, so that
// only the daemon's context can carry the transfers.
#include "pkg/reads/vozuv_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/whaleclient/manager.hpp"
#include "pkg/whaleclient/manager_test_support.hpp"
#include "pkg/whaleclient/operation.hpp"

namespace tavrel::reads {
namespace {

namespace cv1 = contract::v1;
namespace v1 = vozuv::v1;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::IsOk;
using whaleclient::Operation;
using whaleclient::testsupport::Content;
using whaleclient::testsupport::Exists;
using whaleclient::testsupport::kRepo;
using whaleclient::testsupport::kServer;
using whaleclient::testsupport::ScriptedServer;

// The expected JSON below spells this value out again, so the two must change together.
constexpr char kGeneration[] = "7e57d004-2b97-4e7a-b45f-5387367791cd";
// Parentheses matter: with braces this would be a string of two characters instead of 64 times
// 'c'.
const std::string kDigest(64, 'c');

// A record with every field set, as an upload has them after its commit.
Operation FullPut() {
  Operation op;
  op.OperationID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  op.ServerID = "srv-1";
  op.Direction = "put";
  op.LogicalRepoID = std::string(kRepo);
  op.LogicalPath = "big/file.bin";
  // The record and its identity carry the same generation here, so this record cannot tell which
  // of them the projection reads; the discovery test uses differing values for that.
  op.GenerationID = kGeneration;
  op.Identity = v1::Identity{.LogicalRepoID = std::string(kRepo),
                             .LogicalPath = "big/file.bin",
                             .GenerationID = kGeneration,
                             .ExpectedSize = 123456,
                             .SHA256 = kDigest};
  op.Revision = 5;
  // This token and the partial path below are filled in so that their absence from the JSON proves
  // something.
  op.ConfirmationToken = "c0ffee00-0000-4000-8000-000000000001";
  op.SourcePath = "/home/u/file.bin";
  op.SpoolRoot = "/mnt/spool/.tavrel-whales";
  op.SpoolVolumeID = "dev:8:1";
  op.SpoolDeviceID = "disk:sda";
  op.ReservedBytes = 123456;
  // Destination and last error are set although this is a published upload, so that one record
  // exercises those keys too.
  op.DestinationPath = "/home/u/out.bin";
  op.PartialPath = "/home/u/out.bin.tavrel-whale-3f2504e0-4f89-41d3-9a0c-0305e82c3301.partial";
  op.State = "published";
  op.BytesHave = 123456;
  op.PublishedRevision = 41;
  op.LastError = "Vozuv repository access denied";
  // One time has a fraction and the other has none; a projection that parsed and rewrote them
  // could change one of the two.
  op.CreatedAt = "2026-03-01T10:00:00.5Z";
  op.UpdatedAt = "2026-03-01T10:00:09Z";
  return op;
}

// The whole text is compared, so an added, missing or reordered key fails the test, and a new
// contract field has to be added here as well.
TEST(ProjectVozuvOperation, CopiesEveryContractFieldAndNothingElse) {
  // The schema, the identity object itself, the confirmation token and the
  // partial path have no key; the times are copied as written.
  EXPECT_EQ(cv1::Marshal(ProjectVozuvOperation(FullPut())),
            R"({"operation_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","server_id":"srv-1","direction":"put",)"
            R"("identity":{"logical_repo_id":"0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f","logical_path":"big/file.bin",)"
            R"("generation_id":"7e57d004-2b97-4e7a-b45f-5387367791cd","expected_size":123456,"sha256":")" +
                kDigest +
                R"("},"revision":5,"source_path":"/home/u/file.bin","spool_root":"/mnt/spool/.tavrel-whales",)"
                R"("spool_volume_id":"dev:8:1","spool_device_id":"disk:sda","reserved_bytes":123456,)"
                R"("destination_path":"/home/u/out.bin","state":"published","bytes_have":123456,)"
                R"("published_revision":41,"last_error":"Vozuv repository access denied",)"
                R"("created_at":"2026-03-01T10:00:00.5Z","updated_at":"2026-03-01T10:00:09Z"})");
}

// Identity is left unset at first, so size and digest fall back to 0 and an empty text while the
// names come from the record.
TEST(ProjectVozuvOperation, ADownloadInDiscoveryShowsItsNamesWithoutSizeOrDigest) {
  Operation op;
  op.OperationID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  op.ServerID = "srv-1";
  op.Direction = "get";
  op.LogicalRepoID = std::string(kRepo);
  op.LogicalPath = "big/file.bin";
  op.Revision = 9;
  op.ConfirmationToken = "c0ffee00-0000-4000-8000-000000000001";
  op.DestinationPath = "/home/u/out.bin";
  op.PartialPath = "/home/u/out.bin.tavrel-whale-x.partial";
  op.State = "quoting";
  op.CreatedAt = "2026-03-01T10:00:00Z";
  op.UpdatedAt = "2026-03-01T10:00:00Z";
  // Empty texts and zeros are left out, except the identity's keys and
  // bytes_have, which are always there.
  EXPECT_EQ(
      cv1::Marshal(ProjectVozuvOperation(op)),
      R"({"operation_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","server_id":"srv-1","direction":"get",)"
      R"("identity":{"logical_repo_id":"0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f","logical_path":"big/file.bin",)"
      R"("generation_id":"","expected_size":0,"sha256":""},"revision":9,"destination_path":"/home/u/out.bin",)"
      R"("state":"quoting","bytes_have":0,"created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00Z"})");

  // The identity's names are the record's own, even where a stored identity
  // would say otherwise; only its size and digest are taken from it.
  op.GenerationID = kGeneration;
  // Of these five values only the size 7 and the digest may reach the result; an "other" in it
  // would mean a name was taken from the wrong place.
  op.Identity = v1::Identity{
      .LogicalRepoID = "other", .LogicalPath = "other", .GenerationID = "other", .ExpectedSize = 7, .SHA256 = kDigest};
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(ProjectVozuvOperation(op).Identity, (cv1::VozuvIdentity{.LogicalRepoID = std::string(kRepo),
                                                                    .LogicalPath = "big/file.bin",
                                                                    .GenerationID = kGeneration,
                                                                    .ExpectedSize = 7,
                                                                    .SHA256 = kDigest}));
}

// The caller gets a null pointer rather than a service whose calls fail, so it can leave the slot
// empty.
TEST(NewVozuvIPCService, NeedsAManager) {
  EXPECT_EQ(NewVozuvIPCService(nullptr, base::Context::Background()), nullptr);
}

// Puts the service in front of the base fixture's manager. Tests call through service_ with the
// ended call_ and look at manager_, server_ and the files to see what really happened.
class VozuvServiceTest : public whaleclient::testsupport::ManagerFixture {
 protected:
  // Needs manager_ and ctx_ ready once the base constructor is done, since a null manager would
  // leave service_ null as well.
  VozuvServiceTest() {
    // The contract call's context has ended before the call is made: what
    // runs afterwards runs on the daemon's.
    auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    call_ = ended;
    // The fixture owns the manager; the service only borrows it here.
    service_ =
        NewVozuvIPCService(std::shared_ptr<whaleclient::Manager>(manager_.get(), [](whaleclient::Manager*) {}), ctx_);
  }

  // Waits until the service shows the operation in state (or fails the test).
  cv1::VozuvOperation WaitState(const std::string& id, const std::string& state) {
    // The steady clock keeps the limit right if the wall clock is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + 20s;
    cv1::VozuvOperation last;
    while (std::chrono::steady_clock::now() < until) {
      auto got = service_->Get(call_, id);
      EXPECT_THAT(got, IsOk());
      // The failed expectation above does not stop the function, and reading *got without a value
      // is not allowed, so it leaves with an empty record.
      if (!got) return {};
      last = *got;
      // The state is sampled, so one that the operation merely passes through can be missed
      // between two polls. Wait only for states in which it comes to rest, such as "published" or
      // "awaiting_confirmation".
      if (last.State == state) return last;
      std::this_thread::sleep_for(2ms);
    }
    // This does not stop the calling test either: it goes on with the last record seen, and its
    // later expectations may fail as a consequence.
    ADD_FAILURE() << "operation " << id << " stayed " << last.State << " (" << last.LastError << "), not " << state;
    return last;
  }

  // Writes the source file as a side effect, named after the last path segment: "big/up.bin" has
  // its slash at 3, so the name starts at 4 and is "up.bin". Without a slash, npos + 1 wraps to 0
  // and the whole path is the name.
  cv1::VozuvPutBeginPayload PutOf(const std::string& path, const std::string& bytes) {
    return cv1::VozuvPutBeginPayload{.ServerID = std::string(kServer),
                                     .RepoID = std::string(kRepo),
                                     .LogicalPath = path,
                                     .SourcePath = WriteSource(path.substr(path.rfind('/') + 1), bytes).native()};
  }

  // Only a starting value; the constructor replaces it with the cancelled context.
  base::Context call_ = base::Context::Background();
  // Members of a derived class are destroyed before those of its base, so this borrower is gone
  // before the manager it points to.
  std::shared_ptr<ipcserver::VozuvService> service_;
};

// Follows one upload from the first answer to the stored bytes. The call's context is already
// cancelled, so reaching "published" shows that the transfer runs on the daemon's.
TEST_F(VozuvServiceTest, AnUploadRunsToPublishedAndListsAsItsRecord) {
  const std::string bytes = Content(5000);
  auto begun = service_->BeginPut(call_, PutOf("big/up.bin", bytes));
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->Direction, "put");
  EXPECT_EQ(begun->State, "preparing");
  EXPECT_EQ(begun->ServerID, kServer);
  EXPECT_EQ(begun->Identity.LogicalRepoID, kRepo);
  EXPECT_EQ(begun->Identity.LogicalPath, "big/up.bin");
  EXPECT_EQ(begun->SourcePath, (files_ / "up.bin").native());
  // The source's size is already known and reserved, although the identity does not show it yet.
  EXPECT_EQ(begun->ReservedBytes, 5000);
  // Not captured yet: no size or digest.
  EXPECT_EQ(begun->Identity.ExpectedSize, 0);
  EXPECT_EQ(begun->Identity.SHA256, "");

  const cv1::VozuvOperation done = WaitState(begun->OperationID, "published");
  EXPECT_EQ(done.Identity.ExpectedSize, 5000);
  EXPECT_EQ(done.Identity.SHA256, base::Sha256Hex(bytes));
  EXPECT_GT(done.PublishedRevision, 0);
  // Looked up by the generation the contract record shows, which ties that record to the bytes the
  // server received.
  auto stored = server_->UploadOf(done.Identity.GenerationID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, bytes);

  // Showing "published" does not yet mean that the manager is done with the operation. The list
  // and the record are read one after the other below, so the record must no longer change in
  // between.
  WaitIdle(*manager_, begun->OperationID);
  auto listed = service_->List(call_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, ElementsAre(ProjectVozuvOperation(Record(begun->OperationID))));
}

// Takes the discovery path: the payload names no generation, size or digest, so the service calls
// BeginGetTarget and the content becomes known only from the server's answer.
TEST_F(VozuvServiceTest, AGetWithoutContentDiscoversItAndAConfirmationPlacesIt) {
  const std::string bytes = Content(3000);
  const v1::Identity stored = server_->Store("big/down.bin", bytes, 9);
  const std::string dest = (files_ / "down.bin").native();
  // No source file is written in this test, so the folder for the destination has to be created
  // here.
  std::filesystem::create_directories(files_);
  auto begun = service_->BeginGet(call_, cv1::VozuvGetBeginPayload{.ServerID = std::string(kServer),
                                                                   .RepoID = std::string(kRepo),
                                                                   .LogicalPath = "big/down.bin",
                                                                   .Revision = 4,
                                                                   .DestinationPath = dest});
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->Direction, "get");
  EXPECT_EQ(begun->State, "quoting");
  // The fields not named stay at their defaults, so this also checks that generation, size and
  // digest are still empty.
  EXPECT_EQ(begun->Identity, (cv1::VozuvIdentity{.LogicalRepoID = std::string(kRepo), .LogicalPath = "big/down.bin"}));
  EXPECT_EQ(begun->Revision, 4);
  EXPECT_EQ(begun->DestinationPath, dest);

  const cv1::VozuvOperation quoted = WaitState(begun->OperationID, "awaiting_confirmation");
  EXPECT_EQ(quoted.Identity, (cv1::VozuvIdentity{.LogicalRepoID = std::string(kRepo),
                                                 .LogicalPath = "big/down.bin",
                                                 .GenerationID = stored.GenerationID,
                                                 .ExpectedSize = 3000,
                                                 .SHA256 = stored.SHA256}));
  // Lets the discovery work finish before the confirmation starts the next step on the same
  // operation.
  WaitIdle(*manager_, begun->OperationID);

  auto confirmed = service_->ConfirmGet(call_, begun->OperationID);
  ASSERT_THAT(confirmed, IsOk());
  // The answer comes back as the download starts; the file is complete only once "local" is
  // reached.
  EXPECT_EQ(confirmed->State, "materializing");
  WaitState(begun->OperationID, "local");
  WaitIdle(*manager_, begun->OperationID);
  EXPECT_EQ(tavrel::testing::ReadFile(dest), bytes);
  // The exact sequence matters: a GET_QUOTE in it would mean that the service had taken the path
  // for a known content.
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_DISCOVER", "GET_WINDOW", "GET_RELEASE"));
  // The token went to the server and nowhere else.
  EXPECT_EQ(cv1::Marshal(*confirmed).find(Record(begun->OperationID).ConfirmationToken), std::string::npos);
}

// The first half gives a complete identity, the second only a size. Both must go to BeginGet,
// never to discovery.
TEST_F(VozuvServiceTest, AnyPartOfAnIdentityTakesTheQuoteRoad) {
  const v1::Identity stored = server_->Store("big/down.bin", Content(100));
  std::filesystem::create_directories(files_);
  cv1::VozuvGetBeginPayload p{.ServerID = std::string(kServer),
                              .RepoID = std::string(kRepo),
                              .LogicalPath = "big/down.bin",
                              .GenerationID = stored.GenerationID,
                              .ExpectedSize = stored.ExpectedSize,
                              .SHA256 = stored.SHA256,
                              .Revision = 6,
                              .DestinationPath = (files_ / "whole.bin").native()};
  auto whole = service_->BeginGet(call_, p);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->Identity.ExpectedSize, 100);
  WaitState(whole->OperationID, "awaiting_confirmation");
  // No GET_DISCOVER: the content was named in full, so the server is only asked for a quote.
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_QUOTE"));

  // A size alone is a content identity with no generation or digest, which
  // the manager refuses; nothing is written.
  p.GenerationID.clear();
  // With generation and digest cleared, ExpectedSize is still 100. That alone makes the service's
  // check for an empty identity fail, so the call does not fall back to discovery.
  p.SHA256.clear();
  p.DestinationPath = (files_ / "size-only.bin").native();
  auto size_only = service_->BeginGet(call_, p);
  ASSERT_FALSE(size_only.has_value());
  // The same request made directly gives the text to compare with, so the manager's wording is not
  // repeated here.
  auto direct = manager_->BeginGet(
      ctx_, kServer, 6, p.DestinationPath,
      v1::Identity{.LogicalRepoID = std::string(kRepo), .LogicalPath = "big/down.bin", .ExpectedSize = 100});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(size_only.error().Message(), direct.error().Message());
  auto listed = service_->List(call_);
  ASSERT_THAT(listed, IsOk());
  // Only the complete download is listed: neither of the refused calls left a record.
  EXPECT_EQ(listed->size(), 1u);
}

// The retry is made with the cancelled call context, so getting past "quoting" again shows that it
// was started on the daemon's.
TEST_F(VozuvServiceTest, ARetryStartsAFailedDownloadAgainOnTheDaemonsContext) {
  server_->Store("big/down.bin", Content(200));
  std::filesystem::create_directories(files_);
  server_->SetScript([](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    // Only the discovery request is refused; for every other operation the script gives no answer
    // of its own.
    if (req.Operation != v1::kOperationGetDiscover) return std::nullopt;
    return ScriptedServer::refuse("VOZUV-2002", "vozuv.access_denied", "Vozuv repository access denied");
  });
  auto begun = service_->BeginGet(call_, cv1::VozuvGetBeginPayload{.ServerID = std::string(kServer),
                                                                   .RepoID = std::string(kRepo),
                                                                   .LogicalPath = "big/down.bin",
                                                                   .Revision = 4,
                                                                   .DestinationPath = (files_ / "d.bin").native()});
  ASSERT_THAT(begun, IsOk());
  const cv1::VozuvOperation failed = WaitState(begun->OperationID, "failed");
  EXPECT_EQ(failed.LastError, "Vozuv repository access denied");
  // The failed run has to be over before the script is removed and the operation is started again.
  WaitIdle(*manager_, begun->OperationID);

  // Without the script the next discovery can succeed, so the retry differs from the first run
  // only in the server's answer.
  server_->SetScript(nullptr);
  auto retried = service_->Retry(call_, begun->OperationID);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ(retried->State, "quoting");
  // The old error is already cleared in the retry's own answer, not only after the new run
  // succeeds.
  EXPECT_EQ(retried->LastError, "");
  WaitState(begun->OperationID, "awaiting_confirmation");
  WaitIdle(*manager_, begun->OperationID);
}

// Cancels the same upload twice, first keeping and then removing the payload, so the flag is the
// only difference between the two calls.
TEST_F(VozuvServiceTest, CancelPassesTheRemovalFlag) {
  // The 3000 bytes do not fit into one window of 1000, so holding a window request catches the
  // upload partway.
  manager_->WindowSize = 1000;
  // Has to be set before BeginPut, or the request could go through before the server holds it.
  server_->HoldNext(v1::kOperationPutWindow, 0);
  auto begun = service_->BeginPut(call_, PutOf("big/held.bin", Content(3000)));
  ASSERT_THAT(begun, IsOk());
  ASSERT_TRUE(server_->WaitHeld());
  // An empty spool root in the record is taken as the manager's own folder, root_.
  const std::filesystem::path spool = begun->SpoolRoot.empty() ? root_ : std::filesystem::path(begun->SpoolRoot);
  const std::filesystem::path payload = spool / begun->OperationID / "payload.ready";
  // Without this check, a payload that was never there would make the final expectation pass for
  // nothing.
  ASSERT_TRUE(Exists(payload));

  auto kept = service_->Cancel(call_, begun->OperationID, false);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->State, "cancelled");
  // The interrupted upload must have wound down first; otherwise the file could still be there now
  // and vanish later.
  WaitIdle(*manager_, begun->OperationID);
  EXPECT_TRUE(Exists(payload));

  // Cancelling an operation that is already cancelled is accepted, and this is how its kept
  // payload is removed afterwards.
  auto removed = service_->Cancel(call_, begun->OperationID, true);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->State, "cancelled");
  // Checked without waiting: the payload is gone by the time Cancel returns.
  EXPECT_FALSE(Exists(payload));
  // Only the payload was removed; the operation's record is still there and keeps its state.
  EXPECT_EQ(Record(begun->OperationID).State, "cancelled");
}

TEST_F(VozuvServiceTest, TheManagersErrorsComeBackUnchanged) {
  // A valid UUID except for the leading space, so a service that trimmed ids before handing them
  // on would not give this error.
  const std::string padded = " 3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  EXPECT_THAT(service_->Get(call_, padded), FailsWith("Vozuv operation ID must be a canonical UUID"));
  EXPECT_THAT(service_->ConfirmGet(call_, padded), FailsWith("Vozuv operation ID must be a canonical UUID"));
  EXPECT_THAT(service_->Retry(call_, padded), FailsWith("Vozuv operation ID must be a canonical UUID"));
  EXPECT_THAT(service_->Cancel(call_, padded, true), FailsWith("Vozuv operation ID must be a canonical UUID"));
  cv1::VozuvPutBeginPayload put = PutOf("big/a.bin", "x");
  // The rest of the payload is usable, so the error can only be about the repository id.
  put.RepoID = "repo-1";
  EXPECT_THAT(service_->BeginPut(call_, put), FailsWith("logical repository ID must be UUID"));
  // No part of an identity is given, so this goes through BeginGetTarget, whose own error must
  // come back. The revision is left at its default.
  EXPECT_THAT(service_->BeginGet(call_, cv1::VozuvGetBeginPayload{.ServerID = std::string(kServer),
                                                                  .RepoID = std::string(kRepo),
                                                                  .LogicalPath = "big/a.bin",
                                                                  .DestinationPath = "/tmp/x"}),
              FailsWith("Vozuv GET target is invalid"));

  // No records is an empty list; one record that cannot be read fails the
  // whole list with the manager's error.
  auto empty = service_->List(call_);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
  // A truncated record in a folder named like an operation id. It is written only after the empty
  // list was checked, because from here on List fails.
  tavrel::testing::WriteFile(root_ / "5d0e3f7a-1b2c-4d5e-8f90-a1b2c3d4e5f6" / "state.json", "{");
  auto from_manager = manager_->List();
  ASSERT_FALSE(from_manager.has_value());
  auto listed = service_->List(call_);
  ASSERT_FALSE(listed.has_value());
  // Compared with the manager's own message, so the test holds whatever the wording for an
  // unreadable record is.
  EXPECT_EQ(listed.error().Message(), from_manager.error().Message());
}

}  // namespace
}  // namespace tavrel::reads
