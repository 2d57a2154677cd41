// The realm and sharing adapters against the contract stand-in: answers
// that do not echo what was asked, in the wrong state or with the wrong
// count fail with the adapter's text; what each request carries; the
// copies into port records; the branding's normalisation and its callback;
// the optional shelf operations and the fetch's time limit.
#include "internal/gui/adapters/realm.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/gui/adapters/scripted_standin.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::adapters {
namespace {

using test::ScriptedStandIn;

// Drops the value and keeps the error, so that calls with different result types can stand in one
// table as plain statuses.
template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Gives "ok" or the error's message, so a row can state its expected outcome as one string whether
// it succeeds or fails.
std::string textOf(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

// Parses the payload so that comparisons are between JSON values, where the order of keys and the
// spacing do not count. The payload must be valid JSON, since the result is dereferenced without a
// check.
base::json::Value payloadOf(const cv1::Request& q) { return *base::json::Decode(q.payload); }

// Shared by the fetch and import cases. The expected payloads further down repeat these five
// values, so a change here has to be made there too.
const actions::ShelfFile kShelfFile{
    .server_id = "home", .repo_id = "r1", .channel_id = "ch-1", .upload_id = "u1", .local_path = "/tmp/u1"};

// Each row scripts one answer for one command, runs one adapter call against it and compares the
// text. Accepted answers stand beside the rejected ones, which shows that a check turns on the
// field that differs and does not refuse everything.
TEST(SharingEchoes, AnAnswerThatDoesNotEchoTheRequestFailsWithTheAdaptersText) {
  const base::Context ctx = base::Context::Background();
  using Call = std::function<base::Status(const SharingClient&)>;
  const Call branding = [&](const SharingClient& c) {
    return statusOf(RealmBrandingAdapter(c, nullptr).PublicBranding(ctx, "home"));
  };
  const Call recipients = [&](const SharingClient& c) {
    return statusOf(RealmGrantAdapter(c).ListRecipients(ctx, "home", "r1"));
  };
  const Call visibility = [&](const SharingClient& c) {
    return RealmGrantAdapter(c).SetVisibility(ctx, "home", "listed");
  };
  const Call grant = [&](const SharingClient& c) {
    // The access asked for is "read", so an answer that says "write" is a different grant even
    // when the repository, the realm and the state all match.
    return RealmGrantAdapter(c).Grant(ctx, "home", "r1", "g1", "read");
  };
  const Call revoke = [&](const SharingClient& c) { return RealmGrantAdapter(c).Revoke(ctx, "home", "r1", "g1"); };
  const Call policy = [&](const SharingClient& c) {
    return statusOf(RealmGrantAdapter(c).SetEditingPolicy(ctx, "home", "r1", true));
  };
  const Call shares = [&](const SharingClient& c) {
    return statusOf(PublicShareChannelAdapter(c).ListPublicShares(ctx, "home", "r1"));
  };
  const Call share_update = [&](const SharingClient& c) {
    return PublicShareChannelAdapter(c).UpdatePublicShare(ctx, "home", "ch-1", {.repo_id = "r1"});
  };
  const Call share_revoke = [&](const SharingClient& c) {
    return PublicShareChannelAdapter(c).RevokePublicShare(ctx, "home", "r1", "ch-1");
  };
  const Call share_delete = [&](const SharingClient& c) {
    return PublicShareChannelAdapter(c).DeletePublicShare(ctx, "home", "r1", "ch-1");
  };
  const Call channels = [&](const SharingClient& c) {
    return statusOf(UploadChannelAdapter(c).ListUploadChannels(ctx, "home", "r1"));
  };
  const Call channel_create = [&](const SharingClient& c) {
    return UploadChannelAdapter(c).CreateUploadChannel(ctx, "home", {.authority_repo_id = "r1", .slug = "in"});
  };
  // Three recipients with the invitations to be sent again, so the adapter expects three
  // deliveries in the answer. The initialisers follow the order in which the fields are declared,
  // as the language demands.
  const actions::UploadChannelDeclaration three{.resend_invitations = true,
                                                .authority_repo_id = "r1",
                                                .slug = "in",
                                                .recipients = {"a@example.com", "b@example.com", "c@example.com"}};
  const Call channel_resend = [&](const SharingClient& c) {
    return UploadChannelAdapter(c).UpdateUploadChannel(ctx, "home", "ch-1", three);
  };
  const Call channel_update = [&](const SharingClient& c) {
    // A copy that differs in this one flag, so that the two update cases can differ in their
    // outcome for no other reason.
    actions::UploadChannelDeclaration quiet = three;
    quiet.resend_invitations = false;
    return UploadChannelAdapter(c).UpdateUploadChannel(ctx, "home", "ch-1", quiet);
  };
  const Call channel_revoke = [&](const SharingClient& c) {
    return UploadChannelAdapter(c).RevokeUploadChannel(ctx, "home", "r1", "ch-1");
  };
  const Call channel_delete = [&](const SharingClient& c) {
    return UploadChannelAdapter(c).DeleteUploadChannel(ctx, "home", "r1", "ch-1");
  };
  const Call quarantine = [&](const SharingClient& c) {
    return statusOf(QuarantineAdapter(c).ListQuarantine(ctx, "home"));
  };
  const Call hide = [&](const SharingClient& c) { return QuarantineAdapter(c).HideQuarantine(ctx, "home", "u1"); };
  const Call fetch = [&](const SharingClient& c) {
    return statusOf(QuarantineAdapter(c).FetchQuarantine(ctx, "home", "u1"));
  };
  const Call shelf = [&](const SharingClient& c) { return statusOf(ShelfAdapter(c).ListShelf(ctx, "home", "ch-1")); };
  // The true asks for an inspection only; it appears as inspect_only in the request checked by the
  // next test.
  const Call shelf_fetch = [&](const SharingClient& c) {
    return statusOf(ShelfAdapter(c).ShelfFetch(ctx, kShelfFile, true));
  };
  const Call shelf_status = [&](const SharingClient& c) {
    return statusOf(ShelfAdapter(c).ShelfFetchStatus(ctx, "op-1"));
  };
  const Call begin_removal = [&](const SharingClient& c) {
    return statusOf(RealmRemovalAdapter(c).BeginRealmRemoval(
        ctx, {.server_id = "home", .notification_email = "a@example.com", .recovery_directory = "/home/u/Kit"}));
  };
  const Call confirm_removal = [&](const SharingClient& c) {
    return statusOf(RealmRemovalAdapter(c).ConfirmRealmRemoval(ctx, "home", "op-1", cv1::Secret("123456"), "/k"));
  };
  const Call download = [&](const SharingClient& c) {
    return statusOf(RecoveryDownloadAdapter(c).DownloadRecovery(ctx, "op-1", "/home/u/Kit"));
  };
  // One answer for two cases. With invitations asked for, 2 deliveries against 3 recipients is a
  // failure; without them the count is not looked at and the same answer passes.
  const std::string deliveries2 =
      R"({"channel_id":"ch-1","alias":"a","slug":"in","state":"active","recipient_deliveries":2})";
  // The answers of a group mostly miss by one field. A grant must echo r1, g1 and "read" and be
  // active: "pending", "write" and "g2" each spoil one of these and all get the same text. A
  // directory whose recipients are null is an answer with nobody in it and passes, while a missing
  // directory fails.
  const struct {
    const char* name;
    Call call;
    std::string command;
    std::string repo;  // of the envelope
    std::string answer;
    std::string outcome;
  } rows[] = {
      {"no branding", branding, "realm.public_branding_get", "", "", "daemon returned empty realm branding"},
      {"no directory", recipients, "realm.grant_recipients", "r1", "", "daemon returned an empty realm directory"},
      {"directory", recipients, "realm.grant_recipients", "r1", R"({"recipients":null})", "ok"},
      {"other visibility", visibility, "realm.set_visibility", "", R"({"visibility":"hidden"})",
       "daemon returned an invalid realm visibility result"},
      {"visibility", visibility, "realm.set_visibility", "", R"({"visibility":"listed"})", "ok"},
      {"grant still pending", grant, "repo.grant_access", "r1",
       R"({"repo_id":"r1","recipient_realm_id":"g1","access":"read","state":"pending"})",
       "daemon returned an invalid realm grant result"},
      {"grant of other access", grant, "repo.grant_access", "r1",
       R"({"repo_id":"r1","recipient_realm_id":"g1","access":"write","state":"active"})",
       "daemon returned an invalid realm grant result"},
      {"grant to another realm", grant, "repo.grant_access", "r1",
       R"({"repo_id":"r1","recipient_realm_id":"g2","access":"read","state":"active"})",
       "daemon returned an invalid realm grant result"},
      {"grant", grant, "repo.grant_access", "r1",
       R"({"repo_id":"r1","recipient_realm_id":"g1","access":"read","state":"active"})", "ok"},
      {"revoke left active", revoke, "repo.revoke_access", "r1",
       R"({"repo_id":"r1","recipient_realm_id":"g1","state":"active"})",
       "daemon returned an invalid realm grant revoke result"},
      {"revoke", revoke, "repo.revoke_access", "r1", R"({"repo_id":"r1","recipient_realm_id":"g1","state":"revoked"})",
       "ok"},
      {"policy of another repository", policy, "repo.set_editing_policy", "r1",
       R"({"repo_id":"r2","policy":"lock_required"})", "daemon returned an invalid editing policy result"},
      {"no share list", shares, "repo.public_share_list", "r1", "", "daemon returned an empty public share list"},
      {"update of another share", share_update, "repo.public_share_update", "r1",
       R"({"channel_id":"ch-2","alias":"a","slug":"s","state":"active"})",
       "daemon returned an invalid public share update result"},
      {"update left revoked", share_update, "repo.public_share_update", "r1",
       R"({"channel_id":"ch-1","alias":"a","slug":"s","state":"revoked"})",
       "daemon returned an invalid public share update result"},
      {"share revoke left active", share_revoke, "repo.public_share_revoke", "r1",
       R"({"channel_id":"ch-1","alias":"a","slug":"s","state":"active"})",
       "daemon returned an invalid public share revoke result"},
      {"share delete", share_delete, "repo.public_share_delete", "r1",
       R"({"channel_id":"ch-1","alias":"a","slug":"s","state":"deleted"})", "ok"},
      {"share delete of another", share_delete, "repo.public_share_delete", "r1",
       R"({"channel_id":"ch-9","alias":"a","slug":"s","state":"deleted"})",
       "daemon returned an invalid public share delete result"},
      {"no channel list", channels, "repo.upload_channel_list", "r1", "",
       "daemon returned an empty upload channel list"},
      {"channel without identifier", channel_create, "repo.upload_channel_create", "r1",
       R"({"channel_id":"","alias":"a","slug":"in","state":"active"})",
       "daemon returned an invalid upload channel result"},
      {"three invitations, two queued", channel_resend, "repo.upload_channel_update", "r1", deliveries2,
       "daemon did not confirm queuing invitations"},
      {"no invitations sent, deliveries unread", channel_update, "repo.upload_channel_update", "r1", deliveries2, "ok"},
      {"update of another channel", channel_update, "repo.upload_channel_update", "r1",
       R"({"channel_id":"ch-2","alias":"a","slug":"in","state":"active"})",
       "daemon returned an invalid upload channel update result"},
      {"channel revoke left active", channel_revoke, "repo.upload_channel_revoke", "r1",
       R"({"channel_id":"ch-1","alias":"a","slug":"in","state":"active"})",
       "daemon returned an invalid upload channel revoke result"},
      {"channel delete", channel_delete, "repo.upload_channel_delete", "r1",
       R"({"channel_id":"ch-1","alias":"a","slug":"in","state":"deleted"})", "ok"},
      {"no quarantine", quarantine, "repo.quarantine_list", "", "", "daemon returned an empty quarantine list"},
      {"hide of another upload", hide, "repo.quarantine_hide", "", R"({"upload_id":"u2"})",
       "daemon returned an invalid quarantine hide result"},
      {"fetch of another upload", fetch, "repo.quarantine_fetch", "",
       R"({"upload_id":"u2","original_name":"a","payload":null,"remaining_hours":3})",
       "daemon returned an invalid quarantine fetch result"},
      {"shelf of another channel", shelf, "repo.shelf_list", "", R"({"channel_id":"ch-2","items":null})",
       "daemon returned a shelf listing for a different channel"},
      {"no shelf", shelf, "repo.shelf_list", "", "", "daemon returned a shelf listing for a different channel"},
      {"no shelf download", shelf_fetch, "repo.shelf_fetch", "r1", "", "missing shelf download result"},
      {"no removal request", begin_removal, "realm.remove_begin", "", "",
       "daemon returned an empty realm removal request"},
      {"no removal confirmation", confirm_removal, "realm.remove_confirm", "", "",
       "daemon returned an empty realm removal confirmation"},
      {"download of another operation", download, "recovery.download", "", R"({"operation_id":"op-2","paths":[]})",
       "daemon returned an invalid recovery download result"},
      {"download", download, "recovery.download", "", R"({"operation_id":"op-1","paths":["/home/u/Kit/a.zip"]})", "ok"},
      {"no shelf status", shelf_status, "repo.lifecycle_status", "", "", "missing shelf download result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedStandIn daemon(std::map<std::string, std::string>{{row.command, row.answer}});
    // The client is a temporary that lives to the end of this whole expression, so the adapter
    // made inside the call can use it throughout.
    EXPECT_EQ(textOf(row.call(SharingClient(daemon.Contract()))), row.outcome);
    // Holds for the failing rows as well: the answer is judged after a single request, and a bad
    // one is not asked for again. It is an ASSERT because the first request is read next.
    ASSERT_EQ(daemon.Requests().size(), 1u);
    EXPECT_EQ(daemon.Requests()[0].command, row.command);
    EXPECT_EQ(daemon.Requests()[0].repo_id, row.repo);
  }
}

TEST(SharingEchoes, RequestsCarryWhatTheActionAsked) {
  const base::Context ctx = base::Context::Background();
  // A command gets the same scripted answer each time it is called. The two policy calls share one
  // answer, and so do the fetch and the import, which both go out as repo.shelf_fetch.
  ScriptedStandIn daemon({
      {"repo.set_editing_policy", R"({"repo_id":"r1","policy":""})"},
      {"repo.public_share_update", R"({"channel_id":"ch-1","alias":"a","slug":"s","state":"active"})"},
      {"repo.shelf_fetch", R"({"operation_id":"op-1","local_path":"/tmp/u1"})"},
  });
  const SharingClient client(daemon.Contract());
  // Another policy than asked is an answer, not a failure.
  EXPECT_EQ(RealmGrantAdapter(client).SetEditingPolicy(ctx, "home", "r1", true), false);
  EXPECT_EQ(RealmGrantAdapter(client).SetEditingPolicy(ctx, "home", "r1", false), false);
  actions::PublicShareDeclaration d{.repo_id = "r1", .slug = "s", .password = cv1::Secret("correct horse battery")};
  // Set together with a new password to see that neither displaces the other: the request must
  // carry the flag as well as the hash.
  d.keep_password = true;
  ASSERT_TRUE(PublicShareChannelAdapter(client).UpdatePublicShare(ctx, "home", "ch-1", d));
  // The fetch and the import use the same command and the same file. They differ in what goes with
  // it: inspect_only for the first, destination_folder for the second.
  ASSERT_TRUE(ShelfAdapter(client).ShelfFetch(ctx, kShelfFile, true));
  ASSERT_TRUE(ShelfAdapter(client).ShelfImport(ctx, kShelfFile, "/home/u/In"));

  const std::vector<cv1::Request> q = daemon.Requests();
  ASSERT_EQ(q.size(), 5u);
  // Whole payloads are compared, so a field too many fails just as a missing one does.
  EXPECT_EQ(payloadOf(q[0]), *base::json::Decode(R"({"server_id":"home","repo_id":"r1","policy":"lock_required"})"));
  // Switching the policy off sends an empty policy; the field is not left out.
  EXPECT_EQ(payloadOf(q[1]), *base::json::Decode(R"({"server_id":"home","repo_id":"r1","policy":""})"));
  const base::json::Value update = payloadOf(q[2]);
  // The search covers the whole text of the request and not one field, so the plain password would
  // be found under whatever name it went.
  EXPECT_EQ(q[2].payload.find("correct horse"), std::string::npos) << q[2].payload;
  EXPECT_EQ(update["server_id"], "home");
  EXPECT_EQ(update["channel_id"], "ch-1");
  EXPECT_EQ(update["keep_password"], true);
  // Only the prefix is compared, as the rest of such a string holds the cost parameters, the salt
  // and the digest. The prefix is enough to tell that a hash was sent.
  EXPECT_TRUE(update["password_hash"].get<std::string>().starts_with("$argon2id$")) << q[2].payload;
  EXPECT_EQ(payloadOf(q[3]), *base::json::Decode(R"({"inspect_only":true,"server_id":"home","repo_id":"r1",
      "channel_id":"ch-1","upload_id":"u1","local_path":"/tmp/u1"})"));
  EXPECT_EQ(payloadOf(q[4]), *base::json::Decode(R"({"destination_folder":"/home/u/In","server_id":"home",
      "repo_id":"r1","channel_id":"ch-1","upload_id":"u1","local_path":"/tmp/u1"})"));

  // A password the gate refuses stops the update before anything is sent.
  d.password = cv1::Secret("short");
  EXPECT_FALSE(PublicShareChannelAdapter(client).UpdatePublicShare(ctx, "home", "ch-1", d));
  // The requests are asked for anew, because q is a copy taken before this call. The count is
  // still the five from above.
  EXPECT_EQ(daemon.Requests().size(), 5u);
}

// The scripted numbers mostly differ within one answer, for example 2 clients, 3 repositories and
// 4 grants, so a value copied into the wrong field shows. Some answers also hold fields that the
// expected records do not name, such as admin_contact or kind; these must do no harm.
TEST(SharingRecords, AnswersAreCopiedIntoThePortsRecords) {
  const base::Context ctx = base::Context::Background();
  ScriptedStandIn daemon({
      {"realm.remove_begin",
       R"({"server_id":"home","operation_id":"op-1","recovery_kit_path":"/k/kit.json","expires_at":"t",
          "active_client_count":2,"owned_repository_count":3,"foreign_grant_count":4,"admin_contact":"x"})"},
      {"realm.remove_confirm",
       R"({"server_id":"home","operation_id":"op-1","recovery_kit_path":"/k/kit.json","archive_count":5,
          "download_until":"d","admin_grace_until":"g","erasure_requested":true,"erasure_max_days":30})"},
      {"repo.public_share_list",
       R"({"can_manage_invitations":true,"stale":true,"shares":[{"public_url":"https://x/s","channel_id":"ch-1",
          "repo_id":"r1","alias":"a","slug":"s","state":"active","source_root":".","recipients":["a@example.com"],
          "password_protected":true,"do-not-follow":2,"object_map":[{"public_id":"p1","repo_path":"a.pdf",
          "display_name":"A","size":12}],"updated_at":"2027-01-01T00:00:00Z"}]})"},
      {"repo.upload_channel_list",
       R"({"channels":[{"channel_id":"ch-2","authority_repo_id":"r1","upload_repo_id":"r9","alias":"a","slug":"in",
          "kind":"drop","state":"active","recipients":["b@example.com"],"require_otp":true,"updated_at":"t"}]})"},
      {"realm.grant_recipients",
       R"({"recipients":[{"realm_id":"g1","alias":"biuro","access":"read","state":"active"}]})"},
      {"repo.quarantine_list",
       R"({"items":[{"upload_id":"u1","original_name":"a.exe","size":5,"av_verdict":"infected",
          "received_at":"t","remaining_hours":47}],"message":"m"})"},
      {"repo.quarantine_fetch", R"({"upload_id":"u1","original_name":"a.exe","payload":"aGk=","remaining_hours":47})"},
      {"repo.shelf_list",
       R"({"channel_id":"ch-2","items":[{"upload_id":"u1","repo_path":"in/a","original_name":"a","size":3,
          "sha256":"00","revision":7,"accepted_at":"t"}]})"},
      {"repo.lifecycle_status",
       R"({"operation_id":"op-1","fetch_id":"f1","fetch_upload_id":"u1","fetch_state":"done","fetch_error":"",
          "fetch_destination":"/home/u/In/a","shelf_can_import":true,"shelf_parent_path":"/home/u/In",
          "local_path":"/tmp/u1"})"},
  });
  const SharingClient client(daemon.Contract());
  // An empty request is enough here, since the server named in the answer is not compared with it.
  // The case is about the copying alone.
  base::Result<actions::RealmRemovalBeginResult> begun = RealmRemovalAdapter(client).BeginRealmRemoval(ctx, {});
  ASSERT_TRUE(begun) << begun.error().Message();
  EXPECT_EQ(*begun, (actions::RealmRemovalBeginResult{.operation_id = "op-1",
                                                      .recovery_kit_path = "/k/kit.json",
                                                      .expires_at = "t",
                                                      .active_client_count = 2,
                                                      .owned_repository_count = 3,
                                                      .foreign_grant_count = 4}));
  base::Result<actions::RealmRemovalConfirmResult> confirmed =
      RealmRemovalAdapter(client).ConfirmRealmRemoval(ctx, "home", "op-1", cv1::Secret("123456"), "/k/kit.json");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(*confirmed, (actions::RealmRemovalConfirmResult{.recovery_kit_path = "/k/kit.json",
                                                            .download_until = "d",
                                                            .admin_grace_until = "g",
                                                            .archive_count = 5,
                                                            .erasure_requested = true,
                                                            .erasure_max_days = 30}));
  const base::json::Value confirm = payloadOf(daemon.Requests().at(1));
  EXPECT_EQ(confirm, *base::json::Decode(R"({"server_id":"home","operation_id":"op-1",
      "recovery_kit_path":"/k/kit.json","otp":"123456"})"));
  // This variant returns the shares together with can_manage_invitations, so both the flag and the
  // list are checked.
  base::Result<actions::PublicShareList> shares =
      PublicShareChannelAdapter(client).ListPublicSharesWithInvitations(ctx, "home", "r1");
  ASSERT_TRUE(shares) << shares.error().Message();
  EXPECT_TRUE(shares->can_manage_invitations);
  ASSERT_EQ(shares->shares.size(), 1u);
  const actions::PublicShareSummary& s = shares->shares[0];
  EXPECT_EQ(s.public_url, "https://x/s");
  EXPECT_EQ(s.channel_id, "ch-1");
  EXPECT_TRUE(s.password_protected);
  // The key on the wire is "do-not-follow", with hyphens, unlike the underscored keys around it. A
  // rename to match the others would lose the value.
  EXPECT_EQ(s.do_not_follow, 2);
  EXPECT_EQ(s.recipients, std::vector<std::string>{"a@example.com"});
  // The objects arrive under the name object_map. The count is asserted first because the element
  // is read right after it.
  ASSERT_EQ(s.objects.size(), 1u);
  // The size is optional in the record, so this also fails when the size was not copied at all.
  EXPECT_EQ(s.objects[0].size, 12);
  EXPECT_EQ(s.objects[0].display_name, "A");

  base::Result<actions::UploadChannelList> channels =
      UploadChannelAdapter(client).ListUploadChannels(ctx, "home", "r1");
  ASSERT_TRUE(channels);
  // The upload repository is r9 and the authority repository r1, so taking one for the other would
  // be noticed.
  EXPECT_EQ(channels->channels, (std::vector<actions::UploadChannelSummary>{{.channel_id = "ch-2",
                                                                             .alias = "a",
                                                                             .slug = "in",
                                                                             .state = "active",
                                                                             .upload_repo_id = "r9",
                                                                             .updated_at = "t",
                                                                             .recipients = {"b@example.com"},
                                                                             .require_otp = true}}));
  // The fields are given by position: realm, alias, access, state. All four are strings, so
  // reordering them in the record would still compile and fail only here.
  EXPECT_EQ(*RealmGrantAdapter(client).ListRecipients(ctx, "home", "r1"),
            (std::vector<actions::RealmGrantRecipient>{{"g1", "biuro", "read", "active"}}));
  base::Result<actions::QuarantineList> held = QuarantineAdapter(client).ListQuarantine(ctx, "home");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->message, "m");
  // By position: upload, original name, verdict and time of receipt, then the size 5 and the 47
  // remaining hours. The order is not that of the JSON above.
  EXPECT_EQ(held->items, (std::vector<actions::QuarantineItem>{{"u1", "a.exe", "infected", "t", 5, 47}}));
  base::Result<actions::QuarantineFetch> fetched = QuarantineAdapter(client).FetchQuarantine(ctx, "home", "u1");
  ASSERT_TRUE(fetched);
  // The payload travels as base64 and is handed out decoded: "aGk=" has one padding sign and
  // stands for the two bytes "hi".
  EXPECT_EQ(fetched->payload, "hi");
  base::Result<actions::ShelfList> shelf = ShelfAdapter(client).ListShelf(ctx, "home", "ch-2");
  ASSERT_TRUE(shelf);
  // By position: upload, path in the repository, original name, size 3, revision 7, time of
  // acceptance. The two numbers stand side by side, so their differing values are what tells them
  // apart.
  EXPECT_EQ(shelf->items, (std::vector<actions::ShelfItem>{{"u1", "in/a", "a", 3, 7, "t"}}));
  // Several names change on the way: fetch_upload_id becomes upload_id, fetch_state becomes state,
  // shelf_parent_path becomes parent_path and shelf_can_import becomes can_import. An empty
  // fetch_error is copied as an empty error and does not make the call fail.
  EXPECT_EQ(*ShelfAdapter(client).ShelfFetchStatus(ctx, "op-1"), (actions::ShelfDownload{.operation_id = "op-1",
                                                                                         .fetch_id = "f1",
                                                                                         .upload_id = "u1",
                                                                                         .local_path = "/tmp/u1",
                                                                                         .state = "done",
                                                                                         .error = "",
                                                                                         .destination = "/home/u/In/a",
                                                                                         .parent_path = "/home/u/In",
                                                                                         .can_import = true}));
}

