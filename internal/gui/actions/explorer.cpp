// explorer.cpp: a folder the file manager offers becomes a new repository:
// it is admitted by the folder checks of every new repository, the user
// picks the server, and repository creation takes over.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"

namespace tavrel::actions {

void Controller::onExplorerAdd(const base::Context& ctx, const tray::Intent& intent) {
  startExplorerAdd(ctx, intent.Path);
}

void Controller::startExplorerAdd(const base::Context& ctx, const std::string& selected_path) {
  if (!cfg_.Prompter) return;
  // One key for every folder: one Explorer add at a time.
  const std::string key = OperationKey(StartOperation::kExplorerAdd, {});
  if (!beginOperation(key)) return;
  startTask(ctx, key, [this, selected_path](const base::Context& task) { explorerAdd(task, selected_path); });
}

void Controller::explorerAdd(const base::Context& task, const std::string& selected_path) {
  const std::optional<std::string> canonical = CanonicalExistingFolder(selected_path);
  const app::ViewModel view = viewModel();
  auto* chooser = dynamic_cast<platform::ChoicePrompter*>(cfg_.Prompter.get());
  // The user is not told which check refused: every refusal names the
  // folder as the file manager sent it.
  if (!canonical || chooser == nullptr || !ExplorerAddAllowed(*canonical, view)) {
    return showCreationUnavailable(task, selected_path);
  }
  std::vector<platform::ChoiceOption> options;
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.Detached || !server.CanOfferRepositoryCreation()) continue;
    options.push_back({.value = server.ID, .label = server.DisplayName.empty() ? server.ID : server.DisplayName});
  }
  if (options.empty()) return showCreationUnavailable(task, selected_path);
  base::Result<platform::ChoiceResult> chosen =
      chooser->ChooseOne(task, {.presentation_key = "explorer.server",
                                .presentation_args = {{"path", *canonical}},
                                .title = UIText("explorer.server.title", "Dodaj do Tavrel"),
                                .text = *canonical,
                                .options = options,
                                .default_value = {},
                                .confirm_text = UIText("explorer.server.confirm", "Dalej"),
                                .cancel_text = UIText("action.cancel", "Anuluj")});
  if (!chosen || !chosen->chosen) return;
  if (std::ranges::find(options, chosen->value, &platform::ChoiceOption::value) == options.end()) {
    return showCreationUnavailable(task, selected_path);
  }
  // Creation runs under its own key; this one ends with the choice.
  startCreateRepositoryAt(task, chosen->value, *canonical);
}

}  // namespace tavrel::actions
