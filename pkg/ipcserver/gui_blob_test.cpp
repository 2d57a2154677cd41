// The interface-state commands over the daemon's real socket and dispatcher,
// with one scripted state service: every refusal of the request comes before
// the service is asked, the server's answer is checked before it is given
// out, and an activation that changed during the call is noticed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;

// The literal JSON payloads below spell this id out as "desk", so a change here alone would leave
// them naming a server without an activation.
constexpr char kDesk[] = "desk";
// The handler compares realms as plain text, so an answer passes for Desk() only with exactly this
// spelling.
constexpr char kDeskRealm[] = "5f0c2a9e-7d41-4b8a-9c3e-1a2b3c4d5e6f";
constexpr char kOtherUUID[] = "0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10";
constexpr char kVersion[] = "7e3a0c55-1b2d-4e6f-8a9b-0c1d2e3f4a5b";

// Logs every call, then answers its scripted state (or the failure it is
// told to give) after running the hook that stands for what happens while
// the server works.
class ScriptedBlobs final : public GUIBlobService {
 public:
  // The order matters: the call is logged first, the script is copied under the lock, the hook
  // runs without it, and only then is the failure or the state given back.
  base::Result<cv1::State> GUIBlob(const Ctx& ctx, const std::string& server,
                                   const std::optional<cv1::Write>& write) override {
    // The data appears only as its byte count, so a set of "{}" with no expected version reads
    // "write [desk] [] 2". The brackets keep an empty or blank value visible in the log.
    const std::string call =
        write ? base::Sprintf("write [%s] [%s] %d", server, write->Expected, static_cast<int64_t>(write->Data.size()))
              : base::Sprintf("read [%s]", server);
    auto failure = log.Saw(ctx, call);
    std::function<void()> hook;
    cv1::State state;
    {
      // Both members are copied out so that the hook can run unlocked. A hook that called Answer
      // or During while this lock was held would lock the same non-recursive mutex twice.
      std::lock_guard lock(mu_);
      hook = during_;
      state = answer_;
    }
    // At this point the handler has done its first activation look-up and not yet its second, so
    // whatever the hook changes falls exactly between the two.
    if (hook) hook();
    // A scripted failure wins over the scripted state, but the hook has run by then in either
    // case.
    if (failure) return base::Fail(*failure);
    return state;
  }
  // The state stays in force for all later calls until it is replaced; a call that has already
  // made its copy keeps the old one.
  void Answer(cv1::State s) {
    std::lock_guard lock(mu_);
    answer_ = std::move(s);
  }
  void During(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_ = std::move(hook);
  }
  CallLog log;

 private:
  // Guards answer_ and during_, which the test sets while the daemon may be calling from a thread
  // of its own.
  std::mutex mu_;
  // The default answer is one the handler accepts for Desk(): the same realm text, a UUID as
  // version, and data within the limit.
  cv1::State answer_{.RealmID = kDeskRealm, .Version = kVersion, .Data = "{\"tab\":2}"};
  std::function<void()> during_;
};

struct GUIBlobCommands : SharingDaemon {
  // SetUp does not wire this into the daemon. Each test that wants the service sets it itself,
  // which leaves the unwired daemon testable with the same fixture.
  std::shared_ptr<ScriptedBlobs> blobs = std::make_shared<ScriptedBlobs>();
  void SetUp() override {
    SharingDaemon::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the daemon must not
    // be used until this check has passed.
    if (HasFatalFailure()) return;
    daemon.RegisterActivation(Desk());
  }
  // Builds a fresh record each time, one that passes the handler's rights check: a role other than
  // "ro" and the right to create repositories. Tests edit their own copy and can register the
  // plain one again to undo it.
  static cv1::ActivationStatus Desk() {
    return cv1::ActivationStatus{.ServerID = kDesk,
                                 .DisplayName = kDesk,
                                 .ClientRole = "rw",
                                 .RealmID = kDeskRealm,
                                 .ClientID = "client-1",
                                 .CanCreateRepositories = true};
  }
  // The encoder escapes quotes and control characters, so any data given here arrives as
  // well-formed JSON, and a refusal is about the values and not the syntax.
  static std::string SetPayload(const std::string& server, const std::string& expected, const std::string& data) {
    return base::json::Encode(base::json::Value{{"server_id", server}, {"expected", expected}, {"data", data}});
  }
};

