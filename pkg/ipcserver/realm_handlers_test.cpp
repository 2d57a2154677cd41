// The realm, editing-policy and grant commands over the daemon's real socket
// and dispatcher, with one scripted realm service behind all four slots:
// every refusal comes before the service is asked, identifiers go on as
// received or trimmed as each command says, failures keep their text to the
// log, and only a claimed alias changes the activation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A 1x1 grey PNG in its normal base64 form.
constexpr char kPixelPNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==";

// Every realm operation, answering from its arguments unless told to fail.
class ScriptedRealm final : public RealmAliasService,
                            public RealmGrantService,
                            public RealmPublicBrandingService,
                            public EditingPolicyService {
 public:
  using S = const std::string&;
  // The brackets in the logged line make stray spaces visible, so a test can tell trimmed
  // identifiers from those passed on as received. The "confirmed-" prefix makes the answer differ
  // from the request, which exposes a handler that stores or returns what was asked for.
  base::Result<std::string> Claim(const Ctx& ctx, S server, S alias) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Claim [%s] [%s]", server, alias))) return base::Fail(*e);
    return "confirmed-" + alias;
  }
  // Each operation first reports its call to the log; an error handed back from there becomes the
  // operation's own failure, so one switch can make any of them fail.
  base::Result<cv1::RealmGrantResult> Grant(const Ctx& ctx, S server, S repo, S recipient, S access) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Grant [%s] [%s] [%s] [%s]", server, repo, recipient, access))) {
      return base::Fail(*e);
    }
    return cv1::RealmGrantResult{.RepoID = repo, .RecipientRealmID = recipient, .Access = access, .State = "active"};
  }
  // Access stays unset, and the expected answer to a revoke accordingly has no access field.
  base::Result<cv1::RealmGrantResult> Revoke(const Ctx& ctx, S server, S repo, S recipient) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Revoke [%s] [%s] [%s]", server, repo, recipient))) return base::Fail(*e);
    return cv1::RealmGrantResult{.RepoID = repo, .RecipientRealmID = recipient, .State = "revoked"};
  }
  // The order z before a is deliberate input: a handler that sorted the list would change the
  // expected JSON. The second recipient leaves access and state unset to show that they are left
  // out of the answer.
  base::Result<std::vector<cv1::RealmGrantRecipient>> ListRecipients(const Ctx& ctx, S server, S repo) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListRecipients [%s] [%s]", server, repo))) return base::Fail(*e);
    return std::vector<cv1::RealmGrantRecipient>{{.RealmID = "z", .Alias = "zed", .Access = "r", .State = "active"},
                                                 {.RealmID = "a", .Alias = "ann"}};
  }
  base::Result<std::string> SetVisibility(const Ctx& ctx, S server, S visibility) override {
    if (auto e = log.Saw(ctx, base::Sprintf("SetVisibility [%s] [%s]", server, visibility))) return base::Fail(*e);
    return visibility;
  }
  // The colour does not depend on the server, so the logged line is what proves which identifier
  // arrived.
  base::Result<cv1::Branding> GetPublicBranding(const Ctx& ctx, S server) override {
    if (auto e = log.Saw(ctx, base::Sprintf("GetPublicBranding [%s]", server))) return base::Fail(*e);
    return cv1::Branding{.LeadingColor = "#112233"};
  }
  // The logo is logged by length, which keeps the expected line short while still showing that the
  // image was passed on.
  base::Result<cv1::Branding> SetPublicBranding(const Ctx& ctx, S server, const cv1::Branding& b) override {
    if (auto e = log.Saw(ctx, base::Sprintf("SetPublicBranding [%s] [%s] [%s] %d", server, b.LeadingColor,
                                            b.LogoMediaType, static_cast<int64_t>(b.LogoBase64.size())))) {
      return base::Fail(*e);
    }
    return b;
  }
  // An empty policy is logged as [] but answered as "free". The two together show that the handler
  // passes the empty value on and takes its answer from the service.
  base::Result<std::string> SetEditingPolicy(const Ctx& ctx, S server, S repo, S policy) override {
    if (auto e = log.Saw(ctx, base::Sprintf("SetEditingPolicy [%s] [%s] [%s]", server, repo, policy))) {
      return base::Fail(*e);
    }
    return policy.empty() ? std::string("free") : policy;
  }
  // One log behind all four interfaces, so a call that lands on the wrong operation shows up as
  // well. It is public because the tests script failures through it and clear it.
  CallLog log;
};

