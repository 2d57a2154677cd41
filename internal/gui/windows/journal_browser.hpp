// journal_browser.hpp: the journal dialog of the main page as the action
// controller opens it. The page builds the dialog's rows itself, from the
// journal the Snapshot carries (the rows a request is built from), so a
// request only shows the main window and tells the page to open it.
#pragma once

#include <functional>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/session.hpp"

namespace tavrel::windows {

// The page event that opens the journal dialog.
inline constexpr std::string_view kOpenJournalEvent = "tavrel:open-journal";

class PageJournal : public platform::JournalBrowser {
 public:
  PageJournal(std::function<void()> show, Emitter* page) : show_(std::move(show)), page_(page) {}
  // Fails with "the journal's page is not loaded" when no page took the
  // event.
  base::Status ShowJournal(const base::Context& ctx, const platform::JournalDialogRequest& request) override;

 private:
  std::function<void()> show_;
  Emitter* page_;
};

}  // namespace tavrel::windows
