// download_test.cpp: the quote and download roads end to end against the
// scripted server: discovery, quote, confirmation, windows into the partial
// file, the proof, the placement and the release, with cancels, restarts
// and the refusals of bad answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/whaleclient/manager_test_support.hpp"

namespace tavrel::whaleclient {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::IsOk;

// Runs a Manager against a scripted server and checks three things after the background task
// rests: the stored record, the files on disk and the list of requests the server saw. BeginTarget
// takes an operation to the confirmation, the test bends the server's answers or the files, and
// ConfirmGet, Retry or Resume moves it on. WaitIdle has to come before the final checks, because
// the roads run in tasks of their own. A script that returns nullopt leaves the request to the
// server's normal answer, so a test overrides just the step it cares about.
constexpr std::string_view kPath = "media/film.bin";

class DownloadTest : public ManagerFixture {
 protected:
  // Small windows make short contents span several requests: 10000 bytes need three, 5000 need
  // two.
  DownloadTest() { manager_->WindowSize = 4096; }

  std::filesystem::path dest_ = files_ / "out" / "film.bin";

  // Discovers kPath into dest_ and waits for the quote road to rest.
  std::string BeginTarget(Manager& m) {
    // Revision 5 is what the caller asks with; the record later holds whatever revision discovery
    // reports.
    auto op = m.BeginGetTarget(ctx_, kServer, kRepo, kPath, 5, dest_.native());
    EXPECT_THAT(op, IsOk());
    if (!op) return "";
    WaitIdle(m, op->OperationID);
    return op->OperationID;
  }
  // Offsets are listed in the order of the requests, so a window fetched again after a restart or
  // retry shows up as a repeated number.
  std::vector<int64_t> WindowOffsets() const {
    std::vector<int64_t> out;
    for (const auto& r : server_->Requests()) {
      if (r.Operation == v1::kOperationGetWindow) out.push_back(r.Offset);
    }
    return out;
  }
  // Makes the daemon stop right after the record claims `bytes` bytes.
  void StopAfter(Manager& m, int64_t bytes) {
    // OnChange runs inside save after the store took the record, so the claim is already stored
    // when the stop comes. runGet then notices the ended context at the top of its loop and leaves
    // the record alone. The hook stays set until a test clears it or drops the manager.
    m.OnChange = [this, bytes](const Operation& op) {
      if (op.State == "materializing" && op.BytesHave == bytes) stop_();
    };
  }
};

TEST_F(DownloadTest, DiscoversWaitsForConfirmationAndPlacesTheProvenFile) {
  const std::string content = Content(10000);
  v1::Identity stored = server_->Store(kPath, content, 9);
  std::string id = BeginTarget(*manager_);

  Operation quoted = Record(id);
  EXPECT_EQ(quoted.State, "awaiting_confirmation") << quoted.LastError;
  ASSERT_TRUE(quoted.Identity);
  EXPECT_EQ(*quoted.Identity, stored);
  EXPECT_EQ(quoted.GenerationID, stored.GenerationID);
  EXPECT_EQ(quoted.Revision, 9);  // the revision discovery reported
  // Nothing is created on disk before the user confirms.
  EXPECT_FALSE(Exists(quoted.PartialPath));
  // The partial lies beside the destination, so the final rename stays within one directory, and
  // the operation ID in its name keeps two downloads apart.
  EXPECT_EQ(quoted.PartialPath, dest_.native() + ".tavrel-whale-" + id + ".partial");

  auto confirmed = manager_->ConfirmGet(ctx_, id);
  ASSERT_THAT(confirmed, IsOk());
  EXPECT_EQ(confirmed->State, "materializing");
  EXPECT_TRUE(v1::CanonicalUUID(confirmed->ConfirmationToken));
  // The first confirmation saved "materializing" before it returned, so a second one is refused
  // however far the task has come.
  EXPECT_THAT(manager_->ConfirmGet(ctx_, id), FailsWith("Vozuv GET is not awaiting confirmation"));
  WaitIdle(*manager_, id);

  Operation done = Record(id);
  EXPECT_EQ(done.State, "local") << done.LastError;
  EXPECT_EQ(done.BytesHave, 10000);
  EXPECT_EQ(testing::ReadFile(dest_), content);
  EXPECT_FALSE(Exists(done.PartialPath));
  EXPECT_THAT(server_->Operations(),
              ElementsAre("GET_DISCOVER", "GET_WINDOW", "GET_WINDOW", "GET_WINDOW", "GET_RELEASE"));
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 8192));
  for (const auto& r : server_->Requests()) {
    // Discovery is sent before a confirmation token exists, so it is left out of the check that
    // the later requests carry the same transfer, token and revision.
    if (r.Operation == v1::kOperationGetDiscover) continue;
    EXPECT_EQ(r.TransferID, id);
    EXPECT_EQ(r.ConfirmationToken, confirmed->ConfirmationToken);
    EXPECT_EQ(r.Revision, 9);
  }
}

