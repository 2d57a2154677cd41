// picker_test.cpp: the folder and file picker's checks around its dialog,
// and GTK's file chooser behind it on a virtual display.
#include "internal/gui/platform/picker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::IsOk;

// What the scripted dialog saw and answers: stands in for the user, whom a
// test cannot ask. The real dialog has its own test below.
struct Script {
  // A value or an error, where an empty list stands for a cancelled dialog. It must be set before
  // the dialog opens, since both scripted functions dereference it unchecked.
  std::optional<base::Result<std::vector<std::string>>> answer;
  // Counts calls, so a test can prove that a refused start folder never reached the dialog.
  int opened = 0;
  std::string title, start;
  bool multiple = false;
  // Not owned. When set, it is called while the dialog is "open", which ends the context between
  // the picker's two context checks.
  base::CancelFunc* cancel_while_open = nullptr;
};

// Both functions write into the one script by reference, so the script must outlive the picker.
// The folder function takes the first path of the list, or an empty text for an empty list, just
// as the GTK binding does.
DialogFolderPicker ScriptedPicker(Script& s) {
  return DialogFolderPicker(
      [&s](const base::Context&, const std::string& title, const std::string& start) -> base::Result<std::string> {
        ++s.opened;
        s.title = title;
        s.start = start;
        // Runs before the answer is given, so the picker gets a usable answer together with an
        // ended context and has to choose between them.
        if (s.cancel_while_open) (*s.cancel_while_open)();
        auto a = TAVREL_TRY(*s.answer);
        return a.empty() ? std::string() : a.front();
      },
      [&s](const base::Context&, const std::string& title, const std::string& start,
           bool multiple) -> base::Result<std::vector<std::string>> {
        ++s.opened;
        s.title = title;
        s.start = start;
        s.multiple = multiple;
        if (s.cancel_while_open) (*s.cancel_while_open)();
        return *s.answer;
      });
}

// Reads the kind and feature from the failure itself rather than from its message. An error
// without one gives a text that matches no expectation instead of a null dereference.
std::string FailureText(const base::Error& e) {
  const Failure* f = AsFailure(e);
  return f == nullptr ? "(no failure)" : std::string(FailureKindName(f->kind)) + " " + f->feature;
}

TEST(PickFolderTest, StartFolderAndAnswer) {
  // The row with no initial folder falls back to the home folder; a fixed HOME makes that start
  // the same on every machine.
  testing::ScopedEnv home("HOME", "/home/picker");
  struct Case {
    std::string initial;
    base::Result<std::vector<std::string>> answer;
    std::string start;  // what the dialog got; empty: not opened
    std::string path;
    bool cancelled;
    std::string error;
  };
  // "/srv//data/./x/.." must reach the dialog already cleaned, as "/srv/data", and the trailing
  // slash of the answer "/home/picker/Docs/" must be gone from the result. In the "relative/dir"
  // row the answer "/x" is never read, because the start is refused first. An empty list is a
  // success with cancelled set, not an error.
  const Case cases[] = {
      {"", std::vector<std::string>{"/home/picker/Docs/"}, "/home/picker", "/home/picker/Docs", false, ""},
      {"/srv//data/./x/..", std::vector<std::string>{"/srv/data/new"}, "/srv/data", "/srv/data/new", false, ""},
      {"/srv", std::vector<std::string>{}, "/srv", "", true, ""},
      {"relative/dir", std::vector<std::string>{"/x"}, "", "", false,
       "platform folder_picker: operational: initial directory must be absolute"},
      {"/srv", std::vector<std::string>{"x/y"}, "/srv", "", false,
       "platform folder_picker: operational: selected directory must be absolute"},
      {"/srv", base::Fail("display is gone"), "/srv", "", false,
       "platform folder_picker: operational: display is gone"},
  };
  for (const Case& c : cases) {
    // A new script for each row keeps the count of opened dialogs at zero or one.
    Script s{.answer = c.answer};
    auto picker = ScriptedPicker(s);
    auto r = picker.PickFolder(base::Context::Background(), {.title = "Wybierz folder", .initial_dir = c.initial});
    EXPECT_EQ(s.opened, c.start.empty() ? 0 : 1) << c.initial;
    EXPECT_EQ(s.start, c.start) << c.initial;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.initial;
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(FailureText(r.error()), "operational folder_picker");
      // A failed pick has no value, so the checks on the path below must not be reached.
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.initial;
    EXPECT_EQ(s.title, "Wybierz folder");
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->cancelled, c.cancelled);
  }
}

