// The public share commands over the daemon's real socket and dispatcher,
// with a scripted share service: the field checks and authority before any
// call, the declaration passed on whole, the invitation listing when the
// service offers it, the size refusals of the control client told apart,
// and the listing of every server from the cache alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Turns each call into one line of text, records it in the log and then answers with the scripted
// failure or a fixed record. The brackets around identifiers make a stray space or an empty
// argument visible, as in "List [home] [own]". The class is left open because the variant with the
// invitation listing derives from it.
class ScriptedShares : public PublicShareService {
 public:
  using S = const std::string&;
  base::Result<cv1::PublicShareResult> CreatePublicShare(const Ctx& ctx, S server,
                                                         const cv1::PublicShareDeclaration& d) override {
    // Marshalling the whole declaration makes a field lost or changed between payload and service
    // show up as a different line.
    return Answer(ctx, base::Sprintf("Create [%s] %s", server, cv1::Marshal(d)));
  }
  base::Result<cv1::PublicShareResult> UpdatePublicShare(const Ctx& ctx, S server, S channel,
                                                         const cv1::PublicShareDeclaration& d, bool keep) override {
    return Answer(ctx, base::Sprintf("Update [%s] [%s] keep=%t %s", server, channel, keep, cv1::Marshal(d)));
  }
  base::Result<cv1::PublicShareResult> RevokePublicShare(const Ctx& ctx, S server, S channel) override {
    return Answer(ctx, base::Sprintf("Revoke [%s] [%s]", server, channel));
  }
  base::Result<cv1::PublicShareResult> DeletePublicShare(const Ctx& ctx, S server, S channel) override {
    return Answer(ctx, base::Sprintf("Delete [%s] [%s]", server, channel));
  }
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const Ctx& ctx, S server, S repo) override {
    // The call is logged before the failure is looked at, so a failing call still counts in
    // Seen().
    if (auto e = log.Saw(ctx, base::Sprintf("List [%s] [%s]", server, repo))) return base::Fail(*e);
    // The repository is echoed from the argument; the fields left unset here appear as empty
    // strings or null in the JSON that the plain listing test expects.
    return std::vector<cv1::PublicShareSummary>{{.ChannelID = "c1", .RepoID = repo, .Alias = "a", .State = "active"}};
  }
  CallLog log;

 private:
  // Shared end of the four mutations, which therefore differ only in the line they log.
  base::Result<cv1::PublicShareResult> Answer(const Ctx& ctx, std::string call) {
    if (auto e = log.Saw(ctx, std::move(call))) return base::Fail(*e);
    // The share_result text in the argument test spells out this same record, so the two must
    // change together.
    return cv1::PublicShareResult{
        .ChannelID = "c1", .Alias = "a", .Slug = "s", .State = "active", .RecipientDeliveries = 2};
  }
};

// The daemon's service shape: the listing with the invitation flag too.
class SharesWithInvitations final : public ScriptedShares, public PublicShareInvitationLister {
 public:
  // The handler finds this method by a dynamic_cast of the wired service and then skips
  // ListPublicShares. The distinct "ListWithInvitations" line shows which of the two paths ran.
  base::Result<cv1::PublicShareListResult> ListPublicSharesWithInvitations(const Ctx& ctx, S server, S repo) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListWithInvitations [%s] [%s]", server, repo))) return base::Fail(*e);
    // An empty vector is set on purpose: it is written as "shares":[], while a result whose Shares
    // is left unset is written as "shares":null.
    return cv1::PublicShareListResult{
        .CanManageInvitations = true, .Generation = 4, .Shares = std::vector<cv1::PublicShareSummary>{}};
  }
};

// Adds the scripted service to the served daemon but does not wire it, so each test starts without
// a share service and installs one when it needs it.
struct ShareCommands : SharingDaemon {
  // The fixture keeps its own reference, so a test can script failures and read the log while the
  // daemon uses the service.
  std::shared_ptr<SharesWithInvitations> shares = std::make_shared<SharesWithInvitations>();
};

// The commands answered by the share service. The listing of all servers is absent because it
// reads another source and has its own unavailable code.
constexpr const char* kShareCommands[] = {"repo.public_share_list", "repo.public_share_create",
                                          "repo.public_share_update", "repo.public_share_revoke",
                                          "repo.public_share_delete"};

