// gui_blob_test.cpp: the page calls over a realm's GUI document. A scripted
// daemon answers "realm.gui_blob_get" and "realm.gui_blob_set": the real one
// cannot answer for another realm, nor be held while the realm changes, on
// demand. Views are handed to the change handling directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::gui {
namespace {

namespace cv1 = contract::v1;
using base::json::Value;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;

constexpr std::string_view kRealm = "6f1e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
constexpr std::string_view kOtherRealm = "0a0b0c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
// The version has the form of a UUID. The ExpectedNotAVersion case below shows that a plain word
// such as v1 is refused before a request is made.
constexpr std::string_view kVersion = "11111111-2222-4333-8444-555555555555";

app::ServerViewModel server(std::string id, std::string realm) {
  app::ServerViewModel s;
  s.ID = std::move(id);
  s.DisplayName = s.ID;
  s.RealmID = std::move(realm);
  return s;
}

// A disconnected view may still list its servers. NotConnected and DisconnectedDuringTheRead rely
// on that: the realm is there to be found, and only the Connected flag makes the lookup come back
// empty.
app::ViewModelRef view(bool connected, std::vector<app::ServerViewModel> servers) {
  auto v = std::make_shared<app::ViewModel>();
  v->Connected = connected;
  v->Servers = std::move(servers);
  return v;
}

// What the scripted daemon answers and what it was asked.
class Blobs {
 public:
  // The handler keeps this, so a Blobs must stay where it was built. Fields are built in the order
  // of their declaration, so tmp_ has its path before daemon_ takes the socket from it. Client
  // must use the same file name.
  Blobs()
      : daemon_(tmp_.path() / "d.sock", testing::standin::Answer([this](const cv1::Request& q) { return Answer(q); }),
                testing::standin::ScriptedDaemon::Options{.concurrent = true}) {}
  ipcclient::Client Client() const {
    return ipcclient::Client{.socket_path = tmp_.path() / "d.sock", .client_id = "tavrel-gui"};
  }
  // The next answers: a state or an error body; during, when set, runs while
  // the answer is made.
  void AnswerState(std::string realm, std::string version, std::string data, bool conflict = false) {
    std::lock_guard lock(mu_);
    state_ = Value{{"realm_id", realm}, {"version", version}, {"data", data}};
    if (conflict) state_["conflict"] = true;
    // A state takes back an earlier error, since Answer looks at error_ first. AnswerError needs
    // no such step and leaves state_ as it was.
    error_.reset();
  }
  void AnswerError(cv1::ErrorBody body) {
    std::lock_guard lock(mu_);
    error_ = std::move(body);
  }
  void During(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_ = std::move(fn);
  }
  // Returns a copy, so a test can index the list without holding the lock under which Answer
  // appends to it.
  std::vector<cv1::Request> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::string Answer(const cv1::Request& q) {
    std::function<void()> during;
    {
      // The lock ends with this block, before the hook runs. A hook that called one of the setters
      // or Asked would otherwise wait for a mutex its own thread holds.
      std::lock_guard lock(mu_);
      asked_.push_back(q);
      during = during_;
    }
    // At this point the request is recorded and the service is still waiting for its answer. A
    // view changed here therefore falls between the two realm lookups of exchangeGUIBlob.
    if (during) during();
    std::lock_guard lock(mu_);
    if (error_) return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, *error_)) + "\n";
    return testing::standin::OkLine(q, base::json::Encode(state_));
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  Value state_;
  std::optional<cv1::ErrorBody> error_;
  std::function<void()> during_;
  std::vector<cv1::Request> asked_;
  testing::standin::ScriptedDaemon daemon_;  // last: stopped before the fields it reads
};

TEST(GUIBlob, ThePageCallsHaveTheirIdentifiers) {
  // The numbers are written out, so a change in how PageMethodId derives them from the two names
  // fails here.
  EXPECT_EQ(PageMethodId("GUIService", "GetGUIBlob"), 3325375938u);
  EXPECT_EQ(PageMethodId("GUIService", "SetGUIBlob"), 1734090150u);
}