// The services start unwired, and a test that needs them calls WireAll itself. The fixture keeps
// its own shared pointer to the realm, so the log can be read whether or not the daemon holds it.
struct RealmCommands : SharingDaemon {
  std::shared_ptr<ScriptedRealm> realm = std::make_shared<ScriptedRealm>();
  // The same object goes into each slot; a handler that asked for the wrong slot would still reach
  // this realm, and only the logged operation would tell.
  void WireAll() {
    daemon.SetRealmAliasService(realm);
    daemon.SetRealmGrantService(realm);
    daemon.SetRealmPublicBrandingService(realm);
    daemon.SetEditingPolicyService(realm);
  }
};

// WireAll is left out on purpose. Grant recipients, visibility, grant and revoke share one refusal
// because they share one service.
TEST_F(RealmCommands, WithoutTheirServiceEveryCommandIsUnavailableWhateverThePayload) {
  const auto grants = Refused("GRANT-0001", "realm.grants_unavailable", "RETRY");
  const auto branding = Refused("BRANDING-0001", "realm.branding_unavailable", "RETRY");
  const std::vector<std::pair<const char*, cv1::ErrorBody>> commands = {
      {"realm.alias_claim", Refused("REALM-0001", "realm.alias_unavailable", "RETRY")},
      {"realm.grant_recipients", grants},
      {"realm.set_visibility", grants},
      {"repo.grant_access", grants},
      {"repo.revoke_access", grants},
      {"realm.public_branding_get", branding},
      {"realm.public_branding_set", branding},
      {"repo.set_editing_policy", Refused("POLICY-0001", "repo.editing_policy_unavailable", "RETRY")},
  };
  std::vector<RefusalCase> cases;
  for (const auto& [command, body] : commands) {
    // An empty payload and an array could not be decoded, and the third is an object. All get the
    // same answer, which pins the service test before the decoding. Eight commands with three
    // payloads make 24 cases.
    for (const char* payload : {"", "[1]", R"({"server_id":"home","repo_id":"own","alias":"a"})"}) {
      cases.push_back({command, payload, body});
    }
  }
  ExpectRefusals(cases, realm->log);
}