// BeginGet hands over a full identity, so runQuote asks for a quote instead of a discovery. The
// 3000 bytes fit into one window of 4096.
TEST_F(DownloadTest, KnownIdentityIsQuoted) {
  v1::Identity stored = server_->Store(kPath, Content(3000));
  auto op = manager_->BeginGet(ctx_, kServer, 7, dest_.native(), stored);
  ASSERT_THAT(op, IsOk());
  WaitIdle(*manager_, op->OperationID);
  EXPECT_EQ(Record(op->OperationID).State, "awaiting_confirmation");
  ASSERT_THAT(manager_->ConfirmGet(ctx_, op->OperationID), IsOk());
  WaitIdle(*manager_, op->OperationID);
  EXPECT_EQ(Record(op->OperationID).State, "local");
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_QUOTE", "GET_WINDOW", "GET_RELEASE"));
}

TEST_F(DownloadTest, CancelledDownloadLeavesNoPartialAndNoDestination) {
  server_->Store(kPath, Content(10000));
  std::string id = BeginTarget(*manager_);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    // The hold is set from inside the script when the second window is asked for, so the first one
    // is already complete and recorded when the cancel arrives.
    if (req.Operation == v1::kOperationGetWindow && req.Offset == 4096) {
      server_->HoldNext(v1::kOperationGetWindow, 1024);
    }
    return std::nullopt;
  });
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  // Without this wait the cancel could land before the exchange began and the test would not cover
  // a window cut in the middle.
  ASSERT_TRUE(server_->WaitHeld());
  auto cancelled = manager_->Cancel(id, true);
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_EQ(cancelled->State, "cancelled");
  WaitIdle(*manager_, id);

  Operation op = Record(id);
  EXPECT_EQ(op.State, "cancelled");
  // The interrupted exchange must not show as an error: fail drops cancellations and does not
  // write over a record that already says "cancelled".
  EXPECT_EQ(op.LastError, "");
  EXPECT_FALSE(Exists(op.PartialPath));
  EXPECT_FALSE(Exists(dest_));
  // A cancelled download sends no release.
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_DISCOVER", "GET_WINDOW", "GET_WINDOW"));
  // Retry accepts "failed" and "paused", not "cancelled".
  EXPECT_THAT(manager_->Retry(ctx_, id), FailsWith("Vozuv operation is not retryable"));
}

TEST_F(DownloadTest, RestartCutsUnrecordedBytesAndContinues) {
  const std::string content = Content(10000);
  server_->Store(kPath, content);
  std::string id = BeginTarget(*manager_);
  StopAfter(*manager_, 4096);
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  StopDaemon();
  Operation stopped = Record(id);
  EXPECT_EQ(stopped.State, "materializing");
  EXPECT_EQ(stopped.BytesHave, 4096);
  // Bytes written before a crash but never recorded.
  {
    std::string partial = testing::ReadFile(stopped.PartialPath);
    // The file now runs 3000 bytes past the recorded 4096, and runGet has to cut it back to the
    // recorded count.
    testing::WriteFile(stopped.PartialPath, partial + std::string(3000, 'X'));
  }

  // The old manager goes first: its destructor waits for its tasks, so two managers never work on
  // the same root at once.
  manager_.reset();
  manager_ = Open();
  // The window size belongs to the manager object and not to the record, so it has to be set
  // again.
  manager_->WindowSize = 4096;
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "local") << Record(id).LastError;
  EXPECT_EQ(testing::ReadFile(dest_), content);
  // Offset 0 appears once: the restarted run goes on at 4096 and does not fetch the first window
  // again.
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 8192));
}

