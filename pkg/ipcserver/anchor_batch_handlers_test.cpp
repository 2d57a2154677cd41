// The Explorer folder action commands over the daemon's dispatcher.
//
// The batch service is a stand-in that records its calls: the real one
// belongs to the Explorer provider (pkg/anchors, proven end to end there),
// which needs a mounted virtual folder to refuse on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorqueue/queue.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using base::json::Value;

// Drives the folder action commands through the server's dispatcher and compares the answers with
// the expected catalogue entries. Each test builds a BatchWorld, which registers one attached
// repository and a recording batch service, then sends JSON payloads made by the Batch helpers.
// The recorder's call list shows whether a request got past the handler's checks, and its preset
// error or queue list decides what the service answers.
constexpr char kBatchServer[] = "s1";
constexpr char kBatchRepo[] = "r1";
constexpr char kBatchURL[] = "svn+ssh://h/r1";
// 64 digits decode to the 32 bytes the handler demands. The recorder never compares the value with
// a folder's contents.
const std::string kBatchFingerprint(64, 'a');
constexpr char kBatchIntent[] = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Implements both interfaces because the queue handler finds the queue by a dynamic_cast from the
// batch service. Without the second base, the queue commands would answer HEAD-2014.
struct BatchRecorder : AnchorBatchService, AnchorReleaseQueueService {
  // Filled before the preset error is looked at, so a call that fails is recorded too. An empty
  // list therefore proves that the handler stopped the request.
  std::vector<std::string> calls;
  // When set, Execute, Plan and Queue all fail with it until it is replaced. QueuedReleases
  // ignores it.
  std::optional<base::Error> fails;
  std::vector<cv1::RepoAnchorQueueResult> queued;
  base::Result<cv1::RepoAnchorBatchResult> Execute(const Ctx&, const cv1::RepoAnchorBatchPayload& p) override {
    calls.push_back("Execute " + p.RepoAnchorPlanPayload.Path + " " + p.Fingerprint);
    if (fails) return base::Fail(*fails);
    return cv1::RepoAnchorBatchResult{.State = "attached"};
  }
  base::Result<cv1::RepoAnchorPlan> Plan(const Ctx&, const cv1::RepoAnchorPlanPayload& p) override {
    calls.push_back("Plan " + p.Path + " " + p.Action);
    if (fails) return base::Fail(*fails);
    return cv1::RepoAnchorPlan{.Directory = true, .Files = 2, .Fingerprint = kBatchFingerprint};
  }
  base::Result<cv1::RepoAnchorQueueResult> Queue(const Ctx&, const cv1::RepoAnchorQueuePayload& p) override {
    calls.push_back("Queue " + p.IntentID + " " + std::to_string(p.Files));
    if (fails) return base::Fail(*fails);
    return cv1::RepoAnchorQueueResult{.IntentID = p.IntentID};
  }
  // Leaves no trace in calls, so a status question cannot be checked through that list.
  std::vector<cv1::RepoAnchorQueueResult> QueuedReleases() override { return queued; }
};

// Members are destroyed in reverse order, so tmp outlives the server whose socket path lies inside
// it. The batch member is already built when the constructor body hands it to the server.
struct BatchWorld {
  tavrel::testing::TempDir tmp;
  Server server{tmp / "d.sock"};
  std::shared_ptr<BatchRecorder> batch = std::make_shared<BatchRecorder>();
  BatchWorld() {
    server.RegisterActivation(cv1::ActivationStatus{.ServerID = kBatchServer});
    // The temporary folder serves as the repository's local path. It has to be absolute, or the
    // handler would answer HEAD-2005 before reaching the service.
    server.RegisterRepoAccess(kBatchRepo, kBatchURL, tmp.path().string(), kBatchServer, "rw");
    server.RegisterProjectedRepoPolicy(kBatchRepo, "Repo", kBatchURL, kBatchServer, "rw", "active", "", "optional",
                                       true);
    server.SetAnchorBatch(batch);
  }
  // Every request carries the same id, q1, and goes straight to the dispatcher with no socket
  // connection.
  cv1::Response Ask(const std::string& command, const Value& payload) {
    return server.dispatchAdmitted(RequestOf(command, "q1", base::json::Encode(payload)));
  }
};

