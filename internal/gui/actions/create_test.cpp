// Repository creation through the real controller and the real creation
// adapter, against a daemon stand-in that answers each status read from a
// script (a real daemon cannot fail, stall or report an import on demand),
// with the follow-up's waits on a clock the test moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"
#include "internal/gui/actions/standin_rig.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using testing::Answers;
using testing::Calls;
using testing::User;
using testing::Replace;
using testing::WaitUntil;

using Creation = testing::StandInRig;
using testing::Sent;
using testing::Status;

// The constants below are entries of the rig's log, with fields split by pipes. {dir} stands for
// the rig's temporary folder, and each %s is filled in by the row. Rows compare whole entries, so
// a changed title, text or urgency fails them.
constexpr std::string_view kPicker = "pick folder|Wybierz folder dla nowego repozytorium Tavrel|";
constexpr std::string_view kConfirmPlain =
    "confirm dialog.createRepository|Utwórz repozytorium Tavrel|Serwer: s1\nNazwa: %s\nFolder: {dir}/%s\nDostęp: "
    "odczyt i zapis\n\nUtworzyć repozytorium i rozpocząć synchronizację?|Utwórz|";
constexpr std::string_view kServerStage =
    "progress progress.createRepository.server|%s — tworzenie repozytorium na "
    "serwerze…";
constexpr std::string_view kImportStage = "progress progress.createRepository.import|%s — trwa import początkowy…";
// Notices sent before the daemon accepts a creation carry the plain id repository-create; those
// sent after it carry the server too, as in repository-create.s1.
constexpr std::string_view kRefused = "notice repository-create|Nie można utworzyć repozytorium|{dir}/%s — %s|critical";
constexpr std::string_view kArchiveChoice =
    "choice select.createArchive|Zawartość nowego repozytorium|Folder jest pusty. Utworzyć puste repozytorium czy "
    "odtworzyć projekt i historię z archiwum SVN?|[empty:Puste repozytorium][archive:Odtwórz z archiwum SVN]|Dalej|empty";
// The daemon's acceptance. Its operation id, op-1, is what the follow-up must send back in each
// status read.
const std::string kCreate = R"({"operation_id":"op-1","server_id":"s1","local_path":"","state":"queued"})";

// The last field is the suggested name, which is the picked folder's own name.
std::string NameText(std::string_view folder) {
  return base::Sprintf("text input.repositoryName|Nowe repozytorium Tavrel|Nazwa repozytorium:|%s", folder);
}

enum class Folder { kOneFile, kEmpty, kMissing, kHoldsSvn, kInsideRepository, kTrailingDot, kDevice, kSwapped };

// Makes the folder of a row under dir and answers with its path.
std::string MakeFolder(Folder kind, const fs::path& dir, Answers& answers) {
  const fs::path oferta = dir / "Oferta";
  switch (kind) {
    case Folder::kOneFile:
      fs::create_directories(oferta);
      std::ofstream(oferta / "cennik.txt") << "10 zl\n";
      return oferta;
    case Folder::kEmpty: fs::create_directories(oferta); return oferta;
    // Nothing is created, yet the path is returned. The rows that use it expect a folder that does
    // not exist to be treated like an empty one.
    case Folder::kMissing: return oferta;
    case Folder::kHoldsSvn: fs::create_directories(oferta / ".svn"); return oferta;
    // Spelt work in lower case, while kSwapped uses Work: the two differ only in letter case, and
    // the row expects the refusal all the same.
    case Folder::kInsideRepository: fs::create_directories(dir / "work" / "Oferta"); return dir / "work" / "Oferta";
    case Folder::kTrailingDot: fs::create_directories(dir / "Oferta."); return dir / "Oferta.";
    // AUX is a device name reserved by Windows in any letter case, so a folder called Aux cannot
    // be used on every computer.
    case Folder::kDevice: fs::create_directories(dir / "Aux"); return dir / "Aux";
    case Folder::kSwapped:
      fs::create_directories(oferta);
      fs::create_directories(dir / "Work" / "inner");
      // Between the confirmation and the request the folder becomes a
      // link into another repository's folder.
      answers.on_confirm = [oferta, dir] {
        // The folder has to go first, because a link cannot be created over an existing path. The
        // path stays the one the user confirmed; only what it leads to changes.
        fs::remove_all(oferta);
        fs::create_directory_symlink(dir / "Work" / "inner", oferta);
      };
      return oferta;
  }
  // Reached by no named value of Folder; it gives the function a result after the switch.
  return {};
}

