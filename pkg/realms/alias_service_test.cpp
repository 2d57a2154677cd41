// The realm service over a scripted control exchanger: the frame of every
// operation, the older-server retry, the alias memory, the owner-label
// cache and the share mutation frame over a recording gate.
#include "pkg/realms/alias_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/publicstate/publicstate.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::realms::detail {
namespace {

namespace v1 = control::v1;
namespace cv1 = contract::v1;
using controlclient::testing::ScriptedExchanger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using publicshares::PublicShareMutation;
using publicshares::PublicShareMutationGate;
using publicshares::WithPublicShareReceipt;

constexpr char kServer[] = "home-nas";
// The ids from here on have the form of UUIDs. For the owner ids this matters, because Resolve
// drops a value that does not parse as one before it asks the server.
constexpr char kRepo[] = "5a8e0d62-2f1c-4b7e-9d3a-6c1f0e2b7a41";
constexpr char kRealm[] = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99";
constexpr char kOwnerA[] = "9d1e7c3a-0b4f-4a2e-8c6d-1f5b3e7a9c20";
constexpr char kOwnerB[] = "e4a7b2c9-6d1f-4e3a-9b8c-7a2d5f1e0c43";
constexpr char kChannel[] = "7f3e9a1b-2c4d-4e5f-8a6b-0c1d2e3f4a5b";
constexpr char kUpload[] = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr char kRequest[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Tests compare these values with the client configurations they record, and change one field at a
// time to see whether the service notices. The session time-out is left at its default for that
// reason.
clientprofile::Profile TestProfile() {
  clientprofile::Profile p;
  p.ServerID = kServer;
  p.Address = "nas.example";
  p.ClientID = controlclient::testing::kClient;
  p.IdentityFile = "/keys/id_ed25519";
  p.KnownHosts = "/keys/known_hosts";
  p.SSHPort = 2222;
  return p;
}

// The failure of an older server's strict decoder, as the SSH exchanger
// reports a non-zero exit.
base::Error RefusedMember(std::string_view member) {
  // The exit is wrapped with %w, so it stays in the cause chain, while the decoder's words are
  // plain text. For "repo_id" the message ends in: json: unknown field "repo_id". The retry rule
  // needs both parts.
  auto exit = sshconv::Failure(sshconv::RemoteExit{1, ""}, "Process exited with status 1");
  return base::Errorf("repository control failed: %w: %s", exit,
                      base::Sprintf("decode payload: json: unknown field %q", member));
}

// A share cache gate that records what the frame asks of it.
class recordingGate final : public PublicShareMutationGate {
 public:
  // The server id is recorded before the failure is considered, so begun also lists attempts that
  // were turned away.
  base::Result<PublicShareMutation> beginMutation(const base::Context& ctx, const std::string& server_id) override {
    std::lock_guard lock(mu);
    begun.push_back(server_id);
    if (fail) return base::Fail(*fail);
    static_cast<void>(ctx);
    // The release runs after beginMutation has returned and dropped its lock, so it takes the
    // mutex itself. It captures the gate by pointer, so the gate must outlive the mutation.
    return PublicShareMutation(epoch, [this] {
      std::lock_guard l(mu);
      ++released;
    });
  }
  bool applyReceipt(const std::string& server_id, const std::string& client_id, uint64_t e,
                    const v1::PublicShareResult& result) override {
    // Recorded whatever the answer will be, so a test can tell a receipt the gate refused from one
    // that did not reach it.
    std::lock_guard lock(mu);
    applied.push_back({server_id, client_id, e, result.ChannelID});
    return accept;
  }

  struct receipt {
    std::string server, client;
    uint64_t epoch;
    std::string channel;
  };
  std::mutex mu;
  // While set, beginMutation fails with this error and hands out no mutation, so nothing is
  // released later.
  std::optional<base::Error> fail;
  // A value other than the default 0, so that a test can see the very epoch of beginMutation come
  // back in applyReceipt.
  uint64_t epoch = 7;
  bool accept = true;
  std::vector<std::string> begun;
  int released = 0;
  std::vector<receipt> applied;
};

class RealmAliasServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { profiles_[kServer] = TestProfile(); }

  // Builds the service with its profile lookup and both transports replaced. The hooks read the
  // fixture's members when they are called, so a test may swap the profile, the exchanger or the
  // fetch step after the service exists. The service must not outlive the fixture.
  std::unique_ptr<RealmAliasService> Service(std::shared_ptr<PublicShareMutationGate> gate = nullptr) {
    return std::make_unique<RealmAliasService>(RealmAliasServiceOptions{
        .profiles = [this](const std::string& id) -> std::optional<clientprofile::Profile> {
          std::lock_guard lock(mu_);
          const auto found = profiles_.find(id);
          if (found == profiles_.end()) return std::nullopt;
          return found->second;
        },
        .shareCache = std::move(gate),
        .control = [this](const controlclient::Config& c) -> base::Result<std::shared_ptr<controlclient::Exchanger>> {
          std::lock_guard lock(mu_);
          // One entry for each client the service asks for, so an empty list proves that a call
          // stopped before it came to a connection.
          configs_.push_back(c);
          return std::shared_ptr<controlclient::Exchanger>(exchanger_);
        },
        .fetchLinks = [this](const base::Context&, const reservationclient::Config& c,
                             const publicstate::Request&) -> base::Result<publicstate::Response> {
          // The step is copied under the lock and run after the lock is gone, so a step may take
          // mu_ itself or call SetProfile without locking the mutex twice.
          std::function<base::Result<publicstate::Response>()> step;
          {
            std::lock_guard lock(mu_);
            fetchConfigs_.push_back(c);
            step = fetch_;
          }
          // An empty std::function throws when called, so FetchAnswers, FetchFails or a step of
          // the test's own must be in place before a fetch reaches this hook.
          return step();
        }});
  }
  void SetProfile(const clientprofile::Profile& p) {
    std::lock_guard lock(mu_);
    profiles_[kServer] = p;
  }
  // The next fetches answer a response bound to (server, client, realm).
  void FetchAnswers(std::string server, std::string client, std::string realm) {
    std::lock_guard lock(mu_);
    // The strings are captured by copy because the parameters are gone when the step runs. The
    // step stays in place and answers each later fetch until it is replaced.
    fetch_ = [=]() -> base::Result<publicstate::Response> {
      publicstate::Response r;
      r.Binding = publicstate::Binding{server, client, realm};
      r.Complete = true;
      return r;
    };
  }
  void FetchFails(base::Error err) {
    std::lock_guard lock(mu_);
    fetch_ = [err]() -> base::Result<publicstate::Response> { return base::Fail(err); };
  }
  // Whether a revoke now asks the server for a state receipt.
  bool RevokeAsksForReceipt(RealmAliasService& s) {
    // The queued result carries no receipt, so this probe leaves the gate's applied list alone
    // whatever the service asked for. It does send a real ticket and passes through the gate,
    // which counts towards later totals.
    exchanger_->ThenOk(ShareResultJSON(""));
    EXPECT_THAT(s.RevokePublicShare(ctx_, kServer, kChannel), IsOk());
    // The payload of the last ticket decides: include_state appears in it when the service holds a
    // valid proof for the current profile.
    return Payloads().back().find("include_state") != std::string::npos;
  }
  // With an empty realm the result has no state_receipt member at all. With a realm the receipt is
  // put in front of the channel id and names that realm, which the service compares with the realm
  // it has proven.
  static std::string ShareResultJSON(std::string_view receipt_realm) {
    std::string receipt;
    if (!receipt_realm.empty()) {
      receipt = base::Sprintf(R"("state_receipt":{"realm_id":"%s","repo_id":"%s","repo_display_name":"Docs"},)",
                              receipt_realm, kRepo);
    }
    return "{" + receipt + R"("channel_id":")" + kChannel + R"(","alias":"team","slug":"docs","state":"active"})";
  }
  std::vector<v1::Ticket> Tickets() { return exchanger_->Tickets(); }
  // Covers the tickets of the present exchanger, so the list starts from nothing after a test
  // replaces exchanger_. A caller that uses back() must have sent at least one ticket.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& t : Tickets()) out.push_back(t.Payload);
    return out;
  }

