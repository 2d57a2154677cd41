// Explorer anchor creation through the real controller and the real
// attachment adapter, against a daemon stand-in that answers each request
// from a script (a real daemon cannot be busy on demand), with the
// admission wait and the follow-up on a test clock, and once on the real
// clock.
#include <gtest/gtest.h>

#include "internal/gui/actions/standin_rig.hpp"

namespace tavrel::actions {
namespace {

using testing::Sent;
using testing::StandInRig;
using testing::Status;

// The answer that starts a creation. Its op-1 is the operation the later status reads must name,
// and the one an unconfirmed attachment is told with.
const std::string kStarted = R"({"local_path":"","state":"attaching","operation_id":"op-1"})";

// The view offers docs of s1 for attaching, with virtual folders served;
// once attached it lists docs at its anchor folder.
void Offer(StandInRig& rig, const std::string& anchor, bool attached = false, bool anchors = true) {
  // Sets up the view before an intent is sent and registers what it turns into once the attachment
  // is done. Passing anchors as false leaves the two attach capabilities on, so such a row tests
  // the missing virtual folders alone.
  rig.EditView([&](app::ViewModel& v) {
    v.Capabilities["repo.attach_intent"] = true;
    v.Capabilities["repo.attach_approve"] = true;
    v.Capabilities["repo.explorer_anchor"] = anchors;
    app::RepoViewModel r;
    r.ID = "docs";
    // Blanks at both ends, a colon and a question mark let one name test two rules: texts show it
    // trimmed as "Dokumenty: 2024?", while the folder is called "Dokumenty_ 2024_".
    r.DisplayName = " Dokumenty: 2024? ";
    r.ServerID = "s1";
    r.Access = "rw";
    r.State = attached ? "active" : "unattached";
    r.Attached = attached;
    // Replaces the whole list, so docs is the only repository of the server and index 0 below is
    // sure to mean it.
    v.Servers[0].Repos = {r};
  });
  // The folder is captured by value, because the callers pass a temporary string that is gone when
  // the callback runs.
  rig.OnAttached([anchor](app::ViewModel& v) {
    v.Servers[0].Repos[0].Attached = true;
    v.Servers[0].Repos[0].State = "active";
    v.Servers[0].Repos[0].LocalPath = anchor;
    // Copied after the three fields above are set, so the server's entry and the top-level entry
    // agree on state and folder.
    v.Repos.push_back(v.Servers[0].Repos[0]);
  });
}

using Hook = std::function<void(StandInRig&, const contract::v1::Request&, app::ViewModel&)>;

// One scenario: what the user picks, what the daemon answers, and the exact log and requests
// expected. Answers to a command are used in order and the last one repeats, so a single
// "attaching" serves twenty status reads in the row that is never confirmed. The rows are filled
// by position, so a new field belongs at the end, with a default.
struct Row {
  const char* name;
  std::string picked;  // "{dir}" stands for the rig's folder
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> log;
  std::vector<Sent> requests;
  // Runs while a request is being answered, and may move the clock or edit the view at that
  // moment. Rows that need neither leave it empty.
  Hook on_request = {};
  bool already_attached = false;
  bool anchors = true;
  // The folder the settings dialog shows as connecting afterwards.
  std::string pending = {};
};

// Every row compares the full log and the full request list, so an extra notice, a missing request
// or a changed order fails as surely as a wrong text.
TEST(ExplorerAnchorCreation, PromptsTextsUrgenciesAndDaemonRequestsFollowEachAnswer) {
  const std::string picker = "pick folder|Wybierz folder, w którym powstanie punkt zaczepienia „Dokumenty: 2024?”|";
  const std::string progress =
      "progress progress.anchor|Dokumenty: 2024? — oczekuję na wolny termin i przygotowuję folder wirtualny…";
  const std::string closed = "closed progress.anchor";
  // A failure is expected twice, as a critical notice under the operation key
  // create-anchor:s1:docs and as an info message with the same body. The two prefixes keep both in
  // step.
  const std::string failed = "notice create-anchor:s1:docs|Nie można utworzyć punktu zaczepienia|Dokumenty: 2024? — ";
  const std::string told = "info |Dokumenty: 2024? — ";
  // Times are whole seconds on the test clock. With half-second pauses, attempts at 0, 0.5 and 1.0
  // s are listed as 0, 0 and 1, and the first status read, three seconds after the last of them,
  // as 4.
  const auto create = [](int64_t second) {
    return Sent{second, "repo.anchor_create",
                R"({"server_id":"s1","repo_id":"docs","local_path":"{dir}/desk/Dokumenty_ 2024_"})"};
  };
  const auto status = [](int64_t second) {
    return Sent{second, "repo.lifecycle_status", R"({"operation_id":"op-1"})"};
  };
  // Moves the clock while the daemon answers the first creation call.
  const auto during_first_call = [](std::chrono::milliseconds moved) -> Hook {
    // The counter sits behind a shared pointer because the hook is copied into the row and again
    // into the rig, and all copies must count the same calls. Only the first creation call moves
    // the clock: 59.7 s leaves 0.3 s of the minute, less than one pause, while 61 s leaves
    // nothing.
    return [moved, calls = std::make_shared<int>(0)](StandInRig& rig, const contract::v1::Request& q, app::ViewModel&) {
      if (q.command == "repo.anchor_create" && ++*calls == 1) rig.clock().Advance(moved);
    };
  };
  // Log lines are compared whole, so the rows using this text also prove that no cause is appended
  // to it.
  const std::string timed_out = "[HEAD-2027 head.anchor_wait_timeout]";
  const std::string unavailable = "[HEAD-2020 head.folder_unavailable]";
  const std::vector<Row> rows = {
      {"created at once in the picked folder under the sanitised name, followed until attached, with two notices",
       "{dir}/desk/",
       {{"repo.anchor_create", {kStarted}}, {"repo.lifecycle_status", {Status("attaching"), Status("attached")}}},
       {picker, progress, "notice repository-attach.docs|Repozytorium połączone|Dokumenty: 2024?|normal",
        "notice repository-anchor.docs|Utworzono punkt zaczepienia w Eksploratorze|Dokumenty: 2024? — "
        "{dir}/desk/Dokumenty_ 2024_|normal",
        closed},
       {create(0), status(3), status(6)}},
      {"a busy admission is asked again after each pause until the daemon starts the creation",
       "{dir}/desk",
       {{"repo.anchor_create", {"busy", "busy", kStarted}}, {"repo.lifecycle_status", {Status("attached")}}},
       {picker, progress, "notice repository-attach.docs|Repozytorium połączone|Dokumenty: 2024?|normal",
        "notice repository-anchor.docs|Utworzono punkt zaczepienia w Eksploratorze|Dokumenty: 2024? — "
        "{dir}/desk/Dokumenty_ 2024_|normal",
        closed},
       {create(0), create(0), create(1), status(4)}},
      {"an attachment the daemon never confirms is told with its operation and stays pending at the anchor folder",
       "{dir}/desk",
       {{"repo.anchor_create", {kStarted}}, {"repo.lifecycle_status", {Status("attaching")}}},
       {picker, progress,
        "notice repository-attach.docs|Status połączenia repozytorium jest nieznany|Dokumenty: 2024? — nie udało się "
        "potwierdzić pierwszego checkoutu op-1|critical",
        closed},
       {create(0),  status(3),  status(6),  status(9),  status(12), status(15), status(18),
        status(21), status(24), status(27), status(30), status(33), status(36), status(39),
        status(42), status(45), status(48), status(51), status(54), status(57), status(60)},
       {},
       false,
       true,
       "{dir}/desk/Dokumenty_ 2024_"},
      {"busy with less than a pause left: the pause is the time left, then the wait ends without a cause",
       "{dir}/desk",
       {{"repo.anchor_create", {"busy"}}},
       {picker, progress, failed + timed_out + "|critical", told + timed_out, closed},
       {create(0)},
       during_first_call(std::chrono::milliseconds(59700))},
      {"busy when the time ran out during the call ends the wait at once, without a pause or another attempt",
       "{dir}/desk",
       {{"repo.anchor_create", {"busy"}}},
       {picker, progress, failed + timed_out + "|critical", told + timed_out, closed},
       {create(0)},
       during_first_call(std::chrono::milliseconds(61000))},
      {"virtual folders withdrawn between two attempts end the wait as unavailable",
       "{dir}/desk",
       {{"repo.anchor_create", {"busy"}}},
       {picker, progress, failed + unavailable + "|critical", told + unavailable, closed},
       {create(0)},
       [](StandInRig&, const contract::v1::Request&, app::ViewModel& v) {
         // The capability goes while the first busy answer is on its way, so the check before the
         // second attempt must notice it. One creation request is expected, not two.
         v.Capabilities["repo.explorer_anchor"] = false;
       }},
      {"without virtual folders the daemon is not asked and the action says they are unavailable",
       "{dir}/desk",
       {},
       {picker, progress, failed + unavailable + "|critical", told + unavailable, closed},
       {},
       {},
       false,
       false},
      {"any other refusal is reported in the daemon's words and not asked again",
       "{dir}/desk",
       {{"repo.anchor_create", {"refuse"}}},
       {picker, progress, failed + "[REPO-2001 repo.create_failed]\n\nserver full|critical",
        told + "[REPO-2001 repo.create_failed]\n\nserver full", closed},
       {create(0)}},
      {"a failed attachment is told by its own notice and no anchor is announced",
       "{dir}/desk",
       {{"repo.anchor_create", {kStarted}}, {"repo.lifecycle_status", {Status("error", "mount refused")}}},
       {picker, progress,
        "notice repository-attach.docs|Pierwszy checkout nie powiódł się|Dokumenty: 2024? — mount "
        "refused|critical",
        closed},
       {create(0), status(3)}},
      {"a relative path is refused before the daemon is asked",
       "desk",
       {},
       {picker, failed + "wybrana ścieżka nie jest bezwzględna|critical",
        told + "wybrana ścieżka nie jest bezwzględna"},
       {}},
      {"a cancelled picker ends without a word", "", {}, {picker}, {}},
      {"an attached repository is not offered", "{dir}/desk", {}, {}, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row starts the clock, the log and the pending attachments afresh, so rows
    // do not depend on their order.
    StandInRig rig(row.script);
    Offer(rig, rig.real_dir() + "/desk/Dokumenty_ 2024_", row.already_attached, row.anchors);
    // An empty hook is not installed, since calling an empty std::function throws.
    if (row.on_request) {
      rig.OnRequest(
          [&rig, hook = row.on_request](const contract::v1::Request& q, app::ViewModel& v) { hook(rig, q, v); });
    }
    // The rig's folder is known only once the rig exists, which is why the rows carry a
    // placeholder that is filled in here.
    rig.user().Answer({.picked = testing::Replace(row.picked, "{dir}", rig.real_dir()),
                       .name = {},
                       .choice = {},
                       .archives = {},
                       .confirm = true,
                       .on_confirm = {}});
    rig.Send("create_anchor", "docs");
    // The second intent is a marker. The loop dispatches one intent after another, so once the
    // reconnect is counted the handler of create_anchor has returned. Rows that expect nothing to
    // happen would otherwise be checked too early.
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    // Half-second steps: the admission's pauses and the follow-up's reads
    // both fall due at the end of a step.
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd(std::chrono::milliseconds(500)));
    EXPECT_EQ(rig.Log(), row.log);
    EXPECT_EQ(rig.Requests(), row.requests);
    // Stays empty for most rows: a confirmed attachment is dropped because the view lists docs as
    // attached, and a failed one is cleared on the error. Only the unconfirmed one remains, with
    // its folder and operation.
    std::map<std::string, Controller::PendingAttachment> pending;
    if (!row.pending.empty()) {
      pending["docs"] = {.local_path = testing::Replace(row.pending, "{dir}", rig.real_dir()), .operation_id = "op-1"};
    }
    EXPECT_EQ(rig.controller().PendingAttachments("s1", rig.View()), pending);
  }
}

// Repeats the busy scenario with waits that really elapse. Exact seconds would vary from run to
// run, so only the order of commands and the end of the log are compared.
TEST(ExplorerAnchorCreation, ABusyAdmissionIsWaitedOutOnTheRealClock) {
  StandInRig rig({{"repo.anchor_create", {"busy", "busy", kStarted}},
                  {"repo.lifecycle_status", {Status("attaching"), Status("attached")}}},
                 false, true);
  Offer(rig, rig.real_dir() + "/desk/Dokumenty_ 2024_");
  rig.user().Answer({.picked = rig.real_dir() + "/desk",
                     .name = {},
                     .choice = {},
                     .archives = {},
                     .confirm = true,
                     .on_confirm = {}});
  rig.Send("create_anchor", "docs");
  rig.Send("reconnect");
  ASSERT_TRUE(rig.reconnects.WaitFor(1));
  ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
  std::vector<std::string> commands;
  // Drops the second and the body of each request and keeps the command.
  for (const Sent& s : rig.Requests()) commands.push_back(s.command);
  EXPECT_EQ(commands, (std::vector<std::string>{"repo.anchor_create", "repo.anchor_create", "repo.anchor_create",
                                                "repo.lifecycle_status", "repo.lifecycle_status"}));
  const std::vector<std::string> log = rig.Log();
  // Stops the test here if nothing was logged, because back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "closed progress.anchor");
  // The anchor notice has to come before the progress closes, so it is the last line but one.
  EXPECT_EQ(log[log.size() - 2],
            "notice repository-anchor.docs|Utworzono punkt zaczepienia w Eksploratorze|Dokumenty: 2024? — "
            "{dir}/desk/Dokumenty_ 2024_|normal");
}

// Forbidden characters and control characters become underscores one for one, while blanks and
// dots at the ends are cut, in any mix: "Umowy. " gives "Umowy". Names with nothing useful left
// fall back to the second argument, here docs. A lone "?" falls back too, whereas "***" keeps its
// three underscores. Letters outside ASCII stay.
TEST(ExplorerAnchorCreation, TheFolderNameKeepsWhatEveryDesktopAllows) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Raport: Q1?", "Raport_ Q1_"},
      {"  Umowy .", "Umowy"},
      {"Umowy. ", "Umowy"},
      {"***", "___"},
      {".", "docs"},
      {"?", "docs"},
      {" \t", "docs"},
      {"a/b\\c|d\"e<f>g", "a_b_c_d_e_f_g"},
      {"tab\there", "tab_here"},
      {"Zażółć", "Zażółć"},
  };
  // The input is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(AnchorFolderName(c.name, "docs"), c.want) << c.name;
}

}  // namespace
}  // namespace tavrel::actions
