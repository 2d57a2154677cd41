// prompt.hpp: the prompt window, through which the desktop program asks the
// user every question: a confirmation, a text, a choice, a note.
//
// PromptService follows the window session core with these differences:
// questions are strictly one at a time (none replaces another); the answer
// is not trimmed (only a select answer is compared after trimming); an
// accepted answer does not hide the window, which hides 120 ms after the
// question ended unless a following question took it; Cancel is an answer
// that is not confirmed and meets the same refusals; no pending question
// reads as a context change; the last snapshot stays after its question.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kPromptSnapshotEvent = "tavrel:prompt-snapshot";
inline constexpr std::string_view kPromptContextChanged = "prompt_context_changed";
inline constexpr std::string_view kPromptBusy = "prompt_busy";
inline constexpr std::string_view kPromptInvalidChoice = "prompt_invalid_choice";
// How long after a question's end the window hides when no question follows.
inline constexpr std::chrono::milliseconds kPromptHideDelay{120};

struct PromptOption {
  std::string value;
  std::string label;
  std::string detail;
  base::json::Value ToJson() const;
  bool operator==(const PromptOption&) const = default;
};

// The question the page shows; keys in this order, the optional ones left
// out when empty or false.
struct PromptSnapshot {
  bool Multiline = false;
  int64_t MaxLength = 0;
  std::string PresentationKey;
  platform::StringMap PresentationArgs;
  uint64_t Revision = 0;
  std::string Mode;  // "text", "select", "confirm" or "info"
  std::string Title;
  std::string Text;
  std::string Label;
  std::vector<PromptOption> Options;
  std::string Default;
  bool Radio = false;
  std::string Placeholder;
  bool Secret = false;
  std::string ConfirmText;
  std::string CancelText;
  base::json::Value ToJson() const;
};

// The page's answer.
struct PromptChoice {
  uint64_t revision = 0;
  bool confirmed = false;
  std::string value;
  // Strict: an object of these members only.
  static base::Result<PromptChoice> FromJson(const base::json::Value& v);
};

struct PromptSelectRequest {
  std::string PresentationKey;
  platform::StringMap PresentationArgs;
  std::string Title;
  std::string Text;
  std::string Label;
  std::string Default;
  std::vector<PromptOption> Options;
  bool Radio = false;
  std::string ConfirmText;
  std::string CancelText;
};

struct PromptSelectResult {
  std::string Value;
  bool Cancelled = false;
};

// Options trimmed, those with an empty or repeated value dropped, an empty
// label replaced by the value; input order kept.
std::vector<PromptOption> CleanPromptOptions(const std::vector<PromptOption>& options);

// The prompt window's size for a question: taller for a text area.
struct WindowSize {
  int width = 0;
  int height = 0;
};
WindowSize PromptWindowSize(const PromptSnapshot& s);

class PromptService : public platform::Prompter, public platform::ChoicePrompter {
 public:
  explicit PromptService(std::shared_ptr<base::Clock> clock = nullptr);

  void AttachEmitter(Emitter* emitter) { sessions_.AttachEmitter(emitter); }
  void AttachPresentation(std::function<void()> show, std::function<void()> hide) {
    sessions_.AttachPresentation(std::move(show), std::move(hide));
  }

  base::Result<bool> Confirm(const base::Context& ctx, const platform::ConfirmRequest& request) override;
  base::Result<platform::PromptTextResult> PromptText(const base::Context& ctx,
                                                      const platform::PromptTextRequest& request) override;
  base::Status ShowInfo(const base::Context& ctx, const platform::InfoRequest& request) override;
  base::Result<platform::ChoiceResult> ChooseOne(const base::Context& ctx,
                                                 const platform::ChoiceRequest& request) override;
  // The full select question: with no option left after cleaning it answers
  // Cancelled without showing anything.
  base::Result<PromptSelectResult> SelectOne(const base::Context& ctx, const PromptSelectRequest& request);

  // The page's operations (PromptBridge).
  PromptSnapshot Snapshot() const { return sessions_.Current(); }
  Acceptance Resolve(const PromptChoice& choice);
  void Cancel();
  // Snapshot, Resolve and Cancel as the page calls them.
  std::vector<NamedPageMethod> PageMethods();

 private:
  // Asks one question; the result is the page's answer, or not confirmed
  // with the context's error.
  base::Result<PromptChoice> Ask(const base::Context& ctx, PromptSnapshot snapshot);

  Sessions<PromptSnapshot, PromptChoice> sessions_;
};

}  // namespace tavrel::windows
