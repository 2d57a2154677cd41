// presentation.cpp: how every action speaks to the user: progress items,
// the error report, the wording of a coded daemon error, the projected
// actions that keep an expected effect visible, and the settling wait.
#include <optional>

#include "internal/gui/actions/controller.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::actions {

namespace {

// Turns errors into the titles, bodies and urgencies a user reads, and wraps optional configured
// services so that actions can use them when they are unset. For a coded error, findCoded searches
// the error and its causes, MessageLabel words the code and key, and the presentation methods add
// detail, hint and urgency. A projected action runs through start, await and finish, tied together
// by the id that start returns; an empty id means nothing was registered, and await refreshes
// instead. The settling wait polls the view model until a folder is no longer busy or a deadline
// passes.
constexpr auto kDefaultPollTimeout = std::chrono::minutes(15);
constexpr auto kSettleStep = std::chrono::seconds(1);

// A coded error as the actions read it, whichever side coded it.
struct Coded {
  std::string code;
  std::string severity;
  std::string hint;
  std::string key;
  platform::StringMap details;
};

// Serves both payload types, since each offers PresentationError and PresentationDetails. The
// texts are copied into owned strings, so the result does not depend on the error staying alive.
template <typename T>
Coded codedOf(const T& p) {
  const errcat::Presentation shown = p.PresentationError();
  Coded out{.code = std::string(shown.Code.str()),
            .severity = std::string(shown.Severity.str()),
            .hint = std::string(shown.Hint.str()),
            .key = std::string(shown.Key.str()),
            .details = {}};
  // Details are optional; without them the map stays empty and a lookup of "detail" simply misses.
  if (auto details = p.PresentationDetails()) out.details.insert(details->begin(), details->end());
  return out;
}

// The first coded error of the chain, outermost first.
std::optional<Coded> findCoded(const base::Error& err) {
  // A payload on the error itself wins over any on its causes, and a fault is tried before a
  // daemon response. Causes are searched depth first: the whole subtree of the first cause is
  // tried before the second cause.
  if (const auto* fault = err.Payload<errcat::Fault>()) return codedOf(*fault);
  if (const auto* response = err.Payload<ipcclient::ResponseError>()) return codedOf(*response);
  for (const base::Error& cause : err.Causes()) {
    if (auto found = findCoded(cause)) return found;
  }
  return std::nullopt;
}

// Stands in for a missing lookup: the key is ignored and the built-in text is returned.
std::string fallbackText(std::string_view, std::string_view fallback) { return std::string(fallback); }

// A missing detail and a blank one both come back empty, so callers need one emptiness test before
// adding the paragraph.
std::string trimmedDetail(const platform::StringMap& details) {
  auto it = details.find("detail");
  return it == details.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

}  // namespace

std::string Controller::UIText(std::string_view key, std::string_view fallback) const {
  return cfg_.Text ? cfg_.Text(key, fallback) : std::string(fallback);
}

// Without a plural function the fallback comes back unchanged, whatever the count.
std::string Controller::UIPlural(std::string_view key, int64_t count, std::string_view fallback) const {
  return cfg_.Plural ? cfg_.Plural(key, count, fallback) : std::string(fallback);
}

// An empty label means there is no hint to show; OperationErrorPresentation then leaves out the
// dash too.
std::string Controller::HintLabel(std::string_view hint) const {
  return cfg_.DomainHint ? cfg_.DomainHint(hint) : std::string();
}

// The result can be called in every case: with no presenter, a failed show or an empty close
// function, the caller gets a close that does nothing. Failing to show progress therefore does not
// stop the action.
platform::CloseProgress Controller::ShowProgressKey(const base::Context& ctx, std::string key, platform::StringMap args,
                                                    std::string title, std::string text) const {
  const platform::CloseProgress nothing = [] {};
  if (!cfg_.Progress) return nothing;
  base::Result<platform::CloseProgress> shown = cfg_.Progress->ShowProgress(ctx, {.presentation_key = std::move(key),
                                                                                  .presentation_args = std::move(args),
                                                                                  .title = std::move(title),
                                                                                  .text = std::move(text)});
  if (!shown || !*shown) return nothing;
  return *shown;
}

platform::UpdatableProgress Controller::ShowUpdatableProgressKey(const base::Context& ctx, std::string key,
                                                                 platform::StringMap args, std::string title,
                                                                 std::string text) const {
  const platform::UpdateProgress no_update = [](const platform::ProgressMeasure&) {};
  // Support for updates is found at run time. A presenter without it, or no presenter at all,
  // drops to the plain item below, whose updates are ignored.
  if (auto* updater = dynamic_cast<platform::ProgressUpdater*>(cfg_.Progress.get())) {
    base::Result<platform::UpdatableProgress> shown =
        updater->ShowUpdatableProgress(ctx, {.presentation_key = std::move(key),
                                             .presentation_args = std::move(args),
                                             .title = std::move(title),
                                             .text = std::move(text)});
    // An item that cannot be closed counts as not shown, so both functions become no-ops. An item
    // that lacks just the update function keeps its real close.
    if (!shown || !shown->close) return {.update = no_update, .close = [] {}};
    if (!shown->update) shown->update = no_update;
    return *shown;
  }
  return {.update = no_update,
          .close = ShowProgressKey(ctx, std::move(key), std::move(args), std::move(title), std::move(text))};
}

// Tries both channels in turn, each if configured; a failed notification does not keep the prompt
// from being shown.
void Controller::ReportActionError(const base::Context& ctx, const std::string& group, const std::string& title,
                                   const std::string& body) const {
  if (cfg_.Notifier) {
    base::Status told = cfg_.Notifier->Notify(ctx, {.id = group,
                                                    .group = group,
                                                    .title = title,
                                                    .body = body,
                                                    .urgency = std::string(platform::kUrgencyCritical)});
    base::IgnoreError(told, "the information prompt that follows tells the same");
  }
  if (cfg_.Prompter) {
    base::Status shown = cfg_.Prompter->ShowInfo(ctx, {.title = title, .text = body});
    base::IgnoreError(shown, "the notification has told it already");
  }
}

std::string Controller::MessageLabel(std::string_view code, std::string_view key,
                                     const platform::StringMap& details) const {
  // The configured wording is final, even when it is empty. The bracketed forms serve a controller
  // without one: code "REPO-2010" with key "repo.locate_failed" gives "[REPO-2010
  // repo.locate_failed]", and the key alone gives "[repo.locate_failed]".
  if (cfg_.DomainText) return cfg_.DomainText(code, key, details);
  if (!code.empty() && !key.empty()) return base::Sprintf("[%s %s]", code, key);
  if (!key.empty()) return base::Sprintf("[%s]", key);
  if (!code.empty()) return base::Sprintf("[%s]", code);
  return {};
}

std::string Controller::ActionErrorBody(const std::optional<base::Error>& err) const {
  if (!err) return {};
  std::optional<Coded> coded = findCoded(*err);
  // Without a coded error in the chain, the full message is the best text available.
  if (!coded) return err->Message();
  std::string body = MessageLabel(coded->code, coded->key, coded->details);
  if (const std::string detail = trimmedDetail(coded->details); !detail.empty()) body += "\n\n" + detail;
  return body;
}

// Empty both for an uncoded error and for a coded one whose code is empty, as with a response that
// carries just a key.
std::string Controller::ErrorCode(const base::Error& err) const {
  std::optional<Coded> coded = findCoded(err);
  return coded ? coded->code : std::string();
}

bool Controller::ErrorCodedAs(const base::Error& err, std::string_view code, std::string_view key) const {
  std::optional<Coded> coded = findCoded(err);
  return coded && coded->code == code && coded->key == key;
}

ErrorPresentation Controller::OperationErrorPresentation(std::string_view operation, const base::Error& err,
                                                         const TextFn* lookup) const {
  // A null pointer and an empty function both select the built-in texts.
  const TextFn text = lookup != nullptr && *lookup ? *lookup : TextFn(fallbackText);
  // The looked-up text is used as a format string, so a translation must keep the placeholder for
  // the operation; the coded title below takes the operation first and the code second.
  ErrorPresentation out{.title = base::Sprintf(text("error.operation", "Błąd operacji (%s)"), operation),
                        .body = err.Message(),
                        .urgency = std::string(platform::kUrgencyNormal)};
  std::optional<Coded> coded = findCoded(err);
  if (!coded) return out;
  if (!coded->code.empty()) {
    out.title = base::Sprintf(text("error.operationCode", "Błąd operacji (%s) — %s"), operation, coded->code);
  }
  // The label replaces the raw message. The order is label, blank line and detail, then dash and
  // hint.
  out.body = MessageLabel(coded->code, coded->key, coded->details);
  if (const std::string detail = trimmedDetail(coded->details); !detail.empty()) out.body += "\n\n" + detail;
  if (const std::string hint = HintLabel(coded->hint); !hint.empty()) out.body += " — " + hint;
  // The comparison is exact: "ERROR" raises the urgency to critical, while "error" leaves it
  // normal.
  if (coded->severity == "FATAL" || coded->severity == "ERROR") out.urgency = std::string(platform::kUrgencyCritical);
  return out;
}

PublishPresentation Controller::PublishErrorPresentation(const base::Error& err, const TextFn* lookup) const {
  const TextFn text = lookup != nullptr && *lookup ? *lookup : TextFn(fallbackText);
  PublishPresentation out{.title = text("error.publish", "Nie udało się opublikować wydania"),
                          .body = ActionErrorBody(err),
                          .nothing_to_publish = false};
  std::optional<Coded> coded = findCoded(err);
  if (!coded) return out;
  // The message key alone picks the title; an unknown key keeps the general one. Having nothing to
  // publish is also flagged, so a caller can tell it apart without comparing titles.
  if (coded->key == "shout.invalid_comment") out.title = text("error.comment", "Nieprawidłowy komentarz wydania");
  if (coded->key == "shout.nothing_to_publish") {
    out.title = text("error.noChanges", "Brak zmian do opublikowania");
    out.nothing_to_publish = true;
  }
  if (coded->key == "shout.read_only") out.title = text("error.readOnly", "Repozytorium jest tylko do odczytu");
  return out;
}

std::string Controller::LocateErrorBody(std::string_view outcome_key, std::string_view detail) const {
  std::string body = MessageLabel("REPO-2010", outcome_key.empty() ? "repo.locate_failed" : outcome_key, {});
  // Trimming only decides whether there is a detail; the text itself is added with its spaces.
  if (!base::TrimSpace(detail).empty()) body += "\n\n" + std::string(detail);
  return body;
}

std::string Controller::StartProjectedAction(app::PendingAction action) {
  if (!cfg_.Lifecycle) return {};
  // fetch_add returns the old value, so numbering starts at 1. The counter is shared by all kinds,
  // and a refused action still uses up its number.
  action.ID = base::Sprintf("%s:%d", action.Kind, action_seq_.fetch_add(1) + 1);
  action.StartedAt = base::WallTime(clock().WallNow().time_since_epoch());
  // Copied before the action is moved away, because the id is the return value.
  std::string id = action.ID;
  if (!cfg_.Lifecycle->StartAction(std::move(action))) return {};
  return id;
}

void Controller::AwaitProjectedAction(const std::string& id) const {
  // A registered action is awaited and skips the refresh; without an id or a lifecycle, the
  // refresh takes its place.
  if (!id.empty() && cfg_.Lifecycle) return cfg_.Lifecycle->AwaitActionProjection(id);
  if (cfg_.Refresh) cfg_.Refresh();
}

void Controller::FinishProjectedAction(const std::string& id) const {
  if (!id.empty() && cfg_.Lifecycle) cfg_.Lifecycle->FinishAction(id);
}

bool Controller::RepositoryBusy(const std::string& cleaned_path) const {
  const app::ViewModel view = viewModel();
  for (const app::RepoViewModel& repo : view.Repos) {
    // Both sides are cleaned, so "/home/u/new/" matches a listed "/home/u/new".
    if (base::CleanPath(repo.LocalPath) == cleaned_path) {
      return repo.Icon() == app::IconState::kBusy;
    }
  }
  // Not listed yet: busy until the deadline.
  return true;
}

void Controller::AwaitRepositorySettled(const base::Context& ctx, const std::string& local_path) const {
  if (!cfg_.ViewModel || base::TrimSpace(local_path).empty()) return;
  const std::string cleaned = base::CleanPath(local_path);
  // Zero or a negative setting selects the default timeout.
  const auto timeout = cfg_.CreationStatusPollTimeout > std::chrono::nanoseconds(0)
                           ? cfg_.CreationStatusPollTimeout
                           : std::chrono::nanoseconds(kDefaultPollTimeout);
  const base::Clock::TimePoint deadline = clock().Now() + timeout;
  // The deadline is tested before the view is read, so a 5-second timeout reads at 0, 1, 2, 3 and
  // 4 seconds and stops at 5. The caller is not told whether the folder settled or time ran out.
  while (clock().Now() < deadline && RepositoryBusy(cleaned)) {
    if (!sleepFor(ctx, kSettleStep)) return;
  }
}

}  // namespace tavrel::actions