TEST(PickFilesTest, StartFolderAndAnswers) {
  // Needed by the row that has neither a root nor an initial folder.
  testing::ScopedEnv home("HOME", "/home/picker");
  struct Case {
    const char* name;
    PickFilesRequest request;
    base::Result<std::vector<std::string>> answer;
    std::string start;  // empty: the dialog never opened
    std::vector<std::string> paths;
    bool cancelled;
    std::string error;
  };
  // Deliberately not in alphabetical order: a single pick has to keep "/wc/b.txt", the first the
  // dialog gave, not the first by name.
  const std::vector<std::string> two = {"/wc/b.txt", "/wc/a.txt"};
  // With several allowed, "/wc/sub/a", "/wc/sub/./a" and "/wc/sub/a/" clean to one text and appear
  // once. "/wc/../etc/passwd" begins with the root's text but cleans to "/etc/passwd", and it
  // takes the valid "/wc/a" down with it. Where outside picks are allowed, the root serves only as
  // a start folder, and a relative path is still refused, with a message that does not quote it.
  const Case cases[] = {
      {"root is the start", {.root = "/wc/"}, two, "/wc", {"/wc/b.txt"}, false, ""},
      {"several kept, duplicates once",
       {.root = "/wc", .initial_dir = "/wc/sub/", .allow_multiple = true},
       std::vector<std::string>{"/wc/sub/a", "/wc/sub/./a", "/wc/sub/a/", "/wc/b"},
       "/wc/sub",
       {"/wc/sub/a", "/wc/b"},
       false,
       ""},
      {"cancelled", {.root = "/wc"}, std::vector<std::string>{}, "/wc", {}, true, ""},
      {"start outside the root",
       {.root = "/wc", .initial_dir = "/elsewhere"},
       two,
       "",
       {},
       false,
       "platform file_picker: operational: path \"/elsewhere\" is outside root \"/wc\""},
      {"relative root",
       {.root = "wc"},
       two,
       "",
       {},
       false,
       "platform file_picker: operational: invalid picker root: path \"wc\" is not absolute"},
      {"a pick outside the root",
       {.root = "/wc", .allow_multiple = true},
       std::vector<std::string>{"/wc/a", "/wc/../etc/passwd"},
       "/wc",
       {},
       false,
       "platform file_picker: operational: path \"/wc/../etc/passwd\" is outside root \"/wc\""},
      {"outside allowed, home start",
       {.allow_multiple = true, .allow_outside_root = true},
       std::vector<std::string>{"/etc/hosts", "/etc//hosts", "/tmp/x"},
       "/home/picker",
       {"/etc/hosts", "/tmp/x"},
       false,
       ""},
      {"outside allowed, relative pick",
       {.root = "/wc", .allow_outside_root = true},
       std::vector<std::string>{"hosts"},
       "/wc",
       {},
       false,
       "platform file_picker: operational: selected path must be absolute"},
      {"outside allowed, relative start",
       {.initial_dir = "docs", .allow_outside_root = true},
       two,
       "",
       {},
       false,
       "platform file_picker: operational: initial directory must be absolute"},
      {"dialog error",
       {.root = "/wc"},
       base::Fail("no display"),
       "/wc",
       {},
       false,
       "platform file_picker: operational: no display"},
  };
  for (const Case& c : cases) {
    Script s{.answer = c.answer};
    auto picker = ScriptedPicker(s);
    auto r = picker.PickFiles(base::Context::Background(), c.request);
    EXPECT_EQ(s.start, c.start) << c.name;
    // An empty expected start means the request was refused before the dialog, so the count must
    // be zero.
    EXPECT_EQ(s.opened, c.start.empty() ? 0 : 1) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(s.multiple, c.request.allow_multiple) << c.name;
    EXPECT_EQ(r->paths, c.paths) << c.name;
    EXPECT_EQ(r->cancelled, c.cancelled) << c.name;
  }
}

