// Attaching a repository through the real controller and the real
// attachment adapter, against a daemon stand-in that answers each status
// read from a script, with the follow-up's waits on a test clock.
#include <gtest/gtest.h>

#include "internal/gui/actions/standin_rig.hpp"

namespace tavrel::actions {
namespace {

using testing::Answers;
using testing::Sent;
using testing::StandInRig;
using testing::Status;

// The intent's answer supplies op-1, which the approval and all status reads must send back.
const std::string kIntent =
    R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","local_path":"","state":"intent"})";
const std::string kApproved =
    R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1","local_path":"","state":"queued"})";

// The view offers r1 of s1 for attaching; once attached it lists r1 at the
// folder the user picked.
void Offer(StandInRig& rig, bool attached = false) {
  // Built before the callback and captured by value, since the callback runs after this function
  // has returned.
  const std::string folder = rig.real_dir() + "/Cennik";
  rig.EditView([&](app::ViewModel& v) {
    v.Capabilities["repo.attach_intent"] = true;
    v.Capabilities["repo.attach_approve"] = true;
    app::RepoViewModel r;
    r.ID = "r1";
    // The blanks check trimming: all expected texts say "Cennik".
    r.DisplayName = " Cennik ";
    r.ServerID = "s1";
    r.Access = "rw";
    r.State = "unattached";
    // Only this flag differs for the row with an attached repository; State stays "unattached"
    // either way.
    r.Attached = attached;
    v.Servers[0].Repos = {r};
  });
  rig.OnAttached([folder](app::ViewModel& v) {
    v.Servers[0].Repos[0].Attached = true;
    v.Servers[0].Repos[0].State = "active";
    v.Servers[0].Repos[0].LocalPath = folder;
    // Taken after the fields are changed, so both lists show the same folder and state.
    v.Repos.push_back(v.Servers[0].Repos[0]);
  });
}

// One scenario with its script and the exact log and requests expected. The last scripted answer
// repeats, which is how one "checkout" serves every read until the limit. Fields are filled by
// position, so their order matters.
struct Row {
  const char* name;
  std::string picked;  // "{dir}" stands for the rig's folder
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> log;
  std::vector<Sent> requests;
  bool already_attached = false;
  // The folder the settings dialog shows as connecting afterwards.
  std::string pending = {};
};

// Covers each way an attachment can end: confirmed, failed, refused by the daemon, refused for its
// path, never confirmed, and not offered at all.
TEST(RepositoryAttachment, PromptsTextsUrgenciesAndDaemonRequestsFollowEachAnswer) {
  const std::string picker = "pick folder|Wybierz lub utwórz lokalny folder dla repozytorium „Cennik”|";
  // The folder is expected without a closing slash even in the row that picks "{dir}/Cennik/",
  // which proves that the cleaned path is both shown and sent.
  const std::string accepted = "notice repository-attach.r1|Rozpoczęto pierwszy checkout|Cennik — {dir}/Cennik|normal";
  const std::string progress = "progress progress.attach|Cennik — trwa pobieranie…";
  // The intent and the approval both fall at second 0, because no wait lies between them. The
  // first wait comes before the first status read.
  const Sent intent{0, "repo.attach_intent", R"({"server_id":"s1","repo_id":"r1","local_path":"{dir}/Cennik"})"};
  const Sent approve{0, "repo.attach_approve", R"({"operation_id":"op-1","server_id":"s1","repo_id":"r1"})"};
  // A status read at the given second. The unconfirmed row expects twenty, from 3 to 60 in steps
  // of 3, the last one exactly at the limit.
  const auto at = [](int64_t second) { return Sent{second, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}; };
  const std::vector<Row> rows = {
      {"attached into the picked folder and followed until the daemon says so",
       "{dir}/Cennik/",
       {{"repo.attach_intent", {kIntent}},
        {"repo.attach_approve", {kApproved}},
        {"repo.lifecycle_status", {Status("checkout"), Status("attached")}}},
       {picker, accepted, progress, "notice repository-attach.r1|Repozytorium połączone|Cennik|normal",
        "closed progress.attach"},
       {intent,
        approve,
        {3, "repo.lifecycle_status", R"({"operation_id":"op-1"})"},
        {6, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}}},
      {"a failed first checkout names the daemon's reason",
       "{dir}/Cennik",
       {{"repo.attach_intent", {kIntent}},
        {"repo.attach_approve", {kApproved}},
        {"repo.lifecycle_status", {Status("error", "no space")}}},
       {picker, accepted, progress,
        "notice repository-attach.r1|Pierwszy checkout nie powiódł się|Cennik — no space|critical",
        "closed progress.attach"},
       {intent, approve, {3, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}}},
      {"a refused attachment is reported in the daemon's words",
       "{dir}/Cennik",
       {{"repo.attach_intent", {"refuse"}}},
       {picker,
        "notice connect-repositories:s1|Nie można połączyć repozytorium|Cennik — [REPO-2001 "
        "repo.create_failed]\n\nserver full|critical",
        "info |Cennik — [REPO-2001 repo.create_failed]\n\nserver full"},
       {intent}},
      {"a relative path is refused before the daemon is asked",
       "Cennik",
       {},
       {picker,
        "notice connect-repositories:s1|Nie można połączyć repozytorium|Cennik — wybrana ścieżka nie jest "
        "bezwzględna|critical",
        "info |Cennik — wybrana ścieżka nie jest bezwzględna"},
       {}},
      {"a checkout the daemon never confirms is told with its operation and stays pending",
       "{dir}/Cennik",
       {{"repo.attach_intent", {kIntent}},
        {"repo.attach_approve", {kApproved}},
        {"repo.lifecycle_status", {Status("checkout")}}},
       {picker, accepted, progress,
        "notice repository-attach.r1|Status połączenia repozytorium jest nieznany|Cennik — nie udało się potwierdzić "
        "pierwszego checkoutu op-1|critical",
        "closed progress.attach"},
       {intent, approve, at(3),  at(6),  at(9),  at(12), at(15), at(18), at(21), at(24), at(27),
        at(30), at(33),  at(36), at(39), at(42), at(45), at(48), at(51), at(54), at(57), at(60)},
       false,
       "{dir}/Cennik"},
      {"an attached repository is not offered", "{dir}/Cennik", {}, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own rig, so clock, log and pending entries start empty.
    StandInRig rig(row.script);
    Offer(rig, row.already_attached);
    // The placeholder is replaced here because the rig's folder exists only from the line above.
    // The relative path "Cennik" has no placeholder and passes unchanged.
    rig.user().Answer({.picked = testing::Replace(row.picked, "{dir}", rig.real_dir()),
                       .name = {},
                       .choice = {},
                       .archives = {},
                       .confirm = true,
                       .on_confirm = {}});
    rig.Send("attach_repository", "r1");
    // Sent as a marker behind the real intent. The loop handles intents in turn, so when the
    // reconnect is counted the attach handler has returned and its task, if any, has been started.
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    // A fatal failure inside a helper ends only that helper; the macro makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
    EXPECT_EQ(rig.Log(), row.log);
    EXPECT_EQ(rig.Requests(), row.requests);
    // An entry is expected only where the daemon never confirmed. A confirmed one is dropped
    // because the view lists r1 as attached, and a failed one was cleared when the error was read.
    std::map<std::string, Controller::PendingAttachment> pending;
    if (!row.pending.empty()) {
      pending["r1"] = {.local_path = testing::Replace(row.pending, "{dir}", rig.real_dir()), .operation_id = "op-1"};
    }
    EXPECT_EQ(rig.controller().PendingAttachments("s1", rig.View()), pending);
  }
}

}  // namespace
}  // namespace tavrel::actions