Value BatchSelection(const std::string& path, const std::string& action = "download") {
  return {{"server_id", kBatchServer}, {"repo_id", kBatchRepo}, {"path", path}, {"action", action}};
}

// The defaults make a valid release of "docs" for any count from 1 to 20000, so a test can spoil
// one field and know which check refused it.
Value BatchQueued(int64_t files, const std::string& action = "release", const std::string& intent = kBatchIntent) {
  Value v = BatchSelection("docs", action);
  v["fingerprint"] = kBatchFingerprint;
  v["intent_id"] = intent;
  v["files"] = files;
  return v;
}

// A result that does not decode becomes an empty Value, so the caller's comparison fails instead
// of dereferencing an error.
Value BatchResultOf(const cv1::Response& resp) {
  auto v = base::json::Decode(resp.result);
  return v ? *v : Value();
}

// The fields run code, severity, hint, key, whereas ErrorAnswer takes code, key, severity, hint.
// Keep this in mind when copying an entry from a handler.
const cv1::ErrorBody kBatchInvalid{"PROTO-0001", "ERROR", "NONE", "proto.invalid_payload", {}};

// A malformed selection or fingerprint is refused before the service is
// asked.
TEST(AnchorBatchCommands, MalformedSelectionsAndFingerprintsAreRefusedBeforeTheService) {
  struct row {
    std::string name;
    std::string command;
    Value payload;
  };
  // Builds an execution of "docs" in which only the fingerprint can be wrong.
  auto batch_with = [](const std::string& fingerprint) {
    Value v = BatchSelection("docs");
    v["fingerprint"] = fingerprint;
    return v;
  };
  // Each row breaks one rule. The lengths 63 and 65 enclose the accepted 64, the counts 0 and
  // 20001 lie just outside the accepted range, and the row ending in "g" has the right length but
  // a wrong digit.
  const std::vector<row> rows = {
      {"empty path", "repo.anchor_plan", BatchSelection("")},
      {"trailing slash", "repo.anchor_plan", BatchSelection("docs/")},
      {"backslash", "repo.anchor_plan", BatchSelection("docs\\a")},
      {"inside .svn", "repo.anchor_plan", BatchSelection("docs/.svn")},
      {"blank at the end", "repo.anchor_plan", BatchSelection("docs ")},
      {"action in another case", "repo.anchor_plan", BatchSelection("docs", "Download")},
      {"63 digits", "repo.anchor_batch", batch_with(std::string(63, 'a'))},
      {"65 digits", "repo.anchor_batch", batch_with(std::string(65, 'a'))},
      {"not hexadecimal", "repo.anchor_batch", batch_with(std::string(63, 'a') + "g")},
      {"no files", "repo.anchor_release_queue", BatchQueued(0)},
      {"too many files", "repo.anchor_release_queue", BatchQueued(20001)},
      {"a download", "repo.anchor_release_queue", BatchQueued(1, "download")},
      {"not an identifier", "repo.anchor_release_queue", BatchQueued(1, "release", "intent-1")},
  };
  for (const row& r : rows) {
    BatchWorld w;
    auto resp = w.Ask(r.command, r.payload);
    ASSERT_TRUE(resp.error) << r.name;
    EXPECT_EQ(*resp.error, kBatchInvalid) << r.name;
    // The answer alone would not show whether the service had been asked first; the empty list
    // does.
    EXPECT_TRUE(w.batch->calls.empty()) << r.name;
  }
}