  // Guards the profiles, the recorded configurations and the fetch step, which the service's hooks
  // and the tests both use.
  std::mutex mu_;
  std::map<std::string, clientprofile::Profile> profiles_;
  std::vector<controlclient::Config> configs_;
  std::vector<reservationclient::Config> fetchConfigs_;
  std::function<base::Result<publicstate::Response>()> fetch_;
  std::shared_ptr<ScriptedExchanger> exchanger_ = std::make_shared<ScriptedExchanger>();
  // The service options carry no clock, so cache lifetimes follow the clock inside ctx_. Advancing
  // this one moves them without waiting. It must be declared before ctx_, whose initializer uses
  // it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::Clock::Real()->WallNow());
  base::Context ctx_ = base::Context::Background(clock_);
};

TEST_F(RealmAliasServiceTest, WithoutAnActivatedProfileNothingIsSent) {
  auto gate = std::make_shared<recordingGate>();
  auto s = Service(gate);
  // The quote inside the id shows that the message prints it escaped, as other\"nas between
  // quotes.
  const std::string other = "other\"nas";
  const std::string expected = "no activated profile for server \"other\\\"nas\"";
  // The calls return different result types, so transform drops the value and leaves a status that
  // fits one list. The errors pass through unchanged.
  const std::vector<std::function<base::Status()>> calls = {
      [&] { return s->Claim(ctx_, other, "team").transform([](auto&&) {}); },
      [&] { return s->Resolve(ctx_, other, {}).transform([](auto&&) {}); },
      [&] { return s->Grant(ctx_, other, kRepo, kRealm, "r").transform([](auto&&) {}); },
      [&] { return s->ListRecipients(ctx_, other, "").transform([](auto&&) {}); },
      [&] { return s->GetPublicBranding(ctx_, other).transform([](auto&&) {}); },
      [&] { return s->SetEditingPolicy(ctx_, other, kRepo, "free").transform([](auto&&) {}); },
      [&] {
        return s->Request(ctx_, cv1::LockReleaseRequestPayload{other, kRepo, "a.txt", "opaquelocktoken:1"})
            .transform([](auto&&) {});
      },
      [&] { return s->ListUploadChannels(ctx_, other, kRepo).transform([](auto&&) {}); },
      [&] { return s->ListShelf(ctx_, other, kChannel).transform([](auto&&) {}); },
      [&] { return s->ListPublicSharesWithInvitations(ctx_, other, kRepo).transform([](auto&&) {}); },
      [&] { return s->RevokePublicShare(ctx_, other, kChannel).transform([](auto&&) {}); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const base::Status st = calls[i]();
    // Must be fatal: reading error() from a result that holds a value is undefined. The index
    // tells which call of the list went wrong.
    ASSERT_FALSE(st.has_value()) << i;
    EXPECT_EQ(st.error().Message(), expected) << i;
  }
  // Kept out of the list because the interface blob reports a missing profile in words of its own.
  EXPECT_THAT(s->GUIBlob(ctx_, other, std::nullopt), FailsWith("no active profile"));
  EXPECT_TRUE(configs_.empty());
  EXPECT_TRUE(Tickets().empty());
  // The share mutation waited for the gate, then let it go.
  EXPECT_EQ(gate->begun, std::vector<std::string>{other});
  // Of the calls above, RevokePublicShare is the one share mutation. It entered the gate before
  // the profile was looked up, so the failed lookup must still release it, or later mutations
  // could be left waiting.
  EXPECT_EQ(gate->released, 1);
}

TEST_F(RealmAliasServiceTest, EveryCallIsOneFreshTicketOverAFreshClient) {
  auto s = Service();
  // Scripted answers are used up in the order they are queued: the first goes to Claim, the second
  // to SetVisibility.
  exchanger_->ThenOk(R"({"alias":"team.nas"})").ThenOk(R"({"visibility":"listed"})");
  EXPECT_EQ(s->Claim(ctx_, kServer, "  Team.NAS ").value(), "team.nas");
  EXPECT_EQ(s->SetVisibility(ctx_, kServer, "listed").value(), "listed");

  // Two calls gave two configurations, so a client is not kept from one operation to the next.
  ASSERT_EQ(configs_.size(), 2u);
  for (const auto& c : configs_) {
    EXPECT_EQ(c.Address, "nas.example");
    EXPECT_EQ(c.IdentityFile, "/keys/id_ed25519");
    EXPECT_EQ(c.KnownHosts, "/keys/known_hosts");
    EXPECT_EQ(c.Port, 2222);
    // Control operations get 30 seconds; the public-links fetch is given 90 in a later test.
    EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  }
  const auto tickets = Tickets();
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].Type, "CLAIM_REALM_ALIAS");
  // The alias goes out as the caller wrote it; the server normalizes.
  EXPECT_EQ(tickets[0].Payload, R"({"alias":"  Team.NAS "})");
  EXPECT_EQ(tickets[0].ClientID, controlclient::testing::kClient);
  EXPECT_EQ(tickets[1].Type, "SET_REALM_DIRECTORY_VISIBILITY");
  EXPECT_EQ(tickets[1].Payload, R"({"visibility":"listed"})");
  std::set<std::string> ids;
  for (const auto& t : tickets) {
    EXPECT_THAT(base::Uuid::Parse(t.OperationID), IsOk());
    EXPECT_THAT(base::Uuid::Parse(t.RequestID), IsOk());
    ids.insert(t.OperationID);
    ids.insert(t.RequestID);
  }
  // Two tickets with an operation id and a request id each make four. The set drops duplicates, so
  // a reused id would leave three or fewer.
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(RealmAliasServiceTest, RefusalsAndMalformedResultsAreFailures) {
  auto s = Service();
  // Six answers for the six calls below, in the same order. Adding or moving a call shifts the
  // rest of the script.
  exchanger_->ThenError("REALM-1204", "alias is taken")
      .Then([](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
        // A result marked as an error but without a code or text, so the service has nothing to
        // append to its message.
        v1::Result r = controlclient::testing::OkResult(t, "");
        r.Status = "error";
        return r;
      })
      .ThenOk("")
      .ThenOk(R"({"alias":"team","extra":1})")
      .ThenFail(controlclient::testing::ConnectRefused())
      .ThenOk(R"({"realm_id":")" + std::string(kRealm) + R"(","version":"","data":"{}"})");
  EXPECT_THAT(s->Claim(ctx_, kServer, "team"),
              FailsWith("server rejected identity request: REALM-1204: alias is taken"));
  auto bare = s->Claim(ctx_, kServer, "team");
  ASSERT_FALSE(bare);
  // Compared in full, so that no colon or blank is left behind where the code and the text would
  // stand.
  EXPECT_EQ(bare.error().Message(), "server rejected identity request");
  // An accepted result with an empty payload is a failure, not an empty alias. The next answer
  // fails for the opposite reason: it has a member that the strict decoder does not know.
  EXPECT_THAT(s->Claim(ctx_, kServer, "team"), FailsWith("payload is required"));
  EXPECT_THAT(s->Claim(ctx_, kServer, "team"), FailsWith("json: unknown field \"extra\""));
  auto down = s->Claim(ctx_, kServer, "team");
  ASSERT_FALSE(down);
  // The transport failure must stay recognizable after the service has passed it on, so the check
  // looks at its kind and not at its words.
  EXPECT_TRUE(controlclient::interruptedControlTransport(down.error()));
  // This JSON decodes well, but its version is empty. A later write has to name the version it
  // replaces, so a blob without one is refused.
  EXPECT_THAT(s->GUIBlob(ctx_, kServer, std::nullopt), FailsWith("unversioned GUI blob"));
  // A refused claim is not remembered.
  s->ProjectAlias(kServer, kRealm, "");
  // The first view makes the realm known and the second would show an alias if one had been kept
  // for it.
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, ""), "");
}

