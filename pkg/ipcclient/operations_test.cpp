/*
 * Checks what the client's operations send over a real socket and how they treat what comes back,
 * including cancellation and the life of an announcement draft. One test runs the operations table
 * against a real ipcserver::Server; the others use ScriptedSocket, whose handler records a request
 * and then answers it from a script the test can replace between calls. Draft tests mix two kinds
 * of time: the draft's waits move when the test advances a fake clock, while socket traffic runs
 * in real time and is awaited with Eventually. So a test first waits until the expected timers are
 * pending, then advances the clock.
 */
#include "pkg/ipcclient/operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"

namespace tavrel::ipcclient {
namespace {
// Named apart from the other test files of this program, which are compiled
// into one unit with this one.
namespace operations_test {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::testing::ElementsAre;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;

// Waits until pred holds; the limit only bounds a failure.
bool Eventually(const std::function<bool()>& pred) {
  // Real time, not the fake clock of the draft tests: what is awaited here is the progress of
  // other threads, which goes on while a fake clock stands still.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The ten seconds are real time and bound an exchange, so a test that shows a prompt return has to
// finish well below them. Nothing needs to listen at the path yet; the one-time code test uses
// that to get a failed exchange.
Client ClientAt(const std::filesystem::path& sock) {
  return Client{.socket_path = sock, .timeout = 10s, .client_id = std::string(kGUIClientID)};
}

// A daemon stand-in on a real socket that answers each command as the test
// scripts it and keeps every request it saw. It makes what the real daemon
// cannot make on demand: a draft that never gets ready, a renewal refused,
// answers of any shape.
class ScriptedSocket {
 public:
  using Answer = std::function<cv1::Response(const cv1::Request&)>;

  // A constructor cannot use the ASSERT macros, which return from the function, so a failed start
  // is reported with ADD_FAILURE and the test body still runs.
  explicit ScriptedSocket(const std::filesystem::path& sock) : server_(Options(sock)) {
    auto st = server_.Start(base::Context::Background());
    if (!st) ADD_FAILURE() << st.error().Message();
  }

  // The answer to every later request of that command.
  void On(const std::string& command, Answer answer) {
    // The handler looks the answer up under the same lock, so a script may be replaced while the
    // server is running. A request whose answer was already looked up keeps the old one.
    std::lock_guard lock(mu_);
    answers_[command] = std::move(answer);
  }
  // The text goes out as the result just as given, with no check here, which lets tests send an
  // empty result, an array or a record of the wrong shape. It is captured by value because the
  // handler runs after this call has returned.
  void OnResult(const std::string& command, std::string result) {
    On(command, [result](const cv1::Request& r) { return cv1::OkResponse(r.request_id, result); });
  }

  // Hands out a copy taken under the lock, so the caller can walk it while the handler goes on
  // adding requests.
  std::vector<cv1::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts requests of whatever command, at the moment they arrive: a request whose answer is
  // still being held back is included.
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // The "action" of every "shout.draft" seen, in order.
  std::vector<std::string> DraftActions() {
    std::vector<std::string> out;
    for (const auto& r : Seen()) {
      if (r.command != "shout.draft") continue;
      // A payload that does not decode, or has no action, still takes its place as "?", so it
      // shows up in a comparison of the sequence instead of vanishing from it.
      auto v = base::json::Decode(r.payload);
      out.push_back(v ? v->value("action", "?") : "?");
    }
    return out;
  }

 private:
  // Called while server_ is being initialized. The handler keeps this and uses the mutex, the map
  // and the list, which are declared before server_ and so exist by then.
  ipcserver::SocketOptions Options(const std::filesystem::path& sock) {
    ipcserver::SocketOptions o;
    o.socket_path = sock;
    o.handler = [this](const cv1::Request& r) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen or run. Tests rely on this order: a refused request
        // still counts as seen, and a request that is being held is already visible to Count().
        seen_.push_back(r);
        auto it = answers_.find(r.command);
        if (it != answers_.end()) answer = it->second;
      }
      // A command without a script succeeds with no result, so tests that look just at the request
      // need not script an answer.
      if (!answer) return cv1::OkResponse(r.request_id);
      // Runs outside the lock, on a copy of the answer. An answer that blocks, as in the
      // cancellation test, would otherwise make Count() and Seen() block with it.
      return answer(r);
    };
    return o;
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<cv1::Request> seen_;
  // Declared last so that it is destroyed first: its handler uses the members above, which must
  // outlive the server's threads.
  ipcserver::SocketServer server_;
};

// Has the signature of an Answer, so it can be passed to On() as it is. The client's error text
// for it is "[SHOUT-1001] shout.draft_lost", built from the code and the message key; the hint is
// reachable just through the error's payload.
cv1::Response Refusal(const cv1::Request& r) {
  return cv1::ErrorResponse(
      r.request_id,
      cv1::ErrorBody{.code = "SHOUT-1001", .severity = "ERROR", .hint = "RETRY", .message_key = "shout.draft_lost"});
}

// ---- the table against the real dispatcher ----

// Every command of the table, with an empty payload record of its row.
struct Sent {
  // Used in failure messages, to tell which row of the table sent the command.
  std::string name;
  std::string command;
  std::string payload;
};

// Builds the list by defining a macro for each kind of row and including the table, so that a row
// turns into one push_back. A new row is covered without a change here; a new kind of row needs
// its macro here, and its #undef below.
std::vector<Sent> TableCommands() {
  std::vector<Sent> out;
#define TAVREL_OP_PLAIN(Name, command, Res) out.push_back({#Name, command, "{}"});
#define TAVREL_OP_REPO(Name, command, Res) out.push_back({#Name, command, "{}"});
// The payload is a default-constructed record, marshalled as the contract does it, so the handler
// gets the members that record writes even when nothing is set. The two kinds below differ in
// where the repository goes, which does not matter for this list, and reuse this macro.
#define TAVREL_OP_RECORD(Name, command, Pay, Res) out.push_back({#Name, command, cv1::Marshal(cv1::Pay{})});
#define TAVREL_OP_RECORD_REPO(Name, command, Pay, Member, Res) TAVREL_OP_RECORD(Name, command, Pay, Res)
#define TAVREL_OP_REPO_RECORD(Name, command, Pay, Res) TAVREL_OP_RECORD(Name, command, Pay, Res)
#define TAVREL_OP_CUSTOM(Name, command, Where, Pay, Res) out.push_back({#Name, command, "{}"});
// For an operation that can send either of two commands: the other one gets an entry of its own,
// told apart by the suffix.
#define TAVREL_OP_SECOND_COMMAND(Name, command, Pay) out.push_back({#Name " (second)", command, "{}"});
#include "pkg/ipcclient/operations.def"
#undef TAVREL_OP_PLAIN
#undef TAVREL_OP_REPO
#undef TAVREL_OP_RECORD
#undef TAVREL_OP_RECORD_REPO
#undef TAVREL_OP_REPO_RECORD
#undef TAVREL_OP_CUSTOM
#undef TAVREL_OP_SECOND_COMMAND
  return out;
}

TEST(OperationsTable, EveryCommandIsOneTheDispatcherServes) {
  tavrel::testing::TempDir tmp;
  // No service is wired: each handler answers, if only with its family's
  // refusal, while a command it does not know is refused as unknown.
  ipcserver::Server daemon(tmp / "d.sock", std::make_shared<base::FakeClock>());
  ASSERT_THAT(daemon.Start(base::Context::Background()), IsOk());
  auto client = ClientAt(tmp / "d.sock");
  // Compares with the code the contract itself gives an unknown command, so the test does not
  // repeat that code as a literal. The argument "x" merely fills in the command name.
  const auto unknown = [](const cv1::Response& r) {
    return r.status == cv1::kStatusError && r.error && r.error->code == cv1::UnknownCommandBody("x").code;
  };

  auto commands = TableCommands();
  // "system.restart" and "system.shutdown" last: a daemon that ran them
  // would answer nothing more.
  std::stable_partition(commands.begin(), commands.end(),
                        [](const Sent& s) { return s.command != "system.restart" && s.command != "system.shutdown"; });
  for (const auto& s : commands) {
    // A refusal by the daemon still counts as a successful exchange: the result is an error just
    // when no response came back. Hence the two checks, first that there was an answer, then that
    // it is not the unknown-command refusal.
    auto r = client.Exchange(base::Context::Background(), s.command, "", s.payload);
    ASSERT_THAT(r, IsOk()) << s.name;
    EXPECT_FALSE(unknown(*r)) << s.name << " sends " << s.command << ", which the dispatcher does not serve";
  }
  // The counter-check: a command that does not exist must satisfy the predicate. Without it, a
  // predicate that is false for whatever it gets would let the loop above pass.
  auto stranger = client.Exchange(base::Context::Background(), "repo.no_such_command", "");
  ASSERT_THAT(stranger, IsOk());
  EXPECT_TRUE(unknown(*stranger));
  daemon.Stop();
}

// ---- what each kind of row sends ----

struct OperationsWire : ::testing::Test {
  // The order of the members matters. The directory must exist before the socket is created in it,
  // and it is destroyed after the server that uses it.
  tavrel::testing::TempDir tmp;
  ScriptedSocket daemon{tmp / "s.sock"};
  Client client = ClientAt(tmp / "s.sock");
  base::Context ctx = base::Context::Background();