// Follows one branding through the adapter: it is sent as given, the daemon's answer is
// normalised, and the callback hears of the normalised value. A value that cannot be normalised
// ends as an error before the callback.
TEST(SharingBranding, TheDaemonsBrandingIsNormalisedAndOnlyThenReported) {
  const base::Context ctx = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> told;
  // One callback serves both the set and the read below, so the list it fills counts across them.
  const BrandingChanged changed = [&](const std::string& server, const realmbranding::Branding& b) {
    told.emplace_back(server, b.LeadingColor);
  };
  // The first answer has spaces around it and lower-case digits, which normalisation turns from "
  // #a1b2c3 " into "#A1B2C3". The second, "teal", is a word and not a colour of that form, so it
  // must be refused.
  ScriptedStandIn daemon(
      std::map<std::string, std::string>{{"realm.public_branding_set", R"({"branding":{"leading_color":" #a1b2c3 "}})"},
                                         {"realm.public_branding_get", R"({"branding":{"leading_color":"teal"}})"}});
  const SharingClient client(daemon.Contract());
  // The space at the end is there on purpose: it shows below whether the request was tidied before
  // it went out.
  const realmbranding::Branding mine{.LeadingColor = "#A1B2C3 ", .LogoMediaType = "", .LogoBase64 = ""};
  base::Result<realmbranding::Branding> set =
      RealmBrandingAdapter(client, changed).SetPublicBranding(ctx, "home", mine);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->LeadingColor, "#A1B2C3");
  // What goes is the caller's branding, untouched.
  EXPECT_EQ(payloadOf(daemon.Requests().at(0))["branding"]["leading_color"], "#A1B2C3 ");
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"home", "#A1B2C3"}}));

  base::Result<realmbranding::Branding> odd = RealmBrandingAdapter(client, changed).PublicBranding(ctx, "home");
  EXPECT_FALSE(odd);
  // The one entry is from the successful set above; the failed read must not add a second.
  EXPECT_EQ(told.size(), 1u) << "a branding that fails its normalisation is not reported";
  // Without a callback nothing is told and the answer still comes.
  EXPECT_TRUE(RealmBrandingAdapter(client, nullptr).SetPublicBranding(ctx, "home", mine));
}