// A daemon killed between the final rename and the record of "local" leaves
// "verifying", every byte recorded, no partial and the file in place. The
// record is brought there through a lost release, then restarted from.
class PlacedDownloadTest : public DownloadTest {
 protected:
  // Returns with no manager open, so the calling test must open one. The server's script has
  // cleared itself by then, and later releases get normal answers.
  std::string KilledAfterPlacement(const std::string& content) {
    server_->Store(kPath, content);
    std::string id = BeginTarget(*manager_);
    server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
      if (req.Operation != v1::kOperationGetRelease) return std::nullopt;
      // Clears itself so that a single release is lost.
      server_->SetScript({});
      return base::Fail("read Vozuv response: connection closed");
    });
    EXPECT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
    WaitIdle(*manager_, id);
    Operation lost = Record(id);
    EXPECT_EQ(lost.State, "failed");
    EXPECT_EQ(lost.LastError, "Vozuv GET release not confirmed: read Vozuv response: connection closed");
    EXPECT_EQ(testing::ReadFile(dest_), content);
    // The lost release left "failed", while a killed daemon would have had no chance to record a
    // failure; the state is set back to what was saved before the rename.
    lost.State = "verifying";
    lost.LastError.clear();
    // Writes through a store of its own on the same root. This is sound because WaitIdle has seen
    // the task end, so nothing else is writing the record.
    EXPECT_THAT(OperationStore(root_).save(lost), IsOk());
    manager_.reset();
    return id;
  }
};

TEST_F(PlacedDownloadTest, RestartOnlyReleases) {
  const std::string content = Content(5000);
  std::string id = KilledAfterPlacement(content);
  const size_t before = server_->Requests().size();
  manager_ = Open();
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "local");
  auto requests = server_->Requests();
  // One more request in total, so neither a window nor a discovery was repeated.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Operation, v1::kOperationGetRelease);
  EXPECT_EQ(requests.back().TransferID, id);
  EXPECT_EQ(testing::ReadFile(dest_), content);
}

TEST_F(PlacedDownloadTest, OtherContentAtTheDestinationFails) {
  std::string id = KilledAfterPlacement(Content(5000));
  // The replacement has the same 5000 bytes in length, so the size check passes and the digest has
  // to tell the files apart.
  testing::WriteFile(dest_, Content(5000, 'b'));
  const size_t before = server_->Requests().size();
  manager_ = Open();
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv destination conflicts with completed transfer");
  // The conflict is found before the release, so the server hears nothing.
  EXPECT_EQ(server_->Requests().size(), before);
  EXPECT_EQ(testing::ReadFile(dest_), Content(5000, 'b'));
}

TEST_F(DownloadTest, RefusedReleaseIsRetriedThroughRecovery) {
  server_->Store(kPath, Content(5000));
  std::string id = BeginTarget(*manager_);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationGetRelease) return std::nullopt;
    server_->SetScript({});
    v1::Result r = ScriptedServer::resultOf(req, 0);
    // The status is still OK; releaseGet refuses because the reported state is not "local".
    r.State = "open";
    return ScriptedServer::ok(req, r);
  });
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).LastError, "Vozuv GET release not confirmed");
  auto retried = manager_->Retry(ctx_, id);
  ASSERT_THAT(retried, IsOk());
  // The confirmation token survives the failure, so Retry picks the download road and needs no
  // second confirmation.
  EXPECT_EQ(retried->State, "materializing");
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "local");
  // The 5000 bytes took two windows (4096 and 904). The retry adds a release alone, since recovery
  // finds the placed file and no partial.
  EXPECT_THAT(server_->Operations(),
              ElementsAre("GET_DISCOVER", "GET_WINDOW", "GET_WINDOW", "GET_RELEASE", "GET_RELEASE"));
}

// One bad discovery answer: change edits a good identity, a null change sends none, and error is
// the full text expected in the record. revision comes last with a default so that the cases that
// do not care can leave it out.
struct DiscoveryCase {
  std::string name;
  std::function<void(v1::Identity&)> change;
  std::string error;
  int64_t revision = 5;
};

class DiscoveryAnswerTest : public DownloadTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryAnswerTest, ForeignOrBrokenIdentityFailsTheDownload) {
  v1::Identity stored = server_->Store(kPath, Content(100));
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationGetDiscover) return std::nullopt;
    v1::Result r = ScriptedServer::resultOf(req, 0);
    r.Revision = GetParam().revision;
    if (GetParam().change) {
      r.Identity = stored;
      GetParam().change(*r.Identity);
    }
    return ScriptedServer::ok(req, r);
  });
  std::string id = BeginTarget(*manager_);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, GetParam().error);
  // The refused identity must not reach the record, or the retry below would ask for a quote
  // instead of discovering again.
  EXPECT_FALSE(op.Identity);
  EXPECT_EQ(op.GenerationID, "");

  // A retry asks again; this time the server answers properly.
  server_->SetScript({});
  ASSERT_THAT(manager_->Retry(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "awaiting_confirmation");
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_DISCOVER", "GET_DISCOVER"));
}

