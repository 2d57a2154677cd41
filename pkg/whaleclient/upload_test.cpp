// upload_test.cpp: the upload road end to end against the scripted server:
// windows, resumption after a stop, a cut window, the offset conflict, the
// capture's refusals and the bounds of a window's answer.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/format.hpp"
#include "pkg/whaleclient/manager_test_support.hpp"

namespace tavrel::whaleclient {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FailsWith;
using testing::IsOk;

class UploadTest : public ManagerFixture {
 protected:
  // Begins an upload of bytes and returns its operation identifier.
  std::string Begin(Manager& m, const std::string& bytes, std::string_view path = "media/big.bin") {
    // The source always has the same name, so a second call in one test writes over the first
    // source. A failed BeginPut is reported without ending the test, and the empty identifier is
    // returned.
    auto source = WriteSource("source.bin", bytes);
    auto op = m.BeginPut(ctx_, kServer, kRepo, path, source.native());
    EXPECT_THAT(op, IsOk());
    return op ? op->OperationID : "";
  }
  // Lists windows in the order the server recorded them, with refused, cut and resent ones
  // included, so a repeated offset shows up twice.
  std::vector<int64_t> WindowOffsets() const {
    std::vector<int64_t> out;
    for (const auto& r : server_->Requests()) {
      if (r.Operation == v1::kOperationPutWindow) out.push_back(r.Offset);
    }
    return out;
  }
  // These are the sizes the requests announced, which for a cut window is more than what arrived.
  std::vector<int64_t> WindowSizes() const {
    std::vector<int64_t> out;
    for (const auto& r : server_->Requests()) {
      if (r.Operation == v1::kOperationPutWindow) out.push_back(r.PayloadSize);
    }
    return out;
  }
};

struct WindowCase {
  int64_t window_size;
  std::vector<int64_t> sizes;
};

class UploadWindowTest : public UploadTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(UploadWindowTest, SendsTheCopyInWindowsAndPublishes) {
  std::vector<std::string> states;
  // Both settings are made before Begin, because the upload may already be running when BeginPut
  // returns. The recorded states are read only after WaitIdle.
  manager_->WindowSize = GetParam().window_size;
  manager_->OnChange = [&](const Operation& op) { states.push_back(op.State); };
  const std::string content = Content(10000);
  std::string id = Begin(*manager_, content);
  WaitIdle(*manager_, id);

  Operation op = Record(id);
  EXPECT_EQ(op.State, "published") << op.LastError;
  EXPECT_EQ(op.BytesHave, 10000);
  EXPECT_GT(op.PublishedRevision, 0);
  ASSERT_TRUE(op.Identity);
  EXPECT_EQ(op.Identity->SHA256, base::Sha256Hex(content));
  EXPECT_EQ(op.Identity->GenerationID, op.GenerationID);
  EXPECT_EQ(WindowSizes(), GetParam().sizes);
  auto up = server_->UploadOf(op.GenerationID);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bytes, content);
  EXPECT_EQ(server_->Operations().back(), v1::kOperationPutCommit);
  // The copy goes once the content is published; the record stays.
  EXPECT_FALSE(Exists(std::filesystem::path(op.SpoolRoot) / id / "payload.ready"));
  // The number of "transferring" entries depends on the window size, so only both ends of the list
  // are compared. The size check comes first because the indexes below rely on it.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front(), "preparing");
  EXPECT_EQ(states[1], "ready");
  EXPECT_EQ(states[states.size() - 2], "committing");
  EXPECT_EQ(states.back(), "published");
}

// A window of 4096 splits 10000 bytes into 4096, 4096 and 1808. The sizes 0 and -1 are not used as
// they stand: the content still goes out in one window. 2^31 is larger than the content, so the
// minimum with the remaining 10000 bytes decides.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadWindowTest,
                         ::testing::Values(WindowCase{4096, {4096, 4096, 1808}}, WindowCase{10000, {10000}},
                                           WindowCase{0, {10000}}, WindowCase{-1, {10000}},
                                           WindowCase{int64_t{1} << 31, {10000}}));

