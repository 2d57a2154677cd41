// The seven vozuv. commands over the daemon's real dispatcher and socket
// with a Vozuv service that records its calls: every refusal comes before
// the service is asked, each command reaches its own method with the
// payload as sent under a 30-second budget of its own, and a failure
// carries the service's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;

// srv-1 owns kRepo and srv-2 owns kOtherRepo, as SetUp registers them. Crossing the two pairs
// gives requests in which both identifiers are known to the daemon but the pairing is not.
constexpr char kVozuvServer[] = "srv-1";
constexpr char kOtherServer[] = "srv-2";
constexpr char kRepo[] = "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f";
constexpr char kOtherRepo[] = "5d0e3f7a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr char kOp[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The same seven names that Server::capabilities adds once a Vozuv service is wired.
const char* const kCommands[] = {"vozuv.list",        "vozuv.get",   "vozuv.put_begin", "vozuv.get_begin",
                                 "vozuv.get_confirm", "vozuv.retry", "vozuv.cancel"};

// One call as the service saw it.
struct Call {
  std::string method;
  std::string operation_id;
  // False by default, so a cancel sent without the field must compare equal to a Call that doesn't
  // mention it.
  bool remove_payload = false;
  // BeginPut fills put and BeginGet fills get; the other methods leave both empty, so a begin that
  // reached the wrong method can't compare equal.
  std::optional<cv1::VozuvPutBeginPayload> put;
  std::optional<cv1::VozuvGetBeginPayload> get;
  // Compares every member, so one equality check covers the method, the identifier, the flag and
  // the whole begin payload.
  bool operator==(const Call&) const = default;
};

// Lets gtest print readable calls when a comparison fails: a cancel of "x" with the flag set
// prints as "Cancel(x, remove)", and a begin adds its payload as JSON.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.method << "(" << c.operation_id << (c.remove_payload ? ", remove" : "");
  if (c.put) os << ", " << cv1::Marshal(*c.put);
  if (c.get) os << ", " << cv1::Marshal(*c.get);
  return os << ")";
}

// The record every successful call answers: it names the method, so an
// answer shows which one ran.
cv1::VozuvOperation OperationFor(const std::string& method) {
  // Only the logical path varies, for example "big/Get" against "big/Retry". That is enough to
  // make the marshalled answers of two methods differ.
  return cv1::VozuvOperation{.OperationID = kOp,
                             .ServerID = kVozuvServer,
                             .Direction = "get",
                             .Identity = cv1::VozuvIdentity{.LogicalRepoID = kRepo, .LogicalPath = "big/" + method},
                             .State = "quoting",
                             .BytesHave = 3,
                             .CreatedAt = "2026-03-01T10:00:00Z",
                             .UpdatedAt = "2026-03-01T10:00:01Z"};
}

// Every override describes itself as a Call and hands it to answer, which records it and decides
// the outcome. The test thread reads the records through the locked accessors while calls may
// still be running.
class RecordingVozuv final : public VozuvService {
 public:
  base::Result<cv1::VozuvOperation> BeginGet(const Ctx& ctx, const cv1::VozuvGetBeginPayload& p) override {
    // The payload is copied into the record, so it can be compared after the handler's own copy is
    // gone.
    return answer(ctx, Call{.method = "BeginGet", .get = p});
  }
  base::Result<cv1::VozuvOperation> BeginPut(const Ctx& ctx, const cv1::VozuvPutBeginPayload& p) override {
    return answer(ctx, Call{.method = "BeginPut", .put = p});
  }
  base::Result<cv1::VozuvOperation> Cancel(const Ctx& ctx, const std::string& id, bool remove) override {
    return answer(ctx, Call{.method = "Cancel", .operation_id = id, .remove_payload = remove});
  }
  base::Result<cv1::VozuvOperation> ConfirmGet(const Ctx& ctx, const std::string& id) override {
    return answer(ctx, Call{.method = "ConfirmGet", .operation_id = id});
  }
  base::Result<cv1::VozuvOperation> Get(const Ctx& ctx, const std::string& id) override {
    return answer(ctx, Call{.method = "Get", .operation_id = id});
  }
  base::Result<cv1::VozuvOperation> Retry(const Ctx& ctx, const std::string& id) override {
    return answer(ctx, Call{.method = "Retry", .operation_id = id});
  }
  base::Result<std::vector<cv1::VozuvOperation>> List(const Ctx& ctx) override {
    // answer locks mu_ itself and has released it by the time it returns. Taking the lock before
    // this call would deadlock, because std::mutex is not recursive. The single record it returns
    // is dropped; only its failure matters to a list.
    auto r = answer(ctx, Call{.method = "List"});
    if (!r) return base::Fail(r.error());
    std::lock_guard lock(mu_);
    return listed_;
  }

