// The four enrolment commands over the daemon's real socket and dispatcher,
// with an activation service that records what it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;

// Answers each operation with ok, or with "refused by test" when the
// payload's server is "bad"; remembers the payloads it saw.
class RecordingActivation final : public ActivationService {
 public:
  // The begin result leaves RealmID unset, which lets the table below check that the answer's JSON
  // then has no realm_id member.
  base::Result<cv1::ActivationCommandResult> Begin(const Ctx&, const cv1::ActivationBeginPayload& p) override {
    Saw("begin " + p.ServerID + " " + p.Email);
    if (p.ServerID == "bad") return base::Fail("refused by test");
    return cv1::ActivationCommandResult{.ServerID = p.ServerID, .State = "otp_required"};
  }
  // Records the revealed OTP and the port, so the test can tell that both survived decoding. The
  // handler wipes the OTP only after this call returns, so it is still readable here.
  base::Result<cv1::ActivationCommandResult> Finish(const Ctx& ctx, const cv1::ActivationFinishPayload& p) override {
    Saw("finish " + p.ServerID + " " + std::string(p.OTP.Reveal()) + " " + std::to_string(p.RemotePort));
    // The handler's budget is its own, not the connection's.
    if (!ctx.Deadline()) Saw("finish without deadline");
    if (p.ServerID == "bad") return base::Fail("refused by test");
    return cv1::ActivationCommandResult{.ServerID = p.ServerID, .State = "active", .RealmID = "realm-1"};
  }
  base::Result<cv1::ActivationCommandResult> Resume(const Ctx&, const cv1::ActivationResumePayload& p) override {
    Saw("resume " + p.ServerID);
    if (p.ServerID == "bad") return base::Fail("refused by test");
    return cv1::ActivationCommandResult{.ServerID = p.ServerID, .State = "active_profile_pending"};
  }
  // This payload is not refused by server name: an empty StateRoot is what makes it fail, and a
  // command with no payload at all produces exactly that.
  base::Result<cv1::ActivationPendingResult> Pending(const Ctx&, const cv1::ActivationPendingPayload& p) override {
    Saw("pending " + p.StateRoot);
    if (p.StateRoot.empty()) return base::Fail("state root must be absolute");
    return cv1::ActivationPendingResult{.Targets =
                                            std::vector<cv1::ActivationTarget>{{.ServerID = "s1", .Address = "h:22"}}};
  }

  // Returns a copy made under the lock, so the caller can go through it while further commands are
  // being recorded.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Saw(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  // Guards seen_, which is written while the daemon serves a command and read from the test body.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The service is created here but not handed to the daemon. A test that wants it must call
// SetActivationService first; the first test depends on its absence.
struct ActivationCommands : ServedDaemon {
  std::shared_ptr<RecordingActivation> service = std::make_shared<RecordingActivation>();
};

TEST_F(ActivationCommands, WithoutAServiceEveryCommandIsUnavailableBeforeItsPayloadIsRead) {
  for (const char* command : {"activation.begin", "activation.finish", "activation.pending", "activation.resume"}) {
    // The array is no valid payload object. Getting ACTIVATION-0001 for it as well shows that the
    // check for a service comes ahead of decoding.
    for (const char* payload : {"", R"(["not", "an", "object"])"}) {
      const cv1::Response r = Ask(command, "", payload);
      ASSERT_EQ(r.status, "error") << command;
      EXPECT_EQ(*r.error, ErrBody("ACTIVATION-0001", "activation.unavailable", "ERROR", "RETRY")) << command;
    }
  }
}

TEST_F(ActivationCommands, AnswersAndFailuresOfEachCommand) {
  daemon.SetActivationService(service);
  // want_error decides which half of the loop body runs. When it is set, want_result is not
  // compared and stays empty.
  struct Case {
    const char* command;
    std::string payload;
    std::string want_result;  // the result's JSON, for an ok answer
    std::optional<cv1::ErrorBody> want_error;
  };
  // The cases cover three outcomes: the service accepts, the service refuses, and decoding fails
  // before the service is called. In the last group, {"otp": 42} is a proper object whose member
  // has the wrong type.
  const Case cases[] = {
      {"activation.begin", R"({"server_id":"home","server_address":"h:22","email":"me@example.org"})",
       R"({"server_id":"home","state":"otp_required"})", std::nullopt},
      {"activation.begin", R"({"server_id":"bad"})", "",
       ErrBody("ACTIVATION-1001", "activation.begin_failed", "ERROR", "RETRY", {{"detail", "refused by test"}})},
      {"activation.finish", R"({"server_id":"home","remote_port":4022,"otp":"ABC123"})",
       R"({"server_id":"home","state":"active","realm_id":"realm-1"})", std::nullopt},
      {"activation.finish", R"({"server_id":"bad","otp":"X"})", "",
       ErrBody("ACTIVATION-1002", "activation.finish_failed", "ERROR", "RETRY", {{"detail", "refused by test"}})},
      {"activation.resume", R"({"server_id":"home"})", R"({"server_id":"home","state":"active_profile_pending"})",
       std::nullopt},
      {"activation.resume", R"({"server_id":"bad"})", "",
       ErrBody("ACTIVATION-1004", "activation.resume_failed", "ERROR", "RETRY", {{"detail", "refused by test"}})},
      {"activation.pending", R"({"state_root":"/var/enrol"})", R"({"targets":[{"server_id":"s1","address":"h:22"}]})",
       std::nullopt},
      // An empty payload passes an empty state root, which the service
      // refuses; the pending failure carries no details.
      {"activation.pending", "", "", ErrBody("ACTIVATION-1003", "activation.pending_failed", "ERROR", "RETRY")},
      {"activation.pending", "null", "", ErrBody("ACTIVATION-1003", "activation.pending_failed", "ERROR", "RETRY")},
      {"activation.begin", R"("just a string")", "", ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE")},
      {"activation.finish", R"({"otp": 42})", "", ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE")},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the trace is what names the failing one.
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    const cv1::Response r = Ask(c.command, "", c.payload);
    if (c.want_error) {
      // Fatal, because the next line dereferences r.error, which an ok answer need not carry.
      ASSERT_EQ(r.status, "error");
      EXPECT_EQ(*r.error, *c.want_error);
    } else {
      ASSERT_EQ(r.status, "ok");
      EXPECT_EQ(r.result, c.want_result);
    }
  }
  // "finish home ABC123 4022" proves that OTP and port reached the service. "pending " ends in a
  // blank because the state root was empty, as it is for the payloads "" and "null".
  EXPECT_THAT(service->Seen(), ::testing::IsSupersetOf({"finish home ABC123 4022", "pending "}));
  // The superset check accepts extra entries, so the missing-deadline record has to be ruled out
  // separately.
  EXPECT_THAT(service->Seen(), ::testing::Not(::testing::Contains("finish without deadline")));
}

}  // namespace
}  // namespace tavrel::ipcserver