TEST_F(UploadTest, RestartContinuesFromTheLastAcknowledgedWindow) {
  manager_->WindowSize = 4096;
  // The daemon stops right after the first window was recorded, between
  // two server calls: the record stays "transferring".
  manager_->OnChange = [&](const Operation& op) {
    // The first save as "transferring" still has BytesHave at 0 and does not match. The save after
    // the first acknowledgement does, and runPut then sees the ended context at the top of its
    // loop, before it sends anything more.
    if (op.State == "transferring" && op.BytesHave == 4096) stop_();
  };
  const std::string content = Content(12288);
  std::string id = Begin(*manager_, content);
  WaitIdle(*manager_, id);
  StopDaemon();
  EXPECT_EQ(Record(id).State, "transferring");
  EXPECT_EQ(Record(id).BytesHave, 4096);
  EXPECT_EQ(WindowOffsets(), std::vector<int64_t>{0});

  // The old manager is gone before the new one opens the same records. WindowSize is set on the
  // manager object, so it has to be given again.
  manager_.reset();
  manager_ = Open();
  manager_->WindowSize = 4096;
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "published") << op.LastError;
  // Offset 0 appears once: the new manager starts from the recorded 4096. The byte count below
  // agrees, as 12288 received bytes leave no room for a resent window.
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 8192));
  EXPECT_EQ(server_->BytesReceived(), 12288);
  EXPECT_EQ(server_->UploadOf(op.GenerationID)->bytes, content);
}

TEST_F(UploadTest, WindowCutByStopFailsAndRetrySendsOnlyTheRest) {
  manager_->WindowSize = 4096;
  const std::string content = Content(12288);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    // The second window is held once a part of it has arrived.
    if (req.Operation == v1::kOperationPutWindow && req.Offset == 4096) {
      server_->HoldNext(v1::kOperationPutWindow, 1000);
    }
    // Returning no answer lets the server handle the request in its usual way; here the script
    // only arms the hold, which takes effect after 1000 bytes.
    return std::nullopt;
  });
  std::string id = Begin(*manager_, content);
  // Waits until the second window is really in flight. A stop before that could fall between two
  // windows and leave the record "transferring", as in the restart test.
  ASSERT_TRUE(server_->WaitHeld());
  StopDaemon();  // cuts the exchange in flight
  Operation cut = Record(id);
  // The stop hits a running exchange, so Do returns an error and runPut records a failure.
  // BytesHave stays at 4096, because the part of the second window that arrived was never
  // acknowledged.
  EXPECT_EQ(cut.State, "failed");
  EXPECT_EQ(cut.LastError, "send Vozuv window: connection closed");
  EXPECT_EQ(cut.BytesHave, 4096);
  // Taken after the cut, so the partly received window is already counted and the later difference
  // covers the retry alone.
  const int64_t before = server_->BytesReceived();

  // Without this the retried window at 4096 would be held again.
  server_->SetScript({});
  manager_.reset();
  manager_ = Open();
  manager_->WindowSize = 4096;
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());  // a failed record waits for the user
  EXPECT_EQ(Record(id).State, "failed");
  auto retried = manager_->Retry(ctx_, id);
  ASSERT_THAT(retried, IsOk());
  // The record goes back to "ready" and not to "preparing", so the retry uses the stored copy and
  // does not capture the source again.
  EXPECT_EQ(retried->State, "ready");
  EXPECT_EQ(retried->LastError, "");
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "published") << op.LastError;
  // 4096 appears twice, once for the cut window and once for its resend. The retry therefore
  // brings 12288 - 4096 = 8192 bytes.
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 4096, 8192));
  EXPECT_EQ(server_->BytesReceived() - before, 12288 - 4096);
  EXPECT_EQ(server_->UploadOf(op.GenerationID)->bytes, content);
}

struct ConflictCase {
  std::string name;
  // Durable bytes the server claims when the window at this offset arrives.
  int64_t at_offset;
  int64_t server_has;
  std::string state;
  std::string error;
  std::vector<std::string> operations;
};

