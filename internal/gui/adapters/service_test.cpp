// The service adapters against the contract stand-in: answers that do not
// echo what was asked fail with the adapter's text, answers nobody reads
// are not read, each request carries what the action asked, a publication
// names its draft, and missing clients or operations say so.
#include "internal/gui/adapters/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/gui/adapters/scripted_standin.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::adapters {
namespace {

using test::ScriptedStandIn;

// Drops the value of a result and keeps its error, so that calls returning a revision, a list or a
// draft all fit the one status type the rows and checks compare.
template <typename T>
base::Status serviceStatus(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Folds success and failure into one string, so a single comparison checks both that a call failed
// and with which text; "ok" stands for success.
std::string serviceText(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

TEST(ServiceEchoes, AnswersAreHeldToTheRequestOrNotReadAtAll) {
  const base::Context ctx = base::Context::Background();
  using Call = std::function<base::Status(const ServiceClient&)>;
  // The lambdas build their adapter on the spot. An adapter keeps only a pointer to its client, so
  // both have to live until the call returns, which temporaries within one expression do. The
  // context is captured by reference and outlives the table below.
  const Call drop = [&](const ServiceClient& c) { return ServerForceDropAdapter(c).ForceDropServer(ctx, "home"); };
  const Call publish = [&](const ServiceClient& c) { return serviceStatus(ShoutAdapter(&c).Publish(ctx, "r1", "hi")); };
  const Call reservations = [&](const ServiceClient& c) {
    return serviceStatus(ReservationAdapter(c).ListReservations(ctx, "home"));
  };
  const Call release = [&](const ServiceClient& c) {
    return ReservationAdapter(c).ReleaseReservation(
        ctx, {.server_id = "home", .repo_id = "r1", .path = "a.txt", .expected_token = "T1", .confirm_risk = true});
  };
  const Call rename = [&](const ServiceClient& c) {
    return UnportableRenameAdapter(&c).RenameUnportable(ctx, "home", "r1", "dir/a:b", "a_b");
  };
  const Call pause = [&](const ServiceClient& c) { return ShoutAdapter(&c).SyncPause(ctx, true); };
  const Call repo_pause = [&](const ServiceClient& c) { return ShoutAdapter(&c).RepoPause(ctx, "home", "r1", true); };
  // Differs from the pause above only in the flag. The rows expect the direction of a folder pause
  // in the command name, "repo.pause" or "repo.resume", with the same payload, while the global
  // pause carries it as "paused" in the payload.
  const Call repo_resume = [&](const ServiceClient& c) { return ShoutAdapter(&c).RepoPause(ctx, "home", "r1", false); };
  const Call ack = [&](const ServiceClient& c) { return ShoutAdapter(&c).AckNotice(ctx, "n-1"); };
  const struct {
    const char* name;
    Call call;
    std::string command;
    std::string repo;  // of the envelope
    std::string payload;
    std::string answer;
    std::string outcome;
  } rows[] = {
      {"removal of another server", drop, "server.force_drop", "", R"({"server_id":"home"})",
       R"({"server_id":"office"})", "daemon did not complete server removal"},
      {"removal without an answer", drop, "server.force_drop", "", R"({"server_id":"home"})", "",
       "daemon did not complete server removal"},
      {"removal", drop, "server.force_drop", "", R"({"server_id":"home"})", R"({"server_id":"home"})", "ok"},
      {"publication without an answer", publish, "repo.publish", "r1", R"({"comment":"hi"})", "",
       "daemon returned an empty publish result"},
      {"publication", publish, "repo.publish", "r1", R"({"comment":"hi"})", R"({"revision":8})", "ok"},
      {"no reservation list", reservations, "repo.reservation_list", "", R"({"server_id":"home"})", "",
       "daemon returned an empty reservation list"},
      {"release, answer unread", release, "repo.reservation_release", "r1",
       R"({"server_id":"home","repo_id":"r1","path":"a.txt","expected_token":"T1","confirm_risk":true})", "", "ok"},
      {"rename, answer unread", rename, "repo.rename_unportable", "r1",
       R"({"server_id":"home","repo_id":"r1","path":"dir/a:b","new_name":"a_b"})", "", "ok"},
      {"pause everything", pause, "sync.pause", "", R"({"paused":true})", R"({"nonsense":1})", "ok"},
      {"pause one folder", repo_pause, "repo.pause", "r1", R"({"server_id":"home"})", "", "ok"},
      {"resume one folder", repo_resume, "repo.resume", "r1", R"({"server_id":"home"})", "", "ok"},
      {"acknowledge a notice", ack, "notice.ack", "", R"({"notice_id":"n-1"})", "", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedStandIn daemon(std::map<std::string, std::string>{{row.command, row.answer}});
    EXPECT_EQ(serviceText(row.call(ServiceClient(daemon.Contract()))), row.outcome);
    // Asserted rather than expected, because the next line reads element 0. The count of one also
    // shows that a refused answer, such as "office" for "home", does not lead to a second request.
    ASSERT_EQ(daemon.Requests().size(), 1u);
    const cv1::Request q = daemon.Requests()[0];
    EXPECT_EQ(q.command, row.command);
    EXPECT_EQ(q.repo_id, row.repo);
    // Both sides are decoded first, so the order of keys and the spacing do not matter, but an
    // extra or missing field does. The publication rows thereby also show that a plain context
    // adds no draft token to the comment.
    EXPECT_EQ(*base::json::Decode(q.payload), *base::json::Decode(row.payload)) << q.payload;
  }
}

// The scripted record has neither a server nor an identifier of its own. The expected record takes
// "home" from the argument of the call and leaves the identifier empty; the "x" under "sources"
// must not show up in it.
TEST(ServiceRecords, ReservationsCarryTheAskedServerAndNoIdentifier) {
  const base::Context ctx = base::Context::Background();
  ScriptedStandIn daemon(std::map<std::string, std::string>{
      {"repo.reservation_list",
       R"({"reservations":[{"repo_id":"r1","working_copy":"/home/u/W","path":"a.txt","token":"T1",
                               "owner_label":"ann","created_at":"t","can_release":true,"local_changes":false,
                               "active_passport":true}],"sources":[{"server_id":"x"}]})"},
      {"repo.publish", R"({"revision":12})"}});
  const ServiceClient client(daemon.Contract());
  base::Result<std::vector<actions::Reservation>> got = ReservationAdapter(client).ListReservations(ctx, "home");
  ASSERT_TRUE(got) << got.error().Message();
  // Comparing the whole vector fixes the number of records as well as each field, so a field lost
  // or swapped in the conversion fails here.
  EXPECT_EQ(*got, (std::vector<actions::Reservation>{{.id = "",
                                                      .server_id = "home",
                                                      .repo_id = "r1",
                                                      .working_copy = "/home/u/W",
                                                      .path = "a.txt",
                                                      .token = "T1",
                                                      .owner_label = "ann",
                                                      .created_at = "t",
                                                      .can_release = true,
                                                      .local_changes = false,
                                                      .active_passport = true}}));
  // The value returned is the revision from the answer, 12, not merely a sign of success.
  EXPECT_EQ(*ShoutAdapter(&client).Publish(ctx, "r1", "v2"), 12);
}

// The draft hands out a context and a stop function. Publishing under that context is what puts
// the draft's token into the request, and stopping tells the daemon that the draft is over.
TEST(ServiceShouts, APublicationInsideADraftNamesItAndTheDraftEndsWhenStopped) {
  ScriptedStandIn daemon(
      std::map<std::string, std::string>{{"shout.draft", R"({"ready":true})"}, {"repo.publish", R"({"revision":3})"}});
  const ServiceClient client(daemon.Contract());
  ShoutAdapter shouts(&client);
  base::Result<actions::ShoutDraft> draft = shouts.BeginDraft(base::Context::Background(), "r1");
  ASSERT_TRUE(draft) << draft.error().Message();
  // Uses the context of the draft, not the background one it was begun with; with the latter the
  // request would carry the comment alone, as in the table of the first test.
  ASSERT_EQ(*shouts.Publish(draft->ctx, "r1", "v3"), 3);
  draft->stop();
  // The second stop must do nothing: the count of "end" at the bottom would otherwise be two.
  draft->stop();
  std::string token;
  std::vector<std::string> actions;
  // Sorts the recorded requests by command: the draft's own messages give the sequence of actions,
  // and the publication is checked for its folder, comment and token.
  for (const cv1::Request& q : daemon.Requests()) {
    const base::json::Value p = *base::json::Decode(q.payload);
    if (q.command == "shout.draft") {
      actions.push_back(p["action"]);
      token = p["token"];
    }
    if (q.command == "repo.publish") {
      EXPECT_EQ(q.repo_id, "r1");
      EXPECT_EQ(p["comment"], "v3");
      ASSERT_TRUE(p.contains("draft_token")) << q.payload;
      EXPECT_FALSE(p["draft_token"].get<std::string>().empty());
      token = p["draft_token"];
    }
  }
  // Guards the calls to front and back, which are undefined on an empty vector. Only the first and
  // last action are fixed, so other actions may come between them.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "begin");
  EXPECT_EQ(actions.back(), "end");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "end"), 1) << "stopped twice, ended once";
}

