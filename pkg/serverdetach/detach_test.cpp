/*
 * Exercises ServerDetachService against in-memory fakes and a scripted control exchange, and once
 * against a server process on loopback. A detach as checked here settles the server's
 * repositories, writes an intent file holding the ticket, sends that ticket, stores a removal
 * record and only then deletes the profile directory. The profile, identity and intent are real
 * files under a temporary root, so the tests can see what outlives a failure at each step.
 * FakeProvisioner changes records held by FakeLifecycle, so both must be wired to the same
 * instance. ForceDrop is checked next to Detach because it reaches the same end without sending a
 * ticket.
 */
#include "pkg/serverdetach/detach.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"

namespace tavrel::serverdetach {
namespace {

using detail::prepareServerDetach;
using detail::readServerDetach;
using detail::serverDetachPath;

namespace v1 = control::v1;
namespace fs = std::filesystem;
using controlclient::testing::ScriptedExchanger;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Doubles as the directory name under the profile root in dir(). That works because this ID has no
// character that serverDetachPath would encode.
constexpr const char* kDetachServer = "home-nas";
// Has to parse as a UUID, because serverDetachPath refuses a profile whose client ID does not.
constexpr const char* kDetachClient = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

// The lifecycle store in memory, with the transitions the detach drives.
class FakeLifecycle final : public DetachLifecycle {
 public:
  // Kept in the order of Add, which is also the order the tests expect folders to be detached and
  // listed in.
  std::vector<LifecycleRecord> records;
  // Local folders rather than operation IDs, in call order, so a test can tell a record closed by
  // the service from one that began as abandoned.
  std::vector<std::string> abandoned;
  // While set, BeginDetach fails with it before it looks at a record, so no state changes.
  std::optional<base::Error> begin_failure;

  // Takes the state as plain text, so a test can start a record anywhere in its life without
  // driving the transitions that lead there. The random operation and repository IDs keep records
  // apart even when the folder and server are the same.
  void Add(std::string path, std::string_view state, std::string server = kDetachServer) {
    LifecycleRecord r;
    r.OperationID = base::Uuid::NewRandom().String();
    r.ServerID = std::move(server);
    r.RepoID = base::Uuid::NewRandom().String();
    r.LocalPath = std::move(path);
    r.State = std::string(state);
    records.push_back(r);
  }
  // The pointer reaches into records, so callers change the stored entry through it. It must not
  // be kept across an Add, which can reallocate the vector.
  LifecycleRecord* Find(const std::string& op) {
    for (auto& r : records) {
      if (r.OperationID == op) return &r;
    }
    return nullptr;
  }
  // Gives the first record with that folder, or an empty text when there is none. Tests therefore
  // use a different path for each record they want to follow.
  std::string StateOf(const std::string& path) {
    for (auto& r : records) {
      if (r.LocalPath == path) return r.State;
    }
    return "";
  }

  // Hands out a copy, so a caller looping over the result does not see the state changes that
  // BeginDetach and Detach make meanwhile.
  std::vector<LifecycleRecord> List() override { return records; }
  // Only an attached record can begin. A second call for the same repository finds it detaching or
  // deleting and fails, which is why a detach interrupted after this step must go on with the
  // existing operation.
  base::Result<LifecycleRecord> BeginDetach(const std::string& server_id, const std::string& repo_id,
                                            bool delete_repository) override {
    if (begin_failure) return base::Fail(*begin_failure);
    for (auto& r : records) {
      if (r.ServerID == server_id && r.RepoID == repo_id && r.State == lifecycle::kAttached) {
        r.State = std::string(delete_repository ? lifecycle::kDeleting : lifecycle::kDetaching);
        return r;
      }
    }
    return base::Fail("repository is not attached");
  }
  // Accepts a record in whatever state it is in and notes the call, so closing a record that
  // needed no closing shows up as an extra entry in abandoned.
  base::Status AbandonForDroppedServer(const std::string& operation_id) override {
    LifecycleRecord* r = Find(operation_id);
    if (r == nullptr) return base::Fail("no such operation");
    r->State = std::string(lifecycle::kAbandoned);
    abandoned.push_back(r->LocalPath);
    return base::Ok();
  }
};

// Finishes detaches directly on the lifecycle's records, in place of real work on a working copy.
class FakeProvisioner final : public DetachProvisioner {
 public:
  explicit FakeProvisioner(FakeLifecycle& local) : local_(local) {}
  // Separate from the profile file on disk. A test that changes the profile has to update both.
  std::map<std::string, clientprofile::Profile> profiles;
  std::vector<std::string> detached;  // local folders, in order
  std::vector<std::string> removed;
  // Checked before the record is touched, so a failed Detach leaves the record in the state
  // BeginDetach gave it.
  std::optional<base::Error> detach_failure;

