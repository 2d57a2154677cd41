// picker.cpp: the folder and file picker, and GTK's file chooser behind it.
#include "internal/gui/platform/picker.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <utility>

#include "internal/gui/platform/paths.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::platform {
namespace {

// Turns a pick request into cleaned, checked paths. Each pick tests the context, settles the start
// folder, calls its dialog function, tests the context again and only then judges the answer. The
// functions from NewDialogFolderPicker post the dialog to the GTK thread and block the caller on a
// signal. A shared DialogRun joins the two threads: the caller, the posted closures and the
// response handler hold references to it, so it survives whichever side ends first.
constexpr const char* kFolderPicker = "folder_picker";
constexpr const char* kFilePicker = "file_picker";

// Keeps the given error as the cause, so base::Is still finds it beneath the failure; the overload
// below starts from plain text.
base::Error Operational(const char* feature, base::Error cause) {
  return MakeFailure(FailureKind::kOperational, feature, std::move(cause));
}
base::Error Operational(const char* feature, std::string cause) {
  return MakeFailure(FailureKind::kOperational, feature, std::move(cause));
}

std::string HomeFolder() { return winlayer::HomeDir().string(); }

// The start folder of the file picker: the initial folder, else the root,
// else (outside the root allowed) the home folder.
base::Result<std::string> PickerInitialDirectory(const PickFilesRequest& request) {
  std::string start = !request.initial_dir.empty() ? request.initial_dir : request.root;
  if (request.allow_outside_root) {
    if (start.empty()) start = HomeFolder();
    if (base::TrimSpace(start).empty() || !base::IsAbsPath(start)) {
      return base::Fail("initial directory must be absolute");
    }
    return base::CleanPath(start);
  }
  // The start obeys the same rule as a pick, which also checks the root, even when an initial
  // folder was given. One accepted input gives one output, so front() has an element: root "/wc"
  // with start "/wc/sub/" gives "/wc/sub".
  auto checked = TAVREL_TRY(ValidatePickedPaths(request.root, {start}));
  return checked.front();
}

// With picks outside the root allowed, a path need only be absolute. Duplicates are compared after
// cleaning and keep their first position: "/etc/hosts", "/etc//hosts", "/tmp/x" leaves two. The
// first bad path refuses the whole list.
base::Result<std::vector<std::string>> ValidateDialogPickedFiles(const PickFilesRequest& request,
                                                                 const std::vector<std::string>& chosen) {
  if (!request.allow_outside_root) return ValidatePickedPaths(request.root, chosen);
  std::vector<std::string> out;
  for (const std::string& p : chosen) {
    if (base::TrimSpace(p).empty() || !base::IsAbsPath(p)) return base::Fail("selected path must be absolute");
    std::string clean = base::CleanPath(p);
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == clean;
    if (!seen) out.push_back(std::move(clean));
  }
  return out;
}

// One open dialog: the answer crosses from the GTK thread to the caller.
struct DialogRun {
  base::Signal answered;
  std::mutex mu;
  std::vector<std::string> chosen;  // guarded by mu until answered fires
  GtkWidget* dialog = nullptr;      // GTK thread only
  bool abandoned = false;           // GTK thread only
};

// Any response but accept, closing the window included, leaves the list empty, which the picker
// reads as cancelled.
void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto& run = *static_cast<std::shared_ptr<DialogRun>*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      chosen.emplace_back(static_cast<const char*>(n->data));
    }
    // GTK hands over both the list and its strings, so both are freed once copied.
    g_slist_free_full(names, g_free);
  }
  {
    std::lock_guard lock(run->mu);
    run->chosen = std::move(chosen);
  }
  // Cleared before the widget goes, so a closing closure from RunDialog that runs later finds null
  // instead of a destroyed dialog.
  run->dialog = nullptr;
  // Destroying drops the handler's data, and with it this run's reference.
  std::shared_ptr<DialogRun> keep = run;
  // run refers into the handler's data and dangles after this call; from here on only keep may be
  // used.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Fired last, so the woken caller finds the answer stored and the dialog already destroyed.
  keep->answered.Fire();
}

// GLib calls this when the handler is dropped; it deletes the heap copy of the pointer that
// OpenDialog made.
void ForgetRun(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogRun>*>(data); }

void OpenDialog(const std::shared_ptr<DialogRun>& run, const GtkDialogHost& host, const std::string& title,
                const std::string& start, GtkFileChooserAction action, bool multiple) {
  // True only when RunDialog's closing closure ran before this one; no window may open then, as
  // nobody waits for its answer.
  if (run->abandoned) {
    run->answered.Fire();
    return;
  }
  GtkWindow* parent = host.parent ? host.parent() : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is read as file names, which only local files are sure to have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
  // Modal only when there is a parent window to block.
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse), new std::shared_ptr<DialogRun>(run), ForgetRun,
                        GConnectFlags(0));
  run->dialog = dialog;
  gtk_widget_show(dialog);
}

