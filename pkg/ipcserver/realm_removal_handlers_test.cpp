// realm.remove_begin, realm.remove_confirm and recovery.download over the
// daemon's real socket and dispatcher, with a removal service that answers from a script: the
// refusals before the service is asked, what the service is handed, the
// failure mapping, and the server forgotten after a confirmation only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;

// Each test drives the handlers through `Ask`, which sends a command to the served daemon, while a
// scripted removal service stands in for the real one. The script writes down what it was handed
// and how much of the call's deadline was left, then gives a fixed result or a preset error. The
// fixture supplies one activated server with a realm and a repository, and one without a realm,
// but wires no service: a test must call `SetRealmRemovalService` before a command can get past
// the unavailable answer. An empty record list therefore proves that a refusal came from the
// handler itself.
constexpr char kRemovalServer[] = "home-nas";
constexpr char kRemovalRealm[] = "5b0c6f49-3a7f-4b8e-9a49-1b0b1f2b6d11";
constexpr char kRemovalOperation[] = "0b7e4f0e-2d4c-4f6b-8d57-3c1f1a9d2e01";

// Answers on the daemon's side of the socket while the test reads from its own, so each method
// takes `mu` before touching the records. A call is noted before its outcome is chosen, which
// means failed calls show up in `seen` too. Preset errors stay in force until the test changes
// them.
class ScriptedRemoval final : public fakes::RealmRemoval {
 public:
  base::Result<cv1::RealmRemoveBeginResult> Begin(const Ctx& ctx, const std::string& server_id,
                                                  const std::string& realm_id,
                                                  const cv1::RealmRemoveBeginPayload& p) override {
    std::lock_guard lock(mu);
    seen.push_back("begin " + server_id + " " + realm_id + " " + p.NotificationEmail + " " + p.RecoveryDirectory);
    // What is left until the deadline, measured on the context's own clock. A test can demand
    // exactly 120 s only because that clock does not move between the start of the budget and this
    // call. Without a deadline `budget` keeps its earlier value, which is why tests check
    // `has_value()` first.
    if (auto d = ctx.Deadline()) budget = *d - ctx.GetClock()->Now();
    if (!begin_error) {
      return cv1::RealmRemoveBeginResult{.ServerID = server_id,
                                         .OperationID = kRemovalOperation,
                                         .RecoveryKitPath = "/home/u/kits/k.tkr",
                                         .ExpiresAt = "2026-12-18T10:00:00Z",
                                         .ActiveClientCount = 2,
                                         .OwnedRepositoryCount = 3,
                                         .ForeignGrantCount = 1,
                                         .AdminContact = "admin@example.org"};
    }
    return base::Fail(*begin_error);
  }
  base::Result<cv1::RealmRemoveConfirmResult> Confirm(const Ctx& ctx,
                                                      const cv1::RealmRemoveConfirmPayload& p) override {
    std::lock_guard lock(mu);
    // Copies the code while the call is running, since the handler wipes the payload's code once
    // `Confirm` returns. The brackets make blanks visible: a code of two spaces is noted as `[
    // ]`.
    seen.push_back("confirm " + p.ServerID + " " + p.OperationID + " [" + std::string(p.OTP.Reveal()) + "]");
    if (auto d = ctx.Deadline()) budget = *d - ctx.GetClock()->Now();
    if (!confirm_error) {
      // Server, operation and kit path are echoed from the payload, so the answer also shows that
      // these fields came through the handler unchanged.
      return cv1::RealmRemoveConfirmResult{.ServerID = p.ServerID,
                                           .OperationID = p.OperationID,
                                           .RecoveryKitPath = p.RecoveryKitPath,
                                           .ArchiveCount = 1,
                                           .DownloadUntil = "2027-01-16T10:00:00Z",
                                           .AdminGraceUntil = "2027-01-23T10:00:00Z",
                                           .ErasureRequested = false};
    }
    return base::Fail(*confirm_error);
  }
  base::Result<cv1::RecoveryDownloadResult> Download(const Ctx& ctx, const cv1::RecoveryDownloadPayload& p) override {
    std::lock_guard lock(mu);
    seen.push_back("download " + p.OperationID + " " + p.OutputRoot);
    if (auto d = ctx.Deadline()) budget = *d - ctx.GetClock()->Now();
    if (download_error) return base::Fail(*download_error);
    // The operation here is deliberately unlike the one requested: the handler builds its own
    // result and takes only `Paths` from this one. With the output root `/home/u/restore` the
    // single path is `/home/u/restore/r1.svndump`.
    return cv1::RecoveryDownloadResult{.OperationID = "ignored: the handler names the payload's operation",
                                       .Paths = std::vector<std::string>{p.OutputRoot + "/r1.svndump"}};
  }
  // Returns a copy taken under the lock, so a matcher never walks the vector while a call appends
  // to it.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::mutex mu;
  std::vector<std::string> seen;
  // Shared by all three methods, so it holds the time left of the latest call that had a deadline.
  std::optional<base::Clock::Duration> budget;
  std::optional<base::Error> begin_error;
  std::optional<base::Error> confirm_error;
  std::optional<base::Error> download_error;
};