TEST_F(ShareCommands, RefusalsComeBeforeTheServiceInTheirOrder) {
  std::vector<RefusalCase> unwired;
  for (const char* command : kShareCommands) {
    // This one payload carries the server, repository and channel, so no command can be refused
    // for a missing identifier instead of the missing service.
    unwired.push_back({command, R"({"server_id":"home","repo_id":"own","channel_id":"c1"})",
                       Refused("SHARE-0001", "public_share.unavailable", "RETRY")});
  }
  ExpectRefusals(unwired, shares->log);

  // Wiring must come after the unwired cases above; from here on a refusal has to come from the
  // payload, the repository lookup or the authority check.
  daemon.SetPublicShareService(shares);
  // Each of these three servers lacks one thing: a writing role, the right to create repositories,
  // or a realm.
  Activate("reader", "ro");
  Activate("plain", "rw", kOwnRealm, /*creator=*/false);
  Activate("realmless", "rw", "");
  Project("reader", "r-repo", kOwnRealm);
  Project("plain", "p-repo", kOwnRealm);
  // Server and repository both have an empty realm here, so a bare comparison would find them
  // equal. The forbidden answer expected below requires that two empty realms do not count as a
  // match.
  Project("realmless", "n-repo", "");
  const auto invalid = InvalidPayloadRefusal();
  const auto forbidden = Refused("SHARE-2001", "public_share.forbidden", "NONE");
  // A blank identifier is an invalid payload, but "own " with its trailing space is not blank: it
  // goes on to the lookup and is not found. Likewise "own" exists on home, so asking office for it
  // is also not found.
  ExpectRefusals(
      {
          {"repo.public_share_list", "[]", invalid},
          {"repo.public_share_list", R"({"repo_id":"own"})", invalid},
          {"repo.public_share_list", R"({"server_id":"home","repo_id":"  "})", invalid},
          // The envelope may only name the payload's repository.
          {"repo.public_share_list", R"({"server_id":"home","repo_id":"own"})", invalid, "foreign"},
          {"repo.public_share_create", R"({"server_id":"home","slug":"s","source_root":"/"})", invalid},
          {"repo.public_share_update", R"({"server_id":"home","repo_id":"own"})", invalid},
          {"repo.public_share_revoke", R"({"server_id":"home","repo_id":"own","channel_id":" "})", invalid},
          {"repo.public_share_delete", R"({"server_id":"home","repo_id":"own"})", invalid},
          // Identifiers as received.
          {"repo.public_share_list", R"({"server_id":"home","repo_id":"own "})", RepoNotFoundRefusal()},
          {"repo.public_share_revoke", R"({"server_id":"office","repo_id":"own","channel_id":"c1"})",
           RepoNotFoundRefusal()},
          {"repo.public_share_create", R"({"server_id":"home","repo_id":"foreign"})", forbidden},
          {"repo.public_share_list", R"({"server_id":"reader","repo_id":"r-repo"})", forbidden},
          {"repo.public_share_delete", R"({"server_id":"plain","repo_id":"p-repo","channel_id":"c1"})", forbidden},
          {"repo.public_share_update", R"({"server_id":"realmless","repo_id":"n-repo","channel_id":"c1"})", forbidden},
      },
      shares->log);
}

TEST_F(ShareCommands, EachActionPassesItsArgumentsAndAnswersTheServiceRecord) {
  daemon.SetPublicShareService(shares);
  // A fragment without braces, so that it can be spliced into a payload and into the expected log
  // line. The comparison is textual, so the keys must stay in the order in which the declaration
  // is marshalled.
  const std::string decl =
      R"("manage_invitations":true,"invitation_message":"hi","resend_invitations":true,"repo_id":"own",)"
      R"("source_root":"/docs","slug":"s","recipients":["a@b"],"password_hash":"h","do-not-follow":3,)"
      R"("object_map":[{"public_id":"p","repo_path":"/docs/x","display_name":"x","size":5}])";
  const std::string share_result = R"({"channel_id":"c1","alias":"a","slug":"s","state":"active",)"
                                   R"("recipient_deliveries":2})";
  // ExpectCalls clears the log before each case and compares the remaining budget for equality
  // with 60s, not as an upper bound.
  ExpectCalls(
      {
          {"repo.public_share_list", R"({"server_id":"home","repo_id":"own"})", "ListWithInvitations [home] [own]",
           R"({"can_manage_invitations":true,"generation":4,"shares":[]})", "own"},
          {"repo.public_share_create", R"({"server_id":"home",)" + decl + "}", "Create [home] {" + decl + "}",
           share_result},
          {"repo.public_share_update", R"({"server_id":"home","channel_id":"c1","keep_password":true,)" + decl + "}",
           "Update [home] [c1] keep=true {" + decl + "}", share_result, "own"},
          // The repository serves the checks only.
          {"repo.public_share_revoke", R"({"server_id":"home","repo_id":"own","channel_id":"c1"})",
           "Revoke [home] [c1]", share_result},
          {"repo.public_share_delete", R"({"server_id":"home","repo_id":"own","channel_id":"c1"})",
           "Delete [home] [c1]", share_result},
      },
      shares->log, 60s);

  // A service without the invitation listing answers the shares alone.
  auto plain = std::make_shared<ScriptedShares>();
  // The handler fetches the service on every request, so the swap takes effect with the next
  // command. This one fails the cast to the invitation lister, and the handler wraps the bare list
  // itself.
  daemon.SetPublicShareService(plain);
  EXPECT_EQ(OkResult("repo.public_share_list", R"({"server_id":"home","repo_id":"own"})"),
            R"({"shares":[{"channel_id":"c1","repo_id":"own","alias":"a","slug":"","state":"active",)"
            R"("source_root":"","object_map":null,"updated_at":""}]})");
  EXPECT_THAT(plain->log.Seen(), ElementsAre("List [home] [own]"));
}