// Every request here has to be stopped by the payload rules or the gate. The refusal body tells
// which step spoke, and the realm's log is passed along to show that no operation was reached.
TEST_F(RealmCommands, FieldAndAuthorityRefusalsComeBeforeTheService) {
  WireAll();
  // Each extra activation lacks one thing: reader may not write, and plain may write but not
  // create repositories.
  Activate("reader", "ro");
  Activate("plain", "rw", kOwnRealm, /*creator=*/false);
  // Used for the conditions tied to a realm: this server may list its whole directory, as a later
  // test shows, but is refused once a repository is named.
  Activate("realmless", "rw", "");
  Project("realmless", "stray", "");
  // Expected when a gate function returns nullopt or the payload does not decode. The next one is
  // for a repository that the named server does not have, such as "own" asked for under "office".
  const auto invalid = InvalidPayloadRefusal();
  const auto missing = RepoNotFoundRefusal();
  const auto not_activated = Refused("REALM-0002", "realm.not_activated", "NONE");
  const auto grants = Refused("GRANT-2001", "realm.grants_forbidden", "NONE");
  const auto branding = Refused("BRANDING-2001", "realm.branding_forbidden", "NONE");
  const auto policy = Refused("POLICY-2001", "repo.editing_policy_forbidden", "NONE");
  // A std::string, so that the raw literals below can be joined to it with +; two character arrays
  // could not be added.
  const std::string pixel = kPixelPNG;
  // In the raw literals \t and \n are two characters that the JSON decoder turns into a tab and a
  // line break. So the alias " \t" is blank, and the logo ending in \n differs from its normal
  // form by that one character. The identifier " home" shows the two styles: not activated for the
  // alias claim, which keeps the space, but accepted by branding, which trims it.
  ExpectRefusals(
      {
          // The alias claim: both fields present, the server as received.
          {"realm.alias_claim", "", invalid},
          {"realm.alias_claim", "null", invalid},
          {"realm.alias_claim", R"({"server_id":7,"alias":"a"})", invalid},
          {"realm.alias_claim", R"({"server_id":"home","alias":" \t"})", invalid},
          {"realm.alias_claim", R"({"server_id":" home","alias":"a"})", not_activated},
          {"realm.alias_claim", R"({"server_id":"nowhere","alias":"a"})", not_activated},
          // Recipients: the authority first, then the named repository.
          {"realm.grant_recipients", R"({"repo_id":"own"})", invalid},
          {"realm.grant_recipients", R"({"server_id":" home"})", grants},
          {"realm.grant_recipients", R"({"server_id":"reader"})", grants},
          {"realm.grant_recipients", R"({"server_id":"plain"})", grants},
          {"realm.grant_recipients", R"({"server_id":"home","repo_id":"remote"})", missing},
          {"realm.grant_recipients", R"({"server_id":"home","repo_id":" own"})", missing},
          {"realm.grant_recipients", R"({"server_id":"home","repo_id":"foreign"})", grants},
          {"realm.grant_recipients", R"({"server_id":"realmless","repo_id":"stray"})", grants},
          // Visibility: exactly one of two words; activated is enough.
          {"realm.set_visibility", R"({"server_id":"home","visibility":"Listed"})", invalid},
          {"realm.set_visibility", R"({"server_id":"home","visibility":" hidden"})", invalid},
          {"realm.set_visibility", R"({"server_id":"home"})", invalid},
          {"realm.set_visibility", R"({"server_id":" home","visibility":"hidden"})", not_activated},
          // Branding: only a normal form is sent; the server is trimmed.
          {"realm.public_branding_get", R"({"server_id":" "})", invalid},
          {"realm.public_branding_get", R"({"server_id":"reader"})", branding},
          {"realm.public_branding_get", R"({"server_id":" plain "})", branding},
          {"realm.public_branding_set", R"({"server_id":"home","branding":{}})", invalid},
          {"realm.public_branding_set", R"({"server_id":"home","branding":{"leading_color":"#ff6a00"}})", invalid},
          {"realm.public_branding_set", R"({"server_id":"home","branding":{"leading_color":" #FF6A00"}})", invalid},
          {"realm.public_branding_set",
           R"({"server_id":"home","branding":{"leading_color":"#FF6A00","logo_media_type":"IMAGE/PNG","logo_base64":")" +
               pixel + R"("}})",
           invalid},
          {"realm.public_branding_set",
           R"({"server_id":"home","branding":{"leading_color":"#FF6A00","logo_media_type":"image/png","logo_base64":")" +
               pixel + R"(\n"}})",
           invalid},
          {"realm.public_branding_set", R"({"branding":{"leading_color":"#FF6A00"}})", invalid},
          {"realm.public_branding_set", R"({"server_id":"reader","branding":{"leading_color":"#FF6A00"}})", branding},
          // Editing policy: trimmed identifiers, no creator needed.
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":"own","policy":"Free"})", invalid},
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":"own","policy":"lock-required"})", invalid},
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":" ","policy":""})", invalid},
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":"remote"})", missing},
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":"foreign"})", policy},
          {"repo.set_editing_policy", R"({"server_id":"realmless","repo_id":"stray"})", policy},
          // Grants: as received, every condition, never the own realm.
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2","access":"R"})",
           invalid},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2","access":"rw "})",
           invalid},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2"})", invalid},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":" ","access":"r"})",
           invalid},
          {"repo.revoke_access", R"({"server_id":"home","repo_id":"own"})", invalid},
          {"repo.grant_access", R"({"server_id":"home","repo_id":" own","recipient_realm_id":"r2","access":"r"})",
           missing},
          {"repo.revoke_access", R"({"server_id":"office","repo_id":"own","recipient_realm_id":"r2"})", missing},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"foreign","recipient_realm_id":"r2","access":"r"})",
           grants},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"realm-own","access":"r"})",
           grants},
          {"repo.revoke_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"realm-own"})", grants},
      },
      realm->log);

  // The same commands under the other activations.
  Project("reader", "shelved", kOwnRealm);
  // Both new repositories belong to the activation's realm, so ownership is met and only the
  // missing right can refuse: writing for reader, creating for plain. Plain has no editing-policy
  // row here because that command does not ask for the right to create, and a later test expects
  // it to succeed.
  Project("plain", "planned", kOwnRealm);
  ExpectRefusals(
      {
          {"repo.set_editing_policy", R"({"server_id":"reader","repo_id":"shelved"})", policy},
          {"repo.grant_access", R"({"server_id":"reader","repo_id":"shelved","recipient_realm_id":"r2","access":"r"})",
           grants},
          {"repo.grant_access", R"({"server_id":"plain","repo_id":"planned","recipient_realm_id":"r2","access":"r"})",
           grants},
      },
      realm->log);
}