  cv1::Request Last() {
    auto seen = daemon.Seen();
    // With nothing seen, an empty request comes back and the caller's comparisons fail, where
    // back() on an empty list would be undefined.
    if (seen.empty()) return {};
    return seen.back();
  }
};

TEST_F(OperationsWire, EachRowPlacesTheRepositoryAndBuildsThePayload) {
  struct Case {
    const char* name;
    std::function<base::Status(const Client&, const base::Context&)> call;
    std::string command;
    std::string repo_id;
    std::string payload;
  };
  // Drops the value of a typed result and keeps its error, so that operations with different
  // result types fit the one function type of the table. RepoPause returns a status already and
  // needs no wrapping.
  const auto status = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // In this record and the next, the repository sits inside the nested declaration and is not
  // passed as an argument. The cases expect it in the envelope's repo_id as well, with the record
  // itself sent unchanged.
  cv1::PublicShareCreatePayload share;
  share.ServerID = "s1";
  share.PublicShareDeclaration.RepoID = "r-share";
  share.PublicShareDeclaration.Slug = "sl";
  cv1::UploadChannelCreatePayload upload;
  upload.ServerID = "s1";
  upload.UploadChannelDeclaration.AuthorityRepoID = "r-authority";
  // Payloads are compared as exact text, which fixes the order of the members and shows that unset
  // ones are left out. For example, VirtualFolders with just ServerID "s1" must send
  // {"server_id":"s1"}, and with nothing set it must send {}.
  const std::vector<Case> cases = {
      {"status in the envelope only", [&](auto& c, auto& x) { return status(c.RepoStatus(x, "r1")); }, "repo.status",
       "r1", "{}"},
      {"detach in both, no delete_local", [&](auto& c, auto& x) { return status(c.RepoDetach(x, "s1", "r1")); },
       "repo.detach", "r1", R"({"server_id":"s1","repo_id":"r1"})"},
      {"detach deleting the local copy",
       [&](auto& c, auto& x) { return status(c.RepoDetachDeletingLocal(x, "s1", "r1", false)); }, "repo.detach", "r1",
       R"({"server_id":"s1","repo_id":"r1","delete_local":true})"},
      {"delete", [&](auto& c, auto& x) { return status(c.RepoDelete(x, "s1", "r1")); }, "repo.delete", "r1",
       R"({"server_id":"s1","repo_id":"r1"})"},
      {"resume", [&](auto& c, auto& x) { return c.RepoPause(x, "s1", "r1", false); }, "repo.resume", "r1",
       R"({"server_id":"s1"})"},
      {"pause", [&](auto& c, auto& x) { return c.RepoPause(x, "s1", "r1", true); }, "repo.pause", "r1",
       R"({"server_id":"s1"})"},
      {"virtual folders with nothing given",
       [&](auto& c, auto& x) { return status(c.VirtualFolders(x, cv1::VirtualFoldersPayload{})); },
       "server.virtual_folders", "", "{}"},
      {"virtual folders of one server, no wanted state",
       [&](auto& c, auto& x) { return status(c.VirtualFolders(x, cv1::VirtualFoldersPayload{.ServerID = "s1"})); },
       "server.virtual_folders", "", R"({"server_id":"s1"})"},
      {"publish outside a draft", [&](auto& c, auto& x) { return status(c.RepoPublish(x, "r1", "note")); },
       "repo.publish", "r1", R"({"comment":"note"})"},
      {"public share: the declaration's repository",
       [&](auto& c, auto& x) { return status(c.PublicShareCreate(x, share)); }, "repo.public_share_create", "r-share",
       cv1::Marshal(share)},
      {"upload channel: the authority repository",
       [&](auto& c, auto& x) { return status(c.UploadChannelCreate(x, upload)); }, "repo.upload_channel_create",
       "r-authority", cv1::Marshal(upload)},
      {"grant recipients of a repository",
       [&](auto& c, auto& x) {
         return status(c.RealmGrantRecipients(x, cv1::RealmGrantRecipientsPayload{.ServerID = "s1", .RepoID = "r1"}));
       },
       "realm.grant_recipients", "r1", R"({"server_id":"s1","repo_id":"r1"})"},
      {"history resolve names the repository",
       [&](auto& c, auto& x) {
         return status(c.HistoryResolve(x, cv1::RepoHistoryResolvePayload{.ServerID = "s1", .RepoID = "r1"}));
       },
       "repo.history_resolve", "r1", R"({"server_id":"s1","repo_id":"r1"})"},
      {"history commits name none",
       [&](auto& c, auto& x) {
         // The one record here without a repository: the envelope's repo_id stays empty, and the
         // bounds travel as strings.
         return status(c.HistoryCommits(x, cv1::RepoHistoryCommitsPayload{.SnapshotID = "h1", .From = "1", .To = "2"}));
       },
       "repo.history_commits", "", R"({"snapshot_id":"h1","from":"1","to":"2"})"},
      {"anchor records name none in the envelope",
       [&](auto& c, auto& x) {
         return status(c.AnchorConsent(
             x, cv1::RepoAnchorConsentPayload{.ServerID = "s1", .RepoID = "r1", .BlockID = "b", .Allow = true}));
       },
       "repo.anchor_consent", "", R"({"server_id":"s1","repo_id":"r1","block_id":"b","allow":true})"},
      {"intent apply: the id as argument",
       [&](auto& c, auto& x) {
         return status(c.RepoIntentApply(x, "r1", cv1::IntentApplyPayload{.PlanID = "p", .Choice = "keep"}));
       },
       "repo.intent.apply", "r1", R"({"plan_id":"p","choice":"keep"})"},
      {"error list of all", [&](auto& c, auto& x) { return status(c.ErrorList(x, "", 0)); }, "error.list", "", "{}"},
      {"lock", [&](auto& c, auto& x) { return status(c.Lock(x, "r1", {"a.txt"})); }, "repo.lock", "r1",
       R"({"paths":["a.txt"]})"},
      {"vozuv cancel",
       [&](auto& c, auto& x) {
         return status(c.VozuvCancel(x, cv1::VozuvCancelPayload{.OperationID = "op", .RemovePayload = true}));
       },
       "vozuv.cancel", "", R"({"operation_id":"op","remove_payload":true})"},
  };
  for (const auto& c : cases) {
    // ASSERT, not EXPECT: if the call failed before reaching the socket, Last() would return the
    // request of the previous case and the comparisons below would mislead.
    ASSERT_THAT(c.call(client, ctx), IsOk()) << c.name;
    auto r = Last();
    EXPECT_EQ(r.command, c.command) << c.name;
    EXPECT_EQ(r.repo_id, c.repo_id) << c.name;
    EXPECT_EQ(r.payload, c.payload) << c.name;
    // Spelled out instead of using kGUIClientID, so that a change of the constant is noticed here.
    EXPECT_EQ(r.client_id, "tavrel-gui") << c.name;
  }
}

TEST_F(OperationsWire, ResultsThatAreCheckedRatherThanReturned) {
  struct Case {
    const char* name;
    std::string command;
    std::string result;
    std::function<base::Status(const Client&, const base::Context&)> call;
    std::string failure;  // empty: succeeds
  };
  const auto status = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // Longer than a JSON decoder reads by default (1 MiB): the client reads
  // answers of up to kMaxAnswer.
  std::string many = R"({"operations":[)";
  // One element takes 119 characters and a comma, so 20,000 of them make about 2.4 million bytes,
  // well past 1 MiB.
  for (int i = 0; i < 20000; ++i)
    many += std::string(i ? "," : "") + R"({"operation_id":")" + std::string(100, 'o') + "\"}";
  many += "]}";
  const cv1::RepoReservationReleasePayload release{.ServerID = "s1", .RepoID = "r1", .Path = "a", .ExpectedToken = "t"};
  const std::vector<Case> cases = {
      {"ack: an object of booleans", "notice.ack", R"({"n1":true})",
       [](auto& c, auto& x) { return c.NoticeAck(x, "n1"); }, ""},
      {"ack: no result", "notice.ack", "", [](auto& c, auto& x) { return c.NoticeAck(x, "n1"); }, ""},
      {"ack: an array", "notice.ack", "[true]", [](auto& c, auto& x) { return c.NoticeAck(x, "n1"); },
       "decode notice.ack result:"},
      {"ack: a member that is not a boolean", "notice.ack", R"({"n1":"yes"})",
       [](auto& c, auto& x) { return c.NoticeAck(x, "n1"); }, "decode notice.ack result:"},
      {"release: a lock result", "repo.reservation_release", R"({"output":"released"})",
       [&](auto& c, auto& x) { return c.RepoReservationRelease(x, release); }, ""},
      {"release: not a lock result", "repo.reservation_release", R"({"output":7})",
       [&](auto& c, auto& x) { return c.RepoReservationRelease(x, release); },
       "decode repo.reservation_release result:"},
      {"sync pause: whatever comes back", "sync.pause", "[1,2]", [](auto& c, auto& x) { return c.SyncPause(x, true); },
       ""},
      {"rename: whatever comes back", "repo.rename_unportable", R"("renamed")",
       [](auto& c, auto& x) { return c.RepoRenameUnportable(x, cv1::RepoRenameUnportablePayload{.RepoID = "r1"}); },
       ""},
      {"lock without a result: empty output", "repo.lock", "",
       [&](auto& c, auto& x) -> base::Status {
         // Lock returns the output text. A missing result must read as an empty text and not as an
         // error, so unexpected output is turned into a failure that shows it.
         auto out = c.Lock(x, "r1", {"a"});
         if (!out) return base::Fail(out.error());
         if (!out->empty()) return base::Fail("output " + *out);
         return base::Ok();
       },
       ""},
      {"a typed row whose result has the wrong shape", "repo.head_cat", R"({"file":5})",
       [&](auto& c, auto& x) { return status(c.HeadCat(x, cv1::RepoHeadCatPayload{})); },
       "decode repo.head_cat result:"},
      {"a result of a few MiB", "vozuv.list", many,
       [&](auto& c, auto& x) -> base::Status {
         auto r = c.VozuvList(x);
         if (!r) return base::Fail(r.error());
         // The count is checked too: a list cut short would otherwise pass as a success.
         if (!r->Operations || r->Operations->size() != 20000) return base::Fail("operations lost");
         return base::Ok();
       },
       ""},
      {"a typed row with a null result reads as an empty record", "vozuv.list", "null",
       [&](auto& c, auto& x) { return status(c.VozuvList(x)); }, ""},
  };
  for (const auto& c : cases) {
    // Several rows share a command; setting the result before the call replaces the one left by
    // the row before.
    daemon.OnResult(c.command, c.result);
    auto st = c.call(client, ctx);
    if (c.failure.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      // Only the prefix with the command name is fixed; the decoder's own wording after it may
      // change.
      EXPECT_THAT(st, FailsContaining(c.failure)) << c.name;
    }
  }
}

TEST_F(OperationsWire, ARefusalArrivesAsTheDaemonsErrorRecord) {
  daemon.On("repo.anchor_plan", Refusal);
  auto r = client.AnchorPlan(ctx, cv1::RepoAnchorPlanPayload{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "[SHOUT-1001] shout.draft_lost");
  // The message holds the code and the key, but a caller that wants to act on the hint needs the
  // whole record, which travels as the error's typed payload.
  const auto* refusal = r.error().Payload<ResponseError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->body.hint, "RETRY");
}

// One-time codes go out as the caller gave them, and no text the client
// makes of a failed exchange carries them.
TEST_F(OperationsWire, OneTimeCodesTravelUnchangedAndStayOutOfErrorTexts) {
  const std::string code = "Q7-493021";
  daemon.On("activation.finish", Refusal);
  daemon.On("realm.remove_confirm", Refusal);
  cv1::ActivationFinishPayload finish{.ServerID = "s1", .OTP = cv1::Secret(code)};
  cv1::RealmRemoveConfirmPayload confirm{.ServerID = "s1", .OperationID = "op", .OTP = cv1::Secret(code)};

  std::vector<std::string> texts;
  auto a = client.ActivationFinish(ctx, finish);
  ASSERT_FALSE(a.has_value());
  texts.push_back(a.error().Message());
  auto b = client.RealmRemoveConfirm(ctx, confirm);
  ASSERT_FALSE(b.has_value());
  texts.push_back(b.error().Message());
  // Nobody listens at this path, so the third text comes from a failed connection and not from a
  // refusal. It also explains why the socket below has seen two requests and not three.
  Client gone = ClientAt(tmp / "nobody.sock");
  auto c = gone.ActivationFinish(ctx, finish);
  ASSERT_FALSE(c.has_value());
  texts.push_back(c.error().Message());
  for (const auto& t : texts) EXPECT_EQ(t.find(code), std::string::npos) << t;

  auto seen = daemon.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    auto v = base::json::Decode(r.payload);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->value("otp", ""), code) << r.command;
  }
  // The record was used for two calls, and the caller's copy must still hold the code.
  EXPECT_EQ(finish.OTP.Reveal(), code);
}