// Sets up the states a begin tells apart: a server bound to a realm, a server activated without
// one, and, by absence, any other identifier. `removal` is created with the fixture but not handed
// to the daemon here, which lets the unavailable answers be tested first.
struct RealmRemovalCommands : ServedDaemon {
  void SetUp() override {
    ServedDaemon::SetUp();
    cv1::ActivationStatus a;
    a.ServerID = kRemovalServer;
    a.DisplayName = "Home NAS";
    a.RealmID = kRemovalRealm;
    daemon.RegisterActivation(a);
    // The same record is registered again under another identifier and with an empty realm. A
    // begin for it must fail just like one for an unknown server, because the handler needs a
    // realm to pass to the service.
    a.ServerID = "no-realm";
    a.RealmID = "";
    daemon.RegisterActivation(a);
    // Gives the removable server a repository, so tests can see that a failure leaves it
    // registered and that a confirmation takes it away along with the server.
    daemon.RegisterRepoAccess("docs", "svn+ssh://nas/docs", "/home/u/Docs", kRemovalServer, "rw");
  }
  // Sends a command that must be refused and returns its error. If the answer is unexpectedly ok,
  // the status check fails and an empty body is returned, so the caller's comparison fails as well
  // instead of reading a missing error.
  cv1::ErrorBody Refusal(const char* command, const std::string& payload) {
    const cv1::Response r = Ask(command, "", payload);
    EXPECT_EQ(r.status, "error") << command << " " << payload << ": " << r.result;
    return r.error.value_or(cv1::ErrorBody{});
  }
  // Pastes the values into the JSON unescaped, so they must not contain quotes, backslashes or
  // control characters. Spaces are fine, and the blank cases rely on that.
  static std::string Begin(const std::string& server, const std::string& email, const std::string& folder) {
    return R"({"server_id":")" + server + R"(","notification_email":")" + email + R"(","recovery_directory":")" +
           folder + R"(","erasure_requested":false})";
  }
  // The kit path is fixed and returns in the scripted answer. As in `Begin`, the values are not
  // escaped.
  static std::string Confirm(const std::string& server, const std::string& op, const std::string& otp) {
    return R"({"server_id":")" + server + R"(","operation_id":")" + op +
           R"(","recovery_kit_path":"/home/u/kits/k.tkr","otp":")" + otp + R"("})";
  }

  // Held by the fixture as well as the daemon, so a test can set errors and read the records after
  // the service has been wired.
  std::shared_ptr<ScriptedRemoval> removal = std::make_shared<ScriptedRemoval>();
};