// The counterpart of the refusals: each row gives the command, its payload, the one line the realm
// should log and, where stated, the exact answer. Reading payload against log line shows which
// identifiers are trimmed.
TEST_F(RealmCommands, EachCommandCallsItsOperationOnceWithTheFormsItNames) {
  WireAll();
  Activate("reader", "ro");
  Activate("plain", "rw", kOwnRealm, /*creator=*/false);
  Activate("realmless", "rw", "");
  // Owned by the realm on a server without the right to create, so the policy row for "planned"
  // can succeed only if that right is not demanded.
  Project("plain", "planned", kOwnRealm);
  // For example, " home " and " own" in the policy row become [home] [own], while the alias " Ann
  // " stays [ Ann ]. The logo length is taken from a std::string, which leaves out the terminating
  // zero that sizeof would count. The closing 30s matches the budget in the handlers.
  ExpectCalls(
      {
          // A read-only client may claim an alias and choose its visibility.
          {"realm.alias_claim", R"({"server_id":"reader","alias":" Ann "})", "Claim [reader] [ Ann ]",
           R"({"alias":"confirmed- Ann "})"},
          {"realm.set_visibility", R"({"server_id":"reader","visibility":"listed"})", "SetVisibility [reader] [listed]",
           R"({"visibility":"listed"})"},
          // Without a repository no realm is needed; the order is the server's.
          {"realm.grant_recipients", R"({"server_id":"realmless"})", "ListRecipients [realmless] []",
           R"({"recipients":[{"realm_id":"z","alias":"zed","access":"r","state":"active"},{"realm_id":"a","alias":"ann"}]})"},
          {"realm.grant_recipients", R"({"server_id":"home","repo_id":"own"})", "ListRecipients [home] [own]", ""},
          {"realm.public_branding_get", R"({"server_id":"  home "})", "GetPublicBranding [home]",
           R"({"branding":{"leading_color":"#112233"}})"},
          {"realm.public_branding_set", R"({"server_id":" home","branding":{"leading_color":"#0A0B0C"}})",
           "SetPublicBranding [home] [#0A0B0C] [] 0", R"({"branding":{"leading_color":"#0A0B0C"}})"},
          {"realm.public_branding_set",
           std::string(R"({"server_id":"home","branding":{"leading_color":"#FF6A00","logo_media_type":"image/png",)") +
               R"("logo_base64":")" + kPixelPNG + R"("}})",
           base::Sprintf("SetPublicBranding [home] [#FF6A00] [image/png] %d",
                         static_cast<int64_t>(std::string(kPixelPNG).size())),
           ""},
          // Trimmed for the lookup, the call and the answer; an empty policy
          // goes on empty; no right to create is needed.
          {"repo.set_editing_policy", R"({"server_id":" home ","repo_id":" own","policy":"lock_required"})",
           "SetEditingPolicy [home] [own] [lock_required]", R"({"repo_id":"own","policy":"lock_required"})"},
          {"repo.set_editing_policy", R"({"server_id":"plain","repo_id":"planned","policy":""})",
           "SetEditingPolicy [plain] [planned] []", R"({"repo_id":"planned","policy":"free"})"},
          {"repo.grant_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2","access":"rw"})",
           "Grant [home] [own] [r2] [rw]",
           R"({"repo_id":"own","recipient_realm_id":"r2","access":"rw","state":"active"})"},
          // A revoke reads no access.
          {"repo.revoke_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2","access":"bogus"})",
           "Revoke [home] [own] [r2]", R"({"repo_id":"own","recipient_realm_id":"r2","state":"revoked"})"},
      },
      realm->log, 30s);
}

