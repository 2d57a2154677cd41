// prompt.cpp: the prompt window's questions and the page's answers.
#include "internal/gui/windows/prompt.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

namespace {

using base::json::Value;

// The prompt has no inactive code of its own: no pending question reads as
// a context change.
const Codes kPromptCodes{std::string(kPromptContextChanged), std::string(kPromptContextChanged),
                         std::string(kPromptBusy), std::string(kPromptInvalidChoice)};

// Every snapshot keeps a copy of the arguments of its own.
Value argsJson(const platform::StringMap& args) {
  Value v = Value::object();
  for (const auto& [k, a] : args) v[k] = a;
  return v;
}

}  // namespace

Value PromptOption::ToJson() const {
  Value v{{"value", value}, {"label", label}};
  if (!detail.empty()) v["detail"] = detail;
  return v;
}

// Revision, mode, title, text and confirm_text are present even when empty; a note from ShowInfo,
// for example, has an empty confirm_text.
Value PromptSnapshot::ToJson() const {
  Value v = Value::object();
  if (Multiline) v["multiline"] = true;
  if (MaxLength != 0) v["max_length"] = MaxLength;
  if (!PresentationKey.empty()) v["presentation_key"] = PresentationKey;
  if (!PresentationArgs.empty()) v["presentation_args"] = argsJson(PresentationArgs);
  v["revision"] = Revision;
  v["mode"] = Mode;
  v["title"] = Title;
  v["text"] = Text;
  if (!Label.empty()) v["label"] = Label;
  if (!Options.empty()) {
    Value options = Value::array();
    for (const PromptOption& o : Options) options.push_back(o.ToJson());
    v["options"] = std::move(options);
  }
  if (!Default.empty()) v["default"] = Default;
  if (Radio) v["radio"] = true;
  if (!Placeholder.empty()) v["placeholder"] = Placeholder;
  if (Secret) v["secret"] = true;
  v["confirm_text"] = ConfirmText;
  if (!CancelText.empty()) v["cancel_text"] = CancelText;
  return v;
}

base::Result<PromptChoice> PromptChoice::FromJson(const Value& v) {
  base::json::ObjectReader r(v, "prompt choice");
  PromptChoice c;
  // Read as a signed number so that a negative one can be refused before the cast, which would
  // turn -1 into 18446744073709551615.
  const int64_t revision = TAVREL_TRY(r.Int("revision"));
  if (revision < 0) return base::Fail("prompt choice: revision must not be negative");
  c.revision = static_cast<uint64_t>(revision);
  c.confirmed = TAVREL_TRY(r.Bool("confirmed"));
  // The page may leave the value out, as a confirmation has none; it then reads as empty.
  c.value = TAVREL_TRY(r.OptionalString("value")).value_or("");
  TAVREL_TRY(r.Finish(true));
  return c;
}

// Trims before comparing, so values that differ only in outer spaces count as repeated and the
// first one wins. For example, the values " a ", "a" and " " with an empty first label leave one
// option, with "a" as both value and label.
std::vector<PromptOption> CleanPromptOptions(const std::vector<PromptOption>& options) {
  std::vector<PromptOption> kept;
  for (const PromptOption& o : options) {
    PromptOption c{std::string(base::TrimSpace(o.value)), std::string(base::TrimSpace(o.label)),
                   std::string(base::TrimSpace(o.detail))};
    if (c.value.empty()) continue;
    bool repeated = false;
    for (const PromptOption& k : kept) repeated = repeated || k.value == c.value;
    if (repeated) continue;
    if (c.label.empty()) c.label = c.value;
    kept.push_back(std::move(c));
  }
  return kept;
}

WindowSize PromptWindowSize(const PromptSnapshot& s) {
  // The secret check repeats the rule of PromptText, so a snapshot built elsewhere with both flags
  // still gets the normal height.
  if (s.Mode == "text" && s.Multiline && !s.Secret) return {640, 560};
  return {640, 430};
}