TEST_F(RealmAliasServiceTest, InterfaceBlobReadsAndWrites) {
  auto s = Service();
  const std::string version = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // Both answers name the same version. The second one adds the conflict mark, which is how the
  // server tells that a write did not match the stored version.
  exchanger_->ThenOk(R"({"realm_id":")" + std::string(kRealm) + R"(","version":")" + version + R"(","data":"{}"})")
      .ThenOk(R"({"realm_id":")" + std::string(kRealm) + R"(","version":")" + version +
              R"(","data":"{}","conflict":true})");
  auto read = s->GUIBlob(ctx_, kServer, std::nullopt);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Version, version);
  // Expects no earlier version although one exists. The conflict arrives as a successful result
  // with Conflict set, so a caller must look at the flag and not just at the status.
  auto written = s->GUIBlob(ctx_, kServer, cv1::Write{"", "{\"tabs\":1}"});
  ASSERT_THAT(written, IsOk());
  EXPECT_TRUE(written->Conflict);
  const auto tickets = Tickets();
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].Type, "GET_GUI_BLOB");
  // A read has no arguments but still sends an empty object. For the write below, the empty
  // expected version goes out as a member of its own and is not dropped.
  EXPECT_EQ(tickets[0].Payload, "{}");
  EXPECT_EQ(tickets[1].Type, "SET_GUI_BLOB");
  EXPECT_EQ(tickets[1].Payload, R"({"expected":"","data":"{\"tabs\":1}"})");
}