// Runs one dialog on the GTK thread and waits for its answer or the end of
// the caller's context, which closes the dialog.
base::Result<std::vector<std::string>> RunDialog(const base::Context& ctx, const GtkDialogHost& host,
                                                 const std::string& title, const std::string& start,
                                                 GtkFileChooserAction action, bool multiple) {
  auto run = std::make_shared<DialogRun>();
  // Everything is captured by value, because the caller may have returned before the GTK thread
  // gets to this closure.
  host.post([run, host, title, start, action, multiple] { OpenDialog(run, host, title, start, action, multiple); });
  if (auto waited = base::Wait(ctx, {&run->answered}); !waited) {
    // The flag and the widget belong to the GTK thread, so closing is posted too. The cancel
    // response goes through OnResponse and so shares its cleanup; the caller does not wait for it.
    host.post([run] {
      run->abandoned = true;
      if (run->dialog != nullptr) gtk_dialog_response(GTK_DIALOG(run->dialog), GTK_RESPONSE_CANCEL);
    });
    return base::Fail(waited.error());
  }
  std::lock_guard lock(run->mu);
  return std::move(run->chosen);
}

}  // namespace

DialogFolderPicker::DialogFolderPicker(SelectDirectory select_directory, SelectFiles select_files)
    : select_directory_(std::move(select_directory)), select_files_(std::move(select_files)) {}

base::Result<PickFolderResult> DialogFolderPicker::PickFolder(const base::Context& ctx,
                                                              const PickFolderRequest& request) {
  TAVREL_TRY(ctx.Err());
  std::string start = request.initial_dir.empty() ? HomeFolder() : request.initial_dir;
  if (base::TrimSpace(start).empty() || !base::IsAbsPath(start)) {
    return base::Fail(Operational(kFolderPicker, "initial directory must be absolute"));
  }
  start = base::CleanPath(start);
  if (!select_directory_) {
    return base::Fail(MakeFailure(FailureKind::kUnavailable, kFolderPicker, "native folder dialog is unavailable"));
  }
  auto answer = select_directory_(ctx, request.title, start);
  // Tested before the answer is looked at: a context that ended meanwhile wins over both a path
  // and a dialog error, and its error is returned without a failure around it.
  TAVREL_TRY(ctx.Err());
  if (!answer) return base::Fail(Operational(kFolderPicker, answer.error()));
  // Must come before the blank test below, which would turn a cancelled dialog into an error.
  if (answer->empty()) return PickFolderResult{.cancelled = true};
  if (base::TrimSpace(*answer).empty() || !base::IsAbsPath(*answer)) {
    return base::Fail(Operational(kFolderPicker, "selected directory must be absolute"));
  }
  return PickFolderResult{.path = base::CleanPath(*answer)};
}

base::Result<PickFilesResult> DialogFolderPicker::PickFiles(const base::Context& ctx, const PickFilesRequest& request) {
  TAVREL_TRY(ctx.Err());
  auto start = PickerInitialDirectory(request);
  if (!start) return base::Fail(Operational(kFilePicker, start.error()));
  if (!select_files_) {
    return base::Fail(MakeFailure(FailureKind::kUnavailable, kFilePicker, "native file dialog is unavailable"));
  }
  auto chosen = select_files_(ctx, request.title, *start, request.allow_multiple);
  TAVREL_TRY(ctx.Err());
  if (!chosen) return base::Fail(Operational(kFilePicker, chosen.error()));
  if (chosen->empty()) return PickFilesResult{.cancelled = true};
  // The list is not empty here, so this only shrinks it; the dropped paths are never validated.
  if (!request.allow_multiple) chosen->resize(1);
  auto paths = ValidateDialogPickedFiles(request, *chosen);
  if (!paths) return base::Fail(Operational(kFilePicker, paths.error()));
  return PickFilesResult{.paths = std::move(*paths)};
}

std::shared_ptr<DialogFolderPicker> NewDialogFolderPicker(GtkDialogHost host) {
  SelectDirectory select_directory = [host](const base::Context& ctx, const std::string& title,
                                            const std::string& start) -> base::Result<std::string> {
    auto chosen = TAVREL_TRY(RunDialog(ctx, host, title, start, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false));
    // An empty text carries the cancel on to PickFolder.
    return chosen.empty() ? std::string() : chosen.front();
  };
  SelectFiles select_files = [host](const base::Context& ctx, const std::string& title, const std::string& start,
                                    bool multiple) {
    return RunDialog(ctx, host, title, start, GTK_FILE_CHOOSER_ACTION_OPEN, multiple);
  };
  return std::make_shared<DialogFolderPicker>(std::move(select_directory), std::move(select_files));
}

}  // namespace tavrel::platform