// The action decides which size error is recognised: a listing looks for the oversized result, a
// mutation for the oversized ticket. The same error therefore gets different codes, such as an
// oversized ticket giving SHARE-1001 on list but SHARE-1003 on create.
TEST_F(ShareCommands, SizeRefusalsOfTheControlClientAreToldApartAlsoWrapped) {
  daemon.SetPublicShareService(shares);
  // One wrapper puts the inner error last and the next puts it first, so matching has to follow
  // the wrapped error, not a position in the message.
  const base::Error result_too_large =
      base::Errorf("read repository control result: %w", control::v1::ErrResultTooLarge());
  const base::Error ticket_too_large = base::Errorf("%w: server refused the ticket", control::v1::ErrTicketTooLarge());
  const base::Error rejected = base::Fail("server rejected identity request: E: no").error();
  const std::string list = R"({"server_id":"home","repo_id":"own"})";
  const std::string revoke = R"({"server_id":"home","repo_id":"own","channel_id":"c1"})";
  struct Case {
    base::Error err;
    const char* command;
    std::string payload;
    cv1::ErrorBody want;
  };
  const std::vector<Case> cases = {
      {result_too_large, "repo.public_share_list", list,
       Refused("SHARE-1004", "public_share.result_too_large", "REQUIRE_ACTION")},
      {control::v1::ErrResultTooLarge(), "repo.public_share_list", list,
       Refused("SHARE-1004", "public_share.result_too_large", "REQUIRE_ACTION")},
      {ticket_too_large, "repo.public_share_list", list, Refused("SHARE-1001", "public_share.list_failed", "RETRY")},
      {rejected, "repo.public_share_list", list, Refused("SHARE-1001", "public_share.list_failed", "RETRY")},
      {ticket_too_large, "repo.public_share_create", R"({"server_id":"home","repo_id":"own"})",
       Refused("SHARE-1003", "public_share.request_too_large", "REQUIRE_ACTION")},
      {control::v1::ErrTicketTooLarge(), "repo.public_share_update",
       R"({"server_id":"home","repo_id":"own","channel_id":"c1"})",
       Refused("SHARE-1003", "public_share.request_too_large", "REQUIRE_ACTION")},
      // An answer over its limit is one more rejection of a mutation.
      {result_too_large, "repo.public_share_revoke", revoke,
       Refused("SHARE-1002", "public_share.rejected", "REQUIRE_ACTION")},
      {rejected, "repo.public_share_delete", revoke, Refused("SHARE-1002", "public_share.rejected", "REQUIRE_ACTION")},
  };
  for (const Case& c : cases) {
    // The failure stays set until replaced, so each case sets its own before asking.
    shares->log.FailWith(c.err);
    // Refusal reads only the command, payload and envelope repository, so the expected body is
    // left empty here and compared outside.
    EXPECT_EQ(Refusal({c.command, c.payload, {}}), c.want) << c.command << " " << c.err.Message();
  }
  // The log is not cleared between cases; eight entries for eight cases show that the refusals
  // came from the service's failures and not from an earlier check.
  EXPECT_EQ(shares->log.Seen().size(), cases.size());
}

// Offers both interfaces, with List() returning nothing, so an answer built from the wrong one
// would be a stale, empty listing instead of the snapshot.
struct CachedShares final : PublicShareSource, PublicShareSnapshotSource {
  std::vector<cv1::PublicShareSummary> List() override { return {}; }
  cv1::PublicShareListResult Snapshot() override {
    return cv1::PublicShareListResult{.Loading = true, .AsOf = "2030-01-02T03:04:05.5Z", .Generation = 9};
  }
};

// Lacks the snapshot interface, which sends the handler to its fallback on List().
struct ListedShares final : PublicShareSource {
  std::vector<cv1::PublicShareSummary> List() override {
    return {{.ChannelID = "c9", .ServerID = "home", .RepoID = "own", .Alias = "a", .State = "active"}};
  }
};

// The share service is not wired in this test, so the listing has to work from its source alone.
TEST_F(ShareCommands, TheListingOfAllServersComesFromTheCacheAlone) {
  // The payload is never read, so no payload is refused.
  EXPECT_EQ(Refusal({"repo.public_share_list_all", "[1]", {}}),
            Refused("SHARE-0002", "public_share.list_all_unavailable", "RETRY"));
  daemon.SetPublicShareSource(std::make_shared<CachedShares>());
  // The snapshot passes through with its own flags: loading is kept and no stale flag is added.
  EXPECT_EQ(OkResult("repo.public_share_list_all", "[1]"),
            R"({"loading":true,"as_of":"2030-01-02T03:04:05.5Z","generation":9,"shares":null})");
  // A plain list cannot say how fresh it is.
  daemon.SetPublicShareSource(std::make_shared<ListedShares>());
  // The stale flag is set by the handler, as List() returns only shares; there is no time or
  // generation to report.
  EXPECT_EQ(OkResult("repo.public_share_list_all", ""),
            R"({"stale":true,"shares":[{"channel_id":"c9","server_id":"home","repo_id":"own","alias":"a",)"
            R"("slug":"","state":"active","source_root":"","object_map":null,"updated_at":""}]})");
}

}  // namespace
}  // namespace tavrel::ipcserver
