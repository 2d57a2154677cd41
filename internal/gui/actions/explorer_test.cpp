// A folder the file manager offers, put into the controller's queue as the
// request runner does, through the real controller and the real creation
// adapter against a daemon stand-in, on a test clock: the folder checks,
// the server choice and the hand-over to repository creation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/gui/actions/standin_rig.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
using testing::Sent;
using testing::StandInRig;
using testing::Status;

// Every refusal in explorerAdd ends in this one text, so a row can't tell which check refused it.
// To test a check, its row has to leave the folder and the view acceptable in all other respects.
constexpr std::string_view kUnavailable =
    "Wybierz zwykły folder do dodania albo dokładny korzeń podłączonego folderu do odłączenia. Punkty zaczepienia "
    "obsługuj w Tavrel. Aplikacja musi mieć aktualny stan demona i odpowiednie uprawnienia.";

// The path goes in as the request sent it, not as resolved: Unavailable("/") begins "info
// explorer.unavailable|/", followed by a line break and the shared text.
std::string Unavailable(const std::string& path) {
  return "info explorer.unavailable|" + path + "\n" + std::string(kUnavailable);
}

// Options are written as [value:label] with nothing between them, so "[s1:Dom][s4:s4]" is two
// servers in the order of the view. The folder stands in the text field, because explorerAdd
// passes the canonical path as the prompt's text.
std::string Choice(const std::string& folder, const std::string& options) {
  return "choice explorer.server|Dodaj do Tavrel|" + folder + "|" + options + "|Dalej|";
}

// Makes what a row needs under dir (the rig's folder, where the view's
// repository "other" lives in Work) and answers with the path to send.
using MakeFolder = std::function<std::string(const fs::path& dir, StandInRig& rig)>;

// The returned function keeps its own copy of rel, since it runs long after this call has ended.
// Missing parents are made too, and a folder that already exists is no error.
MakeFolder Folder(std::string rel) {
  return [rel](const fs::path& dir, StandInRig&) {
    fs::create_directories(dir / rel);
    return (dir / rel).string();
  };
}

