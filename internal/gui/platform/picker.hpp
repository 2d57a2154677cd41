// picker.hpp: the folder and file picker over an open-file dialog, and its
// binding to GTK's file chooser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"

using GtkWindow = struct _GtkWindow;

namespace tavrel::platform {

// The dialog: title and start folder → the chosen folder, empty when the
// user cancelled.
using SelectDirectory = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& title,
                                                                const std::string& start)>;
// Title, start folder and whether several may be chosen → the chosen paths,
// none when the user cancelled.
using SelectFiles = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, const std::string& title, const std::string& start, bool multiple)>;

// Checks the start folder before and every answer after the dialog; a pick
// whose context ended while the dialog was open answers the context's error.
class DialogFolderPicker final : public FolderPicker, public FilePicker {
 public:
  // Either function may be empty: that dialog is then unavailable.
  DialogFolderPicker(SelectDirectory select_directory, SelectFiles select_files);

  base::Result<PickFolderResult> PickFolder(const base::Context& ctx, const PickFolderRequest& request) override;
  base::Result<PickFilesResult> PickFiles(const base::Context& ctx, const PickFilesRequest& request) override;

 private:
  SelectDirectory select_directory_;
  SelectFiles select_files_;
};

// Where GTK's dialogs run: post runs a function on the GTK thread (the
// shell's Application::Post), parent (called there, may be empty or answer
// null) gives the window the dialog belongs to.
struct GtkDialogHost {
  std::function<void(std::function<void()>)> post;
  std::function<GtkWindow*()> parent;
};

// The picker on GTK's file chooser: folders only with folder creation
// allowed, or files only, one or several. The caller blocks until the
// dialog closes; when its context ends first the dialog is closed and the
// context's error answered. Never call it from the GTK thread.
std::shared_ptr<DialogFolderPicker> NewDialogFolderPicker(GtkDialogHost host);

}  // namespace tavrel::platform