TEST(InvitationListingUnsupportedTest, OnlyAnOlderServersRefusalOfTheOption) {
  auto refusal = RefusedMember("include_invitations");
  struct row {
    const char* name;
    base::Error err;
    bool want;
  };
  // The answer is true when three things hold: a non-zero remote exit in the cause chain, text
  // that names include_invitations, and no cancellation or deadline among the causes. Each false
  // row breaks one of them and keeps the others, and the second row shows that further wrapping
  // does no harm.
  const std::vector<row> rows = {
      {"older server", refusal, true},
      {"wrapped again", base::Errorf("list: %w", refusal), true},
      {"another member", RefusedMember("repo_id"), false},
      {"same text without an exit",
       base::Error::New("repository control failed: json: unknown field \"include_invitations\""), false},
      {"exit status zero",
       base::Errorf("repository control failed: %w: %s", sshconv::Failure(sshconv::RemoteExit{0, ""}, "exit 0"),
                    "json: unknown field \"include_invitations\""),
       false},
      {"cancelled", base::Error::WithCauses(refusal.Message(), {refusal, base::ErrCanceled()}), false},
      {"deadline", base::Error::WithCauses(refusal.Message(), {refusal, base::ErrDeadlineExceeded()}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(invitationListingUnsupported(r.err), r.want) << r.name;
}

TEST_F(RealmAliasServiceTest, AnOlderServerGetsExactlyOneMoreListingWithoutInvitations) {
  auto s = Service();
  const std::string shares =
      R"({"shares":[{"channel_id":")" + std::string(kChannel) + R"(","repo_id":")" + kRepo +
      R"(","alias":"team","slug":"docs","state":"active","source_root":"/","object_map":[],"updated_at":"2026-03-01T10:00:00Z"}]})";
  const std::string channels = R"({"channels":[]})";
  // The calls read ctx_ and exchanger_ when they run, so one row can be used for the three
  // scenarios of the loop below.
  struct row {
    const char* name;
    std::function<base::Status()> call;
    std::string answer;
    std::string first, second;
  };
  // The expected payloads of a row differ in include_invitations alone, so the retry must ask for
  // the same repository.
  const std::vector<row> rows = {
      {"upload channels", [&] { return s->ListUploadChannels(ctx_, kServer, kRepo).transform([](auto&&) {}); },
       channels, std::string(R"({"include_invitations":true,"authority_repo_id":")") + kRepo + "\"}",
       std::string(R"({"authority_repo_id":")") + kRepo + "\"}"},
      {"public shares",
       [&] { return s->ListPublicSharesWithInvitations(ctx_, kServer, kRepo).transform([](auto&&) {}); }, shares,
       std::string(R"({"include_invitations":true,"repo_id":")") + kRepo + "\"}",
       std::string(R"({"repo_id":")") + kRepo + "\"}"},
  };
  for (const auto& r : rows) {
    // A fresh exchanger for each scenario starts the ticket list at zero. The service picks it up
    // because its control hook reads exchanger_ on each call.
    exchanger_ = std::make_shared<ScriptedExchanger>();
    exchanger_->ThenFail(RefusedMember("include_invitations")).ThenOk(r.answer);
    ASSERT_THAT(r.call(), IsOk()) << r.name;
    // ElementsAre fixes the number as well as the order: the attempt with the option, then the one
    // without it, and no third.
    EXPECT_THAT(Payloads(), ElementsAre(r.first, r.second)) << r.name;

    // Any other failure, and a first attempt whose caller gave up, are
    // final.
    exchanger_ = std::make_shared<ScriptedExchanger>();
    // The remote command failed here too, but its text does not name the option, so the single
    // ticket below shows that a failed exit alone brings no retry.
    exchanger_->ThenFail(controlclient::testing::ExitedWithFailure());
    EXPECT_THAT(r.call(), FailsContaining("control ticket rejected")) << r.name;
    EXPECT_EQ(Tickets().size(), 1u) << r.name;

    auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
    exchanger_ = std::make_shared<ScriptedExchanger>();
    // The context is cancelled while the first attempt runs, and the answer is the refusal that
    // would normally bring a retry. What stops the second ticket is thus the state of the caller's
    // context and not the error.
    exchanger_->Then([&cancel](const base::Context&, const v1::Ticket&) -> base::Result<v1::Result> {
      cancel();
      return base::Fail(RefusedMember("include_invitations"));
    });
    base::Context saved = ctx_;
    // The row's call uses ctx_, so the cancelled context is put in its place for one call. It must
    // be restored afterwards, or the next row would start out cancelled.
    ctx_ = cancelled;
    // The caller gets the first refusal back, not an error made from the cancellation.
    EXPECT_THAT(r.call(), FailsContaining("include_invitations")) << r.name;
    ctx_ = saved;
    EXPECT_EQ(Tickets().size(), 1u) << r.name;
  }
}

