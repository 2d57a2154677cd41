/*
 * Sends repository lifecycle commands to a served daemon and compares the complete error body, or
 * the one line of text that the recording service kept for the call. The fixture registers
 * activations and repositories first, since the handlers check those registries before they reach
 * the service. An empty record of calls after a group of refusals therefore proves that nothing
 * was started. The repair tests also change the repository's lifecycle metadata while a repair is
 * running, to show who owns the claim at each moment. Renames bypass the service and use a hook on
 * the repository itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using ::tavrel::testing::IsOk;
using Calls = std::vector<std::string>;

// Spells a flag inside the recorded lines, which the tests compare as whole strings.
std::string Flag(bool b) { return b ? "true" : "false"; }

// The error code of an answer, or its status when it is not an error.
std::string Code(const cv1::Response& r) { return r.error ? r.error->code : r.status; }

// A lifecycle service that records every call as one line of text and
// answers a result naming the call, or the error it was told to fail with.
// Calls arrive on connection threads.
struct RecordingLifecycle : RepositoryLifecycleService {
  using R = base::Result<cv1::RepoLifecycleResult>;
  using S = const std::string&;

  // Guards calls and failure, which the test thread and the connection threads both use;
  // repair_budget is written under it too.
  std::mutex mu;
  Calls calls;
  // Stays in force for every later call until Succeed clears it or FailWith replaces it.
  std::optional<base::Error> failure;
  // Runs inside Repair before it answers (on the connection's thread).
  std::function<void()> during_repair;
  // Time left until the deadline that Repair was given. It stays empty if the context has no
  // deadline or no clock was set.
  std::optional<base::Clock::Duration> repair_budget;
  // Has to be the clock the daemon derives its deadlines from, because the abandon test expects a
  // remainder of exactly 120 seconds.
  std::shared_ptr<base::Clock> clock;

  // Returns a copy made under the lock, so a test can inspect it while connection threads go on
  // recording.
  Calls Seen() {
    std::lock_guard l(mu);
    return calls;
  }
  void FailWith(base::Error e) {
    std::lock_guard l(mu);
    failure = std::move(e);
  }
  void Succeed() {
    std::lock_guard l(mu);
    failure.reset();
  }
  // The call is noted before the failure is considered, so a failing call still shows up in Seen.
  // A success echoes the identifiers and path it was given under the fixed operation "op-new".
  R Record(std::string call, S server_id, S repo_id, S local_path) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
    if (failure) return base::Fail(*failure);
    return cv1::RepoLifecycleResult{
        .OperationID = "op-new", .ServerID = server_id, .RepoID = repo_id, .LocalPath = local_path, .State = "queued"};
  }

  // The operation passed in appears only in the recorded line; the result still carries "op-new".
  R ApproveAttach(S op, S server, S repo, S url, S access) override {
    return Record(base::Sprintf("ApproveAttach %s %s %s %s %s", op, server, repo, url, access), server, repo, "");
  }
  R BeginAttach(S server, S repo, S path, bool required) override {
    return Record(base::Sprintf("BeginAttach %s %s %s required=%s", server, repo, path, Flag(required)), server, repo,
                  path);
  }
  // Creation is given no repository identifier, so the result's RepoID is empty.
  R BeginCreate(S server, S name, S path) override {
    return Record(base::Sprintf("BeginCreate %s %s %s", server, name, path), server, "", path);
  }
  // Fails without recording anything, so a handler that wrongly came here would show up as an
  // error answer and not as a line in Seen.
  R BeginDelete(const Ctx&, S, S, S) override { return base::Fail("not a command of this family"); }
  R BeginDetach(const Ctx&, S, S, bool, bool) override { return base::Fail("not a command of this family"); }
  // Writes a missing count as "absent", which keeps it apart from an explicit 0 in the recorded
  // line.
  R BeginLoadDump(S server, S repo, bool apply, std::optional<int64_t> keep) override {
    const std::string k = keep ? std::to_string(*keep) : "absent";
    return Record(base::Sprintf("BeginLoadDump %s %s apply=%s keep=%s", server, repo, Flag(apply), k), server, repo,
                  "");
  }
  R BeginLocate(S server, S repo, S path) override {
    return Record(base::Sprintf("BeginLocate %s %s %s", server, repo, path), server, repo, path);
  }
  R BeginRelocate(S server, S repo, S path, bool move) override {
    return Record(base::Sprintf("BeginRelocate %s %s %s move=%s", server, repo, path, Flag(move)), server, repo, path);
  }
  // The lock is released before the hook runs. Record takes the same non-recursive mutex
  // afterwards, and a hook may block for a long time while the test thread asks for more. Since
  // recording comes last, a repair that is still inside its hook is not yet in Seen.
  R Repair(const Ctx& ctx, S server, S repo, S op, S strategy) override {
    {
      std::lock_guard l(mu);
      if (auto d = ctx.Deadline(); d && clock) repair_budget = *d - clock->Now();
    }
    if (during_repair) during_repair();
    return Record(base::Sprintf("Repair %s %s %s %s", server, repo, op, strategy), server, repo, "");
  }
  // The brackets make surrounding blanks and an empty identifier visible in the recorded line.
  R Status(S op) override { return Record(base::Sprintf("Status [%s]", op), "", "", ""); }
  base::Result<cv1::RepoRecoveryDismissResult> DismissRecovery(S, S, S) override {
    return base::Fail("not a command of this family");
  }
};

// The same service offering the optional archive creation and recovery
// relocation.
struct RecordingLifecycleWithExtras : RecordingLifecycle, ArchiveCreator, RecoveryRelocator {
  // Reached only through the handler's dynamic_cast to ArchiveCreator, which gives null for the
  // plain service.
  R BeginCreateArchive(S server, S name, S path, S archive) override {
    return Record(base::Sprintf("BeginCreateArchive %s %s %s %s", server, name, path, archive), server, "", path);
  }
  // Takes no move flag: the handler has already insisted on a move before it calls this.
  R BeginRecoveryRelocate(S server, S repo, S path) override {
    return Record(base::Sprintf("BeginRecoveryRelocate %s %s %s", server, repo, path), server, repo, path);
  }
};

// Common ground for the command tests: one activated server "s1" that may create repositories, and
// helpers that register repositories in the two basic situations, offered and attached.
struct LifecycleCommands : ServedDaemon {
  // Lacks the optional interfaces, so an archive creation or a relocation that preserves recovery
  // is answered as an invalid payload while this service is wired.
  std::shared_ptr<RecordingLifecycle> plain = std::make_shared<RecordingLifecycle>();
  std::shared_ptr<RecordingLifecycleWithExtras> extras = std::make_shared<RecordingLifecycleWithExtras>();

  // Wires the plain service by default; a test that needs the optional operations replaces it with
  // extras.
  void SetUp() override {
    ServedDaemon::SetUp();
    plain->clock = clock;
    extras->clock = clock;
    daemon.SetRepositoryLifecycleService(plain);
    // Satisfies both halves of MayCreate: the role is not "ro" and creating is allowed.
    daemon.RegisterActivation(
        cv1::ActivationStatus{.ServerID = "s1", .ClientRole = "rw", .CanCreateRepositories = true});
  }

  // A repository the server offers and this installation has not attached.
  std::shared_ptr<RepoState> Offered(const std::string& id, const std::string& server = "s1",
                                     const std::string& state = "active", const std::string& policy = "optional",
                                     const std::string& access = "rw") {
    return daemon.RegisterProjectedRepoPolicy(id, "Name " + id, "svn://h/" + id, server, access, state, "", policy,
                                              false);
  }
  // An attached repository with its working copy in the temporary folder.
  std::shared_ptr<RepoState> Attached(const std::string& id, const std::string& server = "s1") {
    return daemon.RegisterRepoAccess(id, "svn://h/" + id, (tmp / id).string(), server, "rw");
  }

  // The handler's answer to a payload no client library would send.
  cv1::Response Direct(const std::string& command, const std::string& payload) {
    // Hands the request straight to the dispatcher without encoding it as an envelope line, so a
    // malformed payload reaches the handler exactly as written.
    return daemon.dispatchAdmitted(cv1::Request{.protocol = std::string(cv1::kProtocol),
                                                .request_id = "d1",
                                                .client_id = "test",
                                                .command = command,
                                                .repo_id = "",
                                                .payload = payload});
  }
};

// Holds the whole expected error body, so a wrong key or hint fails a case even when the code is
// right.
struct RefusalCase {
  std::string command;
  std::string payload;
  cv1::ErrorBody want;
};

// An answer without an error ends this helper at the ASSERT and skips the remaining cases, but the
// calling test carries on. The trace names the command and payload that failed.
void ExpectRefusals(LifecycleCommands& t, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    // The envelope's repository is left empty, which shows that the handlers take the repository
    // from the payload alone.
    auto r = t.Ask(c.command, "", c.payload);
    EXPECT_EQ(r.status, "error");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
}

// Given when RepoState has no entry for the pair of server and repository.
const cv1::ErrorBody kNotFound = ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE");
// Given when the payload cannot be decoded, and also when it asks for an optional operation that
// the wired service lacks.
const cv1::ErrorBody kInvalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");

// The malformed relocate payload and the empty load_dump payload would get other errors if
// decoding or the lookup came first, so these cases pin the order of the checks.
TEST_F(LifecycleCommands, WithoutTheServiceEveryCommandButRenameIsUnavailable) {
  daemon.SetRepositoryLifecycleService(nullptr);
  Attached("r1");
  const auto unavailable = ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY");
  // The service is asked for before the payload is read.
  ExpectRefusals(*this, {
                            {"repo.create_request", R"({"server_id":"s1"})", unavailable},
                            {"repo.attach_intent", R"({"server_id":"s1","repo_id":"r1"})", unavailable},
                            {"repo.attach_approve", R"({"server_id":"s1","repo_id":"r1"})", unavailable},
                            {"repo.locate", R"({"server_id":"s1","repo_id":"r1"})", unavailable},
                            {"repo.relocate", R"({"server_id":5})", unavailable},
                            {"repo.load_dump", "", unavailable},
                            {"repo.lifecycle_status", R"({"operation_id":"op"})", unavailable},
                            {"repo.lifecycle_repair", R"({"server_id":"s1","repo_id":"r1"})", unavailable},
                        });
  // A rename needs only the repository's own hook.
  daemon.repoByID("r1")->SetRenameUnportableFunc(
      [](const base::Context&, const std::string&, const std::string&) { return base::Ok(); });
  // Succeeds with no service wired because this handler never asks for one.
  auto r = Ask("repo.rename_unportable", "", R"({"server_id":"s1","repo_id":"r1","path":"a:b","new_name":"a_b"})");
  EXPECT_EQ(r.status, "ok");
}

// Separates payloads that do not decode from those that decode but name no known repository.
TEST_F(LifecycleCommands, PayloadAndRepositoryRefusals) {
  Attached("r1");
  Offered("o1");
  // Registered under another server: never a state refusal for this one.
  Attached("r2", "s2");
  // Both "r2" and "o2" exist, but under "s2". Asking for them with "s1" must fail, which proves
  // that the lookup uses the server as well as the repository identifier.
  Offered("o2", "s2");
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = "s2", .ClientRole = "rw", .CanCreateRepositories = true});
  ExpectRefusals(
      *this, {
                 // A null payload is the zero record: no repository.
                 {"repo.relocate", "null", kNotFound},
                 {"repo.locate", "", kNotFound},
                 {"repo.attach_intent", R"({"server_id":"s1","repo_id":5})", kInvalid},
                 {"repo.load_dump", R"({"server_id":"s1","repo_id":"r1","keep_last_revisions":"3"})", kInvalid},
                 {"repo.lifecycle_status", "[]", kInvalid},
                 {"repo.create_request", R"({"server_id":true})", kInvalid},
                 {"repo.rename_unportable", R"({"server_id":"s1","repo_id":"r1","path":1})", kInvalid},
                 {"repo.attach_intent", R"({"server_id":"s1","repo_id":"o2"})", kNotFound},
                 {"repo.attach_approve", R"({"server_id":"s1","repo_id":"o2"})", kNotFound},
                 {"repo.locate", R"({"server_id":"s1","repo_id":"r2"})", kNotFound},
                 {"repo.relocate", R"({"server_id":"s1","repo_id":"r2"})", kNotFound},
                 {"repo.load_dump", R"({"server_id":"s1","repo_id":"r2"})", kNotFound},
                 {"repo.rename_unportable", R"({"server_id":"s1","repo_id":"r2"})", kNotFound},
                 {"repo.lifecycle_repair", R"({"server_id":"s1","repo_id":"r2","operation_id":"x","strategy":"retry"})",
                  kNotFound},
                 // Identifiers are matched as sent; only the repair trims them.
                 {"repo.locate", R"({"server_id":"s1 ","repo_id":"r1"})", kNotFound},
                 {"repo.attach_intent", R"({"server_id":"s1","repo_id":"O1"})", kNotFound},
             });
  // A trailing second value cannot travel inside an envelope line; the
  // handlers refuse it all the same.
  for (const std::string command : {"repo.relocate", "repo.create_request", "repo.lifecycle_status",
                                    "repo.lifecycle_repair", "repo.rename_unportable"}) {
    // The payload starts with a valid record for the attached "r1", so only the extra value behind
    // it can cause the refusal.
    SCOPED_TRACE(command);
    auto r = Direct(command, R"({"server_id":"s1","repo_id":"r1"} {})");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, kInvalid);
  }
  // None of the refusals above got as far as the service.
  EXPECT_TRUE(plain->Seen().empty());
}

// Each repository or server registered here breaks one rule, so the expected body points to the
// check that has to fire.
TEST_F(LifecycleCommands, StateAndAuthorityChecks) {
  Attached("r1");
  Offered("o1");
  Offered("init", "s1", "initializing");
  Offered("unprojected", "s1", "");
  // Active but with empty access, so only the access half of the approval check can refuse it.
  Offered("noaccess", "s1", "active", "optional", "");
  // Active with access "rw", which leaves the purpose as the only reason to refuse it.
  Offered("shelf")->SetPurpose("upload_shelf");
  // Allowed to create but with a read-only role; "nc" below is the reverse, a writing role without
  // the permission. Between them they test each half of MayCreate alone.
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = "ro", .ClientRole = "ro", .CanCreateRepositories = true});
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = "nc", .ClientRole = "rw"});
  Attached("ro1", "ro");
  Attached("nc1", "nc");
  Attached("na1", "na");  // a server without an activation
  const auto already = ErrBody("REPO-2003", "repo.already_attached", "ERROR", "NONE");
  // Shares its code and key with not_yet and differs only in the hint: a shelf never becomes
  // attachable by waiting, while an unsettled state or missing access may change, hence RETRY
  // there.
  const auto shelf = ErrBody("REPO-2004", "repo.not_attachable", "ERROR", "NONE");
  const auto not_yet = ErrBody("REPO-2004", "repo.not_attachable", "ERROR", "RETRY");
  const auto not_attached = ErrBody("REPO-2006", "repo.not_attached", "ERROR", "NONE");
  const auto create_forbidden = ErrBody("REPO-2001", "repo.create_forbidden", "ERROR", "NONE");
  const auto dump_forbidden = ErrBody("REPO-2013", "repo.load_dump_forbidden", "ERROR", "NONE");
  ExpectRefusals(
      *this,
      {
          {"repo.attach_intent", R"({"server_id":"s1","repo_id":"r1"})", already},
          {"repo.attach_intent", R"({"server_id":"s1","repo_id":"shelf"})", shelf},
          {"repo.attach_approve", R"({"server_id":"s1","repo_id":"r1"})", already},
          {"repo.attach_approve", R"({"server_id":"s1","repo_id":"shelf"})", shelf},
          {"repo.attach_approve", R"({"server_id":"s1","repo_id":"init"})", not_yet},
          {"repo.attach_approve", R"({"server_id":"s1","repo_id":"unprojected"})", not_yet},
          {"repo.attach_approve", R"({"server_id":"s1","repo_id":"noaccess"})", not_yet},
          {"repo.locate", R"({"server_id":"s1","repo_id":"o1"})", not_attached},
          {"repo.relocate", R"({"server_id":"s1","repo_id":"o1","new_local_path":"/x"})", not_attached},
          {"repo.load_dump", R"({"server_id":"s1","repo_id":"o1"})", not_attached},
          {"repo.rename_unportable", R"({"server_id":"s1","repo_id":"o1"})", not_attached},
          {"repo.load_dump", R"({"server_id":"ro","repo_id":"ro1"})", dump_forbidden},
          {"repo.load_dump", R"({"server_id":"nc","repo_id":"nc1"})", dump_forbidden},
          {"repo.load_dump", R"({"server_id":"na","repo_id":"na1"})", dump_forbidden},
          {"repo.create_request", R"({"server_id":"ro","local_path":"/x"})", create_forbidden},
          {"repo.create_request", R"({"server_id":"nc","local_path":"/x"})", create_forbidden},
          {"repo.create_request", R"({"server_id":"S1","local_path":"/x"})", create_forbidden},
          // The authority is refused before the archive is looked at.
          {"repo.create_request", R"({"server_id":"na","local_path":"/x","archive_path":"/a.zip"})", create_forbidden},
          {"repo.create_request", R"({"server_id":"s1","local_path":"/x","archive_path":"/a.zip"})", kInvalid},
          {"repo.relocate",
           R"({"server_id":"s1","repo_id":"r1","new_local_path":"/x","move_existing":true,"preserve_recovery":true})",
           kInvalid},
      });
  // Every refusal, including the two that depend on optional interfaces, came before any call to
  // the service.
  EXPECT_TRUE(plain->Seen().empty());

  // Consent to keep recovery material needs a move, even where the service
  // could honour it.
  daemon.SetRepositoryLifecycleService(extras);
  // The extras service does implement the recovery relocation, so the missing move_existing, which
  // reads as false, is the sole cause of this refusal.
  ExpectRefusals(*this, {{"repo.relocate", R"({"server_id":"s1","repo_id":"r1","new_local_path":"/x",
                            "preserve_recovery":true})",
                          kInvalid}});
  EXPECT_TRUE(extras->Seen().empty());
}

// Follows accepted commands through to the service and checks each argument, in particular those
// the handler takes from the registry instead of the payload.
TEST_F(LifecycleCommands, CallsCarryThePayloadAndTheRegistrysValues) {
  daemon.SetRepositoryLifecycleService(extras);
  Attached("r1");
  Offered("req", "s1", "active", "required");
  Offered("opt", "s1", "active", "optional");
  // The policy is compared exactly with "required", so the capital letter makes this attachment
  // count as not required.
  Offered("cap", "s1", "active", "Required");
  // Here "ro" is a repository on "s1" with access "r". Its approval must record "r" although the
  // payload claims "rw".
  Offered("ro", "s1", "active", "optional", "r");
  struct Case {
    std::string command;
    std::string payload;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"repo.create_request", R"({"server_id":"s1","display_name":"Photos","local_path":"/home/u/Photos"})",
       "BeginCreate s1 Photos /home/u/Photos"},
      {"repo.create_request",
       R"({"server_id":"s1","display_name":"Old","local_path":"/home/u/Old","archive_path":"/tmp/old.zip"})",
       "BeginCreateArchive s1 Old /home/u/Old /tmp/old.zip"},
      {"repo.attach_intent", R"({"server_id":"s1","repo_id":"req","local_path":"/w/req"})",
       "BeginAttach s1 req /w/req required=true"},
      {"repo.attach_intent", R"({"server_id":"s1","repo_id":"opt","local_path":"/w/opt"})",
       "BeginAttach s1 opt /w/opt required=false"},
      {"repo.attach_intent", R"({"server_id":"s1","repo_id":"cap","local_path":"/w/cap"})",
       "BeginAttach s1 cap /w/cap required=false"},
      // The URL and access are the server's, whatever the client adds.
      {"repo.attach_approve",
       R"({"operation_id":"op-7","server_id":"s1","repo_id":"ro","url":"svn://evil/x","access":"rw"})",
       "ApproveAttach op-7 s1 ro svn://h/ro r"},
      {"repo.locate", R"({"server_id":"s1","repo_id":"r1","existing_local_path":"/moved/r1"})",
       "BeginLocate s1 r1 /moved/r1"},
      {"repo.relocate", R"({"server_id":"s1","repo_id":"r1","new_local_path":"/new/r1"})",
       "BeginRelocate s1 r1 /new/r1 move=false"},
      {"repo.relocate", R"({"server_id":"s1","repo_id":"r1","new_local_path":"/new/r1","move_existing":true})",
       "BeginRelocate s1 r1 /new/r1 move=true"},
      {"repo.relocate",
       R"({"server_id":"s1","repo_id":"r1","new_local_path":"/new/r1","move_existing":true,"preserve_recovery":true})",
       "BeginRecoveryRelocate s1 r1 /new/r1"},
      {"repo.load_dump", R"({"server_id":"s1","repo_id":"r1"})", "BeginLoadDump s1 r1 apply=false keep=absent"},
      {"repo.load_dump", R"({"server_id":"s1","repo_id":"r1","apply_current_ignore_policy":true,
                             "keep_last_revisions":0})",
       "BeginLoadDump s1 r1 apply=true keep=0"},
      {"repo.load_dump", R"({"server_id":"s1","repo_id":"r1","keep_last_revisions":25})",
       "BeginLoadDump s1 r1 apply=false keep=25"},
      {"repo.lifecycle_status", "", "Status []"},
      {"repo.lifecycle_status", R"({"operation_id":" op-3 "})", "Status [ op-3 ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    // Comparing with the count from before the request proves that the command made exactly one
    // call, and not merely that the last one looks right.
    const size_t before = extras->Seen().size();
    auto r = Ask(c.command, "", c.payload);
    ASSERT_EQ(r.status, "ok") << (r.error ? r.error->message_key : "");
    auto seen = extras->Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.call);
    // The service's record goes back unchanged.
    auto result = cv1::Unmarshal<cv1::RepoLifecycleResult>(r.result);
    ASSERT_THAT(result, IsOk());
    // The recording service always answers with this identifier and state, so finding them here
    // shows that the handler passed the result on.
    EXPECT_EQ(result->OperationID, "op-new");
    EXPECT_EQ(result->State, "queued");
  }
  // Compares the raw text once, to pin the JSON field names and their order, which the decoded
  // comparison above cannot show.
  auto r = Ask("repo.locate", "", R"({"server_id":"s1","repo_id":"r1","existing_local_path":"/m"})");
  EXPECT_EQ(r.result,
            R"({"operation_id":"op-new","server_id":"s1","repo_id":"r1","local_path":"/m","state":"queued"})");
}

// Runs every case with a service that fails. The handler decides the code and key, and the
// service's own message travels in the detail; the status command alone drops that message.
TEST_F(LifecycleCommands, FailedCallsAnswerTheirCommandsEntry) {
  Attached("r1");
  Offered("o1");
  // A plain error with no catalogue entry, so for locate it leads to the general key
  // "repo.locate_failed".
  const base::Error busy = base::Error::New("working copy writer is busy");
  // The catalogue fault sits one level down, under the "locate" wrapper. LocateFault has to walk
  // the causes to find it, and its specific key then replaces the general one.
  const base::Error not_wc = base::Wrap(
      errcat::Of("REPO-2010", "repo.locate_not_working_copy", {}, base::Error::New("no .svn")).Err(), "locate");
  // Carries the fault at the top, so it is found without descending into any cause.
  const base::Error overlaps = errcat::Of("REPO-2010", "repo.locate_overlaps").Err();
  // A catalogue fault with a code other than REPO-2010. The search passes over it, so locate keeps
  // its own code and the general key, and the foreign fault survives only as detail text.
  const base::Error other_fault = errcat::Of("REPO-2007", "repo.relocation_failed").Err();
  // Builds the body that CallFailed is expected to give, with the error's full message as its
  // detail.
  auto entry = [](std::string code, std::string key, const base::Error& err) {
    return ErrBody(std::move(code), std::move(key), "ERROR", "REQUIRE_ACTION", {{"detail", err.Message()}});
  };
  struct Case {
    std::string command;
    std::string payload;
    base::Error err;
    cv1::ErrorBody want;
  };
  const std::vector<Case> cases = {
      {"repo.create_request", R"({"server_id":"s1","local_path":"/x"})", busy,
       entry("REPO-2002", "repo.invalid_local_intent", busy)},
      {"repo.attach_intent", R"({"server_id":"s1","repo_id":"o1"})", busy,
       entry("REPO-2002", "repo.invalid_local_intent", busy)},
      {"repo.attach_approve", R"({"server_id":"s1","repo_id":"o1"})", busy,
       entry("REPO-2005", "repo.attachment_approval_failed", busy)},
      {"repo.relocate", R"({"server_id":"s1","repo_id":"r1"})", busy,
       entry("REPO-2007", "repo.relocation_failed", busy)},
      {"repo.load_dump", R"({"server_id":"s1","repo_id":"r1"})", busy,
       entry("REPO-2014", "repo.load_dump_failed", busy)},
      {"repo.locate", R"({"server_id":"s1","repo_id":"r1"})", not_wc,
       entry("REPO-2010", "repo.locate_not_working_copy", not_wc)},
      {"repo.locate", R"({"server_id":"s1","repo_id":"r1"})", overlaps,
       entry("REPO-2010", "repo.locate_overlaps", overlaps)},
      {"repo.locate", R"({"server_id":"s1","repo_id":"r1"})", busy, entry("REPO-2010", "repo.locate_failed", busy)},
      {"repo.locate", R"({"server_id":"s1","repo_id":"r1"})", other_fault,
       entry("REPO-2010", "repo.locate_failed", other_fault)},
      {"repo.lifecycle_status", R"({"operation_id":"gone"})", base::Error::New("open op: no such file or directory"),
       ErrBody("REPO-2008", "repo.lifecycle_operation_not_found", "ERROR", "NONE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.err.Message());
    // Replaces the failure left by the previous case, so each request meets only its own error.
    plain->FailWith(c.err);
    auto r = Ask(c.command, "", c.payload);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  // Pins the text used as the detail above: the wrapper's prefix, then code and key, then the
  // cause.
  EXPECT_EQ(not_wc.Message(), "locate: [REPO-2010] repo.locate_not_working_copy: no .svn");
}

// ---- repair ----

struct LifecycleRepair : LifecycleCommands {
  // The attached repository "r1", kept so that tests can change and read its lifecycle metadata
  // directly, as a new projection would.
  std::shared_ptr<RepoState> rec;
  void SetUp() override {
    LifecycleCommands::SetUp();
    rec = Attached("r1");
    // The two flags offer retry first and abandon second, so both strategies are open at the start
    // of each test.
    rec->SetLifecycleRepairMetadata("op-1", "import failed: disk full", true, true);
  }
  // The %q verbs quote the values as they go into the JSON payload; server and repository are
  // fixed.
  cv1::Response Repair(const std::string& strategy, const std::string& op = "op-1") {
    return Ask("repo.lifecycle_repair", "",
               base::Sprintf(R"({"operation_id":%q,"server_id":"s1","repo_id":"r1","strategy":%q})", op, strategy));
  }
  // The four lifecycle fields of the summary, one text.
  std::string Fields() {
    // Reads the live summary each time, so calls before and after a repair show what the claim
    // changed. The initial value is "op-1|import failed: disk full|true|true".
    auto s = rec->Summary();
    return base::Sprintf("%s|%s|%s|%s", s.LifecycleOperationID, s.LifecycleError, Flag(s.CanRetryLifecycle),
                         Flag(s.CanAbandonLifecycle));
  }
};

// The identifier is checked before the strategy: a wrong operation gives REPO-2008 even with a
// valid strategy, while REPO-2015 requires the right operation.
TEST_F(LifecycleRepair, Refusals) {
  const auto forbidden = ErrBody("REPO-2015", "repo.lifecycle_repair_forbidden", "ERROR", "NONE");
  const auto not_found = ErrBody("REPO-2008", "repo.lifecycle_operation_not_found", "ERROR", "NONE");
  // Its operation identifier is empty, and " " trims to empty as well. The two would compare
  // equal, so only the handler's explicit test for emptiness refuses this request.
  Attached("quiet");  // no lifecycle operation at all
  ExpectRefusals(*this,
                 {
                     {"repo.lifecycle_repair",
                      R"({"operation_id":"op-2","server_id":"s1","repo_id":"r1","strategy":"retry"})", not_found},
                     {"repo.lifecycle_repair",
                      R"({"operation_id":"OP-1","server_id":"s1","repo_id":"r1","strategy":"retry"})", not_found},
                     {"repo.lifecycle_repair", R"({"server_id":"s1","repo_id":"r1","strategy":"retry"})", not_found},
                     // Both empty: an empty identifier never matches.
                     {"repo.lifecycle_repair",
                      R"({"operation_id":" ","server_id":"s1","repo_id":"quiet","strategy":"retry"})", not_found},
                     {"repo.lifecycle_repair",
                      R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","strategy":"Retry"})", forbidden},
                     {"repo.lifecycle_repair",
                      R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","strategy":"resume"})", forbidden},
                     {"repo.lifecycle_repair", R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1"})", forbidden},
                     {"repo.lifecycle_repair",
                      R"({"operation_id":"op-1","server_id":"s2","repo_id":"r1","strategy":"retry"})", kNotFound},
                 });
  // An offer the projection withdrew.
  rec->SetLifecycleRepairMetadata("op-1", "import failed: disk full", false, true);
  // Abandon is still offered here, but that does not open the way for a retry: each strategy
  // depends on its own flag.
  ExpectRefusals(*this, {{"repo.lifecycle_repair",
                          R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","strategy":"retry"})", forbidden}});
  // The reverse of the previous case, with retry open and abandon withdrawn.
  rec->SetLifecycleRepairMetadata("op-1", "import failed: disk full", true, false);
  ExpectRefusals(*this,
                 {{"repo.lifecycle_repair",
                   R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","strategy":"abandon"})", forbidden}});
  EXPECT_TRUE(plain->Seen().empty());
  // A refused request takes no claim, so the metadata is still exactly what was last set.
  EXPECT_EQ(Fields(), "op-1|import failed: disk full|true|false");
}

TEST_F(LifecycleRepair, AbandonWithBlanksAroundIsTrimmedAndFinishesTheClaim) {
  auto r = Ask("repo.lifecycle_repair", "",
               R"({"operation_id":" op-1\n","server_id":"\ts1","repo_id":"r1 ","strategy":"  abandon "})");
  ASSERT_EQ(r.status, "ok");
  // The recorded line holds the trimmed values, so the blanks were removed before the call and not
  // only for the lookup.
  EXPECT_EQ(plain->Seen(), Calls{"Repair s1 r1 op-1 abandon"});
  // Exact equality with the handler's repair budget; the subtraction uses the fixture's clock.
  EXPECT_EQ(plain->repair_budget, std::chrono::seconds(120));
  // Finishing the claim with no summary to restore clears all four fields. The next request for
  // "op-1" then no longer matches the empty identifier and gets REPO-2008 instead of REPO-2015.
  EXPECT_EQ(Fields(), "||false|false");
  // The same failure cannot be repaired twice.
  EXPECT_EQ(Code(Repair("abandon")), "REPO-2008");
}

TEST_F(LifecycleRepair, SuccessfulRetryKeepsTheOperationUntilTheProjectionReportsIt) {
  auto r = Repair("retry");
  ASSERT_EQ(r.status, "ok");
  // The claim has removed the error text and both offers but kept the identifier.
  EXPECT_EQ(Fields(), "op-1||false|false");
  // The identifier still matches, so the refusal comes from the missing offer: REPO-2015, not
  // REPO-2008.
  EXPECT_EQ(Code(Repair("retry")), "REPO-2015");
  EXPECT_EQ(plain->Seen(), Calls{"Repair s1 r1 op-1 retry"});
}

// A failure must restore the whole claimed summary; otherwise the repository would stay without
// any offer until the next projection.
TEST_F(LifecycleRepair, FailedRetryGivesTheClaimBack) {
  const std::string before = Fields();
  plain->FailWith(base::Error::New("repository lifecycle repair executor is unavailable"));
  auto r = Repair("retry");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REPO-2016", "repo.lifecycle_repair_failed", "ERROR", "REQUIRE_ACTION",
                              {{"detail", "repository lifecycle repair executor is unavailable"}}));
  // The error text and both offers are back, not just the identifier.
  EXPECT_EQ(Fields(), before);
  // Offered again, so the user can try once more.
  plain->Succeed();
  // Works only because the claim was given back; with the offers still hidden this would be
  // REPO-2015.
  EXPECT_EQ(Code(Repair("retry")), "ok");
}

// The hook plays a projection that arrives while the repair is running. It moves the generation
// on, so the handler's release with the older generation has to leave the new metadata alone.
TEST_F(LifecycleRepair, AFailureDoesNotUndoANewerProjection) {
  plain->during_repair = [this] { rec->SetLifecycleRepairMetadata("op-2", "attach failed", true, false); };
  plain->FailWith(base::Error::New("repository lifecycle changed while waiting for repair"));
  // The client still learns that its repair failed, even though the repository already shows
  // "op-2".
  EXPECT_EQ(Code(Repair("retry")), "REPO-2016");
  EXPECT_EQ(Fields(), "op-2|attach failed|true|false");

  // Nor does a finished abandon clear it.
  plain->Succeed();
  plain->during_repair = [this] { rec->SetLifecycleRepairMetadata("op-3", "delete failed", false, true); };
  // Offers abandon for "op-2", which the earlier hook had left closed. The request can then claim
  // it, and the hook above replaces it with "op-3" before the claim is finished.
  rec->SetLifecycleRepairMetadata("op-2", "attach failed", true, true);
  EXPECT_EQ(Repair("abandon", "op-2").status, "ok");
  // Clearing would have left "||false|false"; the newer operation survives because its generation
  // is not the claimed one.
  EXPECT_EQ(Fields(), "op-3|delete failed|false|true");
}

// Holds the first repair inside the service while two more requests arrive, the second of them
// with the other strategy. The claim covers the operation as a whole, so both are refused.
TEST_F(LifecycleRepair, OfTwoConcurrentRepairsOnlyOneRuns) {
  std::promise<void> entered;
  std::promise<void> release;
  // Shared so that the hook can hold its own copy of the future.
  std::shared_future<void> released = release.get_future().share();
  plain->during_repair = [&entered, released] {
    // Signals that the claim is already taken, since the handler claims before it calls the
    // service. A second run of this hook would throw, as a promise can be fulfilled only once.
    entered.set_value();
    // The limit keeps the connection thread from waiting for ever if the release never comes.
    released.wait_for(std::chrono::seconds(60));
  };
  cv1::Response first;
  std::thread t([this, &first] { first = Repair("retry"); });
  const bool running = entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(running);
  // If the first repair never started, another request could take the claim itself and the
  // comparison would mean nothing.
  if (running) {
    for (const std::string strategy : {"retry", "abandon"}) {
      auto second = Repair(strategy);
      ASSERT_TRUE(second.error.has_value()) << strategy;
      EXPECT_EQ(second.error->code, "REPO-2015") << strategy;
    }
  }
  // Has to come before the join, which would otherwise wait until the hook's own limit runs out.
  release.set_value();
  // After the join the other thread has finished writing first, so it can be read here.
  t.join();
  EXPECT_EQ(first.status, "ok");
  // One line for three requests: the two refused ones never reached the service.
  EXPECT_EQ(plain->Seen(), Calls{"Repair s1 r1 op-1 retry"});
}

// ---- rename ----

TEST_F(LifecycleCommands, RenameMapsTheHooksRefusals) {
  auto rec = Attached("r1");
  Calls seen;
  std::optional<base::Error> refusal;
  // Captures seen and refusal by reference, so the cases below change the hook's outcome without
  // installing it again. An empty refusal means the rename succeeds.
  rec->SetRenameUnportableFunc([&](const base::Context& ctx, const std::string& path, const std::string& name) {
    // Adds a mark when the context carries a deadline. The expected line has none, which proves
    // that the handler passes an unlimited context.
    seen.push_back(path + " -> " + name + (ctx.Deadline() ? " (deadline)" : ""));
    if (refusal) return base::Status(base::Fail(*refusal));
    return base::Ok();
  });
  const std::string payload = R"({"server_id":"s1","repo_id":"r1","path":"docs/a:b.txt","new_name":"a_b.txt"})";
  // The result is the literal null, which the client library reads as no
  // result: look at the line itself.
  Raw raw(tmp / "d.sock");
  // The request is written by hand, and the newline ends its envelope line.
  ASSERT_TRUE(raw.Send(cv1::EncodeRequest(cv1::Request{.protocol = std::string(cv1::kProtocol),
                                                       .request_id = "n1",
                                                       .client_id = "test",
                                                       .command = "repo.rename_unportable",
                                                       .repo_id = "",
                                                       .payload = payload}) +
                       "\n"));
  EXPECT_EQ(raw.Line(), R"({"protocol":"tavrel.contract/v1","request_id":"n1","status":"ok","result":null})");
  EXPECT_EQ(seen, Calls{"docs/a:b.txt -> a_b.txt"});

  // Matches none of the three known refusals, so it takes the handler's final fallback.
  const base::Error other = base::Error::New("rename docs/a:b.txt: permission denied");
  struct Case {
    base::Error err;
    cv1::ErrorBody want;
  };
  const std::vector<Case> cases = {
      {ErrRenameNameUnportable(), ErrBody("REPO-2019", "repo.rename_name_unportable", "ERROR", "REQUIRE_ACTION")},
      {base::Wrap(ErrRenameTargetExists(), "rename docs/a:b.txt"),
       ErrBody("REPO-2020", "repo.rename_target_exists", "ERROR", "REQUIRE_ACTION")},
      {base::Errorf("rename: %w", ErrRenameBlockedInUse()),
       ErrBody("REPO-2021", "repo.rename_blocked_in_use", "ERROR", "RETRY")},
      // The same text is not the same refusal.
      {base::Error::New(ErrRenameBlockedInUse().Message()),
       ErrBody("REPO-2019", "repo.rename_name_unportable", "ERROR", "REQUIRE_ACTION",
               {{"detail", ErrRenameBlockedInUse().Message()}})},
      {other,
       ErrBody("REPO-2019", "repo.rename_name_unportable", "ERROR", "REQUIRE_ACTION", {{"detail", other.Message()}})},
  };
  // The fallback shares code and key with the unportable name, and only the detail tells them
  // apart: recognised refusals carry none. Two cases wrap the known error, which base::Is still
  // recognises.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    refusal = c.err;
    auto r = Ask("repo.rename_unportable", "", payload);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
}

// The missing hook is itself reported as an error that matches no known refusal, so it arrives
// through the fallback with its message as the detail.
TEST_F(LifecycleCommands, RenameOnAReadOnlyRepositoryHasNoHook) {
  // The final true registers the repository as attached. Without it the handler would answer
  // REPO-2006 before it ever tried the rename.
  daemon.RegisterProjectedRepoPolicy("ro1", "Read only", "svn://h/ro1", "s1", "r", "active", "", "optional", true);
  auto r = Ask("repo.rename_unportable", "", R"({"server_id":"s1","repo_id":"ro1","path":"a:b","new_name":"a_b"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REPO-2019", "repo.rename_name_unportable", "ERROR", "REQUIRE_ACTION",
                              {{"detail", "rename not available for repo ro1"}}));
}

}  // namespace
}  // namespace tavrel::ipcserver