class UploadConflictTest : public UploadTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(UploadConflictTest, ReconcilesWithTheServersDurableOffset) {
  const ConflictCase& c = GetParam();
  manager_->WindowSize = 4096;
  const std::string content = Content(12288);
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation == v1::kOperationPutWindow && req.Offset == c.at_offset) {
      // The script removes itself at the first match, so the durable state is planted once and the
      // windows after it meet the server's usual handling.
      server_->SetScript({});
      // The planted bytes are a true prefix of the content, so an upload continued behind them can
      // still add up to the right whole.
      server_->SetDurable(req.Identity, content.substr(0, c.server_has));
    }
    return std::nullopt;
  });
  std::string id = Begin(*manager_, content);
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, c.state);
  EXPECT_EQ(op.LastError, c.error);
  EXPECT_THAT(server_->Operations(), ElementsAreArray(c.operations));
}

// In "ahead" the window at 0 is refused, the status reports 4096, and windows at 4096 and 8192
// complete the content. In "behind" the first window is acknowledged up to 4096 and the second
// refused; the status then reports 0, which is below 4096, so no further window is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadConflictTest,
    ::testing::Values(
        // A window stored whose answer was lost: those bytes are skipped.
        ConflictCase{
            "ahead", 0, 4096, "published", "", {"PUT_WINDOW", "PUT_STATUS", "PUT_WINDOW", "PUT_WINDOW", "PUT_COMMIT"}},
        // The server holds the whole generation: straight to the commit.
        ConflictCase{"whole", 0, 12288, "published", "", {"PUT_WINDOW", "PUT_STATUS", "PUT_COMMIT"}},
        // A server behind what it acknowledged is a conflict: the window's
        // error is recorded, not the reconciliation's.
        ConflictCase{"behind",
                     4096,
                     0,
                     "failed",
                     "Vozuv resume offset conflicts with durable state",
                     {"PUT_WINDOW", "PUT_WINDOW", "PUT_STATUS"}}),
    [](const auto& info) { return info.param.name; });

// The script refuses every window but leaves PUT_STATUS to the server, which has stored nothing
// and reports 0. That sends runPut back to offset 0 once; the refusal there matches the offset
// already reconciled, so a second status request is not made.
TEST_F(UploadTest, ConflictThatReconciliationDoesNotSettleFails) {
  server_->SetScript([](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationPutWindow) return std::nullopt;
    return ScriptedServer::refuse("VOZUV-2003", "vozuv.offset_conflict",
                                  "Vozuv resume offset conflicts with durable state");
  });
  std::string id = Begin(*manager_, Content(10000));
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv resume offset conflicts with durable state");
  EXPECT_THAT(server_->Operations(), ElementsAre("PUT_WINDOW", "PUT_STATUS", "PUT_WINDOW"));
}

struct AnswerCase {
  std::string name;
  int64_t offset;  // the final answer's offset to the first window
};

class UploadAnswerTest : public UploadTest, public ::testing::WithParamInterface<AnswerCase> {};

// The script acknowledges the first window with a chosen offset. The error names the range
// 1..10000 although the window is 4096 bytes long, because runPut accepts progress up to the end
// of the content and not just to the end of the window.
TEST_P(UploadAnswerTest, WindowAnswerOutsideTheWindowFails) {
  manager_->WindowSize = 4096;
  server_->SetScript([&](const v1::Request& req) -> std::optional<base::Result<v1::Response>> {
    if (req.Operation != v1::kOperationPutWindow) return std::nullopt;
    return ScriptedServer::ok(req, ScriptedServer::resultOf(req, GetParam().offset));
  });
  std::string id = Begin(*manager_, Content(10000));
  WaitIdle(*manager_, id);
  Operation op = Record(id);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError,
            base::Sprintf("Vozuv server acknowledged offset %d outside window 1..10000", GetParam().offset));
  EXPECT_EQ(op.BytesHave, 0);
  // The same window is not sent again and again.
  EXPECT_THAT(server_->Operations(), ElementsAre("PUT_WINDOW"));
}