  void FailWith(base::Error err) {
    // The failure stays set: every later call fails with it, and Clear does not remove it.
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void SetListed(std::vector<cv1::VozuvOperation> ops) {
    std::lock_guard lock(mu_);
    listed_ = std::move(ops);
  }
  // The next call waits until Release; Entered tells when it has begun.
  void HoldNext() {
    // Must be set before the call starts, and works once per object: entered_ and released_ are
    // never reset, so a second held call would find released_ already true and go straight on.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // The predicate also covers a call that entered before this wait began. False means that no
    // held call began within ten seconds.
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    // The flag is what counts, not the notification: if Release comes before the held call starts
    // waiting, that wait ends at once.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether the held call's context had ended when it was let go.
  std::optional<bool> DoneWhenReleased() {
    std::unique_lock lock(mu_);
    // Waits for the second notification in answer, sent after the context was sampled. On a
    // timeout the optional stays empty, which is unequal to both true and false, so a test that
    // expects either one fails.
    cv_.wait_for(lock, 10s, [&] { return done_when_released_.has_value(); });
    return done_when_released_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<base::Clock::Duration> Budgets() {
    std::lock_guard lock(mu_);
    return budgets_;
  }
  void Clear() {
    // Forgets the calls and their budgets only; the failure, the list and the hold flags stay as
    // they were.
    std::lock_guard lock(mu_);
    calls_.clear();
    budgets_.clear();
  }

 private:
  // The call is recorded before the failure is looked at, so failed calls count in Calls too. The
  // lock is held throughout except during the wait, which gives it up so that Release and the
  // accessors can run.
  base::Result<cv1::VozuvOperation> answer(const Ctx& ctx, Call call) {
    std::unique_lock lock(mu_);
    // Copied out first, because the next line moves the whole call away and the name is needed
    // again for the answer.
    const std::string method = call.method;
    calls_.push_back(std::move(call));
    // The time left on the context's own clock. A call without a deadline records the largest
    // duration instead, so it fails a comparison with 30 seconds rather than being left out.
    budgets_.push_back(ctx.Deadline() ? *ctx.Deadline() - ctx.GetClock()->Now() : base::Clock::Duration::max());
    if (hold_) {
      // Cleared at once, so only this call is held and later ones pass through.
      hold_ = false;
      entered_ = true;
      cv_.notify_all();
      // Bounded, so the daemon's thread gets free even if a test stops before Release. The limit
      // is longer than the ten seconds the test side waits.
      cv_.wait_for(lock, 20s, [&] { return released_; });
      // Sampled only after the wait, so it tells whether anything ended the context while the call
      // was held.
      done_when_released_ = ctx.IsDone();
      cv_.notify_all();
    }
    if (failure_) return base::Fail(*failure_);
    return OperationFor(method);
  }

  // Guards all the fields below; cv_ waits on it as well.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<base::Clock::Duration> budgets_;
  std::optional<base::Error> failure_;
  std::vector<cv1::VozuvOperation> listed_;
  bool hold_ = false;
  bool entered_ = false;
  bool released_ = false;
  std::optional<bool> done_when_released_;
};

struct VozuvCommands : ServedDaemon {
  // The fixture keeps the concrete type to read the records, while the daemon shares the same
  // object as a VozuvService. gtest builds a new fixture for each test, so no calls carry over.
  std::shared_ptr<RecordingVozuv> vozuv = std::make_shared<RecordingVozuv>();

  void SetUp() override {
    ServedDaemon::SetUp();
    daemon.SetVozuvService(vozuv);
    daemon.RegisterRepoAccess(kRepo, "svn+ssh://nas/big", "/wc/big", kVozuvServer, "rw");
    daemon.RegisterRepoAccess(kOtherRepo, "svn+ssh://office/other", "/wc/other", kOtherServer, "rw");
  }

  // The answer to a payload exactly as given, which no client library would
  // send for some of the rows.
  cv1::Response Direct(const std::string& command, const std::string& payload) {
    // Goes to the dispatcher in process, past the client and the socket, so even a lone "{"
    // arrives unchanged. The fixed request identifier "v1" lets a test check that the answer
    // echoes it.
    return daemon.dispatchAdmitted(RequestOf(command, "v1", payload));
  }
};

const cv1::ErrorBody kInvalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");

TEST_F(VozuvCommands, WithoutAServiceEveryCommandAnswersRetryBackoffWithoutDetails) {
  // Replaces the service SetUp wired. The handler then finds a null pointer and answers before it
  // decodes anything.
  daemon.SetVozuvService(nullptr);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    // Even a payload the command would refuse: the service is looked for
    // first.
    auto r = Ask(command, "", R"({"operation_id":"   "})");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, ErrBody("VOZUV-1001", "vozuv.operation_failed", "ERROR", "RETRY_BACKOFF"));
  }
}

TEST_F(VozuvCommands, RefusedPayloadsNeverReachTheService) {
  // Valid endings for a begin payload, to be completed by the helper below, so that a row can
  // spoil one thing and leave the rest good.
  const std::string put_ok = std::string(R"("logical_path":"big/file.bin","source_path":"/home/u/file.bin")");
  const std::string get_ok =
      std::string(R"("logical_path":"big/file.bin","revision":4,"destination_path":"/home/u/out.bin")");
  // Serves both begin commands in spite of its name: it adds the server, the repository and the
  // closing brace. With kOtherServer, kRepo and put_ok the path is fine and both identifiers are
  // known, so only the pair check can refuse the row.
  const auto put = [&](const std::string& server, const std::string& repo, const std::string& rest) {
    return R"({"server_id":")" + server + R"(","repo_id":")" + repo + R"(",)" + rest + "}";
  };
  struct Case {
    const char* command;
    std::string payload;
  };
  // The rows fail at different gates. "{", "[]" or a number for the identifier fail to decode; an
  // identifier of blanks, the no-break space among them, fails the presence check; crossed pairs
  // fail the repository lookup; "home/u/file.bin" and "./out.bin" don't start with a slash. The
  // last row is good except for a size sent as a string, so it shows that decoding also guards
  // fields the handler never looks at.
  const std::vector<Case> cases = {
      // An operation is named by a non-blank identifier of the right type.
      {"vozuv.get", ""},
      {"vozuv.get", "null"},
      {"vozuv.get", "{}"},
      {"vozuv.get", R"({"operation_id":"   "})"},
      {"vozuv.get", R"({"operation_id":"\t\n\u00a0"})"},
      {"vozuv.get", R"({"operation_id":5})"},
      {"vozuv.get", "{"},
      {"vozuv.get", "[]"},
      {"vozuv.get_confirm", "null"},
      {"vozuv.get_confirm", R"({"operation_id":" "})"},
      {"vozuv.retry", ""},
      {"vozuv.retry", R"({"operation_id":""})"},
      {"vozuv.cancel", "null"},
      {"vozuv.cancel", R"({"operation_id":"  ","remove_payload":true})"},
      {"vozuv.cancel", R"({"operation_id":")" + std::string(kOp) + R"(","remove_payload":"yes"})"},
      // A begin names a repository this daemon registers for that server,
      // both matched exactly, and an absolute local path.
      {"vozuv.put_begin", ""},
      {"vozuv.put_begin", "null"},
      {"vozuv.put_begin", put(kVozuvServer, kOtherRepo, put_ok)},
      {"vozuv.put_begin", put(kOtherServer, kRepo, put_ok)},
      {"vozuv.put_begin", put(kVozuvServer, "9a8b7c6d-0000-4000-8000-000000000000", put_ok)},
      {"vozuv.put_begin", put(" srv-1", kRepo, put_ok)},
      {"vozuv.put_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin","source_path":"home/u/file.bin")")},
      {"vozuv.put_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin","source_path":"")")},
      {"vozuv.put_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin")")},
      {"vozuv.put_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin","source_path":7)")},
      {"vozuv.get_begin", "null"},
      {"vozuv.get_begin", put(kOtherServer, kRepo, get_ok)},
      {"vozuv.get_begin", put(kVozuvServer, kOtherRepo, get_ok)},
      {"vozuv.get_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin","destination_path":"out.bin")")},
      {"vozuv.get_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin","destination_path":"./out.bin")")},
      {"vozuv.get_begin", put(kVozuvServer, kRepo, R"("logical_path":"big/file.bin")")},
      {"vozuv.get_begin", put(kVozuvServer, kRepo, get_ok + R"(,"expected_size":"12")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto r = Direct(c.command, c.payload);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.request_id, "v1");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, kInvalid);
  }
  // Checked once for all rows: a single payload that slipped through would have left a record.
  EXPECT_THAT(vozuv->Calls(), ::testing::IsEmpty());
}

TEST_F(VozuvCommands, EachCommandCallsItsMethodWithThePayloadAsSentUnderAThirtySecondBudget) {
  const cv1::VozuvPutBeginPayload put{
      .ServerID = kVozuvServer, .RepoID = kRepo, .LogicalPath = "big/file.bin", .SourcePath = "/home/u/file.bin"};
  // Carries content fields as well, so one lost or altered between the client and the service
  // makes the recorded payload unequal.
  const cv1::VozuvGetBeginPayload get{.ServerID = kVozuvServer,
                                      .RepoID = kRepo,
                                      .LogicalPath = "big/file.bin",
                                      .GenerationID = "7e57d004-2b97-4e7a-b45f-5387367791cd",
                                      .ExpectedSize = 12,
                                      .SHA256 = std::string(64, 'a'),
                                      .Revision = 9,
                                      .DestinationPath = "/home/u/out.bin"};
  // A discovery names no content; its begin still goes through whole.
  const cv1::VozuvGetBeginPayload discover{.ServerID = kVozuvServer,
                                           .RepoID = kRepo,
                                           .LogicalPath = "big/file.bin",
                                           .Revision = 9,
                                           .DestinationPath = "/home/u/out.bin"};
  const std::string padded = std::string("  ") + kOp + " ";
  struct Case {
    const char* command;
    std::string payload;
    Call want;
  };
  // Members left out of a wanted Call keep their defaults, so the first cancel row expects
  // remove_payload to be false. The row with "extra" shows that an unknown field is ignored, and
  // "not-a-uuid" that the handler does not judge the identifier's form.
  const std::vector<Case> cases = {
      {"vozuv.get", R"({"operation_id":")" + std::string(kOp) + R"("})", {.method = "Get", .operation_id = kOp}},
      // Blanks around the identifier pass the check and travel on: the
      // manager refuses what is not canonical.
      {"vozuv.get", R"({"operation_id":")" + padded + R"("})", {.method = "Get", .operation_id = padded}},
      {"vozuv.get_confirm",
       R"({"operation_id":")" + std::string(kOp) + R"(","extra":[1]})",
       {.method = "ConfirmGet", .operation_id = kOp}},
      {"vozuv.retry", R"({"operation_id":"not-a-uuid"})", {.method = "Retry", .operation_id = "not-a-uuid"}},
      {"vozuv.cancel", R"({"operation_id":")" + std::string(kOp) + R"("})", {.method = "Cancel", .operation_id = kOp}},
      {"vozuv.cancel",
       R"({"operation_id":")" + std::string(kOp) + R"(","remove_payload":true})",
       {.method = "Cancel", .operation_id = kOp, .remove_payload = true}},
      {"vozuv.put_begin", cv1::Marshal(put), {.method = "BeginPut", .put = put}},
      {"vozuv.get_begin", cv1::Marshal(get), {.method = "BeginGet", .get = get}},
      {"vozuv.get_begin", cv1::Marshal(discover), {.method = "BeginGet", .get = discover}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    // Each row needs an empty record, since the checks below expect exactly one call and one
    // budget.
    vozuv->Clear();
    auto r = Ask(c.command, "", c.payload);
    ASSERT_EQ(r.status, "ok") << (r.error ? r.error->code : "");
    // The expected record is built from the wanted method's name, so an answer produced by another
    // method differs in its logical path.
    EXPECT_EQ(r.result, cv1::Marshal(OperationFor(c.want.method)));
    EXPECT_EQ(vozuv->Calls(), std::vector<Call>{c.want});
    // The fake clock stands still: the whole budget is left.
    EXPECT_EQ(vozuv->Budgets(), std::vector<base::Clock::Duration>{30s});
  }
}

TEST_F(VozuvCommands, ListAnswersEveryOperationOrAnEmptyListAndReadsNoPayload) {
  // No operations is an empty list, not null; a payload that would not
  // decode is not read at all.
  for (const std::string payload : {"", "null", "{", R"({"operation_id":5})"}) {
    SCOPED_TRACE(payload);
    auto r = Direct("vozuv.list", payload);
    ASSERT_EQ(r.status, "ok");
    // Compared as raw text, because a decoded result might not tell null from an empty list.
    EXPECT_EQ(r.result, R"({"operations":[]})");
  }
  // The two records differ in their logical paths, so a lost, doubled or swapped entry changes the
  // marshalled answer.
  const std::vector<cv1::VozuvOperation> ops = {OperationFor("first"), OperationFor("second")};
  vozuv->SetListed(ops);
  auto r = Ask("vozuv.list");
  ASSERT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, cv1::Marshal(cv1::VozuvListResult{.Operations = ops}));
  // The four lists above were recorded too and nothing was cleared, so the last budget belongs to
  // this call.
  EXPECT_EQ(vozuv->Budgets().back(), 30s);
}

TEST_F(VozuvCommands, AFailedCallAnswersTheServicesWholeTextAndNoRecord) {
  const std::string text = "vozuv begin: Vozuv operation ID must be a canonical UUID";
  // Wrapped with %w, so the expected detail holds the outer prefix and the inner cause together.
  vozuv->FailWith(base::Errorf("vozuv begin: %w", base::Error::New("Vozuv operation ID must be a canonical UUID")));
  const std::string id = R"({"operation_id":")" + std::string(kOp) + R"("})";
  // One payload serves both begins: it has a source and a destination path, and each command
  // ignores the one it doesn't know. It must pass every check, or the failure would not come from
  // the service.
  const std::string begin = R"({"server_id":"srv-1","repo_id":")" + std::string(kRepo) +
                            R"(","logical_path":"a.bin","source_path":"/a.bin","destination_path":"/b.bin"})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"vozuv.list", ""},        {"vozuv.get", id},   {"vozuv.put_begin", begin}, {"vozuv.get_begin", begin},
      {"vozuv.get_confirm", id}, {"vozuv.retry", id}, {"vozuv.cancel", id},
  };
  for (const auto& [command, payload] : cases) {
    SCOPED_TRACE(command);
    auto r = Ask(command, "", payload);
    EXPECT_EQ(r.status, "error");
    EXPECT_TRUE(r.result.empty());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, ErrBody("VOZUV-1001", "vozuv.operation_failed", "ERROR", "REQUIRE_ACTION", {{"detail", text}}));
  }
  // Seven commands, seven records: each failure came from the service and not from an earlier
  // refusal.
  EXPECT_EQ(vozuv->Calls().size(), cases.size());
}

TEST_F(VozuvCommands, AClientThatGivesUpCancelsNothing) {
  // Set before the exchange, so the begin is still in progress when the client's 200 milliseconds
  // run out.
  vozuv->HoldNext();
  const cv1::VozuvPutBeginPayload put{
      .ServerID = kVozuvServer, .RepoID = kRepo, .LogicalPath = "big/file.bin", .SourcePath = "/home/u/file.bin"};
  // The client's own deadline ends long before the call does.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 200ms);
  auto r = ClientOf(tmp / "d.sock").Exchange(short_ctx, "vozuv.put_begin", "", cv1::Marshal(put));
  cancel();
  EXPECT_FALSE(r.has_value());
  // Proves that the request reached the service; without it, a client that failed before sending
  // would look the same.
  ASSERT_TRUE(vozuv->WaitEntered());
  // Give the connection time to notice the client is gone.
  std::this_thread::sleep_for(100ms);
  vozuv->Release();
  // The call's context comes from the server's budget, not from the connection, so the client's
  // departure must leave it running.
  EXPECT_EQ(vozuv->DoneWhenReleased(), std::optional<bool>(false));
  EXPECT_EQ(vozuv->Calls().size(), 1u);
}

}  // namespace
}  // namespace tavrel::ipcserver