TEST(PickFilesTest, WithoutDialogUnavailable) {
  // Null makes both functions empty. The request below still needs a valid root, because the start
  // folder is checked first and would otherwise fail as operational.
  DialogFolderPicker picker(nullptr, nullptr);
  auto r = picker.PickFiles(base::Context::Background(), {.root = "/wc"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "platform file_picker: unavailable: native file dialog is unavailable");
}

TEST(PickerTest, EndedContextIsReturnedAsItIs) {
  Script s{.answer = std::vector<std::string>{"/wc/a"}};
  auto picker = ScriptedPicker(s);
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Ended before the call: both picks must stop at their first check, which the count of zero
    // confirms.
    cancel();
    EXPECT_TRUE(base::Is(picker.PickFolder(ctx, {.initial_dir = "/wc"}).error(), base::ErrCanceled()));
    EXPECT_TRUE(base::Is(picker.PickFiles(ctx, {.root = "/wc"}).error(), base::ErrCanceled()));
    EXPECT_EQ(s.opened, 0);
  }
  // Ended while the dialog was open: the answer is dropped.
  for (int files = 0; files < 2; ++files) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Points at this pass's own cancel function, so it has to be set anew each time round.
    s.cancel_while_open = &cancel;
    base::Error err =
        files ? picker.PickFiles(ctx, {.root = "/wc"}).error() : picker.PickFolder(ctx, {.initial_dir = "/wc"}).error();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
    // A caller can tell an ended context from a platform failure, because no failure is wrapped
    // around it.
    EXPECT_EQ(AsFailure(err), nullptr);
  }
}

// GTK's own dialog, driven on this thread while the caller waits on another.
class GtkPickerTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display instead of ending the program, so the suite fails
  // with a readable message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  // Posts to GLib's default main context, which only this test's thread iterates, through Pump;
  // that makes it the GTK thread. No parent is given, so the dialogs are not modal.
  static std::shared_ptr<DialogFolderPicker> Picker() {
    return NewDialogFolderPicker({.post = [](std::function<void()> fn) {
      // The function is moved to the heap because it must live until the loop reaches it. It runs
      // once, since the callback removes its source, and the last argument deletes it afterwards.
      // The default priority keeps it from waiting behind GTK's own idle work.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }});
  }

  // Runs GTK until done holds; false when the limit passed first.
  static bool Pump(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Does not block inside GTK: a future that becomes ready on another thread would not wake
      // the loop. The short sleep applies only when nothing was dispatched, so done is still asked
      // again soon.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The pumping here is also what runs the posted OpenDialog, so the chooser appears during this
  // call. Null means none became visible within the limit.
  static GtkFileChooser* OpenChooser() {
    GtkFileChooser* found = nullptr;
    Pump([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w != nullptr; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
          found = GTK_FILE_CHOOSER(w->data);
        }
      }
      // The list belongs to the caller but the windows in it do not, so only the list is freed.
      g_list_free(all);
      return found != nullptr;
    });
    return found;
  }

  template <typename T>
  static bool Ready(std::future<T>& f) {
    // A wait of zero only polls. A blocking wait would stop the GTK loop that the picking thread
    // depends on.
    return f.wait_for(0s) == std::future_status::ready;
  }
};

TEST_F(GtkPickerTest, FolderDialogChoosesFolderOnlyWithCreation) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "start" / "chosen one");
  auto picker = Picker();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // PickFolder blocks until the GTK thread answers, so it needs a thread of its own. The future's
  // destructor waits for that thread; the guard below is declared after it and so cancels first,
  // which lets the wait end.
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return picker->PickFolder(ctx, {.title = "Folder synchronizacji", .initial_dir = (tmp / "start").string()});
  });
  // A failed check leaves no caller waiting for a dialog nobody answers.
  base::ScopeExit end_pick([&] { cancel(); });
  GtkFileChooser* chooser = OpenChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Folder synchronizacji");
  // A subfolder of the start, so that a picker which merely returned its start folder would fail.
  const std::string target = (tmp / "start" / "chosen one").string();
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, target.c_str()));
  // The chooser loads folders in the background, and the selection may not hold at once. Accepting
  // is put off until the chooser itself reports the target.
  ASSERT_TRUE(Pump([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    const bool selected = name != nullptr && target == name;
    g_free(name);
    return selected;
  }));
  // Stands in for a press of the select button and runs OnResponse on this thread.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(Pump([&] { return Ready(result); }));
  auto r = result.get();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->path, target);
  EXPECT_FALSE(r->cancelled);
}