// The cases follow the order of the checks in runQuote, and each one passes the checks before its
// own: "bad_digest" keeps repository and path to get past the target check, and "no_revision"
// leaves the identity whole to reach the last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryAnswerTest,
    ::testing::Values(
        DiscoveryCase{"none", nullptr, "Vozuv discovery returned no identity"},
        DiscoveryCase{"other_path", [](v1::Identity& i) { i.LogicalPath = "media/other.bin"; },
                      "Vozuv discovery returned an identity for another target: "
                      "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f \"media/other.bin\""},
        DiscoveryCase{"other_repo", [](v1::Identity& i) { i.LogicalRepoID = "11111111-2222-4333-8444-555555555555"; },
                      "Vozuv discovery returned an identity for another target: "
                      "11111111-2222-4333-8444-555555555555 \"media/film.bin\""},
        DiscoveryCase{"bad_digest", [](v1::Identity& i) { i.SHA256 = "ABC"; },
                      "Vozuv discovery returned an invalid identity: sha256 must be 64 lowercase hexadecimal "
                      "characters"},
        // Every later request needs a positive revision.
        DiscoveryCase{"no_revision", [](v1::Identity&) {}, "Vozuv discovery returned no revision", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, WindowAnswerThatDoesNotAdvanceFails) {
  server_->Store(kPath, Content(5000));
  std::string id = BeginTarget(*manager_);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationGetWindow) return std::nullopt;
    // The answer ends where the request began: 0 + 0 = 0, below the smallest accepted end of 1.
    return ScriptedServer::ok(req, ScriptedServer::resultOf(req, req.Offset));  // no bytes
  });
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv server window ends at 0 outside 1..5000");
  // A single window request shows that the task gave up instead of asking for the same offset for
  // ever.
  EXPECT_THAT(server_->Operations(), ElementsAre("GET_DISCOVER", "GET_WINDOW"));
}

TEST_F(DownloadTest, DigestMismatchFailsAndRetryFetchesEverythingAgain) {
  const std::string content = Content(10000);
  server_->Store(kPath, content);
  std::string bad = content;
  // One flipped bit keeps the length at 10000, so the size check cannot catch it. The identity
  // still describes the good content.
  bad[5000] ^= 1;
  server_->Corrupt(kPath, bad);
  std::string id = BeginTarget(*manager_);
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  Operation failed = Record(id);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.LastError, "Vozuv GET digest mismatch");
  // The count was 10000 when the digest failed; the zero is what makes the retry start over.
  EXPECT_EQ(failed.BytesHave, 0);
  EXPECT_FALSE(Exists(dest_));
  EXPECT_THAT(server_->Operations(), ::testing::Not(::testing::Contains("GET_RELEASE")));

  server_->Corrupt(kPath, content);
  ASSERT_THAT(manager_->Retry(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "local") << Record(id).LastError;
  EXPECT_EQ(testing::ReadFile(dest_), content);
  // Two full passes; a retry that trusted the old count would have asked for no window at all.
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 8192, 0, 4096, 8192));
}

TEST_F(DownloadTest, PartialLostWithoutTheFileFailsOnEveryAttempt) {
  server_->Store(kPath, Content(10000));
  std::string id = BeginTarget(*manager_);
  StopAfter(*manager_, 4096);
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  StopDaemon();
  std::filesystem::remove(Record(id).PartialPath);
  // The hook would otherwise remain active and could stop the daemon again during the attempts
  // below.
  manager_->OnChange = nullptr;
  // Resume takes up the "materializing" record and Retry the "failed" one. Both meet the same
  // refusal, because this failure leaves the recorded 4096 in place while the recreated partial is
  // empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 0) {
      ASSERT_THAT(manager_->Resume(ctx_), IsOk());
    } else {
      ASSERT_THAT(manager_->Retry(ctx_, id), IsOk());
    }
    WaitIdle(*manager_, id);
    EXPECT_EQ(Record(id).LastError, "Vozuv GET partial is shorter than durable state");
  }
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, DestinationThatAppearsIsNeverOverwritten) {
  server_->Store(kPath, Content(5000));
  std::string id = BeginTarget(*manager_);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    // By the first window runGet has made the parent directory and passed its recovery check, so
    // the file appears in the middle of the download.
    if (req.Operation == v1::kOperationGetWindow) testing::WriteFile(dest_, "user's own file");
    return std::nullopt;
  });
  ASSERT_THAT(manager_->ConfirmGet(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv destination appeared during download");
  EXPECT_EQ(testing::ReadFile(dest_), "user's own file");
  // The fetched bytes are kept for a later attempt.
  EXPECT_TRUE(Exists(op.PartialPath));
}

}  // namespace
}  // namespace tavrel::whaleclient
