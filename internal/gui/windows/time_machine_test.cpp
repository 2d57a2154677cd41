// time_machine_test.cpp: the time machine's service on its own: which
// repositories it offers, its focus and event, and what it does before and
// around a daemon call. The daemon here is a recorder that answers what the
// test scripts (a refusal body, a transport failure, a call that must not
// happen), which the real daemon cannot give on demand; the real daemon's
// answers are proven in the end-to-end suite.
#include "internal/gui/windows/time_machine.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/gui/windows/test_support.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
using base::json::Value;

// Stands in for the daemon. Every override goes through answer, so a test can read from calls both
// that a request arrived and that a refused one did not. Nothing here is locked, so a service call
// must have returned before a test reads or resets the fields.
class RecordingHistoryDaemon : public TimeMachineDaemon {
 public:
  // Every call fails with this when set, else answers an empty record.
  std::optional<base::Error> fail;
  // Names in order of arrival. Tests compare the whole list, so one that reuses the rig clears it
  // between cases.
  std::vector<std::string> calls;
  cv1::RepoHistoryDensityPayload density;
  std::function<void()> during;  // runs inside every call

  // The name is stored first, then the hook runs, then the scripted failure is returned. A call
  // that fails therefore still counts as having reached the daemon. On success the record is a
  // default-constructed R.
  template <class R>
  base::Result<R> answer(std::string name) {
    calls.push_back(std::move(name));
    if (during) during();
    if (fail) return base::Fail(*fail);
    return R{};
  }
  base::Result<cv1::RepoHistorySnapshot> Resolve(const base::Context&, const cv1::RepoHistoryResolvePayload&) override {
    return answer<cv1::RepoHistorySnapshot>("resolve");
  }
  base::Result<cv1::RepoHistoryCommitsResult> Commits(const base::Context&,
                                                      const cv1::RepoHistoryCommitsPayload&) override {
    return answer<cv1::RepoHistoryCommitsResult>("commits");
  }
  base::Result<cv1::RepoHistoryChangesResult> Changes(const base::Context&,
                                                      const cv1::RepoHistoryChangesPayload&) override {
    return answer<cv1::RepoHistoryChangesResult>("changes");
  }
  base::Result<cv1::RepoHistoryListResult> List(const base::Context&, const cv1::RepoHistoryListPayload&) override {
    return answer<cv1::RepoHistoryListResult>("list");
  }
  base::Result<cv1::RepoHistoryDensityResult> Density(const base::Context&,
                                                      const cv1::RepoHistoryDensityPayload& p) override {
    // Kept before answering, so the arguments are there to check even when a failure is scripted.
    // The other payloads are dropped.
    density = p;
    return answer<cv1::RepoHistoryDensityResult>("density");
  }
  base::Result<Operation> Fetch(const base::Context&, const cv1::RepoHistoryFetchPayload&) override {
    return answer<Operation>("fetch");
  }
  // Recorded as "operation", the page's name for this call, not as the name of this method.
  base::Result<Operation> OperationState(const base::Context&, const std::string&) override {
    return answer<Operation>("operation");
  }
  base::Result<Operation> Confirm(const base::Context&, const std::string&) override {
    return answer<Operation>("confirm");
  }
  base::Result<Operation> Cancel(const base::Context&, const std::string&) override {
    return answer<Operation>("cancel");
  }
};

// A host whose state is plain fields. Dashboard hands out a copy of the field as it stands at that
// moment, so a test can change what is offered between two calls.
class TimeMachineTestHost : public TimeMachineHost {
 public:
  TimeMachineDashboard dashboard;
  bool recovering = false;
  int admitted = 0;  // calls admitted and not yet ended
  // A refusal leaves the count alone. If the service ended a call that was never admitted,
  // admitted would drop to -1 and the checks for 0 would fail.
  base::Status BeginDisplayCall() override {
    if (recovering) return base::Fail("the display is being restored");
    ++admitted;
    return base::Ok();
  }
  void EndDisplayCall() override { --admitted; }
  TimeMachineDashboard Dashboard() const override { return dashboard; }
  // Joins exactly the code and the key, so an expected text such as "HISTORY-2001
  // history.forbidden" proves both were passed and that nothing else was added.
  std::string Render(std::string_view code, std::string_view key) const override {
    return std::string(code) + " " + std::string(key);
  }
  // Shows the key and the fallback side by side, so one comparison covers both.
  std::string Text(std::string_view key, std::string_view fallback) const override {
    return std::string(key) + "|" + std::string(fallback);
  }
  std::string HomeFolder() const override { return "/home/ola"; }
};

