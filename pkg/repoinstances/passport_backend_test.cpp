// The daemon's passport wiring without a server: the per-ticket transport's
// profile checks and its control clients (seen through the build hook), the
// backend's preconditions, the pending observer and the opener.
#include "pkg/repoinstances/passport_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/control_backend.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::repoinstances::detail::passport_backend_test {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The record and the profile of the fixture share this server ID, and Lookup() matches on it, so a
// test that puts another ID in the record gets no profile at all.
constexpr char kServer[] = "srv-1";
// Must parse as a UUID, because newControlPassportBackend refuses a record whose ID does not;
// BackendPreconditions swaps it out to show that.
constexpr char kRepoID[] = "5b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr char kClient[] = "4d1e7a2b-3c5f-4a6e-9b8d-0c1f2e3d4a5b";
// A second well-formed UUID. A profile or ticket that carries it fails for being another client's
// and not for being malformed, which would give a different fault.
constexpr char kOtherClient[] = "8e2f6b3c-1d4a-4b7e-8c9f-5a6b7c8d9e0f";

// Compares the catalogue key and not the message text. An error that carries no fault, such as a
// plain base::Fail, gives false.
bool HasFault(const base::Error& err, const char* key) {
  const errcat::Fault* f = errcat::Find(err);
  return f != nullptr && f->Spec.Key == errcat::Key(key);
}
// Works on results of different value types: exchanges, profiles, backends and opened managers. A
// success gives false, and r.error() is read after the failure is established.
template <class R>
bool FailsWithFault(const R& r, const char* key) {
  return !r && HasFault(r.error(), key);
}

// A profile that passes validation, so that a test can spoil one field and know that this field
// caused the refusal. The port is 2222 so that changing it to 22 is a real difference.
clientprofile::Profile ValidProfile() {
  clientprofile::Profile p;
  p.Schema = std::string(clientprofile::kSchema);
  p.ServerID = kServer;
  p.Address = "server.example";
  p.ClientID = kClient;
  p.IdentityFile = "/keys/id_ed25519";
  p.KnownHosts = "/keys/known_hosts";
  p.SSHPort = 2222;
  p.ServiceURL = "svn+ssh://server.example/service";
  p.ServiceWC = "/state/service";
  p.RelativeViewPath = "clients/view.json";
  p.CachePath = "/state/cache";
  p.PollInterval = std::chrono::seconds(30);
  return p;
}

// Answers every ticket with a result that echoes it, and records each.
class EchoExchanger final : public controlclient::Exchanger {
 public:
  // Copies the ticket's identifiers into the result, which lets a test tell which ticket an answer
  // belongs to. The lock is there because a transport's exchanges may run side by side.
  base::Result<v1::Result> Exchange(const base::Context&, const v1::Ticket& t) override {
    std::lock_guard lock(mu);
    seen.push_back(t);
    v1::Result r;
    r.OperationID = t.OperationID;
    r.RequestID = t.RequestID;
    r.Type = t.Type;
    r.Status = "ok";
    return r;
  }
  std::mutex mu;
  std::vector<v1::Ticket> seen;
};

// The build hook of a test: each control client it was asked for, with the
// configuration it got.
struct Builds {
  // Counts build attempts, failed ones included, whereas clients grows on success alone. After two
  // good builds and one failed one, configs holds 3 entries and clients 2, so equal indexes match
  // up only until the first failure.
  std::vector<controlclient::Config> configs;
  std::vector<std::shared_ptr<EchoExchanger>> clients;
  std::optional<std::string> fail;  // the build's failure, when set
  // The returned function points back at this object, so Builds must outlive each backend made
  // with it; the fixture keeps it as a member for that reason.
  passportControlBuilder Hook() {
    return [this](const controlclient::Config& c) -> base::Result<std::shared_ptr<controlclient::Exchanger>> {
      // Recorded before the failure check, so a test can see that a build was attempted even when
      // it fails.
      configs.push_back(c);
      if (fail) return base::Fail(*fail);
      clients.push_back(std::make_shared<EchoExchanger>());
      // The list shares ownership with the transport, so the recorded tickets stay readable after
      // the transport has dropped its client.
      return std::shared_ptr<controlclient::Exchanger>(clients.back());
    };
  }
};

class PassportBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record names no identity or known-hosts file, so by default it puts no condition on the
    // profile's files.
    repo_.ID = kRepoID;
    repo_.ServerID = kServer;
    repo_.LocalPath = (tmp_ / "wc").string();
    fs::create_directories(repo_.LocalPath);
  }
  // Reads profile_ at the moment of each call and not when the function is made. Changing or
  // resetting profile_ therefore takes effect on backends that were built earlier, which several
  // tests depend on.
  passportProfileLookup Lookup() {
    return [this](const std::string& id) -> std::optional<clientprofile::Profile> {
      if (!profile_ || id != profile_->ServerID) return std::nullopt;
      return profile_;
    };
  }
  // Draws new operation and request IDs on each call, so two tickets of one client can be told
  // apart by RequestID.
  v1::Ticket Ticket(const std::string& client_id) {
    auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kExpirePassportPath,
                           client_id, v1::PassportExecutionPayload{.RepoID = kRepoID, .Path = "a.txt", .Comment = ""},
                           base::Clock::Real()->WallNow());
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. On failure the caller goes on with an empty ticket.
    EXPECT_THAT(t, IsOk());
    return t ? *t : v1::Ticket{};
  }
  // The transport of a backend built over the current profile.
  std::shared_ptr<passport::ControlSVNBackend> Backend() {
    auto b = newControlPassportBackend(repo_, client::New(client::Options{}), Lookup(), builds_.Hook());
    EXPECT_THAT(b, IsOk());
    // The cast gives access to Transport and the other fields of the concrete backend. It is null
    // when the build failed or the type differs, so callers assert the pointer before use.
    return b ? std::dynamic_pointer_cast<passport::ControlSVNBackend>(*b) : nullptr;
  }

  tavrel::testing::TempDir tmp_;
  config::Repo repo_;
  // What the daemon currently holds for kServer; empty stands for a server without a profile.
  std::optional<clientprofile::Profile> profile_ = ValidProfile();
  Builds builds_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PassportBackendTest, EachTicketGetsItsOwnClientOfTheCurrentProfile) {
  auto b = Backend();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->FenceAcquisitions);
  EXPECT_EQ(b->WC, repo_.LocalPath);
  EXPECT_EQ(b->RepoID, kRepoID);
  EXPECT_EQ(b->ClientID, kClient);
  ASSERT_TRUE(b->Transport);

  const v1::Ticket first = Ticket(kClient);
  const v1::Ticket second = Ticket(kClient);
  auto r1 = b->Transport->Exchange(ctx_, first);
  ASSERT_THAT(r1, IsOk());
  EXPECT_EQ(r1->OperationID, first.OperationID);
  ASSERT_THAT(b->Transport->Exchange(ctx_, second), IsOk());
  // Two exchanges made two configurations, which also shows that building the backend itself
  // created no control client.
  ASSERT_EQ(builds_.configs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const controlclient::Config& c = builds_.configs[i];
    EXPECT_EQ(c.Address, "server.example");
    EXPECT_EQ(c.IdentityFile, "/keys/id_ed25519");
    EXPECT_EQ(c.KnownHosts, "/keys/known_hosts");
    EXPECT_EQ(c.Port, 2222);
    EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
    ASSERT_EQ(builds_.clients[i]->seen.size(), 1u);
  }
  EXPECT_EQ(builds_.clients[0]->seen[0].RequestID, first.RequestID);
  EXPECT_EQ(builds_.clients[1]->seen[0].RequestID, second.RequestID);

  // A ticket of another client is not sent at all.
  auto foreign = b->Transport->Exchange(ctx_, Ticket(kOtherClient));
  // The profile still names kClient, so the mismatch is between ticket and profile. The unchanged
  // count below shows that the refusal comes before a client is built.
  EXPECT_TRUE(FailsWithFault(foreign, "passport.replacement_request_conflict"));
  EXPECT_EQ(builds_.configs.size(), 2u);

  // A failure to build the client is returned as it is.
  builds_.fail = "control client SSH port is invalid";
  EXPECT_THAT(b->Transport->Exchange(ctx_, Ticket(kClient)), FailsWith("control client SSH port is invalid"));
  // Cleared so that the next refusal can come from the missing profile and not from the hook.
  builds_.fail.reset();

  // The profile is read again for every ticket: without it nothing is sent.
  const size_t built = builds_.configs.size();
  profile_.reset();
  EXPECT_TRUE(FailsWithFault(b->Transport->Exchange(ctx_, Ticket(kClient)), "passport.replacement_unavailable"));
  EXPECT_EQ(builds_.configs.size(), built);
}