  std::optional<clientprofile::Profile> Profile(const std::string& server_id) override {
    auto it = profiles.find(server_id);
    if (it == profiles.end()) return std::nullopt;
    return it->second;
  }
  // Does not check that the record was begun first; it moves any known operation to detached. An
  // unknown operation gives a not-found error.
  base::Result<LifecycleRecord> Detach(const base::Context&, const std::string& operation_id) override {
    if (detach_failure) return base::Fail(*detach_failure);
    LifecycleRecord* r = local_.Find(operation_id);
    if (r == nullptr) return base::Fail(base::ErrnoError("open", operation_id, ENOENT));
    r->State = std::string(lifecycle::kDetached);
    detached.push_back(r->LocalPath);
    return *r;
  }
  // Forgets the map entry and leaves the disk alone, so when a test finds the profile directory
  // gone, the service removed it. The call is noted even for an unknown ID, which makes a repeated
  // removal visible.
  void RemoveProfile(const std::string& server_id) override {
    profiles.erase(server_id);
    removed.push_back(server_id);
  }

 private:
  // Borrowed, so the lifecycle has to be constructed earlier and live longer. The fixture's member
  // order sees to that.
  FakeLifecycle& local_;
};

// Keeps removal records in a vector whose entries tests may edit, for instance to mark a server as
// reattached.
class FakeDetachments final : public DetachmentRecords {
 public:
  std::vector<DetachmentRecord> records;
  // Makes both writing methods fail before they change records. Current ignores it.
  std::optional<base::Error> failure;

  // A server and cause seen before returns false and leaves the earlier record, with its time, as
  // it was. The same server with another cause is added as a new record.
  base::Result<bool> RecordFirstNoticed(const DetachmentRecord& record) override {
    if (failure) return base::Fail(*failure);
    for (const auto& r : records) {
      if (r.ServerID == record.ServerID && r.Cause == record.Cause) return false;
    }
    records.push_back(record);
    return true;
  }
  // Replaces every record of the server, whatever its cause, so one is left afterwards. A failure
  // returns before the erase and the old records survive.
  base::Status Record(const DetachmentRecord& record) override {
    if (failure) return base::Fail(*failure);
    std::erase_if(records, [&](const auto& r) { return r.ServerID == record.ServerID; });
    records.push_back(record);
    return base::Ok();
  }
  // A record counts until ReattachedAt is set. This answer lets a repeated removal succeed after
  // the profile is gone.
  bool Current(const std::string& server_id) override {
    for (const auto& r : records) {
      if (r.ServerID == server_id && !r.ReattachedAt) return true;
    }
    return false;
  }
};

// Holds one activated server, with its profile both on disk and in the provisioner, and the fakes
// that each service borrows.
class ServerDetachTest : public ::testing::Test {
 protected:
  ServerDetachTest() {
    profile_.Schema = std::string(clientprofile::kSchema);
    profile_.ServerID = kDetachServer;
    profile_.DisplayName = "Home NAS";
    profile_.Address = "nas.example.org";
    profile_.ClientID = kDetachClient;
    profile_.IdentityFile = (dir() / "identity" / "id_ed25519").string();
    profile_.KnownHosts = (dir() / "known_hosts").string();
    profile_.SSHPort = 2222;
    profile_.ServiceURL = "svn+ssh://nas.example.org/service";
    profile_.ServiceWC = (dir() / "service-wc").string();
    profile_.RelativeViewPath = "view.json";
    profile_.CachePath = (root_.path() / "cache").string();
    profile_.PollInterval = std::chrono::seconds(30);
    // EXPECT rather than ASSERT, because fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_THAT(clientprofile::Store(dir() / clientprofile::kProfileFileName, profile_), IsOk());
    // Deliberately not a key. The scripted exchange does not read it, while a service that builds
    // its own control client fails on it.
    tavrel::testing::WriteFile(profile_.IdentityFile, "private key");
    provisioner_.profiles[kDetachServer] = profile_;
  }

  fs::path dir() const { return root_.path() / kDetachServer; }
  fs::path intent_path() const { return dir() / kServerDetachFileName; }

  // Each call builds a new service over the same fakes and directory, so state carries over as it
  // would across a restart. The service holds pointers and lambdas into the fixture and must not
  // outlive it. With with_exchange false the exchange stays empty and the service makes a client
  // from the profile.
  ServerDetachService Service(bool with_exchange = true) {
    ServerDetachOptions o;
    o.local = &local_;
    o.provisioner = &provisioner_;
    o.detachments = &detachments_;
    o.profile_root = root_.path();
    if (with_exchange) {
      o.exchange = [this](const base::Context& ctx, const clientprofile::Profile& p, const v1::Ticket& t) {
        // Checks on every exchange that the service passes on the whole profile unchanged.
        EXPECT_EQ(p, profile_);
        return server_.Exchange(ctx, t);
      };
    }
    o.on_removed = [this](const std::string& id) { told_.push_back(id); };
    o.clock = clock_;
    return ServerDetachService(std::move(o));
  }

