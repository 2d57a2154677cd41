// The adapters' echo rules against a daemon stand-in that answers what each
// row scripts (a real daemon cannot echo another operation, state or count
// on demand), and the anchor repair's arguments and exit codes through an
// elevator that returns chosen codes.
#include "internal/gui/adapters/adapters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::adapters {
namespace {

using testing::standin::OkLine;
using testing::standin::ScriptedDaemon;

// A stand-in that answers every request with one result and keeps the
// requests it was sent.
class StandIn {
 public:
  // The handler captures this, so a StandIn must stay where it was built. It locks because
  // requests may arrive on another thread than the test's. Every request is recorded before it is
  // answered, so a caller that has its answer also finds its request in the list.
  explicit StandIn(std::string result)
      : result_(std::move(result)),
        daemon_(tmp_ / "tavrel.sock", testing::standin::Answer([this](const cv1::Request& q) {
                  std::lock_guard lock(mu_);
                  requests_.push_back(q);
                  return OkLine(q, result_);
                })) {}
  // Returns a client by value. The adapters store only its address, so the result must be named,
  // or used up within the same full expression as the adapter.
  ContractClient Client() const {
    ipcclient::Client c;
    c.socket_path = tmp_ / "tavrel.sock";
    c.timeout = std::chrono::seconds(30);
    c.client_id = "tavrel-gui";
    return ContractClient(c);
  }
  // Hands out a copy made under the lock, so the test can index it while the daemon goes on
  // recording.
  std::vector<cv1::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  testing::TempDir tmp_;
  std::string result_;
  // Mutable so that the const Requests can lock it.
  mutable std::mutex mu_;
  std::vector<cv1::Request> requests_;
  // Declared last on purpose: it is built after the members its handler uses and destroyed before
  // them, so no request can reach a member that is already gone.
  ScriptedDaemon daemon_;
};

// Folds a status into one string, so a table can hold either the expected error text or "ok" in
// the same column.
std::string ErrorText(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

// Each row scripts one answer and states what the adapter must make of it. The lambdas bring
// adapters of different result types down to a plain status, dropping the value and keeping the
// error.
TEST(AdapterEchoes, AnAnswerThatDoesNotEchoTheRequestFailsWithTheAdaptersText) {
  const base::Context ctx = base::Context::Background();
  using Call = std::function<base::Status(const ContractClient&)>;
  const Call restart = [&](const ContractClient& c) { return StackLifecycleAdapter(c).RestartTavrel(ctx); };
  const Call shutdown = [&](const ContractClient& c) { return StackLifecycleAdapter(c).ShutdownTavrel(ctx); };
  const Call detach = [&](const ContractClient& c) { return ServerDetachAdapter(c).DetachServer(ctx, "home"); };
  const Call timeout = [&](const ContractClient& c) -> base::Status {
    // Asks for 0 minutes, the value a daemon might replace with its default: an answer of 30 must
    // then fail and an answer of 0 must pass.
    base::Result<int64_t> set = SessionTimeoutAdapter(c).SetSessionTimeout(ctx, "home", 0);
    if (!set) return base::Fail(set.error());
    return base::Ok();
  };
  const Call alias = [&](const ContractClient& c) -> base::Status {
    base::Result<std::string> claimed = RealmAliasAdapter(c).ClaimAlias(ctx, "home", "biuro");
    if (!claimed) return base::Fail(claimed.error());
    return base::Ok();
  };
  const Call release = [&](const ContractClient& c) {
    return LockReleaseAdapter(c).RequestLockRelease(
        ctx, {.server_id = "home", .repo_id = "r1", .path = "a.txt", .observed_lock_id = "L1"});
  };
  const Call accept = [&](const ContractClient& c) {
    return LockReleaseAdapter(c).AcceptLockRelease(ctx, {.server_id = "home", .request_id = "q1"});
  };
  const Call repair = [&](const ContractClient& c) -> base::Status {
    base::Result<std::string> state =
        LifecycleRepairAdapter(c).RepairRepositoryLifecycle(ctx, "op-1", "home", "r1", "retry");
    if (!state) return base::Fail(state.error());
    return base::Ok();
  };
  const Call plan = [&](const ContractClient& c) -> base::Status {
    base::Result<actions::UpdatePlan> p = UpdateAdapter(c).PlanUpdate(ctx);
    if (!p) return base::Fail(p.error());
    return base::Ok();
  };
  const Call apply = [&](const ContractClient& c) -> base::Status {
    base::Result<actions::UpdateResult> r = UpdateAdapter(c).ApplyUpdate(ctx);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // The answer column is the raw result text. An empty string stands for a reply without a result,
  // and a JSON null has to be treated the same way.
  const struct {
    const char* name;
    Call call;
    std::string command;
    std::string answer;
    std::string outcome;
  } rows[] = {
      {"restart", restart, "system.restart", R"({"action":"restart"})", "ok"},
      {"restart answered as a shutdown", restart, "system.restart", R"({"action":"shutdown"})",
       "daemon returned an unexpected lifecycle action"},
      {"shutdown without an answer", shutdown, "system.shutdown", "", "daemon returned an empty lifecycle result"},
      {"detach", detach, "server.detach", R"({"server_id":"home"})", "ok"},
      {"detach of another server", detach, "server.detach", R"({"server_id":"office"})",
       "daemon did not complete server detach"},
      {"session time-out stored as its default", timeout, "server.set_session_timeout",
       R"({"server_id":"home","minutes":30})", "daemon returned an invalid session timeout"},
      {"session time-out", timeout, "server.set_session_timeout", R"({"server_id":"home","minutes":0})", "ok"},
      {"alias left empty", alias, "realm.alias_claim", R"({"alias":""})", "daemon returned an empty realm alias"},
      {"lock release of blanks", release, "lock.release-request",
       R"({"request_id":"  ","server_id":"home","repo_id":"r1","path":"a.txt","observed_lock_id":"L1","role":"requester","state":"pending","created_at":""})",
       "daemon returned an empty lock release result"},
      {"lock release accepted", accept, "lock.release-request-accept",
       R"({"request_id":"q1","server_id":"home","repo_id":"r1","path":"a.txt","observed_lock_id":"L1","role":"owner","state":"accepted","created_at":""})",
       "ok"},
      {"lifecycle retry", repair, "repo.lifecycle_repair",
       R"({"operation_id":"op-1","server_id":"home","repo_id":"r1","state":"queued"})", "ok"},
      {"lifecycle repair of another operation", repair, "repo.lifecycle_repair",
       R"({"operation_id":"op-2","server_id":"home","repo_id":"r1","state":"queued"})",
       "daemon returned an invalid repository lifecycle repair result"},
      {"lifecycle repair of another repository", repair, "repo.lifecycle_repair",
       R"({"operation_id":"op-1","server_id":"home","repo_id":"r2","state":"queued"})",
       "daemon returned an invalid repository lifecycle repair result"},
      {"update plan", plan, "update.plan",
       R"({"current_version":"1.0","available_version":"1.1","release_id":"R","changes":[{"action":"replace","path":"bin/tavrel","detail":""}],"restart_required":true})",
       "ok"},
      {"no update plan", plan, "update.plan", "", "daemon returned an empty update plan"},
      {"no update result", apply, "update.apply", "null", "daemon returned an empty update result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StandIn daemon(row.answer);
    EXPECT_EQ(ErrorText(row.call(daemon.Client())), row.outcome);
    // Also shows that an adapter sends its command once and does not retry after an answer it
    // rejects. It is fatal because the next line reads element 0.
    ASSERT_EQ(daemon.Requests().size(), 1u);
    EXPECT_EQ(daemon.Requests()[0].command, row.command);
  }
}

// Looks at the other direction: what reaches the daemon, not what comes back.
TEST(AdapterEchoes, RequestsCarryWhatTheActionAsked) {
  const base::Context ctx = base::Context::Background();
  StandIn daemon(R"({"server_id":"home","minutes":45})");
  ASSERT_EQ(*SessionTimeoutAdapter(daemon.Client()).SetSessionTimeout(ctx, "home", 45), 45);
  StandIn dismiss("");
  // The temporary client lives until the end of the full expression, which includes the dismissal,
  // so the pointer stays valid for the call. The empty result is no error here, since a dismissal
  // reads none.
  ASSERT_TRUE(RecoveryDismissAdapter(&static_cast<const RecoveryDismissClient&>(dismiss.Client()))
                  .DismissRecovery(ctx, "home", "r1", "op-7"));
  const cv1::Request q = dismiss.Requests().at(0);
  EXPECT_EQ(q.command, "repo.recovery_dismiss");
  EXPECT_EQ(q.repo_id, "r1");
  // Payloads are compared as decoded JSON, so the order of keys and the spacing do not matter.
  EXPECT_EQ(*base::json::Decode(q.payload),
            *base::json::Decode(R"({"operation_id":"op-7","server_id":"home","repo_id":"r1"})"));
  EXPECT_EQ(*base::json::Decode(daemon.Requests().at(0).payload),
            *base::json::Decode(R"({"server_id":"home","minutes":45})"));
  // With a null client the adapter answers by itself, and no daemon is needed.
  EXPECT_EQ(ErrorText(RecoveryDismissAdapter(nullptr).DismissRecovery(ctx, "home", "r1", "op-7")),
            "recovery dismissal client is unavailable");
}

TEST(PublicShares, ThePasswordLeavesOnlyAsItsHashAndFilesGetIdentifiers) {
  const base::Context ctx = base::Context::Background();
  actions::PublicShareDeclaration d;
  d.repo_id = "r1";
  d.source_root = ".";
  d.slug = "cennik";
  d.recipients = {"a@example.com"};
  d.password = contract::v1::Secret("correct horse battery");
  // One file without an identifier and one with its own, to cover both branches of the conversion;
  // the second also has no size.
  d.objects = {{.public_id = "", .repo_path = "a.pdf", .display_name = "a.pdf", .size = 12},
               {.public_id = "keep0000000000000000000000000000",
                .repo_path = "b.pdf",
                .display_name = "b.pdf",
                .size = std::nullopt}};
  StandIn daemon(R"({"channel_id":"ch-1","alias":"biuro","slug":"cennik","state":"active"})");
  ASSERT_TRUE(PublicShareAdapter(daemon.Client()).CreatePublicShare(ctx, "home", d));
  const cv1::Request q = daemon.Requests().at(0);
  EXPECT_EQ(q.command, "repo.public_share_create");
  // The repository stands in the request itself as well as in the declaration.
  EXPECT_EQ(q.repo_id, "r1");
  // Searches the raw payload, so the plain password would be found in whatever field it had
  // slipped into.
  EXPECT_EQ(q.payload.find("correct horse"), std::string::npos) << q.payload;
  const base::json::Value sent = *base::json::Decode(q.payload);
  // The hash carries its algorithm as a prefix; its remainder is not compared, because a salted
  // hash differs from run to run.
  EXPECT_TRUE(sent["password_hash"].get<std::string>().starts_with("$argon2id$")) << q.payload;
  EXPECT_EQ(sent["recipients"], base::json::Value::array({"a@example.com"}));
  // Objects keep their order, so index 0 is the file that had no identifier and index 1 the one
  // whose own must survive.
  const std::string fresh = sent["object_map"][0]["public_id"];
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
  EXPECT_EQ(sent["object_map"][1]["public_id"], "keep0000000000000000000000000000");

  // Without a password no hash goes; a password the gate refuses stops the
  // call before anything is sent.
  d.password = contract::v1::Secret();
  // Checks the converted declaration directly: the key must be absent altogether, not present with
  // an empty value.
  EXPECT_FALSE(base::json::Decode(PublicShareDeclarationToContract(d)
                                      .transform([](const cv1::PublicShareDeclaration& c) { return cv1::Marshal(c); })
                                      .value())
                   ->contains("password_hash"));
  d.password = contract::v1::Secret("short");
  // Scripted with an answer that would be accepted, so the failure can come only from the
  // password, and the empty request list proves it came before sending.
  StandIn unused(R"({"channel_id":"ch-1","state":"active"})");
  EXPECT_FALSE(PublicShareAdapter(unused.Client()).CreatePublicShare(ctx, "home", d));
  EXPECT_TRUE(unused.Requests().empty());
  // The password is cleared again, otherwise the loop would fail on hashing and never reach the
  // answers it is meant to test.
  d.password = contract::v1::Secret();
  // Each answer breaks one half of the rule: the first has the right state but no channel, the
  // second a channel but the wrong state.
  for (const char* answer : {R"({"channel_id":"","state":"active"})", R"({"channel_id":"ch-1","state":"revoked"})"}) {
    StandIn odd(answer);
    EXPECT_EQ(ErrorText(PublicShareAdapter(odd.Client()).CreatePublicShare(ctx, "home", d)),
              "daemon returned an invalid public share result")
        << answer;
  }
}

TEST(AnchorRepair, ArgumentsAreAListOfTheCleanedRootAndRefuseWhatCannotPass) {
  // The rows cover a trailing slash, dot segments with a doubled slash, shell characters and the
  // bare root. The path with a space and a semicolon must come through unchanged as one argument,
  // since no quoting is applied to it.
  const struct {
    std::string root;
    bool reattach;
    std::vector<std::string> args;
  } passed[] = {
      {"/home/u/Work/", false, {"anchor-repair", "--root", "/home/u/Work"}},
      {"/home/u/./Work//x/..", true, {"anchor-repair", "--root", "/home/u/Work", "--reattach"}},
      {"/home/u/a b; rm -rf ~", false, {"anchor-repair", "--root", "/home/u/a b; rm -rf ~"}},
      {"/", false, {"anchor-repair", "--root", "/"}},
  };
  for (const auto& c : passed) EXPECT_EQ(*AnchorRepairArguments(c.root, c.reattach), c.args) << c.root;
  // The last view needs its length of 4: without it the text would end at the NUL and become "/a",
  // which is accepted.
  for (std::string_view refused : {std::string_view("Work"), std::string_view("/a\"b"), std::string_view("/a\nb"),
                                   std::string_view("/a\rb"), std::string_view("/a\0b", 4)}) {
    base::Result<std::vector<std::string>> args = AnchorRepairArguments(refused, false);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().Message(), "folder path cannot be passed to the repair command");
  }
}

// Returns the chosen code (or error) and keeps what it was asked to run.
class ChosenElevator : public winlayer::Elevator {
 public:
  explicit ChosenElevator(base::Result<int> code) : code_(std::move(code)) {}
  base::Result<int> RunElevated(const base::Context&, const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& working_folder) override {
    // Each run is stored as one flat list: the program, then the working folder, then the
    // arguments in their order.
    runs.push_back({program.string(), working_folder.string()});
    runs.back().insert(runs.back().end(), args.begin(), args.end());
    return code_;
  }
  // Public so that tests can read it. A test has to keep its own shared pointer to the elevator,
  // as the adapter takes one too.
  std::vector<std::vector<std::string>> runs;

 private:
  base::Result<int> code_;
};

TEST(AnchorRepair, ExitCodesBecomeOutcomesAndOnlyAFailureCarriesAnError) {
  using O = actions::AnchorRepairOutcome;
  // Covers the four codes with a meaning of their own, two that fall to the default, and an
  // elevator that could not start the command. Only the last carries an error; codes 4 and 5 are
  // failures without one.
  const struct {
    base::Result<int> code;
    O outcome;
    bool error;
  } cases[] = {
      {0, O::kRepaired, false},
      {3, O::kDeclined, false},
      {6, O::kPartial, false},
      {7, O::kDetached, false},
      {4, O::kFailed, false},
      {5, O::kFailed, false},
      {base::Fail(base::Error::New("start tavrel: no such file")), O::kFailed, true},
  };
  for (const auto& c : cases) {
    auto elevator = std::make_shared<ChosenElevator>(c.code);
    AnchorRepairAdapter repairer("/opt/tavrel/bin/tavrel", elevator);
    auto [outcome, err] = repairer.RepairAnchor(base::Context::Background(), "/home/u/Work", false);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(err.has_value(), c.error);
    // Fatal because the next line reads element 0; it also shows that a failed repair is not tried
    // again.
    ASSERT_EQ(elevator->runs.size(), 1u);
    // The working folder "/opt/tavrel/bin" is derived from the program's path, and without the
    // reattach flag the list ends at the root.
    EXPECT_EQ(elevator->runs[0], (std::vector<std::string>{"/opt/tavrel/bin/tavrel", "/opt/tavrel/bin", "anchor-repair",
                                                           "--root", "/home/u/Work"}));
  }
  // The elevator would report success with code 0, so the failure below must come from the
  // relative root alone.
  auto elevator = std::make_shared<ChosenElevator>(0);
  AnchorRepairAdapter repairer("/opt/tavrel/bin/tavrel", elevator);
  auto [outcome, err] = repairer.RepairAnchor(base::Context::Background(), "Work", false);
  EXPECT_EQ(outcome, O::kFailed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(elevator->runs.empty()) << "refused before anything ran";
}

TEST(AnchorRepair, NoRepairerWithoutTheMainProgramBesideThisOne) {
  testing::TempDir dir;
  // The path given is that of the program beside it; "tavrel-gui" need not exist, as only its
  // folder is used.
  EXPECT_EQ(NewAnchorRepairer(dir / "tavrel-gui", nullptr), nullptr);
  std::filesystem::create_directory(dir / "tavrel");
  // A folder of the right name exists now, which must count the same as nothing there.
  EXPECT_EQ(NewAnchorRepairer(dir / "tavrel-gui", nullptr), nullptr);
  std::filesystem::remove(dir / "tavrel");
  { std::ofstream(dir / "tavrel") << "#!/bin/sh\n"; }
  // The block above closes the file before this check. An ordinary file is enough: neither its
  // content nor its execute permission is examined, and the null elevator does no harm because
  // nothing is run.
  EXPECT_NE(NewAnchorRepairer(dir / "tavrel-gui", nullptr), nullptr);
}

}  // namespace
}  // namespace tavrel::adapters