// ---- GUI documents ----

TEST_F(OperationsWire, TheGUIBlobAnswerIsValidated) {
  const std::string realm = "0b9f6a56-1d52-4d8e-9d11-3c1f2e5a7b90";
  const std::string version = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  // Encoding through the JSON library escapes the data, so a document with quotes in it arrives
  // intact in the answer.
  const auto state = [](const std::string& r, const std::string& v, const std::string& d) {
    return base::json::Encode(base::json::Value{{"realm_id", r}, {"version", v}, {"data", d}});
  };
  struct Case {
    const char* name;
    std::string result;
    std::string failure;  // empty: valid
  };
  // An empty version is accepted together with empty data, and refused once there is data. The
  // size limit counts bytes of data: 32,768 pass and 32,769 fail. The row of 32,768 quotes is
  // within that limit, but escaped as \" its data alone takes 65,536 characters, so it fails for
  // the length of the encoded pair.
  const std::vector<Case> cases = {
      {"a versioned document", state(realm, version, R"({"drawers":[]})"), ""},
      {"nothing stored yet", state(realm, "", ""), ""},
      {"no result at all", "", "invalid GUI blob realm"},
      {"a realm that is no UUID", state("realm-1", version, "x"), "invalid GUI blob realm"},
      {"data without a version", state(realm, "", "x"), "unversioned GUI blob"},
      {"the largest document", state(realm, version, std::string(32768, 'd')), ""},
      {"one byte too many", state(realm, version, std::string(32769, 'd')), "invalid GUI blob size or encoding"},
      // Each quote doubles in the encoded pair.
      {"a pair too long for the transport", state(realm, version, std::string(32768, '"')),
       "GUI blob exceeds transport envelope"},
      {"a version that is no UUID", state(realm, "v2", "x"), "invalid GUI blob version"},
      {"not a record", "[1]", "decode realm.gui_blob_get result:"},
  };
  for (const auto& c : cases) {
    daemon.OnResult("realm.gui_blob_get", c.result);
    auto r = client.GUIBlob(ctx, "s1");
    if (c.failure.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, FailsContaining(c.failure)) << c.name;
    }
  }
}