  // A confirmation that validates. The revision has to be positive; zero is refused in another
  // test.
  std::string ServiceRevision() { return R"({"service_revision":41})"; }

  // Declared first because the constructor builds the profile's paths from it, and destroyed last
  // so the directory outlasts the members that refer to it.
  tavrel::testing::TempDir root_;
  clientprofile::Profile profile_;
  FakeLifecycle local_;
  // Binds to local_, which therefore has to be declared above it.
  FakeProvisioner provisioner_{local_};
  FakeDetachments detachments_;
  ScriptedExchanger server_;
  std::vector<std::string> told_;
  // Declared before ctx_, whose initializer uses it. Sharing one clock lets tests compare recorded
  // times exactly.
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::WallTime(std::chrono::seconds(1'772'000'000)));
  base::Context ctx_ = base::Context::Background(clock_);
};

// A cut stream leaves open whether the server acted, so the client must keep its credentials and
// intent and ask again with the same ticket.
TEST_F(ServerDetachTest, LostAnswerIsResentWithTheSameTicketThenCompletes) {
  local_.Add("/home/u/Docs", lifecycle::kAttached);
  local_.Add("/home/u/Photos", lifecycle::kAttached);
  // A deleted repository is neither detached nor listed among the working copies.
  local_.Add("/home/u/Old", lifecycle::kDeleted);
  // An attaching repository would stop the detach if it belonged to this server, so it shows that
  // records of other servers are left out.
  local_.Add("/home/u/Elsewhere", lifecycle::kAttaching, "other-server");
  const auto first_time = clock_->WallNow();
  server_.ThenFail(controlclient::testing::StreamCut());
  auto service = Service();

  auto st = service.Detach(ctx_, kDetachServer);
  EXPECT_THAT(st, FailsWith("repository control result interrupted: unexpected EOF"));
  EXPECT_EQ(provisioner_.detached, (std::vector<std::string>{"/home/u/Docs", "/home/u/Photos"}));
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
  EXPECT_TRUE(provisioner_.removed.empty());
  EXPECT_TRUE(detachments_.records.empty());

  // The intent on disk is exactly what was sent.
  ASSERT_EQ(server_.Tickets().size(), 1u);
  // Copied so that the resend can be compared with it later.
  const v1::Ticket sent = server_.Tickets()[0];
  EXPECT_EQ(sent.Type, v1::kClientDeactivate);
  EXPECT_EQ(sent.ClientID, kDetachClient);
  EXPECT_EQ(sent.Payload, "{}");
  EXPECT_EQ(sent.CreatedAt, base::FormatRFC3339(first_time));
  const auto op = base::Uuid::Parse(sent.OperationID);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->Version(), 4);
  // The request ID is computed from the operation ID by a name-based UUID, so the same operation
  // gives the same request ID each time.
  EXPECT_EQ(sent.RequestID,
            base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), sent.OperationID + ":client-deactivate").String());
  // Compares the bytes, which fixes the key order, the lack of spaces and the folder list: the two
  // attached folders, without the deleted one or the other server's.
  EXPECT_EQ(tavrel::testing::ReadFile(intent_path()),
            "{\"server_id\":\"home-nas\",\"ticket\":" + v1::MarshalTicket(sent).value() +
                ",\"working_copies\":[\"/home/u/Docs\",\"/home/u/Photos\"]}");
  struct stat info {};
  ASSERT_EQ(::stat(intent_path().c_str(), &info), 0);
  // The mask keeps only the permission bits, and 0600 means that the owner alone can read and
  // write the intent.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(dir())) {
    // A result of 0 from rfind with position 0 means the name starts with the prefix, so this
    // finds temporary files left behind by the write. The intent's own name has no leading dot and
    // does not match.
    EXPECT_EQ(entry.path().filename().string().rfind(".client-deactivate-", 0), std::string::npos);
  }

  // Later, with the repositories already detached, the same ticket goes out
  // again, creation time included.
  clock_->Advance(std::chrono::minutes(7));
  server_.ThenOk(ServiceRevision());
  ASSERT_THAT(service.Detach(ctx_, kDetachServer), IsOk());
  ASSERT_EQ(server_.Tickets().size(), 2u);
  // A ticket built anew would differ in its operation ID and carry a time seven minutes later, so
  // equal text shows that the saved one was used.
  EXPECT_EQ(v1::MarshalTicket(server_.Tickets()[1]).value(), v1::MarshalTicket(sent).value());