TEST(GUIBlob, AReadAnswersThePagesFormKeyedByTheRealmsScope) {
  Blobs daemon;
  auto service = NewGUIServiceWithProjection(daemon.Client());
  // Without this view the server has no known realm, and the read would end as unavailable before
  // reaching the daemon.
  service->OnChange(view(true, {server("srv-1", std::string(kRealm))}));
  daemon.AnswerState(std::string(kRealm), std::string(kVersion), R"({"a":1})");
  PageCalls calls(*service);

  auto got = calls.Dispatch(PageMethodId("GUIService", "GetGUIBlob"), Value::array({"srv-1"}));
  ASSERT_THAT(got, IsOk());
  // The expected scope comes from the same function the service uses. The test thus checks which
  // server and realm go into it, not how the text is built.
  const std::string scope = realmbranding::GUIScope("srv-1", kRealm);
  EXPECT_EQ(*got, (Value{{"scope", scope}, {"version", kVersion}, {"data", R"({"a":1})"}}));
  ASSERT_EQ(daemon.Asked().size(), 1u);
  EXPECT_EQ(daemon.Asked()[0].command, "realm.gui_blob_get");

  // A refused swap is the current document with its mark, passed on.
  daemon.AnswerState(std::string(kRealm), std::string(kVersion), "current", /*conflict=*/true);
  // An empty expected version is accepted. The daemon's conflict answer is a success for the
  // caller, not an error, so the page has to look at the conflict member to learn that its own
  // data was not taken.
  auto set = calls.Dispatch(PageMethodId("GUIService", "SetGUIBlob"), Value::array({"srv-1", "", "mine"}));
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(*set, (Value{{"scope", scope}, {"version", kVersion}, {"data", "current"}, {"conflict", true}}));
  ASSERT_EQ(daemon.Asked().size(), 2u);
  EXPECT_EQ(daemon.Asked()[1].command, "realm.gui_blob_set");
  // The payload is compared as decoded JSON, so the order of its members does not matter.
  auto sent = base::json::Decode(daemon.Asked()[1].payload);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(*sent, (Value{{"server_id", "srv-1"}, {"expected", ""}, {"data", "mine"}}));
}

// One row of the table: arrange sets the view and the daemon's answer, call makes the page call.
// The request count tells a refusal made beforehand (0) from one made after the daemon was asked
// (1).
struct Refusal {
  std::string name;
  std::function<void(GUIService&, Blobs&)> arrange;
  std::function<base::Result<GUIBlobState>(GUIService&)> call;
  std::string error;
  size_t asked;  // daemon requests made
};

class GUIBlobRefusals : public ::testing::TestWithParam<Refusal> {};

const auto get1 = [](GUIService& s) { return s.GetGUIBlob("srv-1"); };