const cv1::ErrorBody kForbidden = Refused("GUI-2001", "gui.state_forbidden", "NONE");
// Shares its key and hint with kFailed; only the code tells an unwired service from a failed call.
const cv1::ErrorBody kUnwired = Refused("GUI-0001", "gui.state_unavailable", "RETRY");
const cv1::ErrorBody kFailed = Refused("GUI-1001", "gui.state_unavailable", "RETRY");

// The service is wired here, so none of these refusals can be mistaken for the unwired answer.
TEST_F(GUIBlobCommands, FieldAndAuthorityRefusalsComeBeforeTheService) {
  daemon.SetGUIBlobService(blobs);
  Activate("reader", "ro", kDeskRealm);
  Activate("plain", "rw", kDeskRealm, /*creator=*/false);
  const auto invalid = InvalidPayloadRefusal();
  // The longest run of 'a' a write may carry, 32768 bytes by the log text expected further down.
  // The row with one more byte is invalid, while "plain" sending exactly this much gets as far as
  // the rights check.
  const std::string fits(guiblob::kMaxDataBytes, 'a');
  // Pairs of rows fix the order of the checks: "reader" with version "v2" is invalid, yet "reader"
  // with a proper version is forbidden, so the payload is judged before the rights. The row of '<'
  // has the permitted count of characters and is refused all the same.
  ExpectRefusals(
      {
          // Payloads that do not decode, and an absent or blank server.
          {"realm.gui_blob_get", "", invalid},
          {"realm.gui_blob_get", "null", invalid},
          {"realm.gui_blob_get", "[1]", invalid},
          {"realm.gui_blob_get", R"({"server_id":7})", invalid},
          {"realm.gui_blob_get", R"({"server_id":" \t"})", invalid},
          {"realm.gui_blob_set", "", invalid},
          {"realm.gui_blob_set", R"({"server_id":"desk","data":1})", invalid},
          {"realm.gui_blob_set", SetPayload(" ", "", "x"), invalid},
          // The write's own rules, checked before the activation is looked at.
          {"realm.gui_blob_set", SetPayload("desk", "", fits + "a"), invalid},
          {"realm.gui_blob_set", SetPayload("desk", "", std::string(guiblob::kMaxDataBytes, '<')), invalid},
          {"realm.gui_blob_set", SetPayload("reader", "v2", "x"), invalid},
          {"realm.gui_blob_set", SetPayload("nowhere", "not-a-uuid", ""), invalid},
          // Who may use the state: an activated writer that may create
          // repositories, looked up as sent.
          {"realm.gui_blob_get", R"({"server_id":"nowhere"})", kForbidden},
          {"realm.gui_blob_get", R"({"server_id":" desk"})", kForbidden},
          {"realm.gui_blob_get", R"({"server_id":"reader"})", kForbidden},
          {"realm.gui_blob_get", R"({"server_id":"plain"})", kForbidden},
          {"realm.gui_blob_set", SetPayload("reader", kVersion, "x"), kForbidden},
          {"realm.gui_blob_set", SetPayload("plain", "", fits), kForbidden},
      },
      blobs->log);
}

// No service is set in this test. Only "desk", which passes both the payload and the rights check,
// gets to hear that the service is unwired.
TEST_F(GUIBlobCommands, WithoutTheServiceTheRightsAreStillJudgedFirst) {
  Activate("reader", "ro", kDeskRealm);
  ExpectRefusals(
      {
          {"realm.gui_blob_get", "[1]", InvalidPayloadRefusal()},
          {"realm.gui_blob_set", SetPayload("desk", "v2", "x"), InvalidPayloadRefusal()},
          {"realm.gui_blob_get", R"({"server_id":"reader"})", kForbidden},
          {"realm.gui_blob_get", R"({"server_id":"nowhere"})", kForbidden},
          {"realm.gui_blob_get", R"({"server_id":"desk"})", kUnwired},
          {"realm.gui_blob_set", SetPayload("desk", "", "x"), kUnwired},
      },
      blobs->log);
}