  ASSERT_EQ(detachments_.records.size(), 1u);
  const DetachmentRecord& rec = detachments_.records[0];
  EXPECT_EQ(rec.ServerID, kDetachServer);
  EXPECT_EQ(rec.DisplayName, "Home NAS");
  EXPECT_EQ(rec.Address, "nas.example.org");
  EXPECT_EQ(rec.Cause, "self");
  // The record carries the time of completion, seven minutes after the ticket was created.
  EXPECT_EQ(rec.At, clock_->WallNow());
  // Both folders were detached during the first attempt, yet the final record still has to name
  // them.
  EXPECT_EQ(rec.WorkingCopies, (std::vector<std::string>{"/home/u/Docs", "/home/u/Photos"}));
  EXPECT_FALSE(fs::exists(dir()));
  // Only the server's own directory goes; the root that other servers share stays.
  EXPECT_TRUE(fs::exists(root_.path()));
  EXPECT_EQ(provisioner_.removed, std::vector<std::string>{kDetachServer});
  EXPECT_EQ(told_, std::vector<std::string>{kDetachServer});
  EXPECT_EQ(local_.StateOf("/home/u/Elsewhere"), lifecycle::kAttaching);
}

// Once an intent exists, a refused key is taken as proof that the earlier ticket took effect. The
// detach then completes with cause "self", as if it had been confirmed.
TEST_F(ServerDetachTest, RefusedKeyAfterALostAnswerCompletesLocallyAsTheUsersOwn) {
  server_.ThenFail(controlclient::testing::ConnectRefused()).ThenFail(controlclient::testing::IdentityRefused());
  auto service = Service();
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsContaining("connect repository control"));
  ASSERT_TRUE(fs::exists(intent_path()));
  ASSERT_THAT(service.Detach(ctx_, kDetachServer), IsOk());
  ASSERT_EQ(detachments_.records.size(), 1u);
  EXPECT_EQ(detachments_.records[0].Cause, "self");
  EXPECT_TRUE(detachments_.records[0].WorkingCopies.empty());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(told_, std::vector<std::string>{kDetachServer});
}

// None of these answers proves that the client was deactivated, so the profile, key and intent
// must all remain for another attempt.
TEST_F(ServerDetachTest, AnswersThatDoNotCompleteKeepProfileAndIntent) {
  struct Case {
    std::string name;
    std::function<void(ScriptedExchanger&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refusal with an error body", [](auto& x) { x.ThenError("CLIENT-4090", "client still owns repositories"); },
       "CLIENT-4090: client still owns repositories"},
      {"host key changed", [](auto& x) { x.ThenFail(controlclient::testing::HostKeyChanged()); },
       "repository control SSH handshake"},
      {"command failed", [](auto& x) { x.ThenFail(controlclient::testing::ExitedWithFailure()); },
       "repository control failed"},
      {"answer to another request",
       [](auto& x) {
         // A well-formed success whose request ID is swapped, so only the match between result and
         // ticket can reject it.
         x.Then([](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
           v1::Result r = controlclient::testing::OkResult(t, R"({"service_revision":41})");
           r.RequestID = base::Uuid::NewRandom().String();
           return r;
         });
       },
       "repository control result does not match ticket"},
      {"confirmation that does not validate", [](auto& x) { x.ThenOk(R"({"service_revision":0})"); },
       "CLIENT_DEACTIVATE result service revision must be positive"},
  };
  // The cases share one fixture, so the intent written in the first is still there in the later
  // ones. Each adds a fresh attached folder, giving every attempt a repository to settle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/home/u/" + c.name;
    local_.Add(path, lifecycle::kAttached);
    c.script(server_);
    auto service = Service();
    EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsContaining(c.error));
    // The repository stays detached although the server did not confirm; the local step is not
    // rolled back.
    EXPECT_EQ(local_.StateOf(path), lifecycle::kDetached);
    EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
    EXPECT_TRUE(fs::exists(profile_.IdentityFile));
    EXPECT_THAT(readServerDetach(root_.path(), profile_), IsOk());
    EXPECT_TRUE(detachments_.records.empty());
    EXPECT_TRUE(provisioner_.removed.empty());
    EXPECT_TRUE(told_.empty());
  }
  // Every attempt sent the one intent of this activation.
  const auto sent = server_.Tickets();
  // One ticket per case shows that a failed attempt is not retried within the same call.
  ASSERT_EQ(sent.size(), cases.size());
  for (const auto& t : sent) EXPECT_EQ(v1::MarshalTicket(t).value(), v1::MarshalTicket(sent[0]).value());
}

TEST_F(ServerDetachTest, ForeignIntentBlocksDetachButNotForceDrop) {
  clientprofile::Profile earlier = profile_;
  earlier.ClientID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  // The path depends on the server ID, so an intent written for another client ID of the same
  // server lands exactly where this activation looks for its own.
  ASSERT_THAT(prepareServerDetach(root_.path(), earlier, {"/x"}, clock_->WallNow()), IsOk());
  auto service = Service();
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsWith("server detach intent does not match activation"));
  // The mismatch is found before sending, so no ticket goes out under either identity.
  EXPECT_TRUE(server_.Tickets().empty());
  EXPECT_TRUE(fs::exists(intent_path()));

  // Dropping by force needs no usable intent and sends nothing; the foreign file goes away with
  // the directory.
  ASSERT_THAT(service.ForceDrop(ctx_, kDetachServer), IsOk());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(server_.Tickets().empty());
  ASSERT_EQ(detachments_.records.size(), 1u);
  EXPECT_EQ(detachments_.records[0].Cause, "forced");
  EXPECT_EQ(told_, std::vector<std::string>{kDetachServer});
}

