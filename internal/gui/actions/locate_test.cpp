// Locating a moved working copy through the real controller and the real
// locate adapter, against a daemon stand-in that answers each status read
// from a script, with the follow-up's waits on a test clock.
#include <gtest/gtest.h>

#include "internal/gui/actions/standin_rig.hpp"

namespace tavrel::actions {
namespace {

using testing::Sent;
using testing::StandInRig;
using testing::Status;

// The view shows "own" of s1 attached, its working copy missing.
void Missing(StandInRig& rig) {
  // Sets each condition that locatableRepository tests on the repository, plus the capability,
  // without which the action would end before the picker opens.
  rig.EditView([&](app::ViewModel& v) {
    v.Capabilities["repo.locate"] = true;
    app::RepoViewModel r;
    r.ID = "own";
    r.DisplayName = "Oferta";
    r.ServerID = "s1";
    r.Access = "rw";
    r.Attached = true;
    r.State = "degraded";
    r.CurrentOp = "working_copy_missing";
    r.LocalPath = rig.real_dir() + "/Oferta";
    // The repository goes into both lists, because the locate action searches the one under its
    // server and not the flat one.
    v.Repos = {r};
    v.Servers[0].Repos = {r};
  });
}

// One user answer with the daemon's scripted replies, keyed by command name and listed in the
// order they are given. An empty script goes with a row that expects no request.
struct Row {
  const char* name;
  std::string picked;
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> log;  // after the picker
  std::vector<Sent> requests;
};

TEST(RepositoryLocate, PromptsTextsUrgenciesAndDaemonRequestsFollowEachAnswer) {
  const std::string key = "locate-repository:s1:own";
  // A failure shows up as two log lines with the same body: a critical notice under the operation
  // key and an info prompt whose presentation key is empty.
  const auto report = [&](const std::string& title, const std::string& body) {
    return std::vector<std::string>{"notice " + key + "|" + title + "|" + body + "|critical", "info |" + body};
  };
  const std::string cannot = "Nie można połączyć przeniesionej kopii";
  // The path has no trailing slash although the first row picks "/moved/Oferta/", which proves
  // that the path is cleaned before it is sent.
  const Sent locate{0, "repo.locate", R"({"server_id":"s1","repo_id":"own","existing_local_path":"/moved/Oferta"})"};
  const auto status = [](int64_t second) {
    return Sent{second, "repo.lifecycle_status", R"({"operation_id":"op-1"})"};
  };
  const std::string accepted =
      R"({"operation_id":"op-1","server_id":"s1","local_path":"/moved/Oferta","state":"queued"})";
  // Each row leaves the flow at a different point. Status reads are expected at 3 s and 6 s,
  // because the follow-up sleeps before it reads; "locating" at 3 s makes it go round once more.
  const std::vector<Row> rows = {
      {"a confirmed folder is told and shown",
       "/moved/Oferta/",
       {{"repo.locate", {accepted}}, {"repo.lifecycle_status", {Status("locating"), Status("attached")}}},
       {"notice " + key + "|Kopia robocza została wskazana|Oferta — Tavrel używa teraz wybranego folderu.|normal",
        "info result.located|Oferta — Tavrel używa teraz wybranego folderu."},
       {locate, status(3), status(6)}},
      {"an attached state with a detail is a failure worded by its key",
       "/moved/Oferta",
       {{"repo.locate", {accepted}},
        {"repo.lifecycle_status", {Status("attached", "other copy", "repo.locate_other")}}},
       report(cannot, "Oferta — [REPO-2010 repo.locate_other]\n\nother copy"),
       {locate, status(3)}},
      {"a refused folder is the daemon's words",
       "/moved/Oferta",
       {{"repo.locate", {"refuse"}}},
       report(cannot, "Oferta — [REPO-2001 repo.create_failed]\n\nserver full"),
       {locate}},
      {"a relative path is refused before the daemon is asked",
       "moved/Oferta",
       {},
       report("Nie można wskazać kopii roboczej", "Oferta — wybrana ścieżka nie jest bezwzględna"),
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInRig rig(row.script);
    Missing(rig);
    rig.user().Answer(
        {.picked = row.picked, .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
    rig.Send("locate_folder", "own");
    // Intents are taken first in, first out, so a counted reconnect shows that the locate intent
    // before it has left the queue.
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
    // The picker line is common to all rows, the refused relative path included, and its last
    // field is empty because no initial folder is passed.
    std::vector<std::string> expected = {"pick folder|Wskaż przeniesioną kopię roboczą repozytorium „Oferta”|"};
    expected.insert(expected.end(), row.log.begin(), row.log.end());
    EXPECT_EQ(rig.Log(), expected);
    EXPECT_EQ(rig.Requests(), row.requests);
  }
}

}  // namespace
}  // namespace tavrel::actions