TEST_F(GUIBlobCommands, EachCommandCallsTheServiceOnceAndPassesTheStateThrough) {
  daemon.SetGUIBlobService(blobs);
  const std::string fits(guiblob::kMaxDataBytes, 'a');
  // The answer has no "conflict" member, since that one is written only when true, and the data
  // travels as an escaped JSON string, not as a nested object.
  const std::string answer =
      std::string(R"({"realm_id":")") + kDeskRealm + R"(","version":")" + kVersion + R"(","data":"{\"tab\":2}"})";
  // The 30s is the budget the handler gives its one service call.
  ExpectCalls(
      {
          // A read sends no write; the write of a set goes on as sent.
          {"realm.gui_blob_get", R"({"server_id":"desk","data":"ignored"})", "read [desk]", answer},
          {"realm.gui_blob_set", SetPayload("desk", "", "{}"), "write [desk] [] 2", answer},
          {"realm.gui_blob_set", SetPayload("desk", kVersion, fits), base::Sprintf("write [desk] [%s] 32768", kVersion),
           answer},
          // Any form the UUID reader takes is a version.
          {"realm.gui_blob_set", SetPayload("desk", std::string("{") + kVersion + "}", ""),
           base::Sprintf("write [desk] [{%s}] 0", kVersion), answer},
      },
      blobs->log, 30s);

  // The server's conflict comes back unchanged.
  blobs->Answer({.RealmID = kDeskRealm, .Version = kVersion, .Data = "mine", .Conflict = true});
  // A conflict is a successful answer and not an error: the client sent "ours" and gets back the
  // stored "mine" with its version.
  EXPECT_EQ(OkResult("realm.gui_blob_set", SetPayload("desk", kOtherUUID, "ours")),
            std::string(R"({"realm_id":")") + kDeskRealm + R"(","version":")" + kVersion +
                R"(","data":"mine","conflict":true})");
  // A state with neither version nor data is one the realm never wrote.
  blobs->Answer({.RealmID = kDeskRealm});
  // Empty version and data are written out as empty strings, unlike a false conflict, which is
  // left out.
  EXPECT_EQ(OkResult("realm.gui_blob_get", R"({"server_id":"desk"})"),
            std::string(R"({"realm_id":")") + kDeskRealm + R"(","version":"","data":""})");
}

// With an empty realm in the activation the handler skips its comparison with the answer's realm,
// so only the validation of the state itself still applies.
TEST_F(GUIBlobCommands, AnActivationWithoutARealmTakesTheServersRealm) {
  daemon.SetGUIBlobService(blobs);
  Activate("realmless", "rw", "");
  // A UUID in braces passes validation and reaches the client with its braces, because nothing
  // rewrites it to a canonical form.
  const std::string braced = std::string("{") + kOtherUUID + "}";
  blobs->Answer({.RealmID = braced, .Version = kVersion, .Data = "x"});
  EXPECT_EQ(OkResult("realm.gui_blob_get", R"({"server_id":"realmless"})"),
            R"({"realm_id":")" + braced + R"(","version":")" + kVersion + R"(","data":"x"})");
  // There is no realm to compare with, yet this answer is refused because its realm is not a UUID.
  blobs->Answer({.RealmID = "realm-other", .Version = kVersion, .Data = "x"});
  EXPECT_EQ(Refusal({"realm.gui_blob_get", R"({"server_id":"realmless"})", {}}), InvalidPayloadRefusal());
}