TEST_F(RealmAliasServiceTest, ListingsCarryWhatTheServerSaid) {
  auto s = Service();
  // Four answers for four different operations, in the order of the calls below: shares,
  // quarantine list, quarantined upload, recipients.
  exchanger_
      ->ThenOk(
          R"({"can_manage_invitations":true,"shares":[{"invitation_message":"hi","channel_id":")" +
          std::string(kChannel) + R"(","repo_id":")" + kRepo +
          R"(","alias":"team","slug":"docs","state":"active","source_root":"/docs","recipients":["a@example.org"],"password_protected":true,"object_map":[{"public_id":"p1","repo_path":"docs/a.txt","display_name":"a.txt","size":3}],"updated_at":"2026-03-01T10:00:00Z"}]})")
      .ThenOk(R"({"items":[]})")
      .ThenOk(std::string(R"({"upload_id":")") + kUpload +
              R"(","original_name":"scan.pdf","payload":"AAEC/w==","remaining_hours":5})")
      .ThenOk(R"({"recipients":[]})");
  auto listed = s->ListPublicSharesWithInvitations(ctx_, kServer, kRepo);
  ASSERT_THAT(listed, IsOk());
  EXPECT_TRUE(listed->CanManageInvitations);
  ASSERT_TRUE(listed->Shares.has_value());
  ASSERT_EQ(listed->Shares->size(), 1u);
  const cv1::PublicShareSummary& share = listed->Shares->front();
  EXPECT_EQ(share.InvitationMessage, "hi");
  EXPECT_EQ(share.Recipients, std::vector<std::string>{"a@example.org"});
  EXPECT_TRUE(share.PasswordProtected);
  // The listing does not say which server it came from, and the service does not fill it in. Lock
  // release answers differ: there the server id is set.
  EXPECT_TRUE(share.ServerID.empty());
  ASSERT_TRUE(share.ObjectMap.has_value());
  ASSERT_EQ(share.ObjectMap->size(), 1u);
  // The size is optional, so the comparison checks that it is present as well as that it is 3.
  EXPECT_EQ(share.ObjectMap->front().Size, std::optional<int64_t>(3));

  auto quarantine = s->ListQuarantine(ctx_, kServer);
  ASSERT_THAT(quarantine, IsOk());
  // An empty list that was sent is kept apart from a missing one: Items must hold a value and that
  // value must be empty. Purged was not sent at all and simply reads as empty.
  ASSERT_TRUE(quarantine->Items.has_value());
  EXPECT_TRUE(quarantine->Items->empty());
  EXPECT_TRUE(quarantine->Purged.empty());

  auto fetched = s->FetchQuarantine(ctx_, kServer, kUpload);
  ASSERT_THAT(fetched, IsOk());
  ASSERT_TRUE(fetched->Payload.has_value());
  // The payload travels as base64, and AAEC/w== stands for the bytes 0, 1, 2 and 255. The length 4
  // is needed because a string built from the literal alone would end at the leading zero byte.
  EXPECT_EQ(fetched->Payload->bytes, std::string("\x00\x01\x02\xff", 4));

  EXPECT_THAT(s->ListRecipients(ctx_, kServer, ""), IsOk());
  // An empty repository id is left out of the payload instead of being sent as an empty string.
  EXPECT_EQ(Payloads().back(), "{}");
}

TEST_F(RealmAliasServiceTest, AConfirmedAliasStandsInForAViewWithoutOne) {
  auto s = Service();
  // Before any view the realm is unknown: the claim is answered but not
  // remembered.
  exchanger_->ThenOk(R"({"alias":"early"})");
  EXPECT_EQ(s->Claim(ctx_, kServer, "early").value(), "early");
  // This is the first view, and it is what ties the server to kRealm. The claim above came too
  // early to be stored under a realm.
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, ""), "");

  exchanger_->ThenOk(R"({"alias":"team"})");
  EXPECT_EQ(s->Claim(ctx_, kServer, "team").value(), "team");
  // The claim came after the view, so its alias is stored for kRealm and fills in for a view that
  // has none.
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, ""), "team");
  // An alias in the view wins over the remembered one and replaces it, which is why the next line
  // gives "other" and no longer "team".
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, "other"), "other");
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, ""), "other");
  // Another realm on the same server starts without an alias, and the
  // first realm's alias is kept for it.
  const std::string realm2 = "8b7a6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d";
  // The memory is keyed by realm as well as by server. Showing the second realm must neither
  // borrow the alias of the first nor erase it.
  EXPECT_EQ(s->ProjectAlias(kServer, realm2, ""), "");
  EXPECT_EQ(s->ProjectAlias(kServer, kRealm, ""), "other");
  // The same realm id under another server id is a separate entry, so nothing carries over.
  EXPECT_EQ(s->ProjectAlias("elsewhere", kRealm, ""), "");
}