// The accepting side of the limits: the path ".", upper-case digits, and exactly 20000 files.
TEST(AnchorBatchCommands, WellFormedRequestsReachTheService) {
  BatchWorld w;
  EXPECT_FALSE(w.Ask("repo.anchor_plan", BatchSelection(".")).error);
  Value upper = BatchSelection("docs", "release");
  upper["fingerprint"] = std::string(64, 'A');
  EXPECT_FALSE(w.Ask("repo.anchor_batch", upper).error) << "upper-case digits pass the handler";
  EXPECT_FALSE(w.Ask("repo.anchor_release_queue", BatchQueued(20000)).error);
  // A braced identifier reaches the queue in its one canonical form.
  EXPECT_FALSE(
      w.Ask("repo.anchor_release_queue", BatchQueued(3, "release", std::string("{") + kBatchIntent + "}")).error);
  // Compares the whole list in order. The fingerprint arrives in upper case as sent, while the
  // braced identifier has lost its braces.
  EXPECT_THAT(w.batch->calls, ::testing::ElementsAre("Plan . download", "Execute docs " + std::string(64, 'A'),
                                                     std::string("Queue ") + kBatchIntent + " 20000",
                                                     std::string("Queue ") + kBatchIntent + " 3"));
}

// Covers two refusals that come before any service call: a repository with no usable local folder,
// and a server with no batch service.
TEST(AnchorBatchCommands, ARepositoryWithoutAnAnchorOrAnUnfinishedTreeMoveIsRefusedFirst) {
  {
    BatchWorld w;
    w.server.RegisterProjectedRepoPolicy(kBatchRepo, "Repo", kBatchURL, kBatchServer, "rw", "active", "", "optional",
                                         false);
    // Registers the same repository again with an empty local path. The handler demands both an
    // attached repository and an absolute path, so failing either one gives HEAD-2005.
    w.server.RegisterRepoAccess(kBatchRepo, kBatchURL, "", kBatchServer, "rw");
    auto resp = w.Ask("repo.anchor_plan", BatchSelection("docs"));
    ASSERT_TRUE(resp.error);
    EXPECT_EQ(resp.error->code, "HEAD-2005");
  }
  {
    BatchWorld w;
    // The repository is still attached here, so the missing service is the only cause left for
    // HEAD-2014.
    w.server.SetAnchorBatch(nullptr);
    auto resp = w.Ask("repo.anchor_plan", BatchSelection("docs"));
    ASSERT_TRUE(resp.error);
    EXPECT_EQ(resp.error->code, "HEAD-2014");
  }
}

// Checks each error twice: through the command as a download, and directly against
// AnchorBatchFailure as a release.
TEST(AnchorBatchCommands, RefusalsOfTheServiceMapOntoTheirEntries) {
  struct row {
    std::string name;
    base::Error err;
    std::string code;
    std::string key;
    std::string hint;
  };
  // Several errors are wrapped, which shows that the mapping looks through added context and does
  // not depend on the outermost message.
  const std::vector<row> rows = {
      {"busy", base::Wrap(commit::ErrLocalStatusBusy(), "f"), "HEAD-2018", "head.folder_busy", "RETRY_LOCAL"},
      {"changed", base::Wrap(ErrAnchorSelectionChanged(), "f"), "HEAD-2017", "head.folder_changed", "REQUIRE_ACTION"},
      {"recovery", ErrAnchorRecoveryRequired(), "HEAD-2019", "head.folder_recovery_required", "REQUIRE_ACTION"},
      {"missing", base::Errorf("%w: %q", ErrAnchorPathMissing(), "a"), "HEAD-2023", "head.folder_path_missing",
       "REQUIRE_ACTION"},
      {"not running", ErrDepthUnavailable(), "HEAD-2020", "head.folder_unavailable", "NONE"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "wait"), "HEAD-2021", "head.folder_wait_timeout",
       "RETRY_LOCAL"},
      {"permission", base::ErrnoError("open", "/x", EACCES), "HEAD-2022", "head.folder_permission", "REQUIRE_ACTION"},
      {"anything else", base::Error::New("helper gone"), "HEAD-2006", "head.materialize_failed", "RETRY"},
  };
  for (const row& r : rows) {
    // A new folder for every row has no pending work, so BatchRefused falls through to the error
    // table.
    BatchWorld w;
    w.batch->fails = r.err;
    Value batch = BatchSelection("docs");
    batch["fingerprint"] = kBatchFingerprint;
    auto resp = w.Ask("repo.anchor_batch", batch);
    ASSERT_TRUE(resp.error) << r.name;
    EXPECT_EQ(*resp.error, (cv1::ErrorBody{r.code, "ERROR", r.hint, r.key, {}})) << r.name;
    const AnchorBatchCode release = AnchorBatchFailure(r.err, "release");
    // The one row where the action counts: an unmatched error is HEAD-2006 for the download above
    // and HEAD-2015 for a release.
    if (r.name == "anything else") {
      EXPECT_EQ(release.code, "HEAD-2015") << "a release refused for another reason";
    } else {
      EXPECT_EQ(release.code, r.code) << r.name;
    }
  }
}