// Each operation has its own text for a missing client, so the message tells which function is
// unavailable. The calls must return an error without touching the null pointer.
TEST(ServiceShouts, MissingClientsAndOperationsSaySo) {
  const base::Context ctx = base::Context::Background();
  ShoutAdapter none(nullptr);
  EXPECT_EQ(serviceText(serviceStatus(none.BeginDraft(ctx, "r1"))), "shout editor is unavailable");
  EXPECT_EQ(serviceText(serviceStatus(none.Publish(ctx, "r1", "x"))), "shout publish is unavailable");
  EXPECT_EQ(serviceText(none.AckNotice(ctx, "n-1")), "shout ack is unavailable");
  EXPECT_EQ(serviceText(none.RepoPause(ctx, "home", "r1", true)), "working-copy pause is unavailable");
  EXPECT_EQ(serviceText(UnportableRenameAdapter(nullptr).RenameUnportable(ctx, "home", "r1", "a", "b")),
            "rename client is unavailable");
  // A detach client that cannot force the removal sends nothing.
  ScriptedStandIn daemon({});
  ipcclient::Client raw = daemon.Contract();
  // This client is accepted as a detach client, but unlike ServiceClient it does not derive from
  // ServerForceDropClient. The adapter can therefore be built with it, and the lack shows only
  // when the removal is called.
  const ContractClient detach_only(raw);
  EXPECT_EQ(serviceText(ServerForceDropAdapter(detach_only).ForceDropServer(ctx, "home")),
            "daemon client cannot remove a server without its confirmation");
  EXPECT_TRUE(daemon.Requests().empty());
}

}  // namespace
}  // namespace tavrel::adapters
