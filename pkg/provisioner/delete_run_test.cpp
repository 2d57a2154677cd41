// delete_run_test.cpp: a deletion whose server keeps archives, over a
// scripted control server (the loopback server keeps none): without the
// recovery kit the deletion stays open and says why; with a kit store the
// draft survives a refused preparation, its public key is sent again, and
// the final kit and its registry entry are written; a metadata removal that
// keeps failing does not hold up the rest, and the 30-second retry ends it;
// a server deletion that failed is sent again on a bounded back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/provisioner/attachment_responder_test_support.hpp"
#include "pkg/provisioner/detach_run.hpp"
#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::provisioner::detail {

using statelane::AttachmentQueue;
using statelane::kAttachmentQueueCapacity;
namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
namespace v1 = control::v1;
namespace scripted = ::tavrel::controlclient::testing;
using ::tavrel::controlclient::testing::ScriptedExchanger;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

constexpr char kRealm[] = "abcdefab-cdef-4abc-8def-abcdefabcdef";
// Held without surrounding blanks; createDraft hands it out padded, so the payload check proves
// the trimming.
constexpr char kKitKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

// Kits kept in memory, each also written as a file at its path.
struct FakeKits {
  // Keyed by kit path. loadDraft looks for the file first and then here, so a test that plants a
  // draft has to do both; a file without an entry makes at() throw.
  std::map<std::string, recoveryKitView> stored;
  std::vector<recoveryRegistryEntry> entries;
  // Counts createDraft calls; a reused draft must not raise it.
  int drafts = 0;
  std::string hostKey;

  // The lambdas hold this, so the object has to stay in place as long as the provisioner may call
  // the hooks. Together they imitate a kit store whose files are plain text, which lets a test
  // read from disk whether a draft or a final kit is there.
  recoveryKitHooks Hooks() {
    recoveryKitHooks h;
    h.loadDraft = [this](const std::string& path) -> base::Result<recoveryKitView> {
      // ENOENT is what sends prepareRepositoryRecovery on to createDraft; an error that does not
      // mean "missing" would be passed back as a failure.
      if (!fs::exists(path)) return base::Fail(base::ErrnoError("open", path, ENOENT));
      return stored.at(path);
    };
    h.createDraft = [this](const std::string& op, const std::string& address,
                           const std::string& host_key) -> base::Result<recoveryKitView> {
      drafts++;
      hostKey = host_key;
      // The key comes with blanks and a newline around it, which prepareRepositoryRecovery has to
      // trim before it stores or sends it.
      return recoveryKitView{op, address, std::string("  ") + kKitKey + "\n", std::string("draft")};
    };
    h.finalize = [](const recoveryKitView& draft,
                    const v1::RealmRecoveryManifest& manifest) -> base::Result<recoveryKitView> {
      // Ties the manifest to the draft, so a test must build its manifest with
      // record_.DetachOperationID.
      if (manifest.OperationID != draft.OperationID) return base::Fail("manifest of another operation");
      recoveryKitView final = draft;
      final.Kit = "final:" + manifest.RealmID;
      return final;
    };
    h.store = [this](const std::string& path, const recoveryKitView& kit) -> base::Status {
      stored[path] = kit;
      // Kit must hold a std::string here; any_cast throws on another type and on an empty any.
      WriteFile(path, std::any_cast<std::string>(kit.Kit));
      return base::Ok();
    };
    h.put = [this](const std::string&, const recoveryRegistryEntry& entry) -> base::Status {
      entries.push_back(entry);
      return base::Ok();
    };
    return h;
  }
};

// Builds the JSON answer to a recovery preparation. The index ends the first group of the archive
// id, 11111110 and 11111111 for two archives, so up to ten keep eight digits there. Zero gives an
// empty list.
std::string Manifest(const std::string& operation, int archives) {
  std::string list;
  for (int i = 0; i < archives; i++) {
    list += std::string(list.empty() ? "" : ",") + R"({"archive_id":"1111111)" + std::to_string(i) +
            R"(-2222-4333-8444-555555555555","repo_id":")" + scripted::kRepo + R"(","sha256":")" +
            std::string(64, 'a') + R"(","size":42})";
  }
  return R"({"manifest":{"schema":"tavrel.realm-recovery-manifest/v1","operation_id":")" + operation +
         R"(","realm_id":")" + kRealm + R"(","archives":[)" + list +
         R"(],"download_until":"2200-04-01T00:00:00Z","admin_grace_until":"2200-05-01T00:00:00Z","created_at":"2026-03-01T00:00:00Z"}})";
}