PromptService::PromptService(std::shared_ptr<base::Clock> clock)
    : sessions_(std::string(kPromptSnapshotEvent),
                Policy{.one_at_a_time = true, .hide_on_choice = false, .hide_delay = kPromptHideDelay},
                std::move(clock), PromptSnapshot{}, 1) {}

// Blocks the caller until the page answers or the context ends. The callers here leave Revision
// unset, and the empty replaces means that a pending question is not pushed aside.
base::Result<PromptChoice> PromptService::Ask(const base::Context& ctx, PromptSnapshot snapshot) {
  Sessions<PromptSnapshot, PromptChoice>::Opening opening;
  opening.snapshot = std::move(snapshot);
  opening.replaces = {};
  return sessions_.Present(ctx, std::move(opening), PromptChoice{});
}

base::Result<bool> PromptService::Confirm(const base::Context& ctx, const platform::ConfirmRequest& request) {
  PromptSnapshot s;
  s.Mode = "confirm";
  s.PresentationKey = request.presentation_key;
  s.PresentationArgs = request.presentation_args;
  s.Title = request.title;
  s.Text = request.text;
  s.ConfirmText = request.confirm_text;
  s.CancelText = request.cancel_text;
  // A context error leaves here as a failure, so a false result means that the user declined.
  PromptChoice answer = TAVREL_TRY(Ask(ctx, std::move(s)));
  return answer.confirmed;
}

base::Result<platform::PromptTextResult> PromptService::PromptText(const base::Context& ctx,
                                                                   const platform::PromptTextRequest& request) {
  PromptSnapshot s;
  s.Mode = "text";
  // A secret is never shown in a text area.
  s.Multiline = request.multiline && !request.secret;
  s.MaxLength = request.max_length;
  s.PresentationKey = request.presentation_key;
  s.PresentationArgs = request.presentation_args;
  s.Title = request.title;
  s.Text = request.text;
  s.Label = request.label;
  s.Placeholder = request.placeholder;
  s.Default = request.default_value;
  s.Secret = request.secret;
  s.ConfirmText = "Zatwierdź";
  s.CancelText = "Anuluj";
  PromptChoice answer = TAVREL_TRY(Ask(ctx, std::move(s)));
  // The text is passed on even when the question was cancelled, so a caller must look at the
  // cancelled flag before using it.
  return platform::PromptTextResult{answer.value, !answer.confirmed};
}

base::Status PromptService::ShowInfo(const base::Context& ctx, const platform::InfoRequest& request) {
  PromptSnapshot s;
  s.Mode = "info";
  s.PresentationKey = request.presentation_key;
  s.PresentationArgs = request.presentation_args;
  s.Title = request.title;
  s.Text = request.text;
  // Confirming and dismissing a note mean the same, so the answer is dropped and only an error is
  // passed on.
  TAVREL_TRY(Ask(ctx, std::move(s)));
  return {};
}

base::Result<PromptSelectResult> PromptService::SelectOne(const base::Context& ctx,
                                                          const PromptSelectRequest& request) {
  std::vector<PromptOption> options = CleanPromptOptions(request.Options);
  // Returns before the session core is involved, so an empty list sends no event and cannot be
  // refused because another question is open.
  if (options.empty()) return PromptSelectResult{"", true};
  PromptSnapshot s;
  s.Mode = "select";
  s.PresentationKey = request.PresentationKey;
  s.PresentationArgs = request.PresentationArgs;
  s.Title = request.Title;
  s.Text = request.Text;
  s.Label = request.Label;
  const std::string_view wanted = base::TrimSpace(request.Default);
  // The first option stands when the request's default is not on offer. The list is known not to
  // be empty here, so front() is valid.
  s.Default = options.front().value;
  for (const PromptOption& o : options) {
    if (o.value == wanted) s.Default = request.Default;
  }
  // Must come after the search for the default, because the move empties the list.
  s.Options = std::move(options);
  s.Radio = request.Radio;
  s.ConfirmText = request.ConfirmText;
  s.CancelText = request.CancelText;
  PromptChoice answer = TAVREL_TRY(Ask(ctx, std::move(s)));
  return PromptSelectResult{answer.value, !answer.confirmed};
}