TEST_F(GtkPickerTest, FilesDialogTakesSeveralAndCancelIsCancelled) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "a.txt", "a");
  testing::WriteFile(tmp / "b.txt", "b");
  auto picker = Picker();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    // No initial folder, so the chooser opens in the root, where the two files lie.
    return picker->PickFiles(ctx, {.title = "Pliki", .root = tmp.path().string(), .allow_multiple = true});
  });
  base::ScopeExit end_pick([&] { cancel(); });
  GtkFileChooser* chooser = OpenChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  // Both files of the start folder, once GTK has listed it (selecting one
  // by name moves the cursor, which clears the other).
  ASSERT_TRUE(Pump([&] {
    // Repeated on each pass, since it can only select what has been listed so far.
    gtk_file_chooser_select_all(chooser);
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    const guint got = g_slist_length(names);
    g_slist_free_full(names, g_free);
    return got == 2;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(Pump([&] { return Ready(result); }));
  auto r = result.get();
  ASSERT_THAT(r, IsOk());
  // The order in which the chooser returns its selection is not part of the test, so a sorted copy
  // is compared.
  std::vector<std::string> got = r->paths;
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre((tmp / "a.txt").string(), (tmp / "b.txt").string()));

  // Uses the same context again, which is still live because the guard above has not run yet.
  auto cancelled = std::async(std::launch::async,
                              [&, ctx = ctx] { return picker->PickFolder(ctx, {.initial_dir = tmp.path().string()}); });
  // The first guard would come too late here: locals are destroyed in reverse order, so this later
  // future would wait for its thread before end_pick could cancel.
  base::ScopeExit end_second([&] { cancel(); });
  // The first dialog was destroyed before its caller was woken, so the one found here can only be
  // the second.
  chooser = OpenChooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(Pump([&] { return Ready(cancelled); }));
  auto c = cancelled.get();
  // Cancelling is a successful answer with a flag, not an error.
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(c->cancelled);
}

TEST_F(GtkPickerTest, EndedContextClosesTheDialog) {
  testing::TempDir tmp;
  auto picker = Picker();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async,
                           [&, ctx = ctx] { return picker->PickFolder(ctx, {.initial_dir = tmp.path().string()}); });
  // The dialog must be on screen before the context ends, or the test would not show that an open
  // one gets closed.
  ASSERT_NE(OpenChooser(), nullptr);
  cancel();
  // The pick returns once its wait fails and the closing work is posted; it does not wait for the
  // window to go.
  ASSERT_TRUE(Pump([&] { return Ready(result); }));
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // The window closes only when the loop runs that posted work, which may be after the result is
  // ready, hence a second pump. Hidden windows count as well: the dialog has to be destroyed, not
  // just out of sight.
  EXPECT_TRUE(Pump([] {
    GList* all = gtk_window_list_toplevels();
    bool open = false;
    for (GList* w = all; w != nullptr; w = w->next) open = open || GTK_IS_FILE_CHOOSER_DIALOG(w->data);
    g_list_free(all);
    return !open;
  }));
}

}  // namespace
}  // namespace tavrel::platform