// The same method reads or writes: with a Write as third argument it sends realm.gui_blob_set,
// without one realm.gui_blob_get. A conflict reported by the daemon is not an error; the call
// succeeds and the flag is set in the returned record.
TEST_F(OperationsWire, AGUIBlobWriteGoesUncheckedWithItsMembersAtTheTop) {
  const std::string realm = "0b9f6a56-1d52-4d8e-9d11-3c1f2e5a7b90";
  const std::string version = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  daemon.OnResult("realm.gui_blob_set",
                  base::json::Encode(base::json::Value{
                      {"realm_id", realm}, {"version", version}, {"data", "new"}, {"conflict", true}}));
  // The daemon judges the write: one the client could refuse goes anyway.
  auto r = client.GUIBlob(ctx, "s1", guiblob::Write{.Expected = "not-a-uuid", .Data = "new"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Version, version);
  EXPECT_TRUE(r->Conflict);
  auto sent = Last();
  EXPECT_EQ(sent.command, "realm.gui_blob_set");
  EXPECT_EQ(sent.repo_id, "");
  EXPECT_EQ(sent.payload, R"({"server_id":"s1","expected":"not-a-uuid","data":"new"})");

  // Just the realm is answered here. The absent version and data read as empty, which is the valid
  // state of a realm with nothing stored yet.
  daemon.OnResult("realm.gui_blob_get", base::json::Encode(base::json::Value{{"realm_id", realm}}));
  ASSERT_THAT(client.GUIBlob(ctx, "s1"), IsOk());
  EXPECT_EQ(Last().command, "realm.gui_blob_get");
  EXPECT_EQ(Last().payload, R"({"server_id":"s1"})");
}

// ---- cancellation ----

TEST_F(OperationsWire, TheEndOfTheContextBreaksOffAnOperationPromptly) {
  // The handler's thread outlives this body (the fixture's server joins
  // it), so what it waits on is shared, not on this stack.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    // Read and set under mu, so a release that comes before the handler starts to wait is not
    // lost: the wait checks the flag first.
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  daemon.On("repo.history_fetch", [hold](const cv1::Request& r) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait(lock, [&] { return hold->release; });
    return cv1::OkResponse(r.request_id);
  });
  auto [c, cancel] = base::Context::WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    // Waits until the request has reached the handler, so the cancellation meets a client that has
    // sent its request and is waiting for the answer. That is why the error below begins with
    // "receive: ". If the wait runs out, cancel() is called all the same and the thread can be
    // joined.
    Eventually([&] { return daemon.Count() == 1; });
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = client.HistoryFetch(c, cv1::RepoHistoryFetchPayload{});
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  {
    std::lock_guard lock(hold->mu);
    // The handler has to be let go even though the client has given up, or the server could not
    // join its thread when the fixture is destroyed.
    hold->release = true;
  }
  hold->cv.notify_all();
  EXPECT_THAT(r, FailsContaining("receive: "));
  // Far below the command's own deadline (the client's ten seconds).
  EXPECT_LT(took, 5s);
}

