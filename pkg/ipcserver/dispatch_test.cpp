/*
 * Checks the routing table from outside, by sending commands to a server that has no services
 * wired and looking at the errors it answers. A hand-kept list of names proves that each one is
 * routed, while near misses prove that matching is exact. Further cases pin the full refusal of
 * several families. Most tests call the dispatcher directly; the last one starts the server and
 * goes through its socket.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

using namespace testsupport;
using ::tavrel::testing::IsOk;

// Every command the daemon answers, events.subscribe aside (the connection
// takes that one before dispatch).
const std::vector<std::string> kCommands = {
    // System, update and messages.
    "system.hello", "system.status", "system.restart", "system.shutdown", "update.status", "update.plan",
    "update.apply", "messages.catalog",
    // Repository status, locks, publication, notices, pauses, intents.
    "repo.list", "repo.status", "repo.activity", "error.list", "repo.lock", "repo.unlock", "repo.publish",
    "notice.list", "notice.ack", "shout.draft", "sync.pause", "repo.pause", "repo.resume", "repo.intent.plan",
    "repo.intent.apply", "repo.commit_recovery.plan", "repo.commit_recovery.apply",
    // Lifecycle, realms, sharing, activation, servers, large files.
    "repo.detach", "repo.delete", "repo.locate", "repo.relocate", "repo.load_dump", "repo.create_request",
    "repo.attach_intent", "repo.attach_approve", "repo.recovery_dismiss", "repo.lifecycle_repair",
    "repo.lifecycle_status", "repo.rename_unportable", "repo.set_editing_policy", "repo.reservation_list",
    "repo.reservation_release", "repo.wc_conversion", "repo.shelf_list", "repo.shelf_fetch", "repo.quarantine_list",
    "repo.quarantine_hide", "repo.quarantine_fetch", "repo.public_share_list", "repo.public_share_create",
    "repo.public_share_update", "repo.public_share_revoke", "repo.public_share_delete", "repo.public_share_list_all",
    "repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
    "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.grant_access", "repo.revoke_access",
    "realm.alias_claim", "realm.remove_begin", "realm.remove_confirm", "realm.set_visibility", "realm.grant_recipients",
    "realm.public_branding_get", "realm.public_branding_set", "realm.gui_blob_get", "realm.gui_blob_set",
    "lock.release-request", "lock.release-request-accept", "lock.release-request-dismiss", "activation.begin",
    "activation.finish", "activation.pending", "activation.resume", "server.detach", "server.force_drop",
    "server.set_session_timeout", "mobile_pairing.begin", "recovery.download", "vozuv.list", "vozuv.get",
    "vozuv.get_begin", "vozuv.put_begin", "vozuv.get_confirm", "vozuv.retry", "vozuv.cancel",
    // HEAD, anchors and history.
    "repo.head_list", "repo.head_cat", "repo.head_materialize", "repo.head_fill", "repo.anchor_create",
    "repo.anchor_plan", "repo.anchor_batch", "repo.anchor_move_plan", "repo.anchor_move", "repo.anchor_move_recover",
    "repo.anchor_consent", "repo.anchor_release", "repo.anchor_release_queue", "repo.anchor_release_queue_status",
    "repo.explorer_shortcut", "server.virtual_folders", "repo.history_resolve", "repo.history_commits",
    "repo.history_changes", "repo.history_list", "repo.history_density", "repo.history_fetch", "repo.history_operation",
    "repo.history_confirm", "repo.history_cancel"};

// The server is built but not started, which is enough for direct calls to dispatchAdmitted.
struct DispatchTest : ::testing::Test {
  // Declared before the server because the socket path comes from it; being destroyed in reverse
  // order, the server goes first and the folder after it.
  tavrel::testing::TempDir tmp;
  Server server{tmp / "d.sock"};
};

TEST_F(DispatchTest, EveryCommandReachesAHandler) {
  // The count catches a name lost from the list by accident. The list does not come from the
  // table, so a new command has to be entered in both and this number raised.
  ASSERT_EQ(kCommands.size(), 112u);
  // A set drops repeats, so equal sizes mean that no name is listed twice. Without this a
  // duplicate could hide a missing name behind the right count.
  ASSERT_EQ(std::set<std::string>(kCommands.begin(), kCommands.end()).size(), kCommands.size());
  for (const auto& command : kCommands) {
    auto resp = server.dispatchAdmitted(RequestOf(command, "d1"));
    EXPECT_EQ(resp.request_id, "d1") << command;
    // Errors are expected here, since no service is wired. The one code that must not appear is
    // the answer to a command without a route.
    if (resp.error) {
      EXPECT_NE(resp.error->code, "PROTO-0003") << command;
    }
  }
}

TEST_F(DispatchTest, UnknownCommandsCarryTheCommandAsSent) {
  // Covers wrong case, a trailing space, a bare prefix and the empty string. events.subscribe is
  // here because the table has no entry for it: reaching the dispatcher, it is as unknown as the
  // rest.
  for (const std::string command : {"Repo.list", "SYSTEM.HELLO", "system.hello ", "repo.", "", "events.subscribe"}) {
    auto resp = server.dispatchAdmitted(RequestOf(command, "d1"));
    ASSERT_TRUE(resp.error.has_value()) << command;
    EXPECT_EQ(resp.status, "error");
    // Compares the whole body, so the detail must repeat the command exactly, down to the trailing
    // space of "system.hello ".
    EXPECT_EQ(*resp.error, (cv1::ErrorBody{.code = "PROTO-0003",
                                           .severity = "ERROR",
                                           .hint = "NONE",
                                           .message_key = "proto.unknown_command",
                                           .details = {{"command", command}}}))
        << command;
  }
}

// The routed families without handlers answer what a daemon without their
// service answers.
TEST_F(DispatchTest, RoutedCommandsAnswerTheirUnavailableBody) {
  // The bodies below are filled by position: code, severity, hint, message key, details.
  struct Case {
    const char* command;
    cv1::ErrorBody body;
  };
  // The rows mix two sources that must look alike to a client. repo.wc_conversion and
  // repo.anchor_move answer from the table of unbuilt commands, whereas repo.detach has a handler
  // that finds no service. Families may share a code and still differ in key and hint, as the two
  // REALM-0001 rows do.
  const Case cases[] = {
      {"repo.detach", {"REPO-0001", "ERROR", "RETRY", "repo.lifecycle_unavailable", {}}},
      {"repo.public_share_list_all", {"SHARE-0002", "ERROR", "RETRY", "public_share.list_all_unavailable", {}}},
      {"repo.quarantine_hide", {"UPLOAD-0001", "ERROR", "RETRY", "upload_channel.unavailable", {}}},
      {"realm.alias_claim", {"REALM-0001", "ERROR", "RETRY", "realm.alias_unavailable", {}}},
      {"realm.remove_confirm", {"REALM-0001", "ERROR", "NONE", "realm.remove_unavailable", {}}},
      {"recovery.download", {"RECOVERY-0001", "ERROR", "NONE", "recovery.unavailable", {}}},
      {"lock.release-request-dismiss", {"LOCK-2201", "ERROR", "RETRY", "lock_release.unavailable", {}}},
      {"activation.pending", {"ACTIVATION-0001", "ERROR", "RETRY", "activation.unavailable", {}}},
      {"server.detach", {"SERVER-0001", "ERROR", "NONE", "server.detach_unavailable", {}}},
      {"server.force_drop", {"SERVER-0001", "ERROR", "NONE", "server.force_drop_unavailable", {}}},
      {"server.set_session_timeout", {"SERVER-0003", "ERROR", "RETRY", "server.session_timeout_unavailable", {}}},
      {"mobile_pairing.begin", {"MOBILE-0001", "ERROR", "RETRY", "mobile_pairing.unavailable", {}}},
      {"repo.wc_conversion", {"HEAD-2009", "ERROR", "NONE", "head.anchor_unavailable", {}}},
      {"repo.anchor_move", {"HEAD-2020", "ERROR", "NONE", "head.folder_unavailable", {}}},
      {"repo.history_cancel", {"HISTORY-0001", "ERROR", "RETRY", "history.unavailable", {}}},
  };
  for (const auto& c : cases) {
    // The request names no repository, so these answers also show that the missing service is
    // reported ahead of any complaint about the payload.
    auto resp = server.dispatchAdmitted(RequestOf(c.command, "d1"));
    ASSERT_TRUE(resp.error.has_value()) << c.command;
    EXPECT_EQ(*resp.error, c.body) << c.command;
  }
}

TEST_F(DispatchTest, ARoutedAnswerTravelsOverTheSocketAndTheConnectionStaysOpen) {
  auto ctx = base::Context::Background();
  ASSERT_THAT(server.Start(ctx), IsOk());
  Raw raw(server.socket_path());
  // Both requests go out in one send, the unknown command first. If its error closed the
  // connection, the second would never be answered.
  ASSERT_TRUE(raw.Send(RequestLine("Repo.list", "a") + RequestLine("vozuv.list", "b")));
  // The answers are expected in the order of the requests, with the ids showing which is which.
  for (const auto& [id, code] : {std::pair{"a", "PROTO-0003"}, std::pair{"b", "VOZUV-1001"}}) {
    auto line = raw.Line();
    ASSERT_TRUE(line.has_value()) << id;
    auto resp = cv1::DecodeResponse(*line);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->request_id, id);
    ASSERT_TRUE(resp->error.has_value());
    EXPECT_EQ(resp->error->code, code);
  }
  // Stops the server while the folder that holds its socket still exists.
  server.Stop();
}

}  // namespace
}  // namespace tavrel::ipcserver