// Until the server's next client view names a repository's owner, one this
// installation created is the activated realm's; an owner the view names
// decides, whoever created it. The commands that need the realm's own
// repository and the deletion's admission judge alike.
TEST_F(RealmCommands, ARepositoryCreatedHereIsTheRealmsOwnUntilAViewNamesAnother) {
  WireAll();
  // The owner and created_here fields are the input; own is the verdict that the three commands
  // and the deletion check must all reach.
  struct Case {
    std::string name;
    std::string owner;  // as the view names it; empty: not named yet
    bool created_here;
    bool own;
  };
  // The rule row by row: a named owner decides alone, so another realm loses despite created_here
  // and this realm wins without it. Only while no owner is named does created_here give the
  // verdict. The third row would fail if the local record were consulted first.
  const std::vector<Case> cases = {
      {"no owner named, created here", "", true, true},
      {"no owner named, not created here", "", false, false},
      {"another realm named, though created here", kOtherRealm, true, false},
      {"this realm named", kOwnRealm, false, true},
  };
  // The recipient r2 is not the activation's own realm, so the self-grant condition cannot
  // interfere and ownership alone decides the outcome.
  const std::string grant = R"({"server_id":"home","repo_id":"fresh","recipient_realm_id":"r2","access":"r"})";
  const std::string policy = R"({"server_id":"home","repo_id":"fresh","policy":"free"})";
  const std::string recipients = R"({"server_id":"home","repo_id":"fresh"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Projects the same repository again in every round, with only the owner changing.
    Project(kHome, "fresh", c.owner);
    // Created here means this server's repository of that identifier only.
    daemon.SetRepositoryCreatedHere([created = c.created_here](const std::string& server, const std::string& repo) {
      // The flag is copied into the callback, so it does not depend on the loop variable after the
      // round ends. Comparing the server as well as the repository keeps the claim from covering
      // the same identifier elsewhere.
      return created && server == kHome && repo == "fresh";
    });
    // Taken before the commands but under the same projection and callback, so its verdict can be
    // held against theirs.
    const base::Status deletion = daemon.ValidateRepositoryDeletion(kHome, "fresh");
    if (c.own) {
      ExpectCalls({{"repo.grant_access", grant, "Grant [home] [fresh] [r2] [r]"},
                   {"repo.set_editing_policy", policy, "SetEditingPolicy [home] [fresh] [free]"},
                   {"realm.grant_recipients", recipients, "ListRecipients [home] [fresh]"}},
                  realm->log, 30s);
      // The streamed message is evaluated only when the expectation fails, which is the only case
      // in which there is an error to read.
      EXPECT_TRUE(deletion.has_value()) << deletion.error().Message();
      continue;
    }
    // Drops whatever earlier rounds logged, the first of which makes real calls, so the log can
    // hold only what these refusals let through.
    realm->log.Clear();
    const auto grants = Refused("GRANT-2001", "realm.grants_forbidden", "NONE");
    ExpectRefusals(
        {{"repo.grant_access", grant, grants},
         {"repo.set_editing_policy", policy, Refused("POLICY-2001", "repo.editing_policy_forbidden", "NONE")},
         {"realm.grant_recipients", recipients, grants}},
        realm->log);
    // An assertion and not an expectation, because the next line reads the error, which exists
    // only on failure. The null test on the fault guards its dereference in the same way.
    ASSERT_FALSE(deletion.has_value());
    const errcat::Fault* fault = errcat::Find(deletion.error());
    ASSERT_NE(fault, nullptr);
    // Compares the catalogue key, so a deletion refused for some other reason would not pass as an
    // ownership verdict.
    EXPECT_EQ(fault->Spec.Key.str(), "repo.delete_forbidden");
  }
}