TEST_F(RealmAliasServiceTest, OwnerLabelsAreAskedOnceInFiveMinutes) {
  auto s = Service();
  // No UUID: nothing to ask.
  EXPECT_THAT(s->Resolve(ctx_, kServer, {"legacy-owner", ""}).value(), IsEmpty());
  // The result is an empty success, reached without a ticket because none of the ids was left to
  // ask for.
  EXPECT_TRUE(Tickets().empty());

  // The server knows only A.
  exchanger_->ThenOk(std::string(R"({"labels":{")") + kOwnerA + R"(":"alice"}})");
  // "junk" is filtered out before sending, and B is missing from the result because the server
  // gave no label for it. An id without a label is not an error.
  EXPECT_THAT(s->Resolve(ctx_, kServer, {kOwnerA, "junk", kOwnerB}).value(), ElementsAre(Pair(kOwnerA, "alice")));
  // The ids go out in the caller's order with the unusable one removed.
  EXPECT_EQ(Payloads().back(), std::string(R"({"owner_ids":[")") + kOwnerA + R"(",")" + kOwnerB + R"("]})");

  // Within the lifetime only B is asked again; a failure leaves the cache.
  clock_->Advance(std::chrono::minutes(2));
  exchanger_->ThenFail(controlclient::testing::ConnectRefused());
  // The call fails as a whole although A's label was in the cache; a partial answer is not
  // returned. A remains cached, as the next successful call shows.
  EXPECT_FALSE(s->Resolve(ctx_, kServer, {kOwnerA, kOwnerB}).has_value());
  EXPECT_EQ(Payloads().back(), std::string(R"({"owner_ids":[")") + kOwnerB + R"("]})");
  exchanger_->ThenOk(std::string(R"({"labels":{")") + kOwnerB + R"(":"bob"}})");
  EXPECT_THAT(s->Resolve(ctx_, kServer, {kOwnerA, kOwnerB}).value(),
              UnorderedElementsAre(Pair(kOwnerA, "alice"), Pair(kOwnerB, "bob")));
  // The first question, the failed one and its repetition make three. The later check against the
  // same number proves that no further ticket was sent.
  EXPECT_EQ(Tickets().size(), 3u);

  // Both cached: no ticket, until the renewed entry expires.
  clock_->Advance(std::chrono::minutes(4));
  // Minute 6 of the test. A was answered at minute 0, so by its own age it would be past five
  // minutes. It is still served because the successful answer at minute 2 renewed the labels
  // already held along with B's.
  EXPECT_THAT(s->Resolve(ctx_, kServer, {kOwnerB, kOwnerA}).value(),
              UnorderedElementsAre(Pair(kOwnerA, "alice"), Pair(kOwnerB, "bob")));
  EXPECT_EQ(Tickets().size(), 3u);
  // Minute 7 is exactly five minutes after the renewal at minute 2. The lifetime does not include
  // its last instant, so both labels have run out and both ids are asked again.
  clock_->Advance(std::chrono::minutes(1));
  exchanger_->ThenOk(std::string(R"({"labels":{")") + kOwnerA + R"(":"alice2"}})");
  // B is missing from the new answer, and its expired label "bob" must not come back from the
  // cache.
  EXPECT_THAT(s->Resolve(ctx_, kServer, {kOwnerA, kOwnerB}).value(), ElementsAre(Pair(kOwnerA, "alice2")));
  EXPECT_EQ(Payloads().back(), std::string(R"({"owner_ids":[")") + kOwnerA + R"(",")" + kOwnerB + R"("]})");
}

TEST_F(RealmAliasServiceTest, PolicyAndLockReleaseAnswersAreTheServers) {
  auto s = Service();
  // The %s takes the state, so one text serves the three lock release answers below.
  const std::string answer =
      std::string(R"({"request_id":")") + kRequest + R"(","repo_id":")" + kRepo +
      R"(","path":"docs/a.txt","observed_lock_id":"opaquelocktoken:1","state":"%s","expires_at":"2026-03-02T10:00:00Z"})";
  exchanger_->ThenOk(std::string(R"({"repo_id":")") + kRepo + R"(","policy":"lock_required"})")
      .ThenOk(std::string(R"({"repo_id":")") + kRepo + R"(","policy":""})")
      .ThenOk(base::Sprintf(answer, "pending"))
      .ThenOk(base::Sprintf(answer, "accepted"))
      .ThenOk(base::Sprintf(answer, "dismissed"));
  EXPECT_EQ(s->SetEditingPolicy(ctx_, kServer, kRepo, "lock_required").value(), "lock_required");
  // The caller asks for "free" and the server reports that policy as an empty string. The service
  // returns the server's word and not the one that was requested.
  EXPECT_EQ(s->SetEditingPolicy(ctx_, kServer, kRepo, "free").value(), "");

  auto requested = s->Request(ctx_, cv1::LockReleaseRequestPayload{kServer, kRepo, "docs/a.txt", "opaquelocktoken:1"});
  ASSERT_THAT(requested, IsOk());
  // The answer holds no role. The service sets it by the operation: whoever sends the request is
  // the requester, and whoever accepts or dismisses it is the holder.
  EXPECT_EQ(requested->Role, "requester");
  EXPECT_EQ(requested->State, "pending");
  // The server id is not in the answer either and comes from the caller's payload.
  EXPECT_EQ(requested->ServerID, kServer);
  EXPECT_EQ(requested->RequestID, kRequest);
  // The answer has no creation time, and the field stays empty instead of being filled with the
  // local time.
  EXPECT_TRUE(requested->CreatedAt.empty());
  auto accepted = s->Accept(ctx_, cv1::LockReleaseDecisionPayload{kServer, kRequest});
  ASSERT_THAT(accepted, IsOk());
  EXPECT_EQ(accepted->Role, "holder");
  EXPECT_EQ(accepted->State, "accepted");
  auto dismissed = s->Dismiss(ctx_, cv1::LockReleaseDecisionPayload{kServer, kRequest});
  ASSERT_THAT(dismissed, IsOk());
  EXPECT_EQ(dismissed->Role, "holder");
  EXPECT_EQ(dismissed->State, "dismissed");

  const auto tickets = Tickets();
  ASSERT_EQ(tickets.size(), 5u);
  // Tickets 0 and 1 belong to the two policy changes, so the lock release tickets start at index
  // 2.
  EXPECT_EQ(tickets[2].Type, "REQUEST_LOCK_RELEASE");
  // The server id of the caller's payload selects the profile and is not sent on to the server.
  EXPECT_EQ(tickets[2].Payload, std::string(R"({"repo_id":")") + kRepo +
                                    R"(","path":"docs/a.txt","observed_lock_id":"opaquelocktoken:1"})");
  EXPECT_EQ(tickets[3].Type, "ACCEPT_LOCK_RELEASE");
  EXPECT_EQ(tickets[4].Type, "DISMISS_LOCK_RELEASE");
  EXPECT_EQ(tickets[4].Payload, std::string(R"({"request_id":")") + kRequest + "\"}");
}

// ---- the share mutation frame ----

cv1::PublicShareDeclaration Declaration() {
  cv1::PublicShareDeclaration d;
  d.RepoID = kRepo;
  d.SourceRoot = "docs";
  d.Slug = "docs";
  // An empty list, not a missing one: the expected payloads below contain "object_map":[] because
  // of it.
  d.ObjectMap = std::vector<cv1::PublicShareObject>{};
  return d;
}

TEST_F(RealmAliasServiceTest, WithoutAProvenServerMutationsAskForNoReceipt) {
  struct row {
    const char* name;
    bool gate;
  };
  // Either reason alone is enough: with no cache there is nobody to take a receipt, and with a
  // cache but no accepted fetch the server is not known to support one.
  for (const row r : {row{"no share cache", false}, row{"no public-links proof", true}}) {
    exchanger_ = std::make_shared<ScriptedExchanger>();
    // Created for both rows, although the first does not pass it to the service. Its counters can
    // then be checked at zero as well.
    auto gate = std::make_shared<recordingGate>();
    auto s = Service(r.gate ? gate : nullptr);
    // The answers carry receipts that were not asked for. They must be ignored, so neither the
    // gate nor the caller's flag may change.
    exchanger_->ThenOk(ShareResultJSON(kRealm)).ThenOk(ShareResultJSON(kRealm)).ThenOk(ShareResultJSON(kRealm));
    auto [flagged, flag] = WithPublicShareReceipt(ctx_);
    auto created = s->CreatePublicShare(flagged, kServer, Declaration());
    ASSERT_THAT(created, IsOk()) << r.name;
    EXPECT_EQ(created->ChannelID, kChannel);
    EXPECT_THAT(s->UpdatePublicShare(flagged, kServer, kChannel, Declaration(), true), IsOk()) << r.name;
    EXPECT_THAT(s->DeletePublicShare(flagged, kServer, kChannel), IsOk()) << r.name;
    // None of the three payloads has include_state. The update sends keep_password because the
    // call passes true; with false the member is left out, as a later test shows.
    EXPECT_THAT(
        Payloads(),
        ElementsAre(std::string(R"({"repo_id":")") + kRepo + R"(","source_root":"docs","slug":"docs","object_map":[]})",
                    std::string(R"({"channel_id":")") + kChannel + R"(","keep_password":true,"repo_id":")" + kRepo +
                        R"(","source_root":"docs","slug":"docs","object_map":[]})",
                    std::string(R"({"channel_id":")") + kChannel + "\"}"))
        << r.name;
    EXPECT_FALSE(flag->load()) << r.name;
    EXPECT_TRUE(gate->applied.empty()) << r.name;
    // Each of the three mutations enters and leaves the gate even when no receipt is involved, so
    // a missing proof does not let them pass the gate by.
    EXPECT_EQ(gate->released, r.gate ? 3 : 0) << r.name;
  }
}

TEST_F(RealmAliasServiceTest, AMutationThatCannotEnterTheGateSendsNothing) {
  auto gate = std::make_shared<recordingGate>();
  // Stands for a caller who gave up while waiting. The error must reach the caller recognizable as
  // a cancellation.
  gate->fail = base::ErrCanceled();
  auto s = Service(gate);
  auto revoked = s->RevokePublicShare(ctx_, kServer, kChannel);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(base::Is(revoked.error(), base::ErrCanceled()));
  // The gate comes before the connection, so a mutation that is not let in does not even build a
  // client.
  EXPECT_TRUE(configs_.empty());
  // No mutation was handed out, so there is nothing to release.
  EXPECT_EQ(gate->released, 0);
}

TEST_F(RealmAliasServiceTest, ReceiptsAreAskedOnlyWhileTheProofHoldsForTheCurrentProfile) {
  auto gate = std::make_shared<recordingGate>();
  auto s = Service(gate);
  // The binding names the same server and client as the profile. Such a fetch is accepted and
  // proves kRealm as the realm for later receipts.
  FetchAnswers(kServer, controlclient::testing::kClient, kRealm);
  ASSERT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), IsOk());
  ASSERT_EQ(fetchConfigs_.size(), 1u);
  EXPECT_EQ(fetchConfigs_[0].Timeout, std::chrono::seconds(90));
  EXPECT_EQ(fetchConfigs_[0].Port, 2222);

  // A receipt of the proven realm is applied and the caller's flag set.
  exchanger_->ThenOk(ShareResultJSON(kRealm));
  auto [flagged, flag] = WithPublicShareReceipt(ctx_);
  ASSERT_THAT(s->UpdatePublicShare(flagged, kServer, kChannel, Declaration(), false), IsOk());
  // With a valid proof the payload gains include_state. The call passes false for the password
  // option, so keep_password is absent.
  EXPECT_EQ(Payloads().back(), std::string(R"({"channel_id":")") + kChannel + R"(","include_state":true,"repo_id":")" +
                                   kRepo + R"(","source_root":"docs","slug":"docs","object_map":[]})");
  ASSERT_EQ(gate->applied.size(), 1u);
  EXPECT_EQ(gate->applied[0].server, kServer);
  EXPECT_EQ(gate->applied[0].client, controlclient::testing::kClient);
  // The 7 is the gate's epoch: the service hands back the one it got from beginMutation, so the
  // gate can tell which of its states the receipt belongs to.
  EXPECT_EQ(gate->applied[0].epoch, 7u);
  EXPECT_EQ(gate->applied[0].channel, kChannel);
  EXPECT_TRUE(flag->load());

  // A receipt of another realm, or one the cache refuses, is ignored.
  exchanger_->ThenOk(ShareResultJSON("8b7a6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d"));
  auto [other, other_flag] = WithPublicShareReceipt(ctx_);
  ASSERT_THAT(s->RevokePublicShare(other, kServer, kChannel), IsOk());
  // Still the one receipt from before: the realm is compared first, and a receipt of another realm
  // does not reach the gate.
  EXPECT_EQ(gate->applied.size(), 1u);
  EXPECT_FALSE(other_flag->load());
  gate->accept = false;
  exchanger_->ThenOk(ShareResultJSON(kRealm));
  auto [refused, refused_flag] = WithPublicShareReceipt(ctx_);
  ASSERT_THAT(s->DeletePublicShare(refused, kServer, kChannel), IsOk());
  // This receipt names the proven realm, so the gate was asked and the count rose to 2. Its
  // refusal leaves the flag false, but the deletion itself still succeeds.
  EXPECT_EQ(gate->applied.size(), 2u);
  EXPECT_FALSE(refused_flag->load());
  // The update, the revocation and the deletion are released whether their receipt was applied,
  // ignored or refused.
  EXPECT_EQ(gate->released, 3);

  // Any change of the profile, even its session time-out, ends the proof
  // until the next accepted fetch.
  clientprofile::Profile changed = TestProfile();
  // A field that has no part in the identity of server or client, chosen to show that the proof
  // belongs to the whole profile.
  changed.SessionTimeout = std::chrono::minutes(5);
  SetProfile(changed);
  EXPECT_FALSE(RevokeAsksForReceipt(*s));
  // The answering step set at the start is still in place, so this fetch succeeds and binds a new
  // proof to the changed profile.
  ASSERT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), IsOk());
  EXPECT_TRUE(RevokeAsksForReceipt(*s));

  // A server that no longer knows the request loses its proof.
  FetchFails(base::Errorf("fetch: %w", reservationclient::ErrPublicLinksUnsupported()));
  auto unsupported = s->FetchPublicLinks(ctx_, kServer, publicstate::Request{});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(base::Is(unsupported.error(), reservationclient::ErrPublicLinksUnsupported()));
  // The profile has not changed since the last proof, so the loss comes from the failed fetch
  // alone.
  EXPECT_FALSE(RevokeAsksForReceipt(*s));
}