INSTANTIATE_TEST_SUITE_P(
    Cases, GUIBlobRefusals,
    ::testing::Values(
        Refusal{"NotConnected",
                [](GUIService& s, Blobs&) { s.OnChange(view(false, {server("srv-1", std::string(kRealm))})); }, get1,
                "GUI state unavailable", 0},
        Refusal{"UnknownServer",
                [](GUIService& s, Blobs&) { s.OnChange(view(true, {server("srv-2", std::string(kRealm))})); }, get1,
                "GUI state unavailable", 0},
        Refusal{"NoRealm", [](GUIService& s, Blobs&) { s.OnChange(view(true, {server("srv-1", "")})); }, get1,
                "GUI state unavailable", 0},
        Refusal{"DataOverTheLimit",
                [](GUIService& s, Blobs&) { s.OnChange(view(true, {server("srv-1", std::string(kRealm))})); },
                [](GUIService& s) { return s.SetGUIBlob("srv-1", "", std::string(32769, 'x')); },
                "invalid GUI blob size or encoding", 0},
        Refusal{"ExpectedNotAVersion",
                [](GUIService& s, Blobs&) { s.OnChange(view(true, {server("srv-1", std::string(kRealm))})); },
                [](GUIService& s) { return s.SetGUIBlob("srv-1", "v1", "{}"); }, "invalid GUI blob version", 0},
        Refusal{"AnswerForAnotherRealm",
                [](GUIService& s, Blobs& d) {
                  // The shown view keeps kRealm throughout, so the second lookup agrees with the
                  // first. Only the realm named in the answer differs, which tests that half of
                  // the condition alone.
                  s.OnChange(view(true, {server("srv-1", std::string(kRealm))}));
                  d.AnswerState(std::string(kOtherRealm), std::string(kVersion), "{}");
                },
                get1, "GUI realm changed", 1},
        Refusal{"AnswerNotValid",
                [](GUIService& s, Blobs& d) {
                  s.OnChange(view(true, {server("srv-1", std::string(kRealm))}));
                  // The realm matches here, so the error comes from the client's check of the
                  // state and not from the realm comparison.
                  d.AnswerState(std::string(kRealm), "", "data without a version");
                },
                get1, "unversioned GUI blob", 1},
        // The write went through, yet the page's copy is keyed by a realm
        // the server no longer has.
        Refusal{"RealmChangedDuringTheWrite",
                [](GUIService& s, Blobs& d) {
                  s.OnChange(view(true, {server("srv-1", std::string(kRealm))}));
                  d.AnswerState(std::string(kRealm), std::string(kVersion), "{}");
                  // The hook calls OnChange while the page call waits. That works because
                  // exchangeGUIBlob holds none of the service's locks during the exchange; holding
                  // one would block both sides.
                  d.During([&s] { s.OnChange(view(true, {server("srv-1", std::string(kOtherRealm))})); });
                },
                [](GUIService& s) { return s.SetGUIBlob("srv-1", "", "{}"); }, "GUI realm changed", 1},
        Refusal{"DisconnectedDuringTheRead",
                [](GUIService& s, Blobs& d) {
                  s.OnChange(view(true, {server("srv-1", std::string(kRealm))}));
                  d.AnswerState(std::string(kRealm), std::string(kVersion), "{}");
                  // The server and its realm are unchanged. The second lookup answers an empty
                  // realm because the view is disconnected, and empty differs from kRealm.
                  d.During([&s] { s.OnChange(view(false, {server("srv-1", std::string(kRealm))})); });
                },
                get1, "GUI realm changed", 1},
        Refusal{"DaemonRefusal",
                [](GUIService& s, Blobs& d) {
                  s.OnChange(view(true, {server("srv-1", std::string(kRealm))}));
                  d.AnswerError(
                      {.code = "GUI-2001", .severity = "error", .hint = "NONE", .message_key = "gui.state_forbidden"});
                },
                get1, "GUI-2001", 1}),
    [](const auto& info) { return info.param.name; });

TEST_P(GUIBlobRefusals, FailWithTheirReason) {
  Blobs daemon;
  auto service = NewGUIServiceWithProjection(daemon.Client());
  GetParam().arrange(*service, daemon);
  auto got = GetParam().call(*service);
  ASSERT_FALSE(got) << got->ToJson().dump();
  EXPECT_THAT(got.error().Message(), HasSubstr(GetParam().error));
  // OnChange may also start a branding fetch for a connected view. Run was never called here, so
  // that fetch finds no context and returns without asking, and the count holds document requests
  // only.
  EXPECT_EQ(daemon.Asked().size(), GetParam().asked);
}

TEST(GUIBlob, ThePageCallsRefuseMissingArguments) {
  Blobs daemon;
  // No view is set, so a call that got through to the service would fail as unavailable. The
  // messages expected below show that the arguments are judged first.
  auto service = NewGUIServiceWithProjection(daemon.Client());
  PageCalls calls(*service);
  auto get = calls.Dispatch(PageMethodId("GUIService", "GetGUIBlob"), Value::array());
  ASSERT_FALSE(get);
  EXPECT_THAT(get.error().Message(), HasSubstr("GetGUIBlob"));
  // Arguments are counted from 1 in the message: the number 3 stands at array index 1 and is
  // reported as argument 2.
  auto set = calls.Dispatch(PageMethodId("GUIService", "SetGUIBlob"), Value::array({"srv-1", 3, "{}"}));
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Message(), HasSubstr("argument 2 must be a string"));
  EXPECT_TRUE(daemon.Asked().empty());
}

}  // namespace
}  // namespace tavrel::gui