// The service is looked up before the payload is decoded. An empty payload and `[1]` thus give
// REALM-0001 here, although both give PROTO-0001 once a service is wired.
TEST_F(RealmRemovalCommands, WithoutTheServiceBothCommandsAreUnavailableWhateverThePayload) {
  const cv1::ErrorBody want = ErrBody("REALM-0001", "realm.remove_unavailable", "ERROR", "NONE");
  for (const std::string& payload : {std::string(), std::string("[1]"), Begin(kRemovalServer, "a@b.c", "/k")}) {
    EXPECT_EQ(Refusal("realm.remove_begin", payload), want) << payload;
    EXPECT_EQ(Refusal("realm.remove_confirm", payload), want) << payload;
  }
}

// Field and authority refusals of the begin, in their order; the service is
// never asked.
TEST_F(RealmRemovalCommands, ABeginIsCheckedBeforeTheServiceIsAsked) {
  daemon.SetRealmRemovalService(removal);
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const cv1::ErrorBody inactive = ErrBody("SERVER-0002", "server.not_activated", "ERROR", "NONE");
  struct Case {
    std::string payload;
    cv1::ErrorBody want;
  };
  // The field cases name the activated server or a blank one, the last three have good fields and
  // fail at the activation. Swapping the two checks in the handler would turn the blank server's
  // answer from PROTO-0001 into SERVER-0002.
  const std::vector<Case> cases = {
      {"", invalid},
      {"[1]", invalid},
      {Begin(" ", "a@b.c", "/kits"), invalid},
      {Begin(kRemovalServer, "", "/kits"), invalid},
      {Begin(kRemovalServer, "a@b.c", ""), invalid},
      {Begin(kRemovalServer, "a@b.c", "kits"), invalid},
      {Begin(kRemovalServer, "a@b.c", " /kits"), invalid},  // not trimmed: blanks make it relative
      {Begin("unknown", "a@b.c", "/kits"), inactive},
      {Begin("no-realm", "a@b.c", "/kits"), inactive},  // activated, but bound to no realm
      {Begin("HOME-NAS", "a@b.c", "/kits"), inactive},  // matched as sent
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal("realm.remove_begin", c.payload), c.want) << c.payload;
  // One look after the loop covers every case, since the records are never cleared.
  EXPECT_TRUE(removal->Seen().empty());
}

// The payload carries no realm. The one the service sees can only come from the activation
// registered in `SetUp`.
TEST_F(RealmRemovalCommands, ABeginHandsTheActivationsRealmToTheServiceAndAnswersItsResult) {
  daemon.SetRealmRemovalService(removal);
  const cv1::Response r = Ask("realm.remove_begin", "", Begin(kRemovalServer, "me@example.org", "/home/u/kits"));
  ASSERT_EQ(r.status, "ok") << (r.error ? r.error->message_key : "");
  // Compared as raw text, so the names, order and number format of the fields are pinned along
  // with their values.
  EXPECT_EQ(r.result, std::string(R"({"server_id":"home-nas","operation_id":")") + kRemovalOperation +
                          R"(","recovery_kit_path":"/home/u/kits/k.tkr","expires_at":"2026-12-18T10:00:00Z",)"
                          R"("active_client_count":2,"owned_repository_count":3,"foreign_grant_count":1,)"
                          R"("admin_contact":"admin@example.org"})");
  EXPECT_THAT(removal->Seen(),
              ::testing::ElementsAre(std::string("begin home-nas ") + kRemovalRealm + " me@example.org /home/u/kits"));
  ASSERT_TRUE(removal->budget.has_value());
  EXPECT_EQ(*removal->budget, std::chrono::seconds(120));
  // A begin changes nothing in the contract server.
  EXPECT_TRUE(daemon.activationOf(kRemovalServer).has_value());
}