// Detach refuses repositories whose state it cannot finish, while ForceDrop has to bring the
// server to an end whatever it finds.
TEST_F(ServerDetachTest, UnsettledRepositoriesStopDetachAndAreSettledByForceDrop) {
  struct Case {
    std::string state;
    // Copied into RemoteDeletionObserved. It makes an otherwise detached record count as
    // unsettled.
    bool pending_cleanup;
    std::string detach_error;
    std::string after_force_drop;  // the record's state once the server is dropped
  };
  // The last column shows how ForceDrop treats each state: a begun detach is completed, "deleting"
  // and "detached" stay as they are, and attaching, relocating and error are closed as abandoned.
  const std::vector<Case> cases = {
      {"attaching", false, "repository /r has unfinished lifecycle state \"attaching\"", "abandoned"},
      {"relocating", false, "repository /r has unfinished lifecycle state \"relocating\"", "abandoned"},
      {"error", false, "repository /r has unfinished lifecycle state \"error\"", "abandoned"},
      {"abandoned", false, "repository /r has unfinished lifecycle state \"abandoned\"", "abandoned"},
      {"detaching", false, "repository /r has unfinished lifecycle state \"detaching\"", "detached"},
      {"deleting", false, "repository /r has unfinished lifecycle state \"deleting\"", "deleting"},
      {"detached", true, "repository /r still has pending local metadata cleanup", "detached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Every case needs its own root and fakes, because ForceDrop ends by deleting the server's
    // directory.
    tavrel::testing::TempDir root;
    FakeLifecycle local;
    FakeProvisioner provisioner(local);
    FakeDetachments detachments;
    ASSERT_THAT(clientprofile::Store(root.path() / kDetachServer / clientprofile::kProfileFileName, profile_), IsOk());
    provisioner.profiles[kDetachServer] = profile_;
    // The unsettled /r sits between two attached folders, so the test sees both what happens
    // before the refusal and that nothing after it is touched.
    local.Add("/a", lifecycle::kAttached);
    local.Add("/r", c.state);
    local.records.back().RemoteDeletionObserved = c.pending_cleanup;
    local.Add("/z", lifecycle::kAttached);
    ScriptedExchanger server;
    ServerDetachOptions o;
    o.local = &local;
    o.provisioner = &provisioner;
    o.detachments = &detachments;
    o.profile_root = root.path();
    // The on_removed callback and the clock are left unset here, and the service works without
    // them.
    o.exchange = [&](const base::Context& ctx, const clientprofile::Profile&, const v1::Ticket& t) {
      return server.Exchange(ctx, t);
    };
    ServerDetachService service(std::move(o));

    EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsWith(c.detach_error));
    // Repositories settled before the refusal stay settled; nothing was sent
    // and no intent written.
    EXPECT_EQ(provisioner.detached, std::vector<std::string>{"/a"});
    EXPECT_EQ(local.StateOf("/z"), lifecycle::kAttached);
    EXPECT_TRUE(server.Tickets().empty());
    EXPECT_FALSE(fs::exists(root.path() / kDetachServer / kServerDetachFileName));

    ASSERT_THAT(service.ForceDrop(ctx_, kDetachServer), IsOk());
    EXPECT_EQ(local.StateOf("/r"), c.after_force_drop);
    // Detach stopped before reaching /z, so its change to detached comes from ForceDrop.
    EXPECT_EQ(local.StateOf("/z"), lifecycle::kDetached);
    EXPECT_TRUE(server.Tickets().empty());
    EXPECT_FALSE(fs::exists(root.path() / kDetachServer));
    ASSERT_EQ(detachments.records.size(), 1u);
    EXPECT_EQ(detachments.records[0].Cause, "forced");
    // All three folders are listed, including /a, which was already detached when ForceDrop began.
    EXPECT_EQ(detachments.records[0].WorkingCopies, (std::vector<std::string>{"/a", "/r", "/z"}));
    // True when ForceDrop itself had to close the record. For "attaching" that gives one call, for
    // /r; a record that began as "abandoned" ends the same way but must not be closed again, so
    // the expected list is empty.
    const bool closed = c.after_force_drop == "abandoned" && c.state != "abandoned";
    EXPECT_EQ(local.abandoned, closed ? std::vector<std::string>{"/r"} : std::vector<std::string>{});
  }
}