class Deletion : public ::testing::Test {
 protected:
  // Leaves a test with one open deletion of Docs and a provisioner wired to the scripted server
  // and the responder. record_ is a snapshot from the start; later states have to be read from
  // local_ or from what Detach returns.
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    auto local = lr::Store::Open(root_ / "state" / lr::kLifecycleFileName);
    ASSERT_THAT(local, IsOk());
    local_ = *local;
    // The trailing newline must not reach the kit; the draft test compares the trimmed line.
    WriteFile(root_ / "known_hosts", "[files.example]:2222 ssh-ed25519 AAAAhost\n");
    clientprofile::Profile profile;
    profile.ServerID = "home";
    profile.DisplayName = "Home server";
    profile.Address = "files.example";
    profile.ClientID = scripted::kClient;
    profile.IdentityFile = (root_ / "id").string();
    profile.KnownHosts = (root_ / "known_hosts").string();
    // Not 22, so the kit's server address is expected as files.example:2222.
    profile.SSHPort = 2222;
    p_ = std::make_shared<DaemonProvisioner>(local_, nullptr, std::vector<clientprofile::Profile>{profile});
    p_->SetAttachments(attachments_);
    p_->SetRecoveryRegistryRoot((root_ / "recovery").string());
    // The factory hands out the same server_ on each call, so Tickets() gathers what the runs of a
    // test have sent.
    p_->SetDeletionControlFactory([this](const clientprofile::Profile&) {
      return base::Result<std::shared_ptr<controlclient::Exchanger>>(server_);
    });
    auto begun = local_->BeginDelete("home", scripted::kRepo, "Docs");
    ASSERT_THAT(begun, IsOk());
    record_ = *begun;
  }

  // Spells out the path that prepareRepositoryRecovery builds; the two must change together.
  std::string KitPath() const {
    return (root_ / "recovery" /
            ("tavrel-recovery-" + *clientprofile::StateDirName("home") + "-" + record_.DetachOperationID + ".tkr"))
        .string();
  }

  ::tavrel::testing::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<lr::Store> local_;
  std::shared_ptr<AttachmentQueue> attachments_ = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  // Declared after the queue it is built from and before p_. Members are destroyed in reverse
  // order, so the fixture lets go of the provisioner first, and the responder's thread is joined
  // while the queue still exists.
  testsupport::attachmentResponder supervisor_{attachments_};
  std::shared_ptr<ScriptedExchanger> server_ = std::make_shared<ScriptedExchanger>();
  std::shared_ptr<DaemonProvisioner> p_;
  lr::Record record_;
};

