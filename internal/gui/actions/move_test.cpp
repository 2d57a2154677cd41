// Moving a repository's folder from the settings dialog through the real
// controller and the real relocation adapter, against a daemon stand-in
// that answers each status read from a script, on a test clock.
#include <gtest/gtest.h>

#include "internal/gui/actions/standin_rig.hpp"

namespace tavrel::actions {
namespace {

using testing::Sent;
using testing::StandInRig;

// Builds the answers to both the move request and the status reads. The error text is put into the
// JSON unescaped, so it must not contain quotes or backslashes.
std::string Relocation(std::string_view state, std::string_view error = {}) {
  return base::Sprintf(R"({"operation_id":"op-1","server_id":"s1","repo_id":"own","local_path":"","state":"%s",)"
                       R"("last_error":"%s"})",
                       state, error);
}

// The view shows "own" of s1 attached and active at {dir}/Biuro/Oferta.
void Attached(StandInRig& rig) {
  // Sets up a repository that can be moved: attached, active, with write access and the relocate
  // capability.
  rig.EditView([&](app::ViewModel& v) {
    v.Capabilities["repo.relocate"] = true;
    app::RepoViewModel r;
    r.ID = "own";
    r.DisplayName = "Oferta";
    r.ServerID = "s1";
    r.Access = "rw";
    r.Attached = true;
    r.State = "active";
    // The parent of this path, {dir}/Biuro, is what the picker is expected to open at.
    r.LocalPath = rig.real_dir() + "/Biuro/Oferta";
    // Both lists are filled here as well, but moveRepository looks the repository up in the flat
    // one.
    v.Repos = {r};
    v.Servers[0].Repos = {r};
  });
}

// One set of user answers with the daemon's script. The local name is what the name prompt
// returns; the rows that end before the request leave the script empty.
struct Row {
  const char* name;
  std::string parent;  // "{dir}" stands for the rig's folder
  std::optional<std::string> local_name;
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> log;  // after the dialog, the picker and the name prompt
  std::vector<Sent> requests;
};

TEST(RepositoryMove, PromptsTextsUrgenciesAndDaemonRequestsFollowEachAnswer) {
  const std::string key = "move-repository:s1:own";
  // The plain wording is expected, not the recovery one, as this repository has no unfinished
  // operation to preserve.
  const std::string confirm =
      "confirm confirm.moveFolder|Przenieś folder Tavrel|Tavrel zatrzyma synchronizację, przeniesie cały folder wraz z "
      "lokalnymi zmianami i wznowi pracę w nowej lokalizacji.|Przenieś|";
  const auto failed = [&](const std::string& body) {
    return std::vector<std::string>{"notice " + key + "|Nie udało się przenieść folderu|" + body + "|critical",
                                    "info |" + body};
  };
  // The new path is the picked parent joined with the local name, with "{dir}" in place of the
  // rig's real folder.
  const Sent relocate{
      0, "repo.relocate",
      R"({"server_id":"s1","repo_id":"own","new_local_path":"{dir}/Archiwum/Oferta","move_existing":true})"};
  const auto status = [](int64_t second) {
    return Sent{second, "repo.lifecycle_status", R"({"operation_id":"op-1"})"};
  };
  const std::string advice =
      "\n\nZamknij programy i okna Eksploratora, które mogą pracować z zawartością tej kopii roboczej, a następnie "
      "spróbuj ponownie.";
  // Not const, because the logs of all rows but the first are filled in below from failed(). In
  // the first row the reads come at 0, 3 and 6 s: two queued answers give one notice, and
  // "attached" gives the final one.
  std::vector<Row> rows = {
      {"a queued move is told once and its end when the daemon confirms it",
       "{dir}/Archiwum",
       "Oferta",
       {{"repo.relocate", {Relocation("relocation_queued")}},
        {"repo.lifecycle_status",
         {Relocation("relocation_queued"), Relocation("relocation_queued"), Relocation("attached")}}},
       {confirm,
        "notice " + key +
            "|Przeniesienie czeka w kolejce|Oferta\n{dir}/Archiwum/Oferta\nTavrel wykona je automatycznie po "
            "zwolnieniu blokady. Nie musisz ponawiać żądania.|normal",
        "notice " + key + "|Folder przeniesiony|Oferta\n{dir}/Archiwum/Oferta|normal"},
       {relocate, status(0), status(3), status(6)}},
      {"a file held open gets the advice to close programs",
       "{dir}/Archiwum",
       "Oferta",
       {{"repo.relocate", {Relocation("relocation_queued")}},
        {"repo.lifecycle_status", {Relocation("error", "The file is BEING USED by another process")}}},
       {},
       {relocate, status(0)}},
      {"another file system is the daemon's refusal, told as it words it",
       "{dir}/Archiwum",
       "Oferta",
       {{"repo.relocate", {Relocation("relocation_queued")}},
        {"repo.lifecycle_status", {Relocation("attached", "cross-volume relocation is unavailable")}}},
       {},
       {relocate, status(0)}},
      {"the folder itself picked in another letter case is not a parent", "{dir}/biuro/OFERTA", "Oferta", {}, {}, {}},
      {"a local name with a trailing dot is refused", "{dir}/Archiwum", "Oferta.", {}, {}, {}},
      {"the current name under the current parent is no move", "{dir}/Biuro", "Oferta", {}, {}, {}},
  };
  // The message keeps the daemon's capitals, which shows that lower-casing serves the matching
  // only and does not alter what the user reads.
  rows[1].log = failed("Oferta — The file is BEING USED by another process" + advice);
  // The daemon reports this failure after accepting the move, so the confirmation comes first in
  // the log. Rows 3 to 5 end before it and have no such line.
  rows[1].log.insert(rows[1].log.begin(), confirm);
  rows[2].log = failed("Oferta — cross-volume relocation is unavailable");
  rows[2].log.insert(rows[2].log.begin(), confirm);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInRig rig(row.script);
    Attached(rig);
    // This compares pointers, not text. It holds because both sides read the name of the same
    // vector element when the loop reaches it.
    if (row.name == rows[3].name) {
      // The suggested parent keeps the spelling the user picked, "biuro", while the folder name
      // comes from the known path, "Oferta". "{dir}" is passed as the argument so that the
      // placeholder stays in the expected text.
      row.log = failed(base::Sprintf(
          "Wskaż folder nadrzędny, np. „%s/biuro”, a nie przygotowany folder „Oferta”. Tavrel sam przeniesie do "
          "niego cały folder.",
          "{dir}"));
    }
    if (row.name == rows[4].name) {
      row.log = failed("Wpisz pojedynczą nazwę folderu bez znaków niedozwolonych przez system.");
    }
    if (row.name == rows[5].name) row.log = failed("Wybierz inny folder nadrzędny lub zmień lokalną nazwę.");
    // The picker has to return a real absolute path, so the placeholder is replaced here. The
    // scripted dialog result "move_folder" is what starts the move.
    rig.user().Answer({.picked = testing::Replace(row.parent, "{dir}", rig.real_dir()),
                       .name = row.local_name,
                       .choice = {},
                       .archives = {},
                       .confirm = true,
                       .on_confirm = {},
                       .settings = {.action = "move_folder", .server_id = "s1", .repo_id = "own"}});
    rig.Send("settings", "own");
    // Queued behind the settings intent, so once it is counted that intent has been taken, and the
    // test can go on to run the flow to its end.
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
    std::vector<std::string> log = rig.Log();
    const std::vector<std::string> asked = {
        "settings view.folder", "pick folder|Wybierz folder nadrzędny (nie folder „Oferta”)|{dir}/Biuro",
        "text input.localFolderName|Nazwa lokalnego folderu|Zachowaj obecną nazwę albo wpisz nową. Nazwa repozytorium "
        "na serwerze pozostanie bez zmian.|Oferta"};
    // Row 3 ends right after the picker, so only the dialog and the picker appear; the other rows
    // also reach the name prompt.
    const size_t prompts = row.name == rows[3].name ? 2 : 3;
    // Must be an ASSERT: with a shorter log, begin() + prompts below would run past the end.
    ASSERT_GE(log.size(), prompts);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + prompts),
              std::vector<std::string>(asked.begin(), asked.begin() + prompts));
    EXPECT_EQ(std::vector<std::string>(log.begin() + prompts, log.end()), row.log);
    // Rows 3 to 5 expect an empty list, which proves that a bad target is refused before the
    // daemon hears of it.
    EXPECT_EQ(rig.Requests(), row.requests);
  }
}

// The matching cases vary letter case, leading blanks and surrounding text. The other two are real
// failures of a move that closing programs would not cure, so they must not bring the advice.
TEST(RepositoryMove, OpenHandleAdviceFollowsOnlyTheSignsOfAFileInUse) {
  const struct {
    std::string_view detail;
    bool blocked;
  } cases[] = {
      {"Access is denied.", true},
      {"  SHARING VIOLATION on plan.txt", true},
      {"the file is being used by another process", true},
      {"no space left on device", false},
      {"cross-volume relocation is unavailable", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MoveBlockedByOpenHandle(c.detail), c.blocked) << c.detail;
}

}  // namespace
}  // namespace tavrel::actions