// After a completed removal the profile is gone, so only the stored record can tell a repeated
// request from one for an unknown server.
TEST_F(ServerDetachTest, CompletedServerIsGoneForRepeatedRequests) {
  server_.ThenOk(ServiceRevision());
  auto service = Service();
  ASSERT_THAT(service.Detach(ctx_, kDetachServer), IsOk());
  // Succeeds without a ticket, a new record or another notice, as the three counts below confirm.
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), IsOk());
  EXPECT_THAT(service.ForceDrop(ctx_, kDetachServer), IsOk());
  EXPECT_EQ(server_.Tickets().size(), 1u);
  EXPECT_EQ(detachments_.records.size(), 1u);
  EXPECT_EQ(told_.size(), 1u);

  // Reattached since: the record no longer stands for a removal.
  detachments_.records[0].ReattachedAt = clock_->WallNow();
  // With ReattachedAt set, Current returns false, and the provisioner has no profile either, so
  // nothing is left to justify a success.
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsWith("activated client profile is unavailable"));
  EXPECT_THAT(service.ForceDrop(ctx_, kDetachServer), FailsWith("activated client profile is unavailable"));
}

// The removal record has to be stored before the credentials are deleted; otherwise a failure
// between the two would lose both the profile and the trace of what happened to it.
TEST_F(ServerDetachTest, FailuresAfterTheConfirmationKeepWhatTheyMust) {
  // The record cannot be stored: the credentials stay.
  detachments_.failure = base::Error::New("disk full");
  // One answer for each of the two Detach calls. The ForceDrop between them uses none.
  server_.ThenOk(ServiceRevision()).ThenOk(ServiceRevision());
  auto service = Service();
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsWith("persist completed server detach: disk full"));
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
  EXPECT_TRUE(provisioner_.removed.empty());
  // Force skips the server, not the record: when that cannot be stored, the profile stays here
  // too.
  EXPECT_THAT(service.ForceDrop(ctx_, kDetachServer), FailsWith("persist forced server removal: disk full"));
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));

  // The resend after the store recovers is the same ticket.
  detachments_.failure.reset();
  ASSERT_THAT(service.Detach(ctx_, kDetachServer), IsOk());
  const auto sent = server_.Tickets();
  // The first confirmation was not remembered, so the ticket is sent a second time, unchanged.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(v1::MarshalTicket(sent[0]).value(), v1::MarshalTicket(sent[1]).value());
}

// The two error prefixes tell the steps apart: "start detach for" comes from BeginDetach and
// "detach" from the provisioner.
TEST_F(ServerDetachTest, RepositoryDetachFailuresNameTheFolder) {
  local_.Add("/home/u/Docs", lifecycle::kAttached);
  // Belongs to another server, so its folder must not appear in the errors.
  local_.Add("/home/u/Other", lifecycle::kAttached, "other-server");
  provisioner_.detach_failure = base::Error::New("working copy is busy");
  auto service = Service();
  EXPECT_THAT(service.Detach(ctx_, kDetachServer), FailsWith("detach /home/u/Docs: working copy is busy"));
  // The record is already detaching by now, so this goes straight to the provisioner and meets the
  // same failure. ForceDrop does not skip a folder it cannot detach.
  EXPECT_THAT(service.ForceDrop(ctx_, kDetachServer), FailsWith("detach /home/u/Docs: working copy is busy"));
  provisioner_.detach_failure.reset();
  // The begun detach left the record detaching; make it attached again for
  // a store that now refuses to begin one.
  EXPECT_EQ(local_.records[0].State, lifecycle::kDetaching);
  local_.records[0].State = std::string(lifecycle::kAttached);
  local_.begin_failure = base::Error::New("finish or roll back the working-copy conversion before detach");
  EXPECT_THAT(
      Service().Detach(ctx_, kDetachServer),
      FailsWith("start detach for /home/u/Docs: finish or roll back the working-copy conversion before detach"));
  EXPECT_TRUE(server_.Tickets().empty());
  // The intent is written only after all repositories are settled, so these failures leave none
  // behind.
  EXPECT_FALSE(fs::exists(intent_path()));
}

// Separates an option the service cannot do without from the exchange, which it can supply itself.
TEST_F(ServerDetachTest, IncompleteServiceAndMissingClientRefuse) {
  ServerDetachOptions o;
  o.local = &local_;
  o.provisioner = &provisioner_;
  o.profile_root = root_.path();
  // Lacks the detachment records. A missing exchange alone is accepted, as the unwired service
  // below shows.
  ServerDetachService incomplete(std::move(o));
  EXPECT_THAT(incomplete.Detach(ctx_, kDetachServer), FailsWith("server detach service is incomplete"));
  EXPECT_THAT(incomplete.ForceDrop(ctx_, kDetachServer), FailsWith("server detach service is incomplete"));

  // Without an exchange of its own the service builds the control client
  // from the profile; an identity that is no key fails that before any
  // request, and the intent stays for the next attempt.
  auto unwired = Service(/*with_exchange=*/false);
  EXPECT_THAT(unwired.Detach(ctx_, kDetachServer), FailsWith("control identity must be Ed25519"));
  EXPECT_THAT(readServerDetach(root_.path(), profile_), IsOk());
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
}