TEST_F(Deletion, WithoutTheRecoveryKitTheDeletionStaysOpen) {
  tavrel::testing::LogToFile log(root_ / "log");
  // One answer is scripted for two runs: the second must not contact the server.
  server_->ThenOk(std::string(R"({"repo_id":")") + scripted::kRepo + R"(","retain_until":"2200-01-01T00:00:00Z"})");
  const std::string want = "prepare repository archive download: repository recovery kit is unavailable";
  for (int run = 0; run < 2; run++) {
    auto r = p_->Detach(base::Context::Background(), record_.OperationID);
    EXPECT_THAT(r, FailsWith(want));
    // The error carries the record, so a caller sees how far the deletion got: server and local
    // work done, recovery still open.
    const lr::Record* reported = base::As<lr::Record>(r.error());
    ASSERT_NE(reported, nullptr);
    EXPECT_TRUE(reported->ServerDeleteCompleted);
    EXPECT_TRUE(reported->LocalCleanupCompleted);
    EXPECT_FALSE(reported->RecoveryPrepared);
  }
  // The server was asked once; the second run only tried the kit again.
  EXPECT_EQ(server_->Tickets().size(), 1u);
  const lr::Record now = *local_->Get(record_.OperationID);
  EXPECT_EQ(now.State, lr::kStateDeleting);
  EXPECT_EQ(now.RetainUntil, "2200-01-01T00:00:00Z");
  const std::string logged = ReadFile(root_ / "log");
  const std::string warning = "repository recovery kit is unavailable; operation remains durable";
  ASSERT_NE(logged.find(warning), std::string::npos) << logged;
  // First and last occurrence coincide, so two runs logged the warning once.
  EXPECT_EQ(logged.find(warning), logged.rfind(warning)) << logged;
}

TEST_F(Deletion, TheDraftKitSurvivesARefusalAndTheFinalKitIsRegistered) {
  FakeKits kits;
  ProvisionerOperationHooks hooks;
  hooks.recoveryKit = kits.Hooks();
  p_->SetOperationHooks(hooks);
  // The answers are used in order: the deletion, a refused preparation, then a manifest with two
  // archives.
  server_->ThenOk(std::string(R"({"repo_id":")") + scripted::kRepo + R"(","retain_until":"2200-01-01T00:00:00Z"})")
      .ThenError("RECOVERY-0002", "archive not ready")
      .ThenOk(Manifest(record_.DetachOperationID, 2));

  EXPECT_THAT(p_->Detach(base::Context::Background(), record_.OperationID),
              FailsWith("prepare repository archive download: RECOVERY-0002: archive not ready"));
  // The draft was stored before the ticket went out, so it outlives the refusal.
  EXPECT_EQ(ReadFile(KitPath()), "draft");
  EXPECT_EQ(kits.hostKey, "[files.example]:2222 ssh-ed25519 AAAAhost");
  EXPECT_EQ(kits.stored.at(KitPath()).ServerAddress, "files.example:2222");

  // The server part is complete, so this run loads the draft and repeats just the preparation.
  auto done = p_->Detach(base::Context::Background(), record_.OperationID);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, lr::kStateDeleted);
  EXPECT_EQ(done->RecoveryKitPath, KitPath());
  EXPECT_EQ(ReadFile(KitPath()), std::string("final:") + kRealm);
  EXPECT_EQ(kits.drafts, 1);

  // Both preparations carried the draft's key; every ticket the same
  // request identifier of its type.
  std::vector<v1::Ticket> sent = server_->Tickets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Type, v1::kDeleteRepository);
  EXPECT_EQ(sent[0].RequestID, deletionRequestID(record_.DetachOperationID, kDeleteRepositorySuffix));
  for (int i : {1, 2}) {
    EXPECT_EQ(sent[i].Type, v1::kPrepareRepositoryRecovery);
    EXPECT_EQ(sent[i].OperationID, record_.DetachOperationID);
    EXPECT_EQ(sent[i].RequestID, deletionRequestID(record_.DetachOperationID, kPrepareRecoverySuffix));
    // The exact text is compared, so a stray blank in the key would fail here.
    EXPECT_EQ(sent[i].Payload,
              std::string(R"({"repo_id":")") + scripted::kRepo + R"(","recovery_public_key":")" + kKitKey + R"("})");
  }
  ASSERT_EQ(kits.entries.size(), 1u);
  const recoveryRegistryEntry& entry = kits.entries[0];
  EXPECT_EQ(entry.OperationID, record_.DetachOperationID);
  EXPECT_EQ(entry.ServerID, "home");
  EXPECT_EQ(entry.ServerName, "Home server");
  EXPECT_EQ(entry.KitPath, KitPath());
  EXPECT_EQ(entry.ArchiveCount, 2);
  EXPECT_EQ(entry.DownloadUntil, "2200-04-01T00:00:00Z");
  EXPECT_EQ(entry.AdminGraceUntil, "2200-05-01T00:00:00Z");
}

TEST_F(Deletion, NoArchivesLeaveNoKitAndAForeignDraftIsRefused) {
  FakeKits kits;
  ProvisionerOperationHooks hooks;
  hooks.recoveryKit = kits.Hooks();
  p_->SetOperationHooks(hooks);

  // A draft written for another server address is kept, not overwritten.
  kits.stored[KitPath()] = recoveryKitView{record_.DetachOperationID, "other.example", "ssh-ed25519 AAAAold", {}};
  // Written directly, since this entry's Kit is empty and the store hook needs a string. The
  // operation matches; other.example against files.example:2222 is what gets the draft refused.
  WriteFile(KitPath(), "foreign");
  // Used up by the deletion ticket; the mismatch is found before a preparation is sent.
  server_->ThenOk(std::string(R"({"repo_id":")") + scripted::kRepo + R"(","retain_until":"2200-01-01T00:00:00Z"})");
  EXPECT_THAT(p_->Detach(base::Context::Background(), record_.OperationID),
              FailsWith("prepare repository archive download: pending repository recovery kit does not match "
                        "deletion operation"));
  EXPECT_EQ(ReadFile(KitPath()), "foreign");

  // Without it, a server that keeps no archive leaves no kit behind.
  fs::remove(KitPath());
  kits.stored.clear();
  // The server part is done by now, so the next answer belongs to the preparation.
  server_->ThenOk(Manifest(record_.DetachOperationID, 0));
  auto done = p_->Detach(base::Context::Background(), record_.OperationID);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, lr::kStateDeleted);
  // Prepared with an empty kit path means there is nothing to recover.
  EXPECT_TRUE(done->RecoveryPrepared);
  EXPECT_EQ(done->RecoveryKitPath, "");
  EXPECT_FALSE(fs::exists(KitPath()));
  EXPECT_TRUE(kits.entries.empty());
}

TEST_F(Deletion, AFailedMetadataRemovalIsRetriedWhileTheRestOfTheDeletionGoesOn) {
  // A working copy whose .svn is a link: every removal attempt refuses it.
  const fs::path wc = root_ / "docs";
  WriteFile(wc / "notes.txt", "mine\n");
  WriteFile(root_ / "elsewhere" / ".svn" / "wc.db", "db");
  // The link leads out of the working copy. Following it would delete metadata that belongs
  // elsewhere; the check on elsewhere/.svn/wc.db below shows that this did not happen.
  fs::create_directory_symlink(root_ / "elsewhere" / ".svn", wc / ".svn");
  const std::string repo = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_THAT(local_->EnsureConfiguredAttached("home", repo, "svn+ssh://files.example/docs", "rw", wc.string(), "docs"),
              IsOk());
  // A second deletion beside the one from SetUp, which is not run here.
  auto begun = local_->BeginDelete("home", repo, "docs");
  ASSERT_THAT(begun, IsOk());
  // The retention deadline has passed: there is nothing left to recover.
  server_->ThenOk(std::string(R"({"repo_id":")") + repo + R"(","retain_until":"2020-01-01T00:00:00.250+02:00"})");

  const std::string refusal =
      "local working-copy metadata cleanup is pending: " + (wc / ".svn").string() + " is not a real metadata directory";
  // The server part and the recovery go through although the metadata removal fails; the record
  // shows which steps are done.
  EXPECT_THAT(p_->Detach(base::Context::Background(), begun->OperationID), FailsWith(refusal));
  lr::Record open = *local_->Get(begun->OperationID);
  EXPECT_EQ(open.State, lr::kStateDeleting);
  EXPECT_TRUE(open.ServerDeleteCompleted);
  // Stored in UTC: 00:00:00.250 at +02:00 is 22:00:00.25 on the day before, with the trailing zero
  // dropped.
  EXPECT_EQ(open.RetainUntil, "2019-12-31T22:00:00.25Z");
  EXPECT_TRUE(open.RecoveryPrepared);
  EXPECT_EQ(open.RecoveryKitPath, "");
  EXPECT_FALSE(open.LocalCleanupCompleted);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / ".svn" / "wc.db"));

  // The 30-second retry keeps the refusal on the record until the folder
  // changes, then completes the deletion.
  p_->retryLocalCleanup(base::Context::Background(), begun->OperationID);
  EXPECT_EQ(local_->Get(begun->OperationID)->LastError, refusal);
  // Removes the link itself, not its target; a real metadata folder then takes its place.
  fs::remove(wc / ".svn");
  WriteFile(wc / ".svn" / "wc.db", "db");
  p_->retryLocalCleanup(base::Context::Background(), begun->OperationID);
  const lr::Record done = *local_->Get(begun->OperationID);
  EXPECT_EQ(done.State, lr::kStateDeleted);
  EXPECT_TRUE(done.LocalCleanupCompleted);
  EXPECT_FALSE(fs::exists(wc / ".svn"));
  EXPECT_EQ(ReadFile(wc / "notes.txt"), "mine\n");
  // The cleanup retries stay local: the ticket count is still one.
  EXPECT_EQ(server_->Tickets().size(), 1u);
}