TEST_F(RealmAliasServiceTest, AFetchAcrossAnotherActivationOrForAnotherIdentityIsRefused) {
  auto s = Service(std::make_shared<recordingGate>());
  FetchAnswers(kServer, controlclient::testing::kClient, kRealm);
  // Sets up a valid proof first, so that the refusals below can be checked for whether they
  // disturb it.
  ASSERT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), IsOk());
  const std::string mismatch = "public link state activation changed or response identity mismatch";

  // The SSH port changes while the fetch runs: refused, the old proof kept.
  {
    std::lock_guard lock(mu_);
    // The step changes the profile while the fetch is under way. The service must therefore
    // compare the profile it started with against the one in force when the answer arrives.
    fetch_ = [this]() -> base::Result<publicstate::Response> {
      clientprofile::Profile moved = TestProfile();
      moved.SSHPort = 2223;
      profiles_[kServer] = moved;
      publicstate::Response r;
      // The identity in the response is the expected one, so the port alone accounts for the
      // refusal.
      r.Binding = publicstate::Binding{kServer, controlclient::testing::kClient, kRealm};
      return r;
    };
  }
  EXPECT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), FailsWith(mismatch));
  SetProfile(TestProfile());
  // With the first profile back in force, its earlier proof holds again. Had the refused fetch
  // cleared or replaced it, no receipt would be asked for here.
  EXPECT_TRUE(RevokeAsksForReceipt(*s));

  // Here the profile stays the same and the answer names another server. The next case does the
  // same with another client, so each half of the identity is checked by itself.
  FetchAnswers("another-server", controlclient::testing::kClient, kRealm);
  EXPECT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), FailsWith(mismatch));
  FetchAnswers(kServer, "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c31", kRealm);
  EXPECT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), FailsWith(mismatch));
  // The same client spelt in capitals is the same client.
  std::string upper = controlclient::testing::kClient;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FetchAnswers(kServer, upper, kRealm);
  EXPECT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), IsOk());
  {
    std::lock_guard lock(mu_);
    // Without a profile the fetch fails with the missing-profile message and not with the identity
    // mismatch seen above.
    profiles_.clear();
  }
  EXPECT_THAT(s->FetchPublicLinks(ctx_, kServer, publicstate::Request{}), FailsContaining("no activated profile"));
}

}  // namespace
}  // namespace tavrel::realms::detail