// Runs the built-in exchange against a real server process, first while it is down and then while
// it is up, and checks the effect from the server's side.
TEST_F(ServerDetachTest, DefaultExchangeDeactivatesOnTheRealServer) {
  server::test::LoopbackServer server(TAVREL_SERVER_BIN, root_.path() / "server-side");
  const fs::path key = server.InitWithClient(kDetachClient);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  // Replaces the placeholder text with the key the server knows. The original stays outside the
  // profile directory, so it is still available after the detach.
  fs::copy_file(key, profile_.IdentityFile, fs::copy_options::overwrite_existing);
  fs::permissions(profile_.IdentityFile, fs::perms::owner_read | fs::perms::owner_write);
  server.WriteKnownHosts(profile_.KnownHosts);
  profile_.Address = "127.0.0.1";
  profile_.SSHPort = server.port();
  // The address and port have changed, so the file and the provisioner's entry are both brought in
  // line with profile_.
  ASSERT_THAT(clientprofile::Store(dir() / clientprofile::kProfileFileName, profile_), IsOk());
  provisioner_.profiles[kDetachServer] = profile_;
  local_.Add("/home/u/Docs", lifecycle::kAttached);
  // Uses the default clock rather than the fixture's fake one, since real time passes while the
  // network is in use.
  const base::Context ctx = base::Context::Background();
  auto service = Service(/*with_exchange=*/false);

  // A server that is down: the repositories are settled, the intent is kept
  // and nothing local is removed.
  const int port = server.port();
  server.Stop();
  auto down = service.Detach(ctx, kDetachServer);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(), ::testing::StartsWith("connect repository control: "));
  // A refused connection has to count as an interrupted transport, the kind of failure after which
  // the same ticket may be sent again.
  EXPECT_TRUE(controlclient::interruptedControlTransport(down.error()));
  EXPECT_EQ(provisioner_.detached, std::vector<std::string>{"/home/u/Docs"});
  ASSERT_THAT(readServerDetach(root_.path(), profile_), IsOk());
  EXPECT_TRUE(detachments_.records.empty());

  // Comes back on the port it had before, because the stored profile still points there.
  ASSERT_NO_FATAL_FAILURE(server.Start(port));
  ASSERT_THAT(service.Detach(ctx, kDetachServer), IsOk());
  EXPECT_FALSE(fs::exists(dir()));
  ASSERT_EQ(detachments_.records.size(), 1u);
  EXPECT_EQ(detachments_.records[0].Cause, kDetachCauseSelf);
  EXPECT_EQ(detachments_.records[0].WorkingCopies, std::vector<std::string>{"/home/u/Docs"});
  EXPECT_EQ(provisioner_.removed, std::vector<std::string>{kDetachServer});
  EXPECT_EQ(told_, std::vector<std::string>{kDetachServer});

  // The server really deactivated the key.
  const fs::path pins = root_.path() / "server-side" / "known_hosts";
  // The detach deleted the profile directory with its known_hosts, so the host key is written out
  // again on the server's side of the root.
  server.WriteKnownHosts(pins);
  auto client = controlclient::Client::New(
      {.Address = "127.0.0.1", .IdentityFile = key.string(), .KnownHosts = pins.string(), .Port = port, .Timeout = {}});
  ASSERT_THAT(client, IsOk());
  // New operation and request IDs make this an unrelated ticket, so the refusal must come from the
  // key and not from a repeated request.
  auto ticket = v1::NewTicketRaw(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(),
                                 v1::kClientDeactivate, kDetachClient, "{}", base::Clock::Real()->WallNow());
  ASSERT_THAT(ticket, IsOk());
  auto refused = client->Exchange(ctx, *ticket);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), controlclient::ErrIdentityRefused())) << refused.error().Message();
}