// A deletion whose server exchange ended with a failure is due again after
// the first wait, then after twice the previous wait up to the cap, as many
// times as the back-off allows; nothing is due while a resend waits or runs.
// The user's retry begins it anew, and the server's answer ends it.
TEST_F(Deletion, AFailedServerDeletionIsSentAgainOnABoundedBackOff) {
  using namespace std::chrono_literals;
  // The test moves this clock by hand, so it can step through the whole back-off without sleeping.
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  const std::string& id = record_.OperationID;
  // One failure for the first send and one for each resend, hence <=.
  for (int i = 0; i <= kDeletionResendAttempts; i++) server_->ThenFail(scripted::ExitedWithFailure());

  EXPECT_FALSE(p_->Detach(ctx, id));
  base::Clock::Duration wait = kDeletionResendFirst;
  // A round checks both sides of the due time: one nanosecond early queues nothing, the exact
  // moment queues the deletion. Queuing clears the due time, and the failed run sets the next one,
  // twice as far off up to the cap. After the last attempt none is set.
  for (int attempt = 1; attempt <= kDeletionResendAttempts; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(p_->nextDeletionResend(), clock->Now() + wait);
    p_->resendDueDeletions(clock->Now() + wait - 1ns);
    EXPECT_EQ(p_->queuedCount(), 0u);
    clock->Advance(wait);
    p_->resendDueDeletions(clock->Now());
    ASSERT_EQ(p_->nextQueued(), id);
    EXPECT_EQ(p_->nextDeletionResend(), std::nullopt);
    p_->runOne(ctx, id);
    wait = std::min<base::Clock::Duration>(wait * 2, kDeletionResendCap);
  }
  EXPECT_EQ(wait, base::Clock::Duration(kDeletionResendCap)) << "the cap is reached within the attempts";
  EXPECT_EQ(p_->nextDeletionResend(), std::nullopt) << "the back-off is bounded";
  // Running out of resends does not close the deletion; it stays open with its last error.
  const lr::Record open = *local_->Get(id);
  EXPECT_EQ(open.State, lr::kStateDeleting);
  EXPECT_NE(open.LastError.find("repository control failed"), std::string::npos) << open.LastError;
  EXPECT_EQ(server_->Tickets().size(), static_cast<size_t>(kDeletionResendAttempts + 1));

  // The user's retry queues at once, without a wait, and its failure is followed by the first wait
  // again and not by the capped one.
  server_->ThenFail(scripted::ExitedWithFailure());
  ASSERT_THAT(p_->RepairLifecycle(ctx, id, "retry"), IsOk());
  ASSERT_EQ(p_->nextQueued(), id);
  p_->runOne(ctx, id);
  EXPECT_EQ(p_->nextDeletionResend(), clock->Now() + kDeletionResendFirst);

  // The retention has passed: nothing is left to recover.
  server_->ThenOk(std::string(R"({"repo_id":")") + scripted::kRepo + R"(","retain_until":"2020-01-01T00:00:00Z"})");
  clock->Advance(kDeletionResendFirst);
  p_->resendDueDeletions(clock->Now());
  ASSERT_EQ(p_->nextQueued(), id);
  p_->runOne(ctx, id);
  EXPECT_EQ(local_->Get(id)->State, lr::kStateDeleted);
  EXPECT_EQ(p_->nextDeletionResend(), std::nullopt);
  // The first send, the resends and the user's retry share one request id, which is how the server
  // can tell that they are the same deletion.
  for (const v1::Ticket& t : server_->Tickets()) {
    EXPECT_EQ(t.RequestID, deletionRequestID(record_.DetachOperationID, kDeleteRepositorySuffix));
  }
}

TEST_F(Deletion, AKnownHostsFileLongerThanAPinIsRefused) {
  // One answer serves both runs, as the first completes the server part.
  server_->ThenOk(std::string(R"({"repo_id":")") + scripted::kRepo + R"(","retain_until":"2200-01-01T00:00:00Z"})");
  // One byte past the limit. The deletion itself has already succeeded, so the error comes from
  // the recovery step.
  WriteFile(root_ / "known_hosts", std::string(16385, 'k'));
  EXPECT_THAT(p_->Detach(base::Context::Background(), record_.OperationID),
              FailsWith("prepare repository archive download: pinned server host key cannot be read"));
  // Exactly 16384 bytes pass that check and reach the (absent) kit.
  WriteFile(root_ / "known_hosts", std::string(16384, 'k'));
  EXPECT_THAT(p_->Detach(base::Context::Background(), record_.OperationID),
              FailsWith("prepare repository archive download: repository recovery kit is unavailable"));
}

}  // namespace
}  // namespace tavrel::provisioner::detail