TEST_F(RealmRemovalCommands, AConfirmationIsCheckedForEmptinessOnlyAndNeedsNoActivation) {
  daemon.SetRealmRemovalService(removal);
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  // Server and operation are trimmed before the emptiness check, so an operation of one space is
  // refused, while the code only has to be non-empty. The last payload sends the code as a number
  // instead of a string.
  for (const std::string& payload :
       {std::string("[1]"), std::string(), Confirm("", kRemovalOperation, "ABC"), Confirm(kRemovalServer, " ", "ABC"),
        Confirm(kRemovalServer, kRemovalOperation, ""),
        std::string(R"({"server_id":"home-nas","operation_id":"x","otp":7})")}) {
    EXPECT_EQ(Refusal("realm.remove_confirm", payload), invalid) << payload;
  }
  EXPECT_TRUE(removal->Seen().empty());
  // Blanks are a code like any other, and a server unknown to the contract
  // server still reaches the service.
  const cv1::Response r = Ask("realm.remove_confirm", "", Confirm("elsewhere", kRemovalOperation, "  "));
  ASSERT_EQ(r.status, "ok") << (r.error ? r.error->message_key : "");
  EXPECT_THAT(removal->Seen(), ::testing::ElementsAre(std::string("confirm elsewhere ") + kRemovalOperation + " [  ]"));
}

// Failures of either step: SERVER-1004 when the server could not be
// reached, the step's own code otherwise, always with the whole text; a
// failed confirmation keeps the server.
TEST_F(RealmRemovalCommands, FailuresTellAnUnreachableServerApart) {
  daemon.SetRealmRemovalService(removal);
  // A typed transport failure, not just a text: the mapping has to recognise its kind, as the
  // wording alone must not decide.
  const base::Error network = sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNetwork},
                                               "dial tcp 127.0.0.1:2222: connect: connection refused");
  struct Case {
    const char* what;
    base::Error err;
    bool unreachable;
  };
  // The first two errors are wrapped with `%w`, so the mapping must look through the wrapping to
  // find the cause. The other two are plain errors, and for them each step answers with its own
  // code.
  const std::vector<Case> cases = {
      {"socket failure", base::Errorf("exchange: %w", network), true},
      {"expired budget", base::Errorf("exchange: %w", base::ErrDeadlineExceeded()), true},
      {"wrong code", base::Error::New("REALM_REMOVE_CODE_INVALID: the one-time code does not match"), false},
      {"kit of another operation", base::Error::New("pending recovery kit does not match removal operation"), false},
  };
  for (const Case& c : cases) {
    removal->begin_error = c.err;
    removal->confirm_error = c.err;
    const std::map<std::string, std::string> detail{{"detail", c.err.Message()}};
    // For an unreachable server the step's code and key are ignored, so begin and confirm expect
    // the same answer. The detail is the message of the outer error, including its `exchange: `
    // prefix.
    const auto want = [&](const char* code, const char* key) {
      return c.unreachable ? ErrBody("SERVER-1004", "server.action_unreachable", "ERROR", "REQUIRE_ACTION", detail)
                           : ErrBody(code, key, "ERROR", "REQUIRE_ACTION", detail);
    };
    EXPECT_EQ(Refusal("realm.remove_begin", Begin(kRemovalServer, "a@b.c", "/kits")),
              want("REALM-1001", "realm.remove_begin_failed"))
        << c.what;
    EXPECT_EQ(Refusal("realm.remove_confirm", Confirm(kRemovalServer, kRemovalOperation, "ABCD")),
              want("REALM-1002", "realm.remove_confirm_failed"))
        << c.what;
    // Checked in every round because the next begin depends on it: had a failed confirmation
    // dropped the activation, that begin would answer SERVER-0002.
    EXPECT_TRUE(daemon.activationOf(kRemovalServer).has_value()) << c.what;
    EXPECT_NE(daemon.RepoState(kRemovalServer, "docs"), nullptr) << c.what;
  }
}