// Covers where the intent is stored and which contents are accepted as belonging to this
// activation.
TEST_F(ServerDetachTest, IntentPathAndReadingRefuseWhatIsNotThisActivation) {
  clientprofile::Profile bad_client = profile_;
  bad_client.ClientID = "not-a-uuid";
  clientprofile::Profile no_server = profile_;
  no_server.ServerID = "";
  EXPECT_THAT(serverDetachPath("relative/root", profile_), FailsWith("server detach root must be absolute"));
  EXPECT_THAT(serverDetachPath(root_.path(), bad_client), FailsContaining("invalid UUID"));
  EXPECT_THAT(serverDetachPath(root_.path(), no_server), FailsWith("server profile ID is empty"));
  clientprofile::Profile encoded = profile_;
  // The colon is not used as it is in the directory name: its code is hexadecimal 3A, so "nas:2"
  // becomes "nas+3A2".
  encoded.ServerID = "nas:2";
  EXPECT_EQ(serverDetachPath(root_.path(), encoded).value(), root_.path() / "nas+3A2" / "client-deactivate.json");

  auto missing = readServerDetach(root_.path(), profile_);
  ASSERT_FALSE(missing);
  // A missing intent must be recognisable as such, because it means that none was prepared, while
  // an unreadable one has to stop the detach.
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // Prepared without folders, which must be written as an empty array and not left out.
  const v1::Ticket ticket = prepareServerDetach(root_.path(), profile_, {}, clock_->WallNow()).value().Ticket;
  const std::string ticket_json = v1::MarshalTicket(ticket).value();
  EXPECT_EQ(tavrel::testing::ReadFile(intent_path()),
            "{\"server_id\":\"home-nas\",\"ticket\":" + ticket_json + ",\"working_copies\":[]}");
  v1::Ticket other_type = ticket;
  other_type.Type = std::string(v1::kMobilePairing);
  // Right type and client but an unsupported schema, so ticket validation rejects it and not the
  // comparison with the activation.
  v1::Ticket stale_schema = ticket;
  stale_schema.Schema = "tavrel.control/v0";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read back
  };
  // In the first case substr drops the ticket's closing brace so that "note" can be added inside
  // it, which puts unknown keys at both levels of the JSON.
  const std::vector<Case> cases = {
      {"unknown keys ignored",
       R"({"server_id":"home-nas","extra":1,"ticket":)" + ticket_json.substr(0, ticket_json.size() - 1) +
           R"(,"note":"x"},"working_copies":["/a"]})",
       ""},
      {"another server", "{\"server_id\":\"other\",\"ticket\":" + ticket_json + ",\"working_copies\":[]}",
       "server detach intent does not match activation"},
      {"another type",
       "{\"server_id\":\"home-nas\",\"ticket\":" + v1::MarshalTicket(other_type).value() + ",\"working_copies\":[]}",
       "server detach intent does not match activation"},
      {"ticket that does not validate",
       "{\"server_id\":\"home-nas\",\"ticket\":" + v1::MarshalTicket(stale_schema).value() + ",\"working_copies\":[]}",
       "unsupported control schema"},
      {"data after the object", "{\"server_id\":\"home-nas\",\"ticket\":" + ticket_json + "} {}", "json: "},
      {"not an object", "[]", "server detach intent: value is not an object"},
      {"folder that is not a text",
       "{\"server_id\":\"home-nas\",\"ticket\":" + ticket_json + ",\"working_copies\":[1]}",
       "working_copies must hold texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the intent directly, so each case starts from exactly its own text.
    tavrel::testing::WriteFile(intent_path(), c.text);
    auto read = readServerDetach(root_.path(), profile_);
    if (c.error.empty()) {
      ASSERT_THAT(read, IsOk());
      // Equal to the original ticket text, so the unknown "note" was dropped on reading and would
      // not be sent to the server.
      EXPECT_EQ(v1::MarshalTicket(read->Ticket).value(), ticket_json);
      EXPECT_EQ(read->WorkingCopies, std::vector<std::string>{"/a"});
    } else {
      EXPECT_THAT(read, FailsContaining(c.error));
      // prepareServerDetach never writes over an intent it cannot trust.
      EXPECT_THAT(prepareServerDetach(root_.path(), profile_, {}, clock_->WallNow()), FailsContaining(c.error));
      // The refused intent stays byte for byte as it was.
      EXPECT_EQ(tavrel::testing::ReadFile(intent_path()), c.text);
    }
  }
}

// Working copies are the folders a user may still have on disk, so detached and abandoned
// repositories count and deleted ones do not.
TEST(WorkingCopiesOf, KeepsOrderDropsDeletedRepeatsAndBlanks) {
  const auto rec = [](std::string server, std::string path, std::string_view state) {
    LifecycleRecord r;
    r.ServerID = std::move(server);
    r.LocalPath = std::move(path);
    r.State = std::string(state);
    return r;
  };
  const std::vector<LifecycleRecord> records = {
      rec(kDetachServer, "/b", lifecycle::kAttached),   rec(kDetachServer, "/a", lifecycle::kDetached),
      rec(kDetachServer, "/gone", lifecycle::kDeleted), rec("other", "/o", lifecycle::kAttached),
      rec(kDetachServer, "/b", lifecycle::kAbandoned),  rec(kDetachServer, "", lifecycle::kAttaching),
  };
  // From six records two remain: the second "/b" is a repeat, "/gone" is deleted, "/o" belongs to
  // another server and the last has no folder. The order is that of first appearance, not
  // alphabetical.
  EXPECT_EQ(WorkingCopiesOf(records, kDetachServer), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_TRUE(WorkingCopiesOf(records, "nobody").empty());
}

}  // namespace
}  // namespace tavrel::serverdetach