// ---- the announcement draft ----

struct Draft : OperationsWire {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Timers set through this context, or one derived from it, follow the fake clock. A wait of 200
  // ms ends when the test advances the clock, not when 200 ms have passed.
  base::Context fake = base::Context::Background(clock);

  // Scripts the answer to "shout.draft": ready is asked with the action, one of "begin", "renew"
  // or "end", and decides the "ready" member. It is captured by value since the handler uses it
  // after this method has returned. A payload that does not decode is answered as not ready.
  void ReadyWhen(std::function<bool(const std::string& action)> ready) {
    daemon.On("shout.draft", [ready](const cv1::Request& r) {
      auto v = base::json::Decode(r.payload);
      bool yes = v && ready(v->value("action", ""));
      return cv1::OkResponse(r.request_id, yes ? R"({"ready":true})" : R"({"ready":false})");
    });
  }
};

TEST_F(Draft, AReadyDraftIsHeldAtOnceAndItsTokenTiesThePublication) {
  ReadyWhen([](const std::string&) { return true; });
  daemon.OnResult("repo.publish", R"({"revision":7})");
  auto lease = client.BeginShoutDraft(fake, "r1");
  ASSERT_THAT(lease, IsOk());
  // The answer to "begin" was ready, so the client neither waits nor asks again.
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin"));
  ASSERT_TRUE(base::Uuid::Parse(lease->Token()).has_value());
  // The token travels in the lease's context; the context the caller passed in stays without one.
  EXPECT_EQ(DraftToken(lease->Context()), lease->Token());
  EXPECT_EQ(DraftToken(fake), std::nullopt);

  ASSERT_THAT(client.RepoPublish(lease->Context(), "r1", "hello"), IsOk());
  // Publishing under the lease's context puts the token into the payload. The same call under a
  // plain context sends just the comment, as the table of cases above shows.
  EXPECT_EQ(Last().payload, R"({"draft_token":")" + lease->Token() + R"(","comment":"hello"})");

  lease->Stop();
  // A second Stop must do nothing: the sequence below holds a single "end".
  lease->Stop();
  EXPECT_TRUE(lease->Context().IsDone());
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin", "end"));
  for (const auto& r : daemon.Seen()) {
    EXPECT_EQ(r.repo_id, "r1") << r.command;
    if (r.command != "shout.draft") continue;
    auto v = base::json::Decode(r.payload);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->value("token", ""), lease->Token());
  }
}

