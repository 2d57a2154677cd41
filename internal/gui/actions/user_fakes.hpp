// user_fakes.hpp: a user who answers every window of an action as clicks
// would, from answers given before the action starts, and keeps one log of
// what the action showed: prompts, pickers, progress items and notices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/actions/test_fakes.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::actions::testing {

// The answers a user gives, and what the action showed, in order.

// Waits for a state another thread brings about; false when the bound
// passed first.
inline bool WaitUntil(const std::function<bool()>& state) {
  // The deadline is set once, so kFailureBound covers the whole wait and not each poll; the steady
  // clock keeps wall-clock changes from moving it.
  const auto until = std::chrono::steady_clock::now() + kFailureBound;
  // The state is tested before the clock, so one that already holds returns true at once. It runs
  // on the calling thread with no lock held here, so it has to read shared data through something
  // that locks, such as Calls::Size.
  while (!state()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a-b" with "-" turned into "--" gives "a--b" and stops.
inline std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An empty picked, choice or archives stands for a window closed without an answer. Only name is
// optional, because an empty string there is an answer of its own, distinct from cancelling.
struct Answers {
  std::string picked;
  std::optional<std::string> name;  // nothing: the prompt is cancelled
  std::string choice;
  std::vector<std::string> archives;
  // A test that says nothing about confirmation consents.
  bool confirm = true;
  // Runs on the thread that called Confirm, after the prompt is logged and before the answer is
  // read, so a test can change state while the question is open.
  std::function<void()> on_confirm;
  // Runs while a choice is shown, before it is answered.
  std::function<void()> on_choice = {};
  // What the settings dialog returns.
  platform::SettingsDialogResult settings = {};
};

// One object plays every window, so entries of different kinds land in one log in the order they
// happened. The log locks itself, but answers_ has no lock, which is why Answer has to come before
// the action starts. The progress callbacks keep a pointer to this object, so it must outlive
// them.
class User : public platform::Prompter,
             public platform::ChoicePrompter,
             public platform::FolderPicker,
             public platform::FilePicker,
             public platform::Notifier,
             public platform::ProgressPresenter,
             public platform::ProgressUpdater,
             public platform::SettingsBrowser {
 public:
  // Set before the action starts.
  void Answer(Answers answers) { answers_ = std::move(answers); }
  // Answers at once and ignores the context, unlike the fakes built on Window, which stay open
  // until closed.
  base::Result<platform::PickFolderResult> PickFolder(const base::Context&,
                                                      const platform::PickFolderRequest& request) override {
    log.Add("pick folder|" + request.title + "|" + request.initial_dir);
    return platform::PickFolderResult{.path = answers_.picked, .cancelled = answers_.picked.empty()};
  }
  // The entry is logged even when the prompt is then cancelled, so a test can check what was asked
  // in both cases.
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest& request) override {
    log.Add(base::Sprintf("text %s|%s|%s|%s", request.presentation_key, request.title, request.text,
                          request.default_value));
    if (!answers_.name) return platform::PromptTextResult{.value = {}, .cancelled = true};
    return platform::PromptTextResult{.value = *answers_.name, .cancelled = false};
  }
  // The options are flattened into one field in their given order: values a and b labelled A and B
  // become "[a:A][b:B]".
  base::Result<platform::ChoiceResult> ChooseOne(const base::Context&,
                                                 const platform::ChoiceRequest& request) override {
    std::string options;
    for (const auto& o : request.options) options += "[" + o.value + ":" + o.label + "]";
    log.Add(base::Sprintf("choice %s|%s|%s|%s|%s|%s", request.presentation_key, request.title, request.text, options,
                          request.confirm_text, request.default_value));
    // The prompt is already in the log when the hook runs, and the choice is read only after it
    // returns, so a thread waiting on the log sees the question before its answer.
    if (answers_.on_choice) answers_.on_choice();
    return platform::ChoiceResult{.value = answers_.choice, .chosen = !answers_.choice.empty()};
  }
  base::Result<platform::PickFilesResult> PickFiles(const base::Context&,
                                                    const platform::PickFilesRequest& request) override {
    log.Add("pick files|" + request.title + "|" + request.initial_dir);
    return platform::PickFilesResult{.paths = answers_.archives, .cancelled = answers_.archives.empty()};
  }
  // The archive argument is optional in the request. It is looked up with contains first because
  // at throws on a missing key; without it the last field is empty, and the separator before it
  // stays.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& request) override {
    log.Add(base::Sprintf(
        "confirm %s|%s|%s|%s|%s", request.presentation_key, request.title, request.text, request.confirm_text,
        request.presentation_args.contains("archive") ? request.presentation_args.at("archive") : std::string()));
    if (answers_.on_confirm) answers_.on_confirm();
    return answers_.confirm;
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& request) override {
    log.Add("info " + request.presentation_key + "|" + request.text);
    return base::Ok();
  }
  base::Status Notify(const base::Context&, const platform::Notification& n) override {
    log.Add(base::Sprintf("notice %s|%s|%s|%s", n.group, n.title, n.body, n.urgency));
    return base::Ok();
  }
  base::Result<platform::CloseProgress> ShowProgress(const base::Context&,
                                                     const platform::ProgressRequest& request) override {
    log.Add("progress " + request.presentation_key + "|" + request.text);
    // The key is copied into the closure because the request is only a reference and may be gone
    // when the progress item closes. The text is not repeated: the closing entry is "closed " and
    // the key.
    return platform::CloseProgress([this, key = request.presentation_key] { log.Add("closed " + key); });
  }
  // Opening and closing go through ShowProgress, so both kinds of progress leave the same entries;
  // this one adds a line for each update, such as "measure 1/3 files 10/40 bytes".
  base::Result<platform::UpdatableProgress> ShowUpdatableProgress(const base::Context& ctx,
                                                                  const platform::ProgressRequest& request) override {
    base::Result<platform::CloseProgress> close = ShowProgress(ctx, request);
    if (!close) return base::Fail(close.error());
    return platform::UpdatableProgress{.update =
                                           [this](const platform::ProgressMeasure& m) {
                                             log.Add(base::Sprintf("measure %d/%d files %d/%d bytes", m.files_done,
                                                                   m.files_total, m.bytes_sent, m.bytes_total));
                                           },
                                       .close = std::move(*close)};
  }

  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context&,
                                                            const platform::SettingsDialogRequest& request) override {
    log.Add("settings " + request.text_key);
    // Copied before the reset below clears it; a second opening gets a default result.
    platform::SettingsDialogResult answer = answers_.settings;
    // Answered once, as a user closes the dialog after choosing.
    answers_.settings = {};
    return answer;
  }

  // Shared by the action's threads and the test; WaitFor on it lets a test wait for the nth thing
  // shown.
  Calls<std::string> log;

 private:
  Answers answers_;
};

}  // namespace tavrel::actions::testing