// Offers the shelf listing alone, as a client without the fetch would.
class ListingOnly : public ShelfClient {
 public:
  // Succeeds with an empty optional, that is, without a result. The interface demands the method,
  // but the cases below do not call it.
  Answer<cv1::ShelfListResult> ShelfList(const base::Context&, const cv1::ShelfListPayload&) const override {
    return std::optional<cv1::ShelfListResult>();
  }
};

// Keeps the deadline each fetch was given and answers nothing.
class DeadlineKeeper : public ShelfClient, public ShelfFetchClient {
 public:
  Answer<cv1::ShelfListResult> ShelfList(const base::Context&, const cv1::ShelfListPayload&) const override {
    return std::optional<cv1::ShelfListResult>();
  }
  Answer<cv1::RepoLifecycleResult> ShelfFetch(const base::Context& ctx, const cv1::ShelfFetchPayload&) const override {
    // The deadline is taken from the context the adapter passes in, which is how the test sees a
    // limit that is not among the arguments.
    deadline = ctx.Deadline();
    // The text is matched word for word by the test, which checks that the adapter adds nothing to
    // it.
    return base::Fail(base::Error::New("i/o timeout"));
  }
  // Mutable because the interface makes the fetch a const method. It stays empty until a fetch
  // comes, and also when the context has no deadline, so the test asserts it before reading it.
  mutable std::optional<base::Clock::TimePoint> deadline;
};