// The fake clock, telling how long each wait asked for: a renewal task
// asleep until its next renewal has asked for one of kDraftRenewal, which
// the call's own bound (a timer too) cannot be mistaken for.
class WaitCountingClock : public base::Clock {
 public:
  TimePoint Now() override { return fake_.Now(); }
  WallTime WallNow() override { return fake_.WallNow(); }
  base::Timer AfterFunc(TimePoint when, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      // A timer is asked for by its point in time, so the length of the wait is that point minus
      // the present fake time. The lock is released before the call below, so the fake clock runs
      // outside it.
      ++asked_[when - fake_.Now()];
    }
    return fake_.AfterFunc(when, std::move(fn));
  }
  void Advance(Duration d) { fake_.Advance(d); }
  size_t Waits(Duration d) {
    std::lock_guard lock(mu_);
    // A length nobody asked for reads as zero, since the map adds it on first look.
    return asked_[d];
  }

 private:
  base::FakeClock fake_;
  std::mutex mu_;
  std::map<Duration, size_t> asked_;
};

TEST_F(Draft, AHeldDraftIsRenewedEveryTenSecondsUntilStopped) {
  ReadyWhen([](const std::string&) { return true; });
  auto counting = std::make_shared<WaitCountingClock>();
  auto lease = client.BeginShoutDraft(base::Context::Background(counting), "r1");
  ASSERT_THAT(lease, IsOk());
  for (size_t renewals = 1; renewals <= 3; ++renewals) {
    // The task must be asleep again before the clock moves. If the clock were advanced while a
    // renewal was still on its way, the next ten seconds would be counted from the later time. In
    // the first round there is one such wait and one request, "begin"; 9 s later still one, and
    // after one second more "renew" makes two.
    ASSERT_TRUE(Eventually([&] { return counting->Waits(kDraftRenewal) == renewals; }));
    counting->Advance(9s);
    // Not due yet: nothing was sent.
    EXPECT_EQ(daemon.DraftActions().size(), renewals);
    counting->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return daemon.DraftActions().size() == renewals + 1; }));
    EXPECT_EQ(daemon.DraftActions().back(), "renew");
  }
  lease->Stop();
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin", "renew", "renew", "renew", "end"));
}