// A confirmation had the two-hour budget and hands the code over as typed;
// the server with its repositories then leaves the contract server with
// "projection.changed", other servers stay.
TEST_F(RealmRemovalCommands, AConfirmationForgetsTheServer) {
  daemon.SetRealmRemovalService(removal);
  // Subscribed before the command is sent, as the event is raised while the confirmation is being
  // handled.
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);
  const cv1::Response r = Ask("realm.remove_confirm", "", Confirm(kRemovalServer, kRemovalOperation, "K7QX-2MPD-9WZA"));
  ASSERT_EQ(r.status, "ok") << (r.error ? r.error->message_key : "");
  EXPECT_EQ(r.result, std::string(R"({"server_id":"home-nas","operation_id":")") + kRemovalOperation +
                          R"(","recovery_kit_path":"/home/u/kits/k.tkr","archive_count":1,)"
                          R"("download_until":"2027-01-16T10:00:00Z","admin_grace_until":"2027-01-23T10:00:00Z",)"
                          R"("erasure_requested":false})");
  EXPECT_THAT(removal->Seen(),
              ::testing::ElementsAre(std::string("confirm home-nas ") + kRemovalOperation + " [K7QX-2MPD-9WZA]"));
  ASSERT_TRUE(removal->budget.has_value());
  EXPECT_EQ(*removal->budget, std::chrono::seconds(7200));
  // The handler removes the server before it builds the answer, so the effect can be checked as
  // soon as `Ask` returns.
  EXPECT_FALSE(daemon.activationOf(kRemovalServer).has_value());
  EXPECT_EQ(daemon.RepoState(kRemovalServer, "docs"), nullptr);
  EXPECT_TRUE(daemon.activationOf("no-realm").has_value());
  // Only asks that the event is among those seen; others may accompany it.
  EXPECT_THAT(EventsUpToMarker(daemon, *sub),
              ::testing::Contains(::testing::Field(&SeenEvent::type, std::string("projection.changed"))));
}

// recovery.download: its own unavailable answer, the operation and the
// absolute folder checked before the service is asked (values passed on
// untrimmed), the two-hour budget, the paths answered, and a failure with its
// whole text.
TEST_F(RealmRemovalCommands, ARecoveryDownloadIsCheckedBudgetedAndReportsItsPaths) {
  const auto download = [](const std::string& op, const std::string& root) {
    return R"({"operation_id":")" + op + R"(","output_root":")" + root + R"("})";
  };
  // Must run before the service is wired below. The payload is valid, so the missing service is
  // the only reason for the refusal.
  EXPECT_EQ(Refusal("recovery.download", download(kRemovalOperation, "/home/u/restore")),
            ErrBody("RECOVERY-0001", "recovery.unavailable", "ERROR", "NONE"));
  daemon.SetRealmRemovalService(removal);
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  for (const std::string& payload :
       {std::string(), std::string("null"), std::string("[1]"), download(" ", "/home/u/restore"),
        download(kRemovalOperation, ""), download(kRemovalOperation, "restore"),
        download(kRemovalOperation, " /home/u/restore")}) {
    EXPECT_EQ(Refusal("recovery.download", payload), invalid) << payload;
  }
  EXPECT_TRUE(removal->Seen().empty());

  // The leading blank passes, because trimming serves only the emptiness test. The service gets
  // the blank, and the answer repeats it, which also shows that the operation is taken from the
  // payload and not from the script's result.
  const std::string op = std::string(" ") + kRemovalOperation;
  const cv1::Response r = Ask("recovery.download", "", download(op, "/home/u/restore"));
  ASSERT_EQ(r.status, "ok") << (r.error ? r.error->message_key : "");
  EXPECT_EQ(r.result, R"({"operation_id":")" + op + R"(","paths":["/home/u/restore/r1.svndump"]})");
  EXPECT_THAT(removal->Seen(), ::testing::ElementsAre("download " + op + " /home/u/restore"));
  ASSERT_TRUE(removal->budget.has_value());
  EXPECT_EQ(*removal->budget, std::chrono::seconds(7200));

  // Set after the successful call, so the same service now fails and its text must appear in full
  // as the detail.
  removal->download_error = base::Error::New("archive r1 does not match its recovery kit");
  EXPECT_EQ(Refusal("recovery.download", download(kRemovalOperation, "/home/u/restore")),
            ErrBody("RECOVERY-1001", "recovery.download_failed", "ERROR", "REQUIRE_ACTION",
                    {{"detail", "archive r1 does not match its recovery kit"}}));
}

}  // namespace
}  // namespace tavrel::ipcserver