// The payloads are valid and permitted, so each refusal can come only from the failing service.
// Between them the six rows cover the failure entry of every handler; the branding set and the
// grant are left out because they share theirs with the get and the revoke.
TEST_F(RealmCommands, AFailedOperationAnswersItsEntryWithoutTheErrorText) {
  WireAll();
  // Fail is used only to build an error object. Its "secret detail" is a marker that would show up
  // in the answer if a handler passed the service's text on.
  realm->log.FailWith(base::Fail("server rejected identity request: E1: secret detail").error());
  ExpectFailures(
      {
          {"realm.alias_claim", R"({"server_id":"home","alias":"a"})",
           Refused("REALM-1001", "realm.alias_rejected", "REQUIRE_ACTION")},
          {"realm.grant_recipients", R"({"server_id":"home"})",
           Refused("GRANT-1001", "realm.grant_recipients_unavailable", "RETRY")},
          {"realm.set_visibility", R"({"server_id":"home","visibility":"hidden"})",
           Refused("GRANT-1003", "realm.visibility_rejected", "REQUIRE_ACTION")},
          {"realm.public_branding_get", R"({"server_id":"home"})",
           Refused("BRANDING-1001", "realm.branding_rejected", "REQUIRE_ACTION")},
          {"repo.set_editing_policy", R"({"server_id":"home","repo_id":"own","policy":"free"})",
           Refused("POLICY-2002", "repo.editing_policy_failed", "RETRY")},
          {"repo.revoke_access", R"({"server_id":"home","repo_id":"own","recipient_realm_id":"r2"})",
           Refused("GRANT-1002", "realm.grant_rejected", "REQUIRE_ACTION")},
      },
      realm->log);
}

// Runs the failing claim first and the successful one second on the same activation, so that
// anything the failure left behind would be visible in the record or the event stream.
TEST_F(RealmCommands, AClaimedAliasIsStoredAndAnnouncedAndAFailedOneChangesNothing) {
  WireAll();
  // The subscription has to exist before the first claim; otherwise an event wrongly sent by the
  // failed one would be missed.
  auto events = Subscribe(tmp / "d.sock");
  ASSERT_NE(events, nullptr);

  realm->log.FailWith(base::Fail("taken").error());
  EXPECT_EQ(Refusal({"realm.alias_claim", R"({"server_id":"home","alias":"ann"})", {}}).code, "REALM-1001");
  EXPECT_EQ(daemon.activationOf(kHome)->RealmAlias, "");
  // Reading the events here also separates the two phases: what is collected after the second
  // claim belongs to that claim alone.
  EXPECT_TRUE(EventsUpToMarker(daemon, *events).empty());

  // Passing nullopt lifts the scripted failure, so the same request now goes through.
  realm->log.FailWith(std::nullopt);
  EXPECT_EQ(OkResult("realm.alias_claim", R"({"server_id":"home","alias":"ann"})"), R"({"alias":"confirmed-ann"})");
  const auto stored = daemon.activationOf(kHome);
  ASSERT_TRUE(stored.has_value());
  // The stored alias is the service's "confirmed-ann" and not the requested "ann", the same value
  // the client was given.
  EXPECT_EQ(stored->RealmAlias, "confirmed-ann");
  // Nothing else of the record moved.
  EXPECT_EQ(stored->RealmID, kOwnRealm);
  // Together with the realm above, this checks that the alias was set within the existing record
  // and that the record was not rebuilt around it.
  EXPECT_TRUE(stored->CanCreateRepositories);
  // The alias is stored by server identifier, so the other activation must not pick it up.
  EXPECT_EQ(daemon.activationOf(kOffice)->RealmAlias, "");
  const std::vector<SeenEvent> seen = EventsUpToMarker(daemon, *events);
  // One claim makes one event; a second would mean the change was announced twice. Asserting the
  // size also guards the two reads of seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "activation.changed");
  // The event carries the whole activation as stored after the change, so a subscriber gets the
  // new alias without asking again. Comparing it with the encoded record also catches an event
  // sent before the alias was set.
  EXPECT_EQ(seen[0].payload, base::json::Encode(cv1::ToJSON(*stored)));
}

}  // namespace
}  // namespace tavrel::ipcserver
