// manager_test.cpp: the manager's public operations: refusals that write no
// record, cancel and retry rules, the admission entry of a running task,
// profiles and the start-up clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/format.hpp"
#include "pkg/whaleclient/manager_test_support.hpp"

namespace tavrel::whaleclient {
namespace {

using namespace testsupport;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

// Every TEST_F of this file runs on this fixture. GoogleTest allows only one fixture class per
// suite, so the parameterised refusals below need a class of their own.
class ManagerTest : public ManagerFixture {};

TEST(NewManagerTest, RootMustBeAbsoluteAndIsMadePrivate) {
  EXPECT_THAT(NewManager("relative/whales", {}), FailsWith("Vozuv operation root must be absolute"));
  testing::TempDir tmp;
  // The path holds a ".." step and a trailing slash, and nothing here creates "a". Root must
  // therefore come out cleaned, as the temporary folder plus "/whales".
  auto m = NewManager((tmp.path().native() + "/a/../whales/"), {});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)->Root, tmp.path().native() + "/whales");
  EXPECT_EQ((*m)->WindowSize, 67108864);
  struct stat st {};
  ASSERT_EQ(::stat((*m)->Root.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: full
  // access for the owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One refused BeginPut call: its four arguments and the expected message. The name becomes the
// suffix of the test's name, so it must be unique and hold only letters, digits and underscores.
struct PutRefusal {
  std::string name;
  std::string server, repo, path, source;  // source relative to the files folder unless absolute
  std::string error;
};

class BeginPutRefusalTest : public ManagerFixture, public ::testing::WithParamInterface<PutRefusal> {};

TEST_P(BeginPutRefusalTest, WritesNoRecord) {
  // The sources are made for every row, whichever one it uses. "missing.bin" is deliberately not
  // among them, as its row needs a path with nothing there.
  const PutRefusal& c = GetParam();
  WriteSource("one.bin", "x");
  WriteSource("empty.bin", "");
  std::filesystem::create_directories(files_ / "folder");
  // "one.bin" becomes a path in the files folder, while "relative/one.bin" goes through as it
  // stands so that BeginPut sees a relative path. A new row whose file name begins with "rel"
  // would also be passed unresolved.
  std::string source =
      c.source.starts_with("/") || c.source.starts_with("rel") ? c.source : (files_ / c.source).native();
  EXPECT_THAT(manager_->BeginPut(ctx_, c.server, c.repo, c.path, source), FailsWith(c.error));
  // List returns every record under the root, so an empty list shows that the refusal came before
  // the first record write.
  auto all = manager_->List();
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(all->empty());
}

// A row should break one argument and keep the others valid. With two broken, the message would
// depend on the order in which BeginPut checks them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeginPutRefusalTest,
    ::testing::Values(PutRefusal{"repo_not_uuid", "srv-1", "repo-1", "a/b", "one.bin",
                                 "logical repository ID must be UUID"},
                      // Accepted as a UUID, refused by the record's own check.
                      PutRefusal{"repo_not_canonical", "srv-1", "0B7C6A9E-58F1-4F0E-9D7A-3C1A2B4D5E6F", "a/b",
                                 "one.bin", "invalid Vozuv logical target"},
                      PutRefusal{"path_reserved", "srv-1", std::string(kRepo), ".tavrel-whales/x", "one.bin",
                                 "logical_path targets the reserved Vozuv namespace"},
                      PutRefusal{"source_relative", "srv-1", std::string(kRepo), "a/b", "relative/one.bin",
                                 "Vozuv source path must be absolute"},
                      PutRefusal{"server_unknown", "srv-2", std::string(kRepo), "a/b", "one.bin",
                                 "Vozuv server profile \"srv-2\" is unavailable"},
                      PutRefusal{"source_empty", "srv-1", std::string(kRepo), "a/b", "empty.bin",
                                 "Vozuv source must be a regular file within the size limit"},
                      PutRefusal{"source_folder", "srv-1", std::string(kRepo), "a/b", "folder",
                                 "Vozuv source must be a regular file within the size limit"},
                      PutRefusal{"source_missing", "srv-1", std::string(kRepo), "a/b", "missing.bin",
                                 "Vozuv source must be a regular file within the size limit"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManagerTest, SpoolReservationOfOneUploadCountsAgainstTheNext) {
  runtime::Admission admission;
  manager_->Admission = &admission;
  const std::filesystem::path spool = tmp_ / "spool";
  // Room for one content of 10000 bytes and its margin, not for two.
  manager_->SpoolCandidates = [&](const std::string&) -> base::Result<std::vector<SpoolCandidate>> {
    // The hook reports the same free space on every call, so only the first upload's reservation
    // can make the second fail: the 15000 bytes above 64 MiB cover one reservation of 10000 but
    // not the 20000 of two.
    return std::vector<SpoolCandidate>{{spool.native(), "vol-a", "disk:b", 67108864 + 15000}};
  };
  // The source gets other volume and device IDs than the candidate, so the checks on the record
  // below can tell that it carries the spool's IDs and not the source's.
  manager_->SpoolSourceIdentity = [](const std::string&) -> base::Result<PathIdentity> {
    return PathIdentity{"/", "vol-s", "disk:a"};
  };
  auto drained = admission.Quiesce(ctx_);  // holds the first task before its capture
  ASSERT_THAT(drained, IsOk());
  auto source = WriteSource("s.bin", Content(10000));
  // BeginPut returns although the admission is drained, because the task takes the entry and not
  // the call. The record therefore exists, with its space reserved, before any byte is copied.
  auto first = manager_->BeginPut(ctx_, kServer, kRepo, "a/b", source.native());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->SpoolRoot, spool.native());
  EXPECT_EQ(first->SpoolVolumeID, "vol-a");
  EXPECT_EQ(first->SpoolDeviceID, "disk:b");
  EXPECT_EQ(first->ReservedBytes, 10000);
  EXPECT_THAT(manager_->BeginPut(ctx_, kServer, kRepo, "a/c", source.native()),
              FailsContaining("insufficient space for Vozuv spool on eligible local volumes"));

  (*drained)();
  WaitIdle(*manager_, first->OperationID);
  EXPECT_EQ(Record(first->OperationID).State, "published");
  // The copy lay in the external spool folder, which goes with it.
  EXPECT_FALSE(Exists(spool / first->OperationID));
  // The same request that was refused above now passes with the same reported free space, so a
  // published upload no longer counts against the volume.
  auto second = manager_->BeginPut(ctx_, kServer, kRepo, "a/c", source.native());
  ASSERT_THAT(second, IsOk());
  // Its task enters the admission above, which ends with this scope.
  WaitIdle(*manager_, second->OperationID);
}

TEST_F(ManagerTest, BeginGetRefusalsWriteNoRecord) {
  // A complete, valid identity, so that each BeginGet call below fails for the one argument it
  // spoils.
  v1::Identity id = server_->Store("a/b", "content");
  testing::WriteFile(files_ / "taken", "x");
  const std::string dest = (files_ / "new").native();
  EXPECT_THAT(manager_->BeginGet(ctx_, kServer, 3, (files_ / "taken").native(), id),
              FailsWith("Vozuv destination already exists"));
  EXPECT_THAT(manager_->BeginGet(ctx_, kServer, 0, dest, id),
              FailsWith("Vozuv GET revision and destination are invalid"));
  EXPECT_THAT(manager_->BeginGet(ctx_, kServer, 3, "rel/new", id),
              FailsWith("Vozuv GET revision and destination are invalid"));
  // BeginGet needs the whole identity up front, so a missing digest is refused at once.
  // BeginGetTarget takes no identity, because its quote road discovers it.
  v1::Identity partial_identity = id;
  partial_identity.SHA256.clear();
  EXPECT_THAT(manager_->BeginGet(ctx_, kServer, 3, dest, partial_identity),
              FailsWith("sha256 must be 64 lowercase hexadecimal characters"));
  EXPECT_THAT(manager_->BeginGet(ctx_, "srv-9", 3, dest, id),
              FailsWith("Vozuv server profile \"srv-9\" is unavailable"));
  // The rows spoil the repository, the path (a leading slash) and the revision in turn, and all
  // share one message. The braced list needs tuples of one type, hence kRepo.data(), which matches
  // the const char* of the literals.
  for (auto [repo, path, rev] :
       {std::tuple{"not-a-uuid", "a/b", 3}, std::tuple{kRepo.data(), "/a/b", 3}, std::tuple{kRepo.data(), "a/b", 0}}) {
    EXPECT_THAT(manager_->BeginGetTarget(ctx_, kServer, repo, path, rev, dest),
                FailsWith("Vozuv GET target is invalid"));
  }
  auto all = manager_->List();
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(all->empty());
}

TEST_F(ManagerTest, CancelRulesAndPayloadRemoval) {
  auto source = WriteSource("s.bin", Content(2000));
  auto put = manager_->BeginPut(ctx_, kServer, kRepo, "a/b", source.native());
  ASSERT_THAT(put, IsOk());
  WaitIdle(*manager_, put->OperationID);
  ASSERT_EQ(Record(put->OperationID).State, "published");

  EXPECT_THAT(manager_->Cancel(put->OperationID, true), FailsWith("completed Vozuv operation cannot be cancelled"));
  // Upper-case digits make the ID non-canonical. The message is about its form and not about a
  // record that cannot be found.
  EXPECT_THAT(manager_->Cancel("0B7C6A9E-58F1-4F0E-9D7A-3C1A2B4D5E6F", false),
              FailsWith("Vozuv operation ID must be a canonical UUID"));

  // A second upload stopped between windows keeps its copy after a plain
  // cancel; cancelling again with removal takes it.
  manager_->WindowSize = 1000;
  // With windows of 1000 bytes the 2000-byte source takes two, so the stop falls after the first
  // is recorded. The hook runs under the record lock and therefore only calls stop_; calling
  // Cancel on the manager here would deadlock.
  manager_->OnChange = [&](const Operation& op) {
    if (op.State == "transferring" && op.BytesHave == 1000) stop_();
  };
  auto second = manager_->BeginPut(ctx_, kServer, kRepo, "a/c", source.native());
  ASSERT_THAT(second, IsOk());
  WaitIdle(*manager_, second->OperationID);
  StopDaemon();
  // The hook is cleared only once the task is idle, since a running task reads it at each record
  // write.
  manager_->OnChange = nullptr;
  std::filesystem::path payload = std::filesystem::path(second->SpoolRoot) / second->OperationID / "payload.ready";
  ASSERT_TRUE(Exists(payload));
  auto first_cancel = manager_->Cancel(second->OperationID, false);
  ASSERT_THAT(first_cancel, IsOk());
  EXPECT_EQ(first_cancel->State, "cancelled");
  EXPECT_TRUE(Exists(payload));
  // Unlike a published operation, a cancelled one may be cancelled again, which is how a payload
  // kept the first time can still be removed.
  ASSERT_THAT(manager_->Cancel(second->OperationID, true), IsOk());
  EXPECT_FALSE(Exists(payload));
  EXPECT_TRUE(Exists(root_ / second->OperationID / "state.json"));  // records are kept for good
  EXPECT_THAT(manager_->Retry(ctx_, second->OperationID), FailsWith("Vozuv operation is not retryable"));
}

TEST_F(ManagerTest, RunningTaskHoldsOneAdmissionEntry) {
  runtime::Admission admission;
  manager_->Admission = &admission;
  server_->Store("a/b", Content(3000));
  auto op = manager_->BeginGetTarget(ctx_, kServer, kRepo, "a/b", 4, (files_ / "d").native());
  ASSERT_THAT(op, IsOk());
  WaitIdle(*manager_, op->OperationID);
  // The hold must be set before ConfirmGet, which starts the download task; set later, the first
  // window could already have passed.
  server_->HoldNext(v1::kOperationGetWindow, 0);
  ASSERT_THAT(manager_->ConfirmGet(ctx_, op->OperationID), IsOk());
  // Waiting until the request is held makes sure the task is inside its transfer. Without this the
  // drain below might succeed before the task had entered the admission.
  ASSERT_TRUE(server_->WaitHeld());

  // The drain waits for the running transfer.
  auto [short_ctx, short_cancel] = base::Context::WithTimeout(ctx_, std::chrono::milliseconds(50));
  // The held window cannot finish, so the drain runs into its 50 ms limit. That expiry is the
  // proof that the task still holds its entry.
  EXPECT_THAT(admission.Quiesce(short_ctx), FailsWith("context deadline exceeded"));
  short_cancel();
  server_->Let();
  auto drained = admission.Quiesce(ctx_);
  ASSERT_THAT(drained, IsOk());
  // No WaitIdle is needed before this read: the drain returns only after the task has given up its
  // entry, and by then the final state must be written.
  EXPECT_EQ(Record(op->OperationID).State, "local");
  (*drained)();
}

TEST_F(ManagerTest, RetryOfAFailedUploadWithoutProfileFailsAgain) {
  // Returning nullopt leaves a request to the server's normal handling. Only the commit is
  // refused, so all 100 bytes are uploaded before the operation fails.
  server_->SetScript([](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationPutCommit) return std::nullopt;
    return ScriptedServer::refuse("VOZUV-2002", "vozuv.access_denied", "Vozuv repository access denied");
  });
  auto op = manager_->BeginPut(ctx_, kServer, kRepo, "a/b", WriteSource("s.bin", Content(100)).native());
  ASSERT_THAT(op, IsOk());
  WaitIdle(*manager_, op->OperationID);
  Operation failed = Record(op->OperationID);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.LastError, "Vozuv repository access denied");

  manager_->RemoveProfile(kServer);
  // Retry succeeds without a profile because it only writes the record and starts the task. The
  // missing profile shows up later, as the task's LastError.
  auto retried = manager_->Retry(ctx_, op->OperationID);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ(retried->State, "committing");  // every byte was acknowledged
  WaitIdle(*manager_, op->OperationID);
  EXPECT_EQ(Record(op->OperationID).LastError, "Vozuv server profile \"srv-1\" is unavailable");

  // Both causes of failure are lifted, the scripted refusal and the missing profile, so the third
  // attempt can complete from the same record.
  server_->SetScript({});
  manager_->AddProfile(TestProfile());
  ASSERT_THAT(manager_->Retry(ctx_, op->OperationID), IsOk());
  WaitIdle(*manager_, op->OperationID);
  EXPECT_EQ(Record(op->OperationID).State, "published");
}

TEST_F(ManagerTest, ResumeRemovesLeftoversOfFinishedOperations) {
  auto op = manager_->BeginPut(ctx_, kServer, kRepo, "a/b", WriteSource("s.bin", Content(100)).native());
  ASSERT_THAT(op, IsOk());
  WaitIdle(*manager_, op->OperationID);
  Operation done = Record(op->OperationID);
  ASSERT_EQ(done.State, "published");
  std::filesystem::path payload = std::filesystem::path(done.SpoolRoot) / done.OperationID / "payload.ready";
  // Publishing has already removed the payload, so putting a file back at its path imitates a stop
  // between the final record and the clean-up.
  testing::WriteFile(payload, "left by a crash");

  server_->Store("c/d", Content(50));
  auto get = manager_->BeginGetTarget(ctx_, kServer, kRepo, "c/d", 4, (files_ / "d").native());
  ASSERT_THAT(get, IsOk());
  WaitIdle(*manager_, get->OperationID);
  ASSERT_THAT(manager_->ConfirmGet(ctx_, get->OperationID), IsOk());
  WaitIdle(*manager_, get->OperationID);
  ASSERT_EQ(Record(get->OperationID).State, "local");
  testing::WriteFile(get->PartialPath, "stale");

  // The old manager is destroyed first, which waits for its tasks. Assigning Open() directly would
  // create the new manager while the old one still worked on the same root.
  manager_.reset();
  manager_ = Open();
  const size_t before = server_->Requests().size();
  // The files are checked right after this call with no wait, so Resume must do the removal
  // itself. The unchanged request count shows that finished operations cause no traffic to the
  // server.
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  EXPECT_FALSE(Exists(payload));
  EXPECT_FALSE(Exists(get->PartialPath));
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST(EnsureSpaceTest, ClimbsToTheNearestFolderAndKeepsAMargin) {
  testing::TempDir tmp;
  // None of the three folders exists, so free space can only be read at the temporary folder above
  // them, and the check must not fail because the path is missing.
  const std::string missing = (tmp.path() / "not" / "yet" / "there").native();
  EXPECT_THAT(ManagerTestPeer::EnsureSpace(missing, 0), IsOk());
  EXPECT_THAT(ManagerTestPeer::EnsureSpace(missing, 1000), IsOk());
  EXPECT_THAT(ManagerTestPeer::EnsureSpace(missing, -1), FailsWith("Vozuv space requirement is invalid"));
  auto available = filesystemAvailable(tmp.path());
  ASSERT_THAT(available, IsOk());
  // Room for the bytes but not for the margin beside them.
  const int64_t bytes = *available;
  // The margin is a twentieth of the bytes but at least 64 MiB; the two meet at 1342177280 bytes.
  // For 100 GiB it would be 5 GiB.
  const int64_t margin = std::max<int64_t>(67108864, bytes / 20);
  auto refused = ManagerTestPeer::EnsureSpace(missing, bytes);
  // The available figure is left unmatched, because free space can change between the reading
  // above and the one inside the check.
  EXPECT_THAT(refused, FailsContaining("insufficient space for Vozuv: available="));
  EXPECT_THAT(refused, FailsContaining(base::Sprintf(" required=%d safety=%d", bytes, margin)));
}

TEST_F(ManagerTest, ResumeFailsOnAnUnreadableRecord) {
  // "{}" is valid JSON without a schema, so the schema check is what refuses it. One such record
  // makes Resume return an error instead of passing over it silently.
  testing::WriteFile(root_ / "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f" / "state.json", "{}");
  EXPECT_THAT(manager_->Resume(ctx_), FailsWith("unsupported Vozuv operation schema"));
}

}  // namespace
}  // namespace tavrel::whaleclient