TEST_F(GUIBlobCommands, AFailedCallOrABadAnswerReachesNothingOfTheServerToTheClient) {
  daemon.SetGUIBlobService(blobs);
  struct Case {
    const char* name;
    cv1::State answer;
    cv1::ErrorBody want;
  };
  // Most rows fail the validation of the state. The two with a well-formed but different realm
  // text pass it and are caught only by the later comparison with the activation's realm.
  const std::vector<Case> answers = {
      {"unversioned data", {.RealmID = kDeskRealm, .Data = "x"}, InvalidPayloadRefusal()},
      {"realm not a UUID", {.RealmID = "realm-own", .Version = kVersion}, InvalidPayloadRefusal()},
      {"version not a UUID", {.RealmID = kDeskRealm, .Version = "v2", .Data = "x"}, InvalidPayloadRefusal()},
      {"oversized data",
       {.RealmID = kDeskRealm, .Version = kVersion, .Data = std::string(guiblob::kMaxDataBytes + 1, 'a')},
       InvalidPayloadRefusal()},
      {"another realm", {.RealmID = kOtherUUID, .Version = kVersion, .Data = "x"}, InvalidPayloadRefusal()},
      // The same realm in another textual form is another realm here.
      {"the realm in braces",
       {.RealmID = std::string("{") + kDeskRealm + "}", .Version = kVersion, .Data = "x"},
       InvalidPayloadRefusal()},
  };
  for (const Case& c : answers) {
    blobs->log.Clear();
    blobs->Answer(c.answer);
    EXPECT_EQ(Refusal({"realm.gui_blob_get", R"({"server_id":"desk"})", {}}), c.want) << c.name;
    EXPECT_EQ(Refusal({"realm.gui_blob_set", SetPayload("desk", "", "x"), {}}), c.want) << c.name;
    // One read and one write each reached the service, which shows that the refusal came from
    // checking the answer and not from checking the request.
    EXPECT_EQ(blobs->log.Seen().size(), 2u) << c.name;
  }

  // The last bad answer is still scripted, but the failure takes precedence over it. The expected
  // body is built without any of this error text.
  blobs->log.FailWith(base::Fail("no active profile: secret detail").error());
  ExpectFailures(
      {
          {"realm.gui_blob_get", R"({"server_id":"desk"})", kFailed},
          {"realm.gui_blob_set", SetPayload("desk", kVersion, "x"), kFailed},
      },
      blobs->log);
}

TEST_F(GUIBlobCommands, AnActivationThatChangedDuringTheCallIsRefusedEvenAfterAWrite) {
  daemon.SetGUIBlobService(blobs);
  struct Case {
    const char* name;
    std::function<void()> change;
    cv1::ErrorBody want;
  };
  // The returned hook builds its record only when it runs, from a fresh Desk(), so edits do not
  // add up between cases. It holds edit by value because it outlives this call.
  const auto with = [&](std::function<void(cv1::ActivationStatus&)> edit) {
    return [this, edit] {
      cv1::ActivationStatus a = Desk();
      edit(a);
      daemon.RegisterActivation(a);
    };
  };
  // Each row trips a different part of the handler's second check; "removed" is the one where the
  // second look-up finds no activation at all.
  const std::vector<Case> cases = {
      {"another realm", with([](auto& a) { a.RealmID = kOtherUUID; }), kForbidden},
      {"another client", with([](auto& a) { a.ClientID = "client-2"; }), kForbidden},
      {"now read-only", with([](auto& a) { a.ClientRole = "ro"; }), kForbidden},
      {"may no longer create", with([](auto& a) { a.CanCreateRepositories = false; }), kForbidden},
      {"removed", [this] { daemon.RemoveServer(kDesk); }, kForbidden},
  };
  for (const Case& c : cases) {
    // The previous case left the activation changed or removed. Without this reset the first
    // look-up could refuse the request and the service would never be asked.
    daemon.RegisterActivation(Desk());
    blobs->log.Clear();
    blobs->During(c.change);
    EXPECT_EQ(Refusal({"realm.gui_blob_set", SetPayload(kDesk, "", "x"), {}}), c.want) << c.name;
    // One logged call proves that the first look-up let the write through and that the second one
    // refused the answer.
    EXPECT_EQ(blobs->log.Seen().size(), 1u) << c.name;
  }

  // What else of the record moves during the call does not matter.
  daemon.RegisterActivation(Desk());
  // The handler compares only the realm id and the client id and judges the rights again, so a new
  // alias passes.
  blobs->During(with([](auto& a) { a.RealmAlias = "renamed"; }));
  blobs->Answer({.RealmID = kDeskRealm, .Version = kVersion, .Data = "x"});
  EXPECT_EQ(OkResult("realm.gui_blob_get", R"({"server_id":"desk"})"),
            std::string(R"({"realm_id":")") + kDeskRealm + R"(","version":")" + kVersion + R"(","data":"x"})");
}

}  // namespace
}  // namespace tavrel::ipcserver