// Purpose, LocalPath and ServerDeleted keep their defaults, which makes the row one that is
// offered on a HistoryDashboard. Tests then spoil a single field to see the row disappear.
TimeMachineDashboard::Repository OwnedRepo(std::string id, std::string server, std::string name) {
  return {.ID = std::move(id), .ServerID = std::move(server), .DisplayName = std::move(name), .Ownership = "owned"};
}

// Connected, not stale by default, and advertising the history. The servers cover the naming
// cases: s1 and s2 share the name "Dom", s3 has none.
TimeMachineDashboard HistoryDashboard(std::vector<TimeMachineDashboard::Repository> repos) {
  TimeMachineDashboard d;
  d.Connected = true;
  d.Capabilities = {"repo.status", "repo.history"};
  d.Servers = {{.ID = "s1", .DisplayName = "Dom"}, {.ID = "s2", .DisplayName = "Dom"}, {.ID = "s3"}};
  d.Repositories = std::move(repos);
  return d;
}

// Uses the server's name and not its identifier, so rows from s1 and s2 both begin with "Dom/" and
// their order shows whether the two were merged.
std::vector<std::string> RowKeys(const std::vector<TimeMachineRepository>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ServerName + "/" + r.Name + "/" + r.RepoID);
  return out;
}

// The shelf, deleted and granted rows each break one condition and must be missing. Lower-casing
// decides the order inside "Dom": alfa, beta, zeta. By plain bytes "Zeta" would come first, since
// Z sorts before a. Server names do compare by bytes, so "Dom" precedes "s3" and "s9".
TEST(TimeMachineRepositories, OwnedPlainRowsAreOfferedByServerNameThenLowerCasedName) {
  auto purposed = OwnedRepo("r-shelf", "s1", "Shelf");
  purposed.Purpose = "shelf";
  auto deleted = OwnedRepo("r-gone", "s1", "Gone");
  deleted.ServerDeleted = true;
  auto granted = OwnedRepo("r-granted", "s1", "Granted");
  granted.Ownership = "granted";
  // A name of spaces only counts as no name, so the row falls back to its identifier, as the empty
  // name of r-x does.
  auto blank = OwnedRepo("r-blank", "s3", "  ");
  const TimeMachineDashboard d =
      HistoryDashboard({OwnedRepo("r-b", "s2", "beta"), purposed, OwnedRepo("r-a", "s1", "Zeta"), deleted, granted,
                        blank, OwnedRepo("r-c", "s1", "alfa"), OwnedRepo("r-x", "s9", "")});
  // Two servers named alike share one group; a server without a name, or
  // one the dashboard does not list, goes by its identifier.
  EXPECT_EQ(
      RowKeys(OfferedHistoryRepositories(d)),
      (std::vector<std::string>{"Dom/alfa/r-c", "Dom/beta/r-b", "Dom/Zeta/r-a", "s3/r-blank/r-blank", "s9/r-x/r-x"}));

  struct Case {
    std::string name;
    std::function<void(TimeMachineDashboard&)> spoil;
  };
  // Each case changes one thing in a dashboard that has just offered five rows, so an empty answer
  // can only come from that change. The capability "repo.history_density" starts with the required
  // name and would slip past a prefix match.
  const std::vector<Case> none = {
      {"not connected", [](TimeMachineDashboard& x) { x.Connected = false; }},
      {"stale", [](TimeMachineDashboard& x) { x.Stale = true; }},
      {"without the capability", [](TimeMachineDashboard& x) { x.Capabilities = {"repo.history_density"}; }},
  };
  for (const Case& c : none) {
    TimeMachineDashboard spoilt = d;
    c.spoil(spoilt);
    EXPECT_TRUE(OfferedHistoryRepositories(spoilt).empty()) << c.name;
  }
}