TEST_F(PassportBackendTest, TheBoundProfileMustStayTheSame) {
  auto b = Backend();
  ASSERT_TRUE(b);
  struct Case {
    const char* name;
    std::function<void(clientprofile::Profile&)> change;
    const char* fault;  // null: the ticket goes through
  };
  // Two kinds of refusal: a valid profile that differs from the bound client, address or port is a
  // conflict, while a profile that fails validation is unavailable. Files are not part of the
  // binding, so they may change as long as the record names none.
  const std::vector<Case> cases = {
      {"unchanged", [](clientprofile::Profile&) {}, nullptr},
      {"other files (the record names none)",
       [](clientprofile::Profile& p) {
         p.IdentityFile = "/other/id";
         p.KnownHosts = "/other/known_hosts";
       },
       nullptr},
      {"other client", [](clientprofile::Profile& p) { p.ClientID = kOtherClient; },
       "passport.replacement_request_conflict"},
      {"other address", [](clientprofile::Profile& p) { p.Address = "elsewhere.example"; },
       "passport.replacement_request_conflict"},
      {"other port", [](clientprofile::Profile& p) { p.SSHPort = 22; }, "passport.replacement_request_conflict"},
      {"invalid", [](clientprofile::Profile& p) { p.IdentityFile = "relative/id"; },
       "passport.replacement_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a valid profile, so that changes do not add up from one case to the
    // next.
    profile_ = ValidProfile();
    c.change(*profile_);
    const size_t before = builds_.configs.size();
    // The ticket carries the current profile's client, so only the binding
    // can refuse it.
    auto r = b->Transport->Exchange(ctx_, Ticket(profile_->ClientID));
    if (c.fault == nullptr) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(builds_.configs.size(), before + 1);
    } else {
      EXPECT_TRUE(FailsWithFault(r, c.fault)) << (r ? "ok" : r.error().Message());
      EXPECT_EQ(builds_.configs.size(), before);
    }
  }
  // This client ID is malformed and also differs from the bound one. The fault is "unavailable"
  // and not a conflict, so validation runs before the comparison with the binding.
  profile_ = ValidProfile();
  profile_->ClientID = "not-a-uuid";
  auto invalid = b->Transport->Exchange(ctx_, Ticket(kClient));
  ASSERT_TRUE(FailsWithFault(invalid, "passport.replacement_unavailable"));
  EXPECT_THAT(invalid, FailsContaining("client profile client ID must be UUID"));
}

