// journal_browser.cpp: the journal dialog opened on the main page.
#include "internal/gui/windows/journal_browser.hpp"

namespace tavrel::windows {

base::Status PageJournal::ShowJournal(const base::Context&, const platform::JournalDialogRequest&) {
  if (show_) show_();
  if (page_ == nullptr || page_->Emit(kOpenJournalEvent, base::json::Value::object())) {
    return base::Fail("the journal's page is not loaded");
  }
  return base::Ok();
}

}  // namespace tavrel::windows