// The service is built from references to daemon and host, so both must be declared before it:
// they are then constructed earlier and destroyed later. No picker is attached, which the dialog
// tests rely on.
struct TimeMachineRig {
  RecordingHistoryDaemon daemon;
  TimeMachineTestHost host;
  TimeMachineService service{daemon, host};
  testing::RecordingEmitter emitter;
  int shows = 0;
  int hides = 0;
  TimeMachineRig() {
    host.dashboard = HistoryDashboard({OwnedRepo("r-a", "s1", "Alfa")});
    service.AttachEmitter(&emitter);
    // Both callbacks capture this, so the rig has to stay where it was constructed.
    service.AttachPresentation([this] { ++shows; }, [this] { ++hides; });
  }
};

TEST(TimeMachineService, OpeningCountsTheFocusUpSendsItAndShowsTheWindow) {
  TimeMachineRig rig;
  ASSERT_TRUE(rig.service.Open("s1", "r-a").has_value());
  ASSERT_TRUE(rig.service.Open("s1", "").has_value());  // no repository in particular: not checked
  // Read without waiting, so Open must have emitted before it returned.
  ASSERT_EQ(rig.emitter.Events().size(), 2u);
  EXPECT_EQ(rig.emitter.Events()[0].name, kTimeMachineContextEvent);
  EXPECT_EQ(base::json::Encode(rig.emitter.Events()[0].data), R"({"server_id":"s1","repo_id":"r-a","sequence":1})");
  EXPECT_EQ(base::json::Encode(rig.service.Context().ToJson()), R"({"server_id":"s1","repo_id":"","sequence":2})");
  EXPECT_EQ(rig.shows, 2);

  // A repository the window does not offer changes nothing.
  for (const auto& [server, repo] : std::vector<std::pair<std::string, std::string>>{{"s1", "r-z"}, {"s2", "r-a"}}) {
    // The second pair names a repository that exists, but on s1. Server and repository must match
    // together; a known repository identifier alone is not enough.
    auto st = rig.service.Open(server, repo);
    ASSERT_FALSE(st.has_value()) << repo;
    EXPECT_EQ(st.error().Message(), kNotOfferedByTimeMachine);
  }
  // Still 2 after two refusals: the check comes before the count, the event and the showing of the
  // window.
  EXPECT_EQ(rig.service.Context().Sequence, 2u);
  EXPECT_EQ(rig.emitter.Events().size(), 2u);
  EXPECT_EQ(rig.shows, 2);

  rig.service.Close();
  EXPECT_EQ(rig.hides, 1);
  // Opening checks the repository against the dashboard, so neither Open nor Close costs a daemon
  // call.
  EXPECT_TRUE(rig.daemon.calls.empty());
}