// One scenario: the folder and the user's answers go in, and the complete log and the complete
// list of daemon requests are expected out.
struct Row {
  const char* name;
  Folder folder;
  // No value means that the name prompt was cancelled, which ends the action. A blank string is an
  // answer, and stands for the folder's name.
  std::optional<std::string> name_answer;
  // Replies for each daemon command, given out in order, with the last one repeated when more are
  // asked for. The entry "refuse" makes the daemon answer with an error.
  std::map<std::string, std::vector<std::string>> script;
  std::vector<std::string> log;
  // Each entry holds the second on the test's clock, the command and its JSON body. An empty list
  // claims that the daemon was not asked at all.
  std::vector<Sent> requests;
  // Whether the daemon offers to restore from an archive. Without it an empty folder goes straight
  // to the plain confirmation.
  bool archives = false;
  std::string choice = {};
  std::vector<std::string> archive_files = {};
};

TEST(RepositoryCreation, PromptsTextsUrgenciesAndDaemonRequestsFollowEachAnswer) {
  // The first %s is the repository's name. The second is empty, or a whole extra JSON field with
  // its leading comma, as in the archive row.
  const std::string made = R"({"server_id":"s1","display_name":"%s","local_path":"{dir}/Oferta"%s})";
  // The first status read comes 3 seconds after the acceptance, not at once. While reads succeed
  // the next follows 3 seconds later, hence the 6 in the rows with two reads.
  const Sent status_at_3{3, "repo.lifecycle_status", R"({"operation_id":"op-1"})"};
  const std::string accepted =
      "notice repository-create.s1|Tworzenie repozytorium rozpoczęte|Oferta — operacja op-1|normal";
  // The order inside each log is part of the claim. After acceptance the import progress opens
  // before the server progress closes, so one of them stays on screen throughout. The closing
  // notice comes before the import progress closes. When the daemon refuses the request, the
  // server progress closes first and the notice follows. In the first row the name "  " becomes
  // Oferta, the read at 3 reports 1 of 4 files and 10 of 40 bytes, and the read at 6 finds it
  // attached. In the second, " Archiwum " is trimmed.
  const std::vector<Row> rows = {
      {"a folder with a file is created empty, named by the folder, and followed until attached",
       Folder::kOneFile,
       "  ",
       {{"repo.create_request", {kCreate}},
        {"repo.lifecycle_status",
         {R"({"operation_id":"op-1","server_id":"s1","local_path":"","state":"importing","import_progress":{"files_done":1,)"
          R"("files_total":4,"bytes_sent":10,"bytes_total":40,"started_at":""}})",
          Status("attached")}}},
       {std::string(kPicker), NameText("Oferta"), base::Sprintf(kConfirmPlain, "Oferta", "Oferta"),
        base::Sprintf(kServerStage, "Oferta"), accepted, base::Sprintf(kImportStage, "Oferta"),
        "closed progress.createRepository.server", "measure 1/4 files 10/40 bytes",
        "notice repository-create.s1|Repozytorium utworzone|Oferta|normal", "closed progress.createRepository.import"},
       {{0, "repo.create_request", base::Sprintf(made, "Oferta", "")},
        status_at_3,
        {6, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}}},
      {"an empty folder offered the archive and restored from one",
       Folder::kEmpty,
       " Archiwum ",
       {{"repo.create_request", {kCreate}}, {"repo.lifecycle_status", {Status("attached")}}},
       {std::string(kPicker), NameText("Oferta"), std::string(kArchiveChoice),
        "pick files|Wybierz archiwum SVN spoza nowego folderu|{dir}",
        "confirm dialog.createArchive|Utwórz repozytorium Tavrel|Serwer: s1\nNazwa: Archiwum\nFolder: "
        "{dir}/Oferta\nArchiwum: /srv/dump.svn\n\nUtworzyć nowe repozytorium z treścią i historią archiwum? Plik "
        "źródłowy pozostanie bez zmian. Synchronizacja ruszy po zakończeniu importu.|Utwórz|/srv/dump.svn",
        base::Sprintf(kServerStage, "Archiwum"),
        "notice repository-create.s1|Tworzenie repozytorium rozpoczęte|Archiwum — operacja op-1|normal",
        base::Sprintf(kImportStage, "Archiwum"), "closed progress.createRepository.server",
        "notice repository-create.s1|Repozytorium utworzone|Archiwum|normal",
        "closed progress.createRepository.import"},
       {{0, "repo.create_request", base::Sprintf(made, "Archiwum", R"(,"archive_path":"/srv/dump.svn")")}, status_at_3},
       true,
       "archive",
       {"/srv/dump.svn"}},
      {"two archives picked are refused before the daemon is asked",
       Folder::kMissing,
       "Oferta",
       {},
       {std::string(kPicker), NameText("Oferta"), std::string(kArchiveChoice),
        "pick files|Wybierz archiwum SVN spoza nowego folderu|{dir}",
        "notice repository-create|Nie można utworzyć repozytorium|wybierz jedno archiwum SVN|critical"},
       {},
       true,
       "archive",
       {"/srv/a.svn", "/srv/b.svn"}},
      {"an empty folder without the capability is created empty without asking",
       Folder::kMissing,
       "Oferta",
       {{"repo.create_request", {"refuse"}}},
       {std::string(kPicker), NameText("Oferta"), base::Sprintf(kConfirmPlain, "Oferta", "Oferta"),
        base::Sprintf(kServerStage, "Oferta"), "closed progress.createRepository.server",
        "notice repository-create|Nie można utworzyć repozytorium|[REPO-2001 repo.create_failed]\n\nserver "
        "full|critical"},
       {{0, "repo.create_request", base::Sprintf(made, "Oferta", "")}}},
      {"a cancelled name ends the action silently",
       Folder::kOneFile,
       std::nullopt,
       {},
       {std::string(kPicker), NameText("Oferta")},
       {}},
      {"an import that fails after the server repository exists says a retry reuses it",
       Folder::kOneFile,
       "Oferta",
       {{"repo.create_request", {kCreate}},
        {"repo.lifecycle_status", {Status("repository_created"), Status("repository_created", "disk full")}}},
       {std::string(kPicker), NameText("Oferta"), base::Sprintf(kConfirmPlain, "Oferta", "Oferta"),
        base::Sprintf(kServerStage, "Oferta"), accepted, base::Sprintf(kImportStage, "Oferta"),
        "closed progress.createRepository.server",
        "notice repository-create.s1|Nie udało się dokończyć tworzenia repozytorium|Oferta — disk full. Ponowienie "
        "użyje już utworzonego repozytorium.|critical",
        "closed progress.createRepository.import"},
       {{0, "repo.create_request", base::Sprintf(made, "Oferta", "")},
        status_at_3,
        {6, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}}},
      {"a failed creation names the daemon's coded reason",
       Folder::kOneFile,
       "Oferta",
       {{"repo.create_request", {kCreate}}, {"repo.lifecycle_status", {Status("error", "quota", "repo.create_quota")}}},
       {std::string(kPicker), NameText("Oferta"), base::Sprintf(kConfirmPlain, "Oferta", "Oferta"),
        base::Sprintf(kServerStage, "Oferta"), accepted, base::Sprintf(kImportStage, "Oferta"),
        "closed progress.createRepository.server",
        "notice repository-create.s1|Nie udało się utworzyć repozytorium|Oferta — [repo.create_quota]\n\nquota|critical",
        "closed progress.createRepository.import"},
       {{0, "repo.create_request", base::Sprintf(made, "Oferta", "")}, status_at_3}},
      {"a working copy is refused",
       Folder::kHoldsSvn,
       "Oferta",
       {},
       {std::string(kPicker), base::Sprintf(kRefused, "Oferta", "folder jest już kopią roboczą Subversion")},
       {}},
      {"a folder inside another repository is refused whatever its letter case",
       Folder::kInsideRepository,
       "Oferta",
       {},
       {std::string(kPicker),
        base::Sprintf(kRefused, "work/Oferta", "folder leży w folderze innego repozytorium albo go zawiera")},
       {}},
      {"a name with a trailing dot is refused",
       Folder::kTrailingDot,
       "Oferta",
       {},
       {std::string(kPicker),
        base::Sprintf(kRefused, "Oferta.", "nazwa folderu nie jest dozwolona na każdym komputerze")},
       {}},
      {"a reserved device name in another letter case is refused",
       Folder::kDevice,
       "Oferta",
       {},
       {std::string(kPicker), base::Sprintf(kRefused, "Aux", "nazwa folderu nie jest dozwolona na każdym komputerze")},
       {}},
      {"a folder swapped for a link after the confirmation is not handed to the daemon",
       Folder::kSwapped,
       "Oferta",
       {},
       {std::string(kPicker), NameText("Oferta"), base::Sprintf(kConfirmPlain, "Oferta", "Oferta"),
        base::Sprintf(kRefused, "Oferta", "folder zmienił się po wyborze; wybierz go ponownie")},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row gives it its own folder, script, clock and log, so rows cannot affect
    // one another.
    Creation creation(row.script, row.archives);
    Answers answers{.picked = {},
                    .name = row.name_answer,
                    .choice = row.choice,
                    .archives = row.archive_files,
                    .confirm = true,
                    .on_confirm = {}};
    // Filled in after construction, because MakeFolder needs the rig's folder and may also set
    // on_confirm in the same answers. It must run before the answers are moved into the user.
    answers.picked = MakeFolder(row.folder, creation.dir(), answers);
    creation.user().Answer(std::move(answers));
    creation.Send();
    // Intents are taken in order, so once this reconnect is counted the creation sent before it
    // has been picked up. Without that wait RunToEnd could find nothing running yet and finish too
    // early.
    creation.Send("reconnect");
    ASSERT_TRUE(creation.reconnects.WaitFor(1));
    // RunToEnd may fail fatally in its own body, which alone would not stop this loop; the macro
    // ends the test there.
    ASSERT_NO_FATAL_FAILURE(creation.RunToEnd());
    // Whole lists are compared, so an extra prompt, a missing closed entry or a second request
    // fails the row as well as a wrong text.
    EXPECT_EQ(creation.Log(), row.log);
    EXPECT_EQ(creation.Requests(), row.requests);
  }
}

}  // namespace
}  // namespace tavrel::actions