// Asks through SelectOne, so options are cleaned and answers checked in the same way, but always
// as radio buttons and without details.
base::Result<platform::ChoiceResult> PromptService::ChooseOne(const base::Context& ctx,
                                                              const platform::ChoiceRequest& request) {
  PromptSelectRequest select;
  select.PresentationKey = request.presentation_key;
  select.PresentationArgs = request.presentation_args;
  select.Title = request.title;
  select.Text = request.text;
  select.Default = request.default_value;
  select.ConfirmText = request.confirm_text;
  select.CancelText = request.cancel_text;
  select.Radio = true;
  for (const platform::ChoiceOption& o : request.options) select.Options.push_back({o.value, o.label, ""});
  PromptSelectResult got = TAVREL_TRY(SelectOne(ctx, select));
  // Covers both a refusal by the user and a list with no usable option. The value is dropped here,
  // unlike in SelectOne, which passes it on.
  if (got.Cancelled) return platform::ChoiceResult{};
  return platform::ChoiceResult{got.Value, true};
}

// The first function ties the answer to the question it was given for: an answer to revision 3
// that arrives while 4 is shown is refused as a context change. The second one judges the answer
// itself, and a code in its decision means refusal.
Acceptance PromptService::Resolve(const PromptChoice& choice) {
  using Core = Sessions<PromptSnapshot, PromptChoice>;
  return sessions_.Choose(
      0, kPromptCodes, [&](const PromptSnapshot& s) { return s.Revision == choice.revision; },
      [&](const PromptSnapshot& s) {
        // Only a confirmed selection has to name an offered option; a cancelled one passes
        // whatever its value is. Texts and confirmations are not checked here.
        if (choice.confirmed && s.Mode == "select") {
          const std::string_view value = base::TrimSpace(choice.value);
          bool offered = false;
          // The option values were trimmed by CleanPromptOptions, so the trimmed answer is
          // compared with them: " srv-1 " matches "srv-1".
          for (const PromptOption& o : s.Options) offered = offered || o.value == value;
          if (!offered) return Core::Decision{std::string(kPromptInvalidChoice), {}};
        }
        // The answer goes to the caller as the page sent it.
        return Core::Decision{{}, choice};
      });
}

void PromptService::Cancel() {
  // The revision is read first and then answered like a page's choice. If another question takes
  // over between the two steps, the numbers differ and the new question is not cancelled by
  // mistake.
  const uint64_t revision = sessions_.Current().Revision;
  // With no question pending the refusal is the expected outcome.
  (void)Resolve(PromptChoice{revision, false, ""});
}

// The functions keep a pointer to this service, so it must outlive the returned list.
std::vector<NamedPageMethod> PromptService::PageMethods() {
  return {
      {"PromptBridge", "Snapshot", [this](const Value&) -> base::Result<Value> { return Snapshot().ToJson(); }},
      {"PromptBridge", "Resolve",
       [this](const Value& args) -> base::Result<Value> {
         const Value* record = TAVREL_TRY(OneRecordArg("Resolve", args));
         // A malformed record fails the call itself, whereas a refused answer is a normal result
         // whose code the page can read.
         PromptChoice choice = TAVREL_TRY(PromptChoice::FromJson(*record));
         return Resolve(choice).ToJson();
       }},
      {"PromptBridge", "Cancel",
       [this](const Value&) -> base::Result<Value> {
         Cancel();
         // The page gets null whether or not a question was pending, since Cancel discards the
         // outcome.
         return Value(nullptr);
       }},
  };
}

}  // namespace tavrel::windows