// What reaches the page when a call fails, and which calls never reach the
// daemon.
TEST(TimeMachineService, FailuresReadAsTheirCatalogueMessagesAndRefusalsStayLocal) {
  TimeMachineRig rig;
  cv1::ErrorBody body;
  body.code = "HISTORY-2004";
  body.message_key = "history.path_absent";
  struct Case {
    std::string name;
    std::optional<base::Error> daemon_fails;
    std::function<base::Status(TimeMachineService&)> call;
    std::string text;                // the page's text; empty: success
    std::vector<std::string> calls;  // what reached the daemon
  };
  // Drops the record and keeps the error, so calls with different result types fit the one
  // signature in the table.
  auto status = [](auto got) -> base::Status {
    if (!got) return base::Fail(got.error());
    return base::Ok();
  };
  // The first error carries a response body, and the page's text is rendered from its code and
  // key; the "at /x" of the error's own text must not show. The second has no body, so it becomes
  // the general read failure and the socket path stays out of the page.
  const std::vector<Case> cases = {
      {"a refusal body: its message, not its details",
       base::Error::WithPayload(ipcclient::ResponseError{body}, "[HISTORY-2004] history.path_absent at /x"),
       [&](TimeMachineService& s) { return status(s.List({.SnapshotID = "h1", .Path = "x"})); },
       "HISTORY-2004 history.path_absent",
       {"list"}},
      {"a transport failure: the one read failure",
       base::Error::New("dial unix /run/tavrel.sock: connection refused"),
       [&](TimeMachineService& s) { return status(s.Commits({.SnapshotID = "h1"})); },
       "HISTORY-1001 history.read_failed",
       {"commits"}},
      {"a repository not offered is forbidden without a call",
       std::nullopt,
       [&](TimeMachineService& s) { return status(s.Resolve({.ServerID = "s1", .RepoID = "r-z"})); },
       "HISTORY-2001 history.forbidden",
       {}},
      {"a relative destination is refused without a call",
       std::nullopt,
       [&](TimeMachineService& s) {
         // The daemon is scripted to succeed here, so the refusal can only come from the service.
         return status(s.Fetch({.SnapshotID = "h1", .Selection = "all", .DestinationParent = "Downloads"}));
       },
       "HISTORY-2005 history.destination_refused",
       {}},
      {"an empty destination likewise",
       std::nullopt,
       [&](TimeMachineService& s) { return status(s.Fetch({.SnapshotID = "h1", .Selection = "all"})); },
       "HISTORY-2005 history.destination_refused",
       {}},
      {"an absolute destination goes to the daemon",
       std::nullopt,
       [&](TimeMachineService& s) {
         // Nothing creates this folder. The service judges only the form of the path and leaves
         // its existence to the daemon.
         return status(s.Fetch({.SnapshotID = "h1", .Selection = "all", .DestinationParent = "/home/ola/Pobrane"}));
       },
       "",
       {"fetch"}},
  };
  for (const Case& c : cases) {
    rig.daemon.calls.clear();
    // Assigning nullopt also clears the failure left by the case before.
    rig.daemon.fail = c.daemon_fails;
    base::Status got = c.call(rig.service);
    if (c.text.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.text) << c.name;
    }
    EXPECT_EQ(rig.daemon.calls, c.calls) << c.name;
    // The admission has to be given back on every way out, including failures and refusals that
    // made no daemon call.
    EXPECT_EQ(rig.host.admitted, 0) << c.name;
  }
}

// While the host restores its display no call and no dialog starts; an
// admitted call holds the admission until its answer is there.
TEST(TimeMachineService, EveryCallHoldsTheDisplayAdmissionForItsWholeLength) {
  TimeMachineRig rig;
  // Starts at -1, so a hook that never ran is told apart from a call made without the admission,
  // which would give 0.
  int held_during = -1;
  rig.daemon.during = [&] { held_during = rig.host.admitted; };
  ASSERT_TRUE(rig.service.Operation("op-1").has_value());
  EXPECT_EQ(held_during, 1);
  EXPECT_EQ(rig.host.admitted, 0);

  rig.host.recovering = true;
  rig.daemon.calls.clear();
  auto refused = rig.service.Confirm("op-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "the display is being restored");
  // No picker is attached, yet the error is the host's and not the one about a missing picker: the
  // admission is asked for first.
  auto dialog = rig.service.ChooseDestination();
  ASSERT_FALSE(dialog.has_value());
  EXPECT_EQ(dialog.error().Message(), "the display is being restored");
  EXPECT_TRUE(rig.daemon.calls.empty());
  EXPECT_EQ(rig.host.admitted, 0);
}

class ScriptedHistoryPicker : public platform::FolderPicker {
 public:
  base::Result<platform::PickFolderResult> answer;
  platform::PickFolderRequest asked;
  int held_during = -1;
  // Must be set before the first PickFolder, which dereferences it unchecked.
  TimeMachineTestHost* host = nullptr;
  base::Result<platform::PickFolderResult> PickFolder(const base::Context& ctx,
                                                      const platform::PickFolderRequest& request) override {
    asked = request;
    held_during = host->admitted;
    // The dialog must run under a time limit of its own. A miss is reported against the running
    // test without stopping the call.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return answer;
  }
};

TEST(TimeMachineService, TheDestinationDialogAnswersAFolderNothingOrItsFailure) {
  TimeMachineRig rig;
  auto missing = rig.service.ChooseDestination();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "timeMachine.pickerUnavailable|Wybór folderu jest niedostępny");

  ScriptedHistoryPicker picker;
  picker.host = &rig.host;
  rig.service.AttachPicker(&picker);
  struct Case {
    std::string name;
    base::Result<platform::PickFolderResult> answer;
    std::string path;
    std::string error;
  };
  // Cancelling is a success with an empty path, so the page can tell it from a dialog that failed,
  // whose own text is passed on.
  const std::vector<Case> cases = {
      {"chosen", platform::PickFolderResult{.path = "/home/ola/Kopie"}, "/home/ola/Kopie", ""},
      {"cancelled", platform::PickFolderResult{.cancelled = true}, "", ""},
      {"failed", base::Fail("no display"), "", "no display"},
  };
  for (const Case& c : cases) {
    picker.answer = c.answer;
    auto got = rig.service.ChooseDestination();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.path) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(picker.held_during, 1) << c.name;
    EXPECT_EQ(rig.host.admitted, 0) << c.name;
  }
  // The request kept is that of the last case; the start folder comes from HomeFolder and the
  // title from the catalogue.
  EXPECT_EQ(picker.asked.initial_dir, "/home/ola");
  EXPECT_EQ(picker.asked.title, "timeMachine.chooseDestination|Wybierz folder, w którym powstanie kopia");
}