TEST_F(PassportBackendTest, RecordFilesPinTheProfilesFiles) {
  struct Case {
    const char* name;
    std::string identity, known_hosts;  // of the record
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"record names none", "", "", true},
      {"record names the profile's", "/keys/id_ed25519", "/keys/known_hosts", true},
      {"other identity", "/other/id_ed25519", "", false},
      {"other known hosts", "", "/other/known_hosts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Used without a binding: clientID and address are empty and port is 0. The accepted cases
    // show that profile() then skips the binding check and compares the record's files alone.
    passportProfileTransport t;
    t.repo = repo_;
    t.repo.SSHIdentityFile = c.identity;
    t.repo.SSHKnownHosts = c.known_hosts;
    t.profiles = Lookup();
    auto p = t.profile();
    if (c.accepted) {
      EXPECT_THAT(p, IsOk());
    } else {
      EXPECT_TRUE(FailsWithFault(p, "passport.replacement_request_conflict"));
    }
    // The backend refuses to be built over such a profile.
    config::Repo r = t.repo;
    auto b = newControlPassportBackend(r, client::New(client::Options{}), Lookup(), builds_.Hook());
    EXPECT_EQ(b.has_value(), c.accepted);
  }
  // First no lookup function, then a lookup that knows no "srv-2": both end as unavailable. A
  // conflict over the server would need a lookup that returns another server's profile.
  passportProfileTransport none;
  none.repo = repo_;
  EXPECT_TRUE(FailsWithFault(none.profile(), "passport.replacement_unavailable"));
  none.profiles = Lookup();
  none.repo.ServerID = "srv-2";
  EXPECT_TRUE(FailsWithFault(none.profile(), "passport.replacement_unavailable"));
}

TEST_F(PassportBackendTest, BackendPreconditions) {
  repo_.ID = "not-a-uuid";
  auto bad_id = newControlPassportBackend(repo_, client::New(client::Options{}), Lookup());
  ASSERT_TRUE(FailsWithFault(bad_id, "passport.replacement_unavailable"));
  // The UUID parser's failure is kept as the fault's cause.
  EXPECT_TRUE(errcat::Find(bad_id.error())->Cause.has_value());
  // Restored so that the following refusals come from the Subversion client and not from the ID.
  repo_.ID = kRepoID;

  // A client that cannot confirm lock receipts.
  auto bare = std::make_shared<passport::testing::ForwardingClient>(client::New(client::Options{}));
  EXPECT_THAT(newControlPassportBackend(repo_, bare, Lookup()),
              FailsWith("SVN client cannot confirm local passport token"));
  // A null client is refused with the same message as one that lacks the capability.
  EXPECT_THAT(newControlPassportBackend(repo_, nullptr, Lookup()),
              FailsWith("SVN client cannot confirm local passport token"));

  profile_.reset();
  EXPECT_TRUE(FailsWithFault(newControlPassportBackend(repo_, client::New(client::Options{}), Lookup()),
                             "passport.replacement_unavailable"));
  // An absent lookup function is treated like a lookup that finds nothing.
  EXPECT_TRUE(FailsWithFault(newControlPassportBackend(repo_, client::New(client::Options{}), nullptr),
                             "passport.replacement_unavailable"));
}

TEST_F(PassportBackendTest, PendingReportsBecomeTheRepositorysIssues) {
  auto state = std::make_shared<ipcserver::RepoState>(nullptr, kRepoID, kServer);
  auto observe = passportPendingObserver(state, repo_);
  repo_.ServerID = "changed-after";  // the observer keeps its own copy
  observe({{"p-1", "a.txt", "2026-01-02T03:04:05Z", "locking"}, {"p-2", "b.txt", "2026-01-02T03:04:06Z", "releasing"}});
  std::vector<contract::v1::PassportIssue> issues = state->Snapshot().PassportIssues;
  ASSERT_EQ(issues.size(), 2u);
  // The line's own ID comes last, after server and repository, so p-1 becomes "passport:srv-1:"
  // followed by kRepoID and ":p-1".
  EXPECT_EQ(issues[0].ID, std::string("passport:") + kServer + ":" + kRepoID + ":p-1");
  EXPECT_EQ(issues[0].Path, "a.txt");
  EXPECT_EQ(issues[0].Since, "2026-01-02T03:04:05Z");
  EXPECT_EQ(issues[0].Phase, "locking");
  EXPECT_EQ(issues[0].Code, "LOCK-2103");
  EXPECT_EQ(issues[0].Message, "passport.replacement_uncertain");
  EXPECT_EQ(issues[1].ID, std::string("passport:") + kServer + ":" + kRepoID + ":p-2");
  EXPECT_EQ(issues[1].Phase, "releasing");

  // A report replaces the whole list, so an empty one removes both earlier issues.
  observe({});
  EXPECT_TRUE(state->Snapshot().PassportIssues.empty());
}