// Each value sits just outside the range: 0 is the window's own start, -1 is what runPut also
// assumes when an answer has no result, and 10001 is one byte past the content.
INSTANTIATE_TEST_SUITE_P(Cases, UploadAnswerTest,
                         ::testing::Values(AnswerCase{"not_advancing", 0}, AnswerCase{"backwards", -1},
                                           AnswerCase{"past_the_content", 10001}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UploadTest, SourceTouchedDuringCaptureIsRefused) {
  auto source = WriteSource("source.bin", Content(10000));
  // Set before BeginPut so that it is in place when the capture reads. The 10000 bytes fit into
  // one buffer, so the hook runs after the single data read and before the source is looked at
  // again.
  ManagerTestPeer::SetAfterCaptureRead(*manager_, [&] {
    // Same size, new modification time.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  });
  auto begun = manager_->BeginPut(ctx_, kServer, kRepo, "media/big.bin", source.native());
  ASSERT_THAT(begun, IsOk());
  WaitIdle(*manager_, begun->OperationID);
  Operation op = Record(begun->OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv source changed during capture");
  EXPECT_FALSE(op.Identity);
  // Neither a payload nor a capture temporary is left.
  std::filesystem::path spool = std::filesystem::path(op.SpoolRoot) / op.OperationID;
  // The operation's record shares this directory with the payload and the temporary file, so
  // state.json is the one name expected to remain.
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    EXPECT_EQ(e.path().filename(), "state.json") << e.path();
  }
  // The capture comes before the first exchange, so a refused source does not reach the server.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UploadTest, SourceGrownAfterReservationIsRefused) {
  // A drain holds the task before its capture.
  runtime::Admission admission;
  manager_->Admission = &admission;
  // The drain starts before BeginPut, so the task is created but cannot capture yet, while the
  // reservation is already made from the 10000-byte source.
  auto drained = admission.Quiesce(ctx_);
  ASSERT_THAT(drained, IsOk());
  auto source = WriteSource("source.bin", Content(10000));
  auto begun = manager_->BeginPut(ctx_, kServer, kRepo, "media/big.bin", source.native());
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->ReservedBytes, 10000);
  // Must fall between the reservation and the release of the drain on the next line. The capture
  // then finds 10001 bytes against 10000 reserved and refuses before it copies.
  testing::WriteFile(source, Content(10001));
  (*drained)();
  WaitIdle(*manager_, begun->OperationID);
  Operation op = Record(begun->OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Vozuv source size changed after spool reservation");
}

TEST_F(UploadTest, MissingPayloadPausesAndRetryContinuesOnceItIsBack) {
  manager_->WindowSize = 4096;
  manager_->OnChange = [&](const Operation& op) {
    // Stops after the first acknowledged window, so the record is "transferring" and needs its
    // payload when it is resumed.
    if (op.State == "transferring" && op.BytesHave == 4096) stop_();
  };
  const std::string content = Content(12288);
  std::string id = Begin(*manager_, content);
  WaitIdle(*manager_, id);
  StopDaemon();
  Operation stopped = Record(id);
  std::filesystem::path payload = std::filesystem::path(stopped.SpoolRoot) / id / "payload.ready";
  std::filesystem::path aside = tmp_ / "aside";
  // Moved while no manager is working on the upload, so the new one meets the gap at its first
  // check and not in the middle of a window.
  std::filesystem::rename(payload, aside);

  manager_.reset();
  manager_ = Open();
  manager_->WindowSize = 4096;
  ASSERT_THAT(manager_->Resume(ctx_), IsOk());
  WaitIdle(*manager_, id);
  Operation paused = Record(id);
  // The missing copy is found by ensurePutSpool, whose error leads to "paused" and not "failed".
  // The acknowledged 4096 bytes are kept for the retry.
  EXPECT_EQ(paused.State, "paused");
  EXPECT_THAT(paused.LastError, ::testing::StartsWith("Vozuv spool payload unavailable: "));
  EXPECT_EQ(paused.BytesHave, 4096);

  std::filesystem::rename(aside, payload);  // the volume is back
  ASSERT_THAT(manager_->Retry(ctx_, id), IsOk());
  WaitIdle(*manager_, id);
  EXPECT_EQ(Record(id).State, "published");
  // Nothing was sent while the upload was paused, and the retry went on at 4096: the offsets are
  // those of an upload that was never interrupted.
  EXPECT_THAT(WindowOffsets(), ElementsAre(0, 4096, 8192));
}

}  // namespace
}  // namespace tavrel::whaleclient