// What the client implements decides what the adapter can do. ListingOnly is no ShelfFetchClient,
// so the three fetch operations fail with a text of their own each; DeadlineKeeper is one and gets
// as far as the call.
TEST(SharingShelf, MissingOperationsAndTheFetchTimeLimit) {
  const base::Context ctx = base::Context::Background();
  ListingOnly listing;
  ShelfAdapter bare(listing);
  EXPECT_EQ(textOf(statusOf(bare.ShelfFetch(ctx, kShelfFile, false))), "shelf download IPC is unavailable");
  EXPECT_EQ(textOf(statusOf(bare.ShelfImport(ctx, kShelfFile, "/x"))), "shelf import IPC is unavailable");
  EXPECT_EQ(textOf(statusOf(bare.ShelfFetchStatus(ctx, "op-1"))), "shelf download status is unavailable");

  DeadlineKeeper keeper;
  // The clock is read before the call and again after it. The adapter adds the limit to a moment
  // between the two, so the deadline must lie between both readings plus the limit. Called at
  // second 100 and checked at second 102, it is at least 100 and at most 102 plus the limit; an
  // exact comparison would fail as soon as the clock moved.
  const base::Clock::TimePoint before = ctx.GetClock()->Now();
  base::Result<actions::ShelfDownload> got = ShelfAdapter(keeper).ShelfImport(ctx, kShelfFile, "/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "i/o timeout") << "the client's error comes back unchanged";
  // Without this a fetch that got no deadline would lead to reading an empty optional below.
  ASSERT_TRUE(keeper.deadline);
  EXPECT_GE(*keeper.deadline, before + kShelfFetchLimit);
  EXPECT_LE(*keeper.deadline, ctx.GetClock()->Now() + kShelfFetchLimit);
}

// Answers each question with the next of its scripted answers and keeps
// the questions (the prompt window cannot be answered on demand here).
class ScriptedPrompter : public platform::Prompter {
 public:
  explicit ScriptedPrompter(std::vector<base::Result<bool>> answers) : answers_(std::move(answers)) {}
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& request) override {
    // The question is stored first, so the size already counts it: on the first call it is 1 and
    // the answer taken is number 0. With two answers a third question makes the size 3, which is
    // more than 2, and fails with a recognisable text; no answer past the end is read.
    asked.push_back(request);
    if (asked.size() > answers_.size()) return base::Fail(base::Error::New("asked once too often"));
    return answers_[asked.size() - 1];
  }
  // The consent is asked through Confirm alone. This method and ShowInfo fail, so an adapter that
  // turned to them would end in an outcome no row expects.
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return base::Fail(base::Error::New("not asked"));
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest&) override {
    return base::Fail(base::Error::New("not asked"));
  }
  // Public so that the test can read the questions afterwards, in the order in which they were
  // put.
  std::vector<platform::ConfirmRequest> asked;

 private:
  std::vector<base::Result<bool>> answers_;
};