TEST(ExplorerAdd, EveryFolderTheChecksRefuseShowsTheOnePromptNamingThePathAsSent) {
  const struct {
    const char* name;
    MakeFolder setup;
  } rows[] = {
      {"the root of the file system", [](const fs::path&, StandInRig&) { return std::string("/"); }},
      {"the root of a mount", [](const fs::path&, StandInRig&) { return std::string("/proc"); }},
      {"a folder holding a working copy's folder",
       [](const fs::path& dir, StandInRig&) {
         // One call makes both levels, but the path sent is the parent, so the check has to look
         // inside the folder it is given.
         fs::create_directories(dir / "Oferta" / ".svn");
         return (dir / "Oferta").string();
       }},
      {"a folder holding a .svn file",
       [](const fs::path& dir, StandInRig&) {
         fs::create_directories(dir / "Oferta");
         // Here .svn is a plain file, so a check that looked only for a directory of that name
         // would let the folder through. The temporary stream closes at the end of the statement,
         // before the request is sent.
         std::ofstream(dir / "Oferta" / ".svn") << "x";
         return (dir / "Oferta").string();
       }},
      {"a folder inside a repository's folder", Folder("Work/inner")},
      {"the repository's folder itself", Folder("Work")},
      {"the parent of a repository's folder",
       [](const fs::path& dir, StandInRig&) {
         fs::create_directories(dir / "Work");
         return dir.string();
       }},
      {"a folder inside the repository's folder in other letter case", Folder("WORK/inner")},
      {"a link into a repository's folder",
       [](const fs::path& dir, StandInRig&) {
         fs::create_directories(dir / "Work" / "inner");
         // The link's own path lies outside Work, so only resolving it shows where it leads. The
         // expected prompt still names the link, not its target.
         fs::create_directory_symlink(dir / "Work" / "inner", dir / "Skrót");
         return (dir / "Skrót").string();
       }},
      {"a name with a trailing dot", Folder("Oferta.")},
      {"a name with a colon", Folder("Oferta:2024")},
      {"a reserved device name", Folder("aux")},
      {"a reserved device name in capitals", Folder("AUX")},
      {"a reserved device name in mixed case", Folder("Com1")},
      {"a relative path",
       [](const fs::path& dir, StandInRig&) {
         // The folder does exist under dir, yet only its bare name is sent, so the refusal must
         // come from the path being relative.
         fs::create_directories(dir / "Oferta");
         return std::string("Oferta");
       }},
      {"a folder that does not exist", [](const fs::path& dir, StandInRig&) { return (dir / "Brak").string(); }},
      {"a file",
       [](const fs::path& dir, StandInRig&) {
         std::ofstream(dir / "plik.txt") << "x";
         return (dir / "plik.txt").string();
       }},
      {"a stale view",
       [](const fs::path& dir, StandInRig& rig) {
         // The folder itself is an ordinary one in this row and the next two; only the edited view
         // can cause the refusal.
         rig.EditView([](app::ViewModel& v) { v.Stale = true; });
         return Folder("Oferta")(dir, rig);
       }},
      {"a daemon not connected",
       [](const fs::path& dir, StandInRig& rig) {
         rig.EditView([](app::ViewModel& v) { v.Connected = false; });
         return Folder("Oferta")(dir, rig);
       }},
      {"no server left that may create repositories",
       [](const fs::path& dir, StandInRig& rig) {
         // A detached server is never made an option, and by default the view offers just s1, so
         // no choice may appear in the log.
         rig.EditView([](app::ViewModel& v) { v.Servers[0].Detached = true; });
         return Folder("Oferta")(dir, rig);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh rig, so view edits, folders and log entries can't leak into the next
    // one.
    StandInRig rig({});
    const std::string sent = row.setup(rig.real_dir(), rig);
    rig.Send("explorer_add", {}, sent);
    // The queue is served in order, so once this reconnect is counted the add before it has been
    // dispatched.
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
    // The rig's folder is replaced by {dir} to keep the expected text fixed; paths without it,
    // such as "/" or "Oferta", pass through unchanged.
    EXPECT_EQ(rig.Log(), (std::vector<std::string>{Unavailable(testing::Replace(sent, rig.real_dir(), "{dir}"))}));
    EXPECT_EQ(rig.Requests(), (std::vector<Sent>{}));
  }
}

TEST(ExplorerAdd, TheServerChoiceOffersOnlyServersThatMayCreateAndHandsOverToCreation) {
  // The operation_id given here must come back in the later status request and in the notice that
  // creation has started.
  const std::string created = R"({"operation_id":"op-1","server_id":"s1","local_path":"","state":"queued"})";
  const struct {
    const char* name;
    std::string folder;  // under the rig's folder
    std::string choice;
    std::vector<std::string> log;
    std::vector<Sent> requests;
  } rows[] = {
      {"the chosen server creates the folder's repository, named and confirmed as any creation",
       "Oferta",
       "s1",
       {Choice("{dir}/Oferta", "[s1:Dom][s4:s4]"),
        "text input.repositoryName|Nowe repozytorium Tavrel|Nazwa repozytorium:|Oferta",
        "confirm dialog.createRepository|Utwórz repozytorium Tavrel|Serwer: s1\nNazwa: Oferta\nFolder: "
        "{dir}/Oferta\nDostęp: odczyt i zapis\n\nUtworzyć repozytorium i rozpocząć synchronizację?|Utwórz|",
        "progress progress.createRepository.server|Oferta — tworzenie repozytorium na serwerze…",
        "notice repository-create.s1|Tworzenie repozytorium rozpoczęte|Oferta — operacja op-1|normal",
        "progress progress.createRepository.import|Oferta — trwa import początkowy…",
        "closed progress.createRepository.server", "notice repository-create.s1|Repozytorium utworzone|Oferta|normal",
        "closed progress.createRepository.import"},
       {{0, "repo.create_request", R"({"server_id":"s1","display_name":"Oferta","local_path":"{dir}/Oferta"})"},
        {3, "repo.lifecycle_status", R"({"operation_id":"op-1"})"}}},
      {"a neighbour of a repository's folder whose name shares its beginning is offered",
       "Work2",
       "",
       {Choice("{dir}/Work2", "[s1:Dom][s4:s4]")},
       {}},
      {"a cancelled choice ends without a word", "Oferta", "", {Choice("{dir}/Oferta", "[s1:Dom][s4:s4]")}, {}},
      {"a value no option offered shows the unavailable prompt",
       "Oferta",
       "s2",
       {Choice("{dir}/Oferta", "[s1:Dom][s4:s4]"), Unavailable("{dir}/Oferta")},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StandInRig rig({{"repo.create_request", {created}}, {"repo.lifecycle_status", {Status("attached")}}});
    rig.EditView([](app::ViewModel& v) {
      v.Servers[0].DisplayName = "Dom";
      // The copies are taken after s1 has its name, so each differs from an offered server only in
      // its ID and the one field set below it.
      app::ServerViewModel detached = v.Servers[0];
      detached.ID = "s2";
      // The last row answers with s2: a server the view knows but the prompt never offered, so the
      // answer must be checked against the options, not the view.
      detached.Detached = true;
      app::ServerViewModel reader = v.Servers[0];
      reader.ID = "s3";
      reader.ClientRole = "ro";
      app::ServerViewModel unnamed = v.Servers[0];
      unnamed.ID = "s4";
      // With no display name the label falls back to the ID, hence [s4:s4].
      unnamed.DisplayName = "";
      v.Servers.push_back(detached);
      v.Servers.push_back(reader);
      v.Servers.push_back(unnamed);
    });
    const std::string folder = Folder(row.folder)(rig.real_dir(), rig);
    std::ofstream(fs::path(folder) / "cennik.txt") << "10 zl\n";
    // An empty choice acts as a cancelled prompt. The empty name keeps the suggested one, as the
    // request carries "Oferta".
    rig.user().Answer(
        {.picked = {}, .name = "", .choice = row.choice, .archives = {}, .confirm = true, .on_confirm = {}});
    rig.Send("explorer_add", {}, folder);
    rig.Send("reconnect");
    ASSERT_TRUE(rig.reconnects.WaitFor(1));
    ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
    EXPECT_EQ(rig.Log(), row.log);
    EXPECT_EQ(rig.Requests(), row.requests);
  }
}

TEST(ExplorerAdd, ASecondRequestWhileTheFirstWaitsForTheServerChoiceDoesNothing) {
  StandInRig rig({});
  const std::string first = Folder("Oferta")(rig.real_dir(), rig);
  const std::string second = Folder("Umowy")(rig.real_dir(), rig);
  bool sent_second = false;
  rig.user().Answer(
      {.picked = {}, .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}, .on_choice = [&] {
         // The callback runs again for the prompt of the last request below; the exchange makes it
         // send the second folder only the first time.
         if (std::exchange(sent_second, true)) return;
         rig.Send("explorer_add", {}, second);
         // The loop serves its queue in order: once the
         // reconnect after it has run, the second request
         // has been dispatched.
         rig.Send("reconnect");
         // Waiting inside the callback keeps the first prompt open, and its operation key held,
         // until the second request has been turned away.
         ASSERT_TRUE(rig.reconnects.WaitFor(2));
       }});
  rig.Send("explorer_add", {}, first);
  rig.Send("reconnect");
  ASSERT_TRUE(rig.reconnects.WaitFor(1));
  ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
  // Without this the log check below would also pass if the callback had never run.
  EXPECT_TRUE(sent_second);
  EXPECT_EQ(rig.Log(), (std::vector<std::string>{Choice("{dir}/Oferta", "[s1:s1]")}));
  // Once the first has ended, the next request is served.
  rig.Send("explorer_add", {}, second);
  rig.Send("reconnect");
  // The count runs over the whole test: one reconnect from the body, one from the callback, and
  // this third one.
  ASSERT_TRUE(rig.reconnects.WaitFor(3));
  ASSERT_NO_FATAL_FAILURE(rig.RunToEnd());
  EXPECT_EQ(rig.Log(), (std::vector<std::string>{Choice("{dir}/Oferta", "[s1:s1]"), Choice("{dir}/Umowy", "[s1:s1]")}));
}

}  // namespace
}  // namespace tavrel::actions