namespace tavrel::actions {
namespace {

// The wait starts at 3 seconds, doubles after each failed read and returns to 3 after a good one.
// Failures at 3 and 9 give waits of 6 and 12, so the next read is at 21. That one succeeds, so the
// next is at 24; failures there and at 30 lead to 42. The following wait would be 24 seconds and
// end at 66, past the limit, so it is cut to end at 60.
TEST(RepositoryCreation, FailedReadsWaitTwiceAsLongAndTheLimitNamesTheOperationAndTheLastError) {
  // Reads at 3 (fails), 9 (fails), 21 (importing: the wait is back at 3),
  // 24, 30, 42 (each fails), then the rest of the minute, 60 (fails).
  Creation creation({{"repo.create_request", {kCreate}},
                     {"repo.lifecycle_status", {"refuse", "refuse", Status("importing"), "refuse"}}});
  fs::create_directories(creation.dir() / "Oferta");
  std::ofstream(creation.dir() / "Oferta" / "plan.txt") << "plan\n";
  creation.user().Answer({.picked = (creation.dir() / "Oferta").string(),
                          .name = "Oferta",
                          .choice = {},
                          .archives = {},
                          .confirm = true,
                          .on_confirm = {}});
  creation.Send();
  creation.Send("reconnect");
  ASSERT_TRUE(creation.reconnects.WaitFor(1));
  ASSERT_NO_FATAL_FAILURE(creation.RunToEnd());
  std::vector<int64_t> seconds;
  for (const Sent& s : creation.Requests()) seconds.push_back(s.second);
  // The leading 0 is the create request itself; the other seven are status reads.
  EXPECT_EQ(seconds, (std::vector<int64_t>{0, 3, 9, 21, 24, 30, 42, 60}));
  const std::vector<std::string> log = creation.Log();
  // Must be fatal: with fewer than two entries, size() - 2 would wrap round or there would be no
  // entry to look at.
  ASSERT_GE(log.size(), 2u);
  // The notice is last but one, because the import progress closes after it.
  EXPECT_EQ(log[log.size() - 2],
            "notice repository-create.s1|Status tworzenia repozytorium jest nieznany|Oferta — nie udało się "
            "potwierdzić końcowego wyniku operacji op-1: [REPO-2001] repo.create_failed|critical");
}

// Creations exclude each other only up to the daemon's acceptance. The test holds the first at its
// confirmation, sends a second, then lets the first go on and sends another.
TEST(RepositoryCreation, ASecondCreationWaitsForTheDaemonsAcceptanceOfTheFirst) {
  // Never attached, so that the first's folder stays free for the second.
  Creation creation({{"repo.create_request", {kCreate}}, {"repo.lifecycle_status", {Status("importing")}}});
  // asked tells the test that the first creation has reached its confirmation; release keeps it
  // there until the test allows it to continue.
  base::Signal release;
  base::Signal asked;
  fs::create_directories(creation.dir() / "Oferta");
  std::ofstream(creation.dir() / "Oferta" / "plan.txt") << "plan\n";
  creation.user().Answer({.picked = (creation.dir() / "Oferta").string(),
                          .name = "Oferta",
                          .choice = {},
                          .archives = {},
                          .confirm = true,
                          .on_confirm = [&] {
                            asked.Fire();
                            release.WaitForever();
                          }});
  creation.Send();
  // Without this wait the next intent might arrive before the first creation has got as far as its
  // confirmation.
  ASSERT_TRUE(base::Wait(base::Context::Background(), {&asked}));
  // The first is at its confirmation: the second does nothing.
  creation.Send();
  // Marks the point where the loop has dealt with the second creation. Counting pickers earlier
  // would give 1 even if a second one were about to open.
  creation.Send("reconnect");
  ASSERT_TRUE(creation.reconnects.WaitFor(1));
  // Opening the picker is the first thing a creation does, so the number of picker entries is the
  // number of creations that really started.
  EXPECT_EQ(std::ranges::count(creation.Log(), std::string(kPicker)), 1);
  release.Fire();
  // Accepted and waiting for its first read: a second starts at once.
  ASSERT_TRUE(WaitUntil([&] { return creation.clock().PendingTimers() > 0; }));
  // The test has not moved the clock, so the pending timer has not run out and the create request
  // is still the only one sent.
  EXPECT_EQ(creation.Requests().size(), 1u);
  creation.Send();
  // The first import is still being followed here: its script says importing for ever. The second
  // picker shows that the follow-up does not block a new creation.
  ASSERT_TRUE(WaitUntil([&] { return std::ranges::count(creation.Log(), std::string(kPicker)) == 2; }));
  ASSERT_NO_FATAL_FAILURE(creation.RunToEnd());
  // Counts by command, since status reads of both creations are mixed in between.
  EXPECT_EQ(std::ranges::count(creation.Requests(), std::string("repo.create_request"), &Sent::command), 2);
}

}  // namespace
}  // namespace tavrel::actions