// A refusal of the first question cancels the whole consent, and the second question is then not
// put. A refusal of the second leaves the consent standing with its required part alone. An error
// at either question is the result itself and not a refusal.
TEST(SharingConsent, TwoQuestionsTheFirstOfWhichCanEndIt) {
  // The two questions draw on different fields: the first joins text and required_text, the second
  // shows optional_text.
  const platform::ConsentRequest request{.presentation_key = "consent.realmRemoval",
                                         .title = "Usunięcie",
                                         .text = "Dane znikną.",
                                         .required_text = "Kopie zostają 30 dni.",
                                         .optional_text = "Można prosić o wcześniejsze usunięcie."};
  const base::Error closed = base::Error::New("prompt window closed");
  // The number of questions is stated apart from the answers because the outcome alone would not
  // show a question too many or too few. The row without a key checks that the prompts then carry
  // no key either.
  const struct {
    const char* name;
    std::string key;
    std::vector<base::Result<bool>> answers;
    std::string outcome;  // "cancelled", "required", "required+optional" or the error
    size_t questions;
  } rows[] = {
      {"both accepted", "consent.realmRemoval", {true, true}, "required+optional", 2},
      {"further request declined", "consent.realmRemoval", {true, false}, "required", 2},
      {"retention refused", "consent.realmRemoval", {false}, "cancelled", 1},
      {"first question failed", "consent.realmRemoval", {base::Fail(closed)}, "prompt window closed", 1},
      {"second question failed", "consent.realmRemoval", {true, base::Fail(closed)}, "prompt window closed", 2},
      {"without a key", "", {true, true}, "required+optional", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new prompter for each row, shared with the adapter, so that the test can still read the
    // questions once the adapter is gone.
    auto prompter = std::make_shared<ScriptedPrompter>(row.answers);
    // A copy, since the key is the one field that changes from row to row.
    platform::ConsentRequest asked = request;
    asked.presentation_key = row.key;
    base::Result<platform::ConsentResult> got =
        ConsentPromptAdapter(prompter).ConfirmConsent(base::Context::Background(), asked);
    // Folds the error, the cancellation and the two flags into one string to compare with the row.
    std::string outcome;
    if (!got) {
      outcome = got.error().Message();
    } else if (got->cancelled) {
      outcome = "cancelled";
      // A cancelled consent must not report that anything was accepted.
      EXPECT_FALSE(got->required || got->optional);
    } else {
      // If the optional part were accepted without the required one, this would read "+optional",
      // which matches no row and so fails.
      outcome = std::string(got->required ? "required" : "") + (got->optional ? "+optional" : "");
    }
    EXPECT_EQ(outcome, row.outcome);
    // Must stop the test on a mismatch, because the questions are then read by index.
    ASSERT_EQ(prompter->asked.size(), row.questions);
    const platform::ConfirmRequest& first = prompter->asked[0];
    // The key of the request gets a suffix for each question: "consent.realmRemoval" becomes
    // "consent.realmRemoval.required". An empty key stays empty and does not turn into
    // ".required".
    EXPECT_EQ(first.presentation_key, row.key.empty() ? "" : row.key + ".required");
    EXPECT_TRUE(first.presentation_args.empty());
    EXPECT_EQ(first.title, "Usunięcie");
    // The two texts are joined with a blank line between them, the general one first.
    EXPECT_EQ(first.text, "Dane znikną.\n\nKopie zostają 30 dni.");
    EXPECT_EQ(first.confirm_text, "Rozumiem retencję");
    EXPECT_EQ(first.cancel_text, "Anuluj");
    // Rows that end at the first question have no second one to look at; everything about the
    // first has been checked by now.
    if (row.questions < 2) continue;
    const platform::ConfirmRequest& second = prompter->asked[1];
    EXPECT_EQ(second.presentation_key, row.key.empty() ? "" : row.key + ".optional");
    // The second question has a title of its own, not the request's. Its title and the button
    // texts do not come from the request, so they are compared here as fixed words.
    EXPECT_EQ(second.title, "Dodatkowe żądanie usunięcia");
    EXPECT_EQ(second.text, "Można prosić o wcześniejsze usunięcie.");
    EXPECT_EQ(second.confirm_text, "Składam żądanie");
    EXPECT_EQ(second.cancel_text, "Bez dodatkowego żądania");
  }
  base::Result<platform::ConsentResult> none =
      ConsentPromptAdapter(nullptr).ConfirmConsent(base::Context::Background(), request);
  // With no prompter nobody can be asked. The answer is a cancelled consent and not an error, so a
  // caller treats it just like a refusal.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->cancelled);
}

}  // namespace
}  // namespace tavrel::adapters