TEST_F(PassportBackendTest, OpenerOpensTheManagerOverTheFencedBackend) {
  auto state = std::make_shared<ipcserver::RepoState>(nullptr, kRepoID, kServer);
  // A stale issue planted beforehand. Without it, the empty list after opening would prove
  // nothing, as the state starts without issues.
  state->SetPassportIssues({{"old", "x.txt", "2026-01-01T00:00:00Z", "locking", "LOCK-2103", "x"}});
  PassportOpenRequest req;
  req.repo = repo_;
  req.client = client::New(client::Options{});
  req.instanceID = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  req.store = tmp_ / "wc" / ".tavrel" / "passports" / "passports.json";
  req.state = state;
  fs::create_directories(req.store.parent_path());

  PassportOpenerDeps deps;
  deps.profiles = Lookup();
  deps.build = builds_.Hook();
  std::vector<reposupervisor::Key> fenced;
  deps.beginMutation = [&](const reposupervisor::Key& k) -> std::function<void()> {
    fenced.push_back(k);
    return [] {};
  };
  // The opener takes its dependencies by value, so the ownership source set on deps further down
  // reaches the second opener and leaves this one as it is.
  passportOpener open = NewPassportOpener(deps);

  auto passports = open(req);
  ASSERT_THAT(passports, IsOk());
  // Opening reports the (empty) list of unfinished intents.
  EXPECT_TRUE(state->Snapshot().PassportIssues.empty());
  // Without an ownership source of the daemon the manager still runs in
  // per-path ownership mode, and owned acquisition cannot confirm an owner.
  base::Status owned = (*passports)->AcquireOwned(ctx_, {(tmp_ / "wc" / "a.txt").string()}, "realm-a");
  EXPECT_TRUE(!owned && HasFault(owned.error(), "passport.path_owner_unavailable"));
  // The failed acquisition left no passport behind.
  EXPECT_TRUE((*passports)->Snapshot().empty());

  // An ownership source of the daemon is asked with the request's client and
  // record.
  int asked = 0;
  deps.ownership = [&](const base::Context&, const std::shared_ptr<client::Client>& c,
                       const config::Repo& r) -> base::Result<passport::OwnershipView> {
    ++asked;
    EXPECT_EQ(c, req.client);
    EXPECT_EQ(r.ID, kRepoID);
    // Reports a.txt with realm-b while the acquisition below asks for realm-a, so it is refused
    // although the observation itself succeeded.
    return passport::OwnershipView{{{"a.txt", "realm-b"}}, {}, std::nullopt};
  };
  auto with_source = NewPassportOpener(deps)(req);
  ASSERT_THAT(with_source, IsOk());
  EXPECT_THAT((*with_source)->AcquireOwned(ctx_, {(tmp_ / "wc" / "a.txt").string()}, "realm-a"),
              FailsContaining("no active edit passport"));
  // One observation for one acquisition; opening the manager asked for none.
  EXPECT_EQ(asked, 1);
  // Neither opening the managers nor the two refused acquisitions built a control client, so no
  // ticket was sent.
  EXPECT_TRUE(builds_.configs.empty());

  // A server without a profile fails the start.
  profile_.reset();
  // Reuses the first opener: its lookup sees the reset profile, because the backend is built anew
  // on each call.
  EXPECT_TRUE(FailsWithFault(open(req), "passport.replacement_unavailable"));
}

}  // namespace
}  // namespace tavrel::repoinstances::detail::passport_backend_test