TEST(AnchorQueueCommands, AFullQueueAndAConflictingIdentifierAnswerTheirOwnCodes) {
  BatchWorld w;
  w.batch->fails = base::Wrap(anchorqueue::ErrFull(), "enqueue");
  auto full = w.Ask("repo.anchor_release_queue", BatchQueued(2));
  ASSERT_TRUE(full.error);
  EXPECT_EQ(*full.error, (cv1::ErrorBody{"HEAD-2024", "ERROR", "REQUIRE_ACTION", "head.release_queue_full", {}}));
  // A conflict has no entry of its own in the handler or the table, so it ends at the general
  // refusal of a release.
  w.batch->fails = anchorqueue::ErrConflict();
  auto conflict = w.Ask("repo.anchor_release_queue", BatchQueued(2));
  ASSERT_TRUE(conflict.error);
  EXPECT_EQ(conflict.error->code, "HEAD-2015");
}

TEST(AnchorQueueCommands, TheStatusAnswersOnlyTheIntentOfThatRepository) {
  BatchWorld w;
  // The first entry has the right intent but another repository and no state. If the handler
  // compared only intents, it would return this one and the check for "running" would fail.
  w.batch->queued = {cv1::RepoAnchorQueueResult{.IntentID = kBatchIntent, .ServerID = kBatchServer, .RepoID = "other"},
                     cv1::RepoAnchorQueueResult{.RepoAnchorBatchResult = {.State = "running"},
                                                .IntentID = kBatchIntent,
                                                .ServerID = kBatchServer,
                                                .RepoID = kBatchRepo}};
  const Value ask{{"server_id", kBatchServer}, {"repo_id", kBatchRepo}, {"intent_id", kBatchIntent}};
  auto found = w.Ask("repo.anchor_release_queue_status", ask);
  ASSERT_FALSE(found.error);
  EXPECT_EQ(BatchResultOf(found)["state"], "running");
  // A well-formed identifier that is not in the list, so the lookup itself fails and not the
  // payload check.
  Value other = ask;
  other["intent_id"] = "11111111-1111-4111-8111-111111111111";
  auto missing = w.Ask("repo.anchor_release_queue_status", other);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, (cv1::ErrorBody{"HEAD-2020", "ERROR", "NONE", "head.folder_unavailable", {}}));
  // Without intent_id there is no identifier to parse, so the answer is an invalid payload and not
  // HEAD-2020.
  auto bad = w.Ask("repo.anchor_release_queue_status", Value{{"server_id", kBatchServer}, {"repo_id", kBatchRepo}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(*bad.error, kBatchInvalid);
}

}  // namespace
}  // namespace tavrel::ipcserver