TEST_F(Draft, AFailedRenewalEndsTheDraftContextWithItsError) {
  ReadyWhen([](const std::string&) { return true; });
  auto lease = client.BeginShoutDraft(fake, "r1");
  ASSERT_THAT(lease, IsOk());
  // Replaced after the draft is held, so the first request to be refused is the renewal.
  daemon.On("shout.draft", Refusal);
  // One timer is left, the wait for the next renewal. Advancing before it is set would make it
  // count its ten seconds from the new time, and the renewal would not come.
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(10s);
  // The renewal runs on another thread, so its failure is awaited through the end of the draft's
  // context, which then carries the refusal as its error.
  lease->Context().Done().WaitForever();
  EXPECT_THAT(lease->Context().Err(), FailsWith("[SHOUT-1001] shout.draft_lost"));
  lease->Stop();
  // Stop sends "end" even for a draft that is already lost. That request is refused as well, but
  // it was recorded before it was answered.
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin", "renew", "end"));
}

TEST_F(Draft, ADraftNeverReadyIsAskedForEvery200MillisecondsForThirtySeconds) {
  ReadyWhen([](const std::string&) { return false; });
  // Filled by the other thread and read after the join. The call has to run on its own thread
  // because it waits for a clock that this thread advances.
  std::optional<base::Result<ShoutDraftLease>> outcome;
  std::atomic<bool> done{false};
  std::thread begin([&] {
    outcome.emplace(client.BeginShoutDraft(fake, "r1"));
    done = true;
  });
  // The window's timer and the wait's: the next ask waits for the clock.
  size_t asked = 0;
  while (!done) {
    ASSERT_TRUE(Eventually([&] { return done || (daemon.Count() == asked + 1 && clock->PendingTimers() == 2); }));
    if (done) break;
    ++asked;
    clock->Advance(199ms);
    EXPECT_EQ(daemon.Count(), asked) << "asked again before 200 ms had passed";
    clock->Advance(1ms);
    // Also true when the call is over: the step that reaches 30 s ends the window, so what follows
    // is "end" and not another "renew".
    ASSERT_TRUE(Eventually([&] { return done || daemon.Count() > asked; }));
  }
  begin.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(*outcome, FailsWith("context deadline exceeded"));
  auto actions = daemon.DraftActions();
  ASSERT_EQ(actions.size(), 151u);  // begin, one ask each 200 ms until 30 s, end
  EXPECT_EQ(actions.front(), "begin");
  // The asks come at 200 ms, 400 ms and so on up to 29,800 ms, which makes 149. At 30,000 ms the
  // window closes first.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "renew"), 149);
  EXPECT_EQ(actions.back(), "end");
}