// The page's arguments reach the daemon unchanged; the density's range is
// always left to the daemon.
TEST(TimeMachineService, PageCallsReadTheirArgumentsAndAnswerTheRecords) {
  TimeMachineRig rig;
  // Keyed by method name, so the count of 13 below also fails if two methods share a name.
  std::map<std::string, PageMethod> methods;
  for (auto& m : rig.service.PageMethods()) {
    EXPECT_EQ(m.service, "TimeMachineService");
    methods[m.method] = m.call;
  }
  EXPECT_EQ(methods.size(), 13u);
  // The order is snapshot, bucket hours, offset in minutes, cursor. The negative offset must
  // arrive with its sign.
  auto density = methods["Density"](Value::array({"h1", 6, -120, "c2"}));
  ASSERT_TRUE(density.has_value()) << density.error().Message();
  EXPECT_EQ(rig.daemon.density.SnapshotID, "h1");
  EXPECT_EQ(rig.daemon.density.BucketHours, 6);
  EXPECT_EQ(rig.daemon.density.UTCOffsetMinutes, -120);
  EXPECT_EQ(rig.daemon.density.Cursor, "c2");
  EXPECT_TRUE(rig.daemon.density.From.empty() && rig.daemon.density.To.empty());

  struct Bad {
    std::string method;
    Value args;
  };
  // A string for a number, too few arguments, a string for a record, a boolean for an identifier.
  // Each must fail while the arguments are read, before the daemon is asked.
  for (const Bad& b : std::vector<Bad>{{"Density", Value::array({"h1", "6", 0, ""})},
                                       {"Changes", Value::array({"h1", "7", ""})},
                                       {"Resolve", Value::array({"s1", "r-a"})},
                                       {"Fetch", Value::array({"not a record"})},
                                       {"Confirm", Value::array({true})}}) {
    rig.daemon.calls.clear();
    EXPECT_FALSE(methods[b.method](b.args).has_value()) << b.method << " " << b.args.dump();
    EXPECT_TRUE(rig.daemon.calls.empty()) << b.method;
  }
  auto repos = methods["Repositories"](Value::array());
  ASSERT_TRUE(repos.has_value());
  // OwnedRepo sets no local path, so the row has no local_path key at all.
  EXPECT_EQ(base::json::Encode(*repos), R"([{"server_id":"s1","server_name":"Dom","repo_id":"r-a","name":"Alfa"}])");
}

}  // namespace
}  // namespace tavrel::windows