TEST_F(Draft, TheCallersCancellationEndsTheBeginningAndStillSendsEnd) {
  ReadyWhen([](const std::string&) { return false; });
  auto [c, cancel] = base::Context::WithCancel(fake);
  std::optional<base::Result<ShoutDraftLease>> outcome;
  std::thread begin([&, c = c] { outcome.emplace(client.BeginShoutDraft(c, "r1")); });
  ASSERT_TRUE(Eventually([&] { return daemon.Count() == 1 && clock->PendingTimers() == 2; }));
  clock->Advance(200ms);
  // Both timers are pending again, so the cancellation falls into the wait after the first "renew"
  // and the sequence of actions is the same on each run.
  ASSERT_TRUE(Eventually([&] { return daemon.Count() == 2 && clock->PendingTimers() == 2; }));
  cancel();
  begin.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(*outcome, FailsWith("context canceled"));
  // "end" arrives after the caller's context was cancelled, so sending it must not depend on that
  // context still being alive.
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin", "renew", "end"));
}

TEST_F(Draft, ARefusedBeginFailsWithTheRefusalAndSendsEnd) {
  daemon.On("shout.draft", [](const cv1::Request& r) {
    auto v = base::json::Decode(r.payload);
    // Refuses "begin" alone, so the "end" that follows is answered normally and the error returned
    // is the one from "begin". No clock has to be advanced: the refusal ends the call without a
    // wait, so it can run on the test's own thread.
    if (v && v->value("action", "") == "begin") return Refusal(r);
    return cv1::OkResponse(r.request_id);
  });
  auto lease = client.BeginShoutDraft(fake, "r1");
  EXPECT_THAT(lease, FailsWith("[SHOUT-1001] shout.draft_lost"));
  EXPECT_THAT(daemon.DraftActions(), ElementsAre("begin", "end"));
}

}  // namespace operations_test
}  // namespace
}  // namespace tavrel::ipcclient
