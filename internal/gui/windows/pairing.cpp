// pairing.cpp: the pairing window's service and the flow that fills it.
#include "internal/gui/windows/pairing.hpp"

#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

namespace cv1 = contract::v1;
using base::json::Value;

// A default snapshot encodes as just revision and active, so the page has to treat the four text
// keys as optional.
Value PairingSnapshot::ToJson() const {
  Value v = Value::object();
  v["revision"] = Revision;
  v["active"] = Active;
  if (!Address.empty()) v["address"] = Address;
  if (!QRDataURL.empty()) v["qr_data_url"] = QRDataURL;
  if (!ExpiresAt.empty()) v["expires_at"] = ExpiresAt;
  if (!DisplayUntil.empty()) v["display_until"] = DisplayUntil;
  return v;
}

// The parameter is moved into clock_ first, and sessions_ is then given the member, not the
// emptied parameter. This relies on clock_ being declared before sessions_ in the class. A grace
// of 0 or less becomes the 30 second default, so grace_ is always positive.
PairingService::PairingService(std::shared_ptr<base::Clock> clock, std::chrono::milliseconds display_grace)
    : clock_(clock ? std::move(clock) : base::Clock::Real()),
      grace_(display_grace.count() > 0 ? display_grace : kPairingDisplayGrace),
      sessions_(std::string(kPairingSnapshotEvent),
                Policy{.one_at_a_time = true, .hide_on_choice = false, .reset_on_end = true}, clock_, PairingSnapshot{},
                1) {}

// Blocks the calling thread until the presentation ends. Both clocks are read at the start, so
// that the time shown to the page and the session's deadline are computed from the same moment.
base::Status PairingService::Present(const base::Context& ctx, const PairingPresentation& p) {
  if (base::TrimSpace(p.QRDataURL).empty()) return base::Fail("empty mobile pairing QR");
  const base::Clock::WallTime now = clock_->WallNow();
  const base::Clock::TimePoint steady = clock_->Now();
  base::Clock::WallTime until = now + grace_;
  if (p.ExpiresAt && *p.ExpiresAt < until) until = *p.ExpiresAt;
  // As grace_ is positive, only ExpiresAt can bring the limit down to now. A code expiring at this
  // very instant is refused too.
  if (until <= now) return base::Fail("mobile pairing token already expired");

  Sessions<PairingSnapshot, Closed>::Opening opening;
  opening.snapshot.Active = true;
  opening.snapshot.Address = p.Address;
  opening.snapshot.QRDataURL = p.QRDataURL;
  if (p.ExpiresAt) opening.snapshot.ExpiresAt = base::FormatRFC3339Nano(*p.ExpiresAt);
  opening.snapshot.DisplayUntil = base::FormatRFC3339Nano(until);
  // The session takes its deadline as a TimePoint, so the remaining span is carried over from wall
  // time. With a grace of 30 s and an expiry 12 s away, until is now + 12 s and the deadline
  // steady + 12 s; with an expiry 5 minutes away both use 30 s.
  opening.deadline = steady + (until - now);
  // The snapshot copies hold the code's image; the core's own copy goes
  // with the reset at the end.
  base::Result<Closed> out = sessions_.Present(ctx, std::move(opening), Closed{});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

// Accepts only the revision of the presentation on screen, so a late click on an earlier code
// cannot end a newer one. The inactive and changed cases share one code, which means the page
// cannot tell them apart.
Acceptance PairingService::Close(uint64_t revision) {
  const Codes codes{.inactive = std::string(kPairingContextChanged),
                    .context_changed = std::string(kPairingContextChanged),
                    .busy = std::string(kPairingBusy),
                    .unavailable = {}};
  return sessions_.Choose(
      0, codes, [revision](const PairingSnapshot& s) { return s.Active && s.Revision == revision; },
      [](const PairingSnapshot&) { return Sessions<PairingSnapshot, Closed>::Decision{}; });
}

void PairingService::Cancel() {
  // Closing by the revision just read keeps this harmless in a race: if that presentation ends and
  // another begins in between, the revisions differ and the new one stays.
  const PairingSnapshot s = Snapshot();
  // The outcome is not shown: a cancel that comes too late has nothing to end.
  if (s.Active) Close(s.Revision);
}

// The returned calls capture this, so the service must outlive every copy the host keeps.
std::vector<NamedPageMethod> PairingService::PageMethods() {
  return {
      {"PairingBridge", "Snapshot", [this](const Value&) -> base::Result<Value> { return Snapshot().ToJson(); }},
      {"PairingBridge", "Close",
       [this](const Value& args) -> base::Result<Value> {
         const Value* record = TAVREL_TRY(OneRecordArg("Close", args));
         base::json::ObjectReader r(*record, "pairing close");
         const int64_t revision = TAVREL_TRY(r.Int("revision"));
         TAVREL_TRY(r.Finish(true));
         // Checked before the cast, because -1 would turn into 18446744073709551615 instead of
         // being reported as bad input.
         if (revision < 0) return base::Fail("pairing close: revision must not be negative");
         return Close(static_cast<uint64_t>(revision)).ToJson();
       }},
      {"PairingBridge", "Cancel",
       [this](const Value&) -> base::Result<Value> {
         Cancel();
         return Value(nullptr);
       }},
  };
}

base::Result<cv1::MobilePairingBeginResult> ContractPairingBegin::Begin(const base::Context& ctx,
                                                                        const std::string& server_id) {
  cv1::MobilePairingBeginPayload p;
  p.ServerID = server_id;
  return client_.MobilePairingBegin(ctx, p);
}

// Blank means empty after trimming. An identifier " a " with a blank name and address gives value
// "a", label "a" and an empty detail; a server with a blank identifier is skipped, as nothing
// could be sent to the daemon for it.
std::vector<PromptOption> PairingServerOptions(const std::vector<PairingServer>& servers) {
  std::vector<PromptOption> out;
  for (const PairingServer& s : servers) {
    const std::string id(base::TrimSpace(s.ID));
    if (id.empty()) continue;
    const std::string name(base::TrimSpace(s.DisplayName));
    const std::string address(base::TrimSpace(s.Address));
    out.push_back({id, !name.empty() ? name : (!address.empty() ? address : id), address});
  }
  return CleanPromptOptions(out);
}

// ---- the flow ----

base::Error MobilePairingLauncher::Failed(std::string_view key, std::string_view fallback,
                                          const std::optional<base::Error>& cause) {
  // With a cause, the looked-up text serves as the format string, so a catalogue entry for such a
  // key needs the same %w as its fallback. Without a cause the text is used as it is.
  const std::string text = o_.text ? o_.text(key, fallback) : std::string(fallback);
  if (cause) return base::Errorf(text, *cause);
  return base::Error::New(text);
}

// The order matters: the PIN gate and the choice of server come before the daemon is asked, so no
// token is requested for a user who fails the PIN or cancels. Only the four pointers are required;
// a null text or servers function is handled where it is used.
base::Status MobilePairingLauncher::Launch(const base::Context& ctx, const std::string& server_id) {
  if (o_.begin == nullptr || o_.pins == nullptr || o_.prompter == nullptr || o_.presenter == nullptr) {
    return base::Fail(Failed("pairingError.unavailable", "natywne parowanie mobilne nie jest dostępne"));
  }
  if (TAVREL_TRY(Authorize(ctx)) == Gate::kStopped) return base::Ok();
  std::optional<std::string> chosen = TAVREL_TRY(SelectServer(ctx, server_id));
  if (!chosen) return base::Ok();
  base::Result<cv1::MobilePairingBeginResult> begun = o_.begin->Begin(ctx, *chosen);
  if (!begun) return base::Fail(begun.error());
  // Show returns only once the code has left the screen, so the token stays in memory until then
  // and is wiped on success and failure alike.
  base::ScopeExit wipe_token([&] { localpin::Wipe(begun->Token); });
  return Show(ctx, *begun);
}

namespace {

platform::PromptTextRequest PINQuestion(std::string key, std::string title, std::string text) {
  platform::PromptTextRequest q;
  q.presentation_key = std::move(key);
  q.title = std::move(title);
  q.text = std::move(text);
  q.label = "PIN";
  q.secret = true;
  return q;
}

constexpr std::string_view kPairingTitle = "Sparuj urządzenie mobilne";

}  // namespace

// Setting a PIN counts as authorisation in itself; the user is not asked to enter it again. The
// guard below wipes the answer on every way out, including cancel and a failed save.
base::Result<MobilePairingLauncher::Gate> MobilePairingLauncher::SetUpPIN(const base::Context& ctx) {
  platform::PromptTextResult answer = TAVREL_TRY(
      o_.prompter->PromptText(ctx, PINQuestion("input.pairingPINSetup", "Zabezpiecz parowanie",
                                               "Ustaw lokalny PIN chroniący wyświetlanie kodów parowania:")));
  base::ScopeExit wipe([&] { localpin::Wipe(answer.value); });
  if (answer.cancelled) return Gate::kStopped;
  if (answer.value.empty()) return base::Fail(Failed("pairingError.emptyPIN", "PIN nie może być pusty"));
  if (base::Status st = o_.pins->Setup(answer.value); !st) {
    return base::Fail(Failed("pairingError.savePIN", "zapisz lokalny PIN: %w", st.error()));
  }
  return Gate::kAuthorised;
}

// Three starting points: an unreadable store is an error, a store without a PIN leads to SetUpPIN,
// and a stored PIN is asked for until it is correct, cancelled or locked. The loop keeps no count
// of its own; the limit on attempts comes from the Locked verdict of the store.
base::Result<MobilePairingLauncher::Gate> MobilePairingLauncher::Authorize(const base::Context& ctx) {
  auto loaded = o_.pins->Load();
  if (!loaded) return base::Fail(Failed("pairingError.readPIN", "odczytaj lokalny PIN: %w", loaded.error()));
  if (!*loaded) return SetUpPIN(ctx);
  platform::PromptTextRequest question =
      PINQuestion("input.pairingPIN", std::string(kPairingTitle), "Podaj lokalny PIN, aby wyświetlić kod parowania:");
  for (;;) {
    platform::PromptTextResult answer = TAVREL_TRY(o_.prompter->PromptText(ctx, question));
    base::ScopeExit wipe([&] { localpin::Wipe(answer.value); });
    if (answer.cancelled) return Gate::kStopped;
    base::Result<localpin::Verdict> v = o_.pins->Verify(answer.value);
    // Wiped here already, since the confirmation below may wait on the user for a long time. The
    // guard above still covers the cancelled path.
    localpin::Wipe(answer.value);
    if (!v && base::Is(v.error(), localpin::ErrUndecryptable())) {
      // Nothing opens the stored PIN on this computer any more, and nothing
      // would: the user may replace it, or every pairing fails for good.
      platform::ConfirmRequest reset;
      reset.presentation_key = "confirm.pairingPINReset";
      reset.title = std::string(kPairingTitle);
      reset.text =
          "Zapisanego lokalnego PINu nie da się odczytać na tym komputerze (zmieniła się nazwa komputera, karta "
          "sieciowa lub identyfikator urządzenia). Ustawić nowy PIN?";
      // A refusal falls through to the next check, which reports the original decryption error.
      if (TAVREL_TRY(o_.prompter->Confirm(ctx, reset))) return SetUpPIN(ctx);
    }
    if (!v) return base::Fail(Failed("pairingError.verifyPIN", "zweryfikuj lokalny PIN: %w", v.error()));
    // Tested before Correct, so a locked verdict cannot authorise whatever else it says.
    if (v->Locked) {
      return base::Fail(Failed("pairingError.lockedPIN", "PIN został zablokowany po zbyt wielu błędnych próbach"));
    }
    if (v->Correct) return Gate::kAuthorised;
    // The question lives outside the loop, so each later attempt keeps the retry wording.
    question.presentation_key = "input.pairingPINRetry";
    question.text = "Nieprawidłowy PIN. Spróbuj ponownie:";
  }
}

// An empty optional means the user cancelled, which Launch treats as a normal end and not as an
// error.
base::Result<std::optional<std::string>> MobilePairingLauncher::SelectServer(const base::Context& ctx,
                                                                             const std::string& requested) {
  std::vector<PromptOption> options = CleanPromptOptions(o_.servers ? o_.servers() : std::vector<PromptOption>{});
  const std::string wanted(base::TrimSpace(requested));
  // Without a server list the requested identifier becomes the only option, labelled with itself,
  // so pairing can still go on. The user is asked even when there is just one option.
  if (options.empty() && !wanted.empty()) options.push_back({wanted, wanted, ""});
  PromptSelectRequest q;
  q.PresentationKey = "select.pairingServer";
  q.Title = std::string(kPairingTitle);
  q.Text = "Wybierz serwer, dla którego ma zostać utworzony tymczasowy kod QR:";
  q.Label = "Serwer";
  q.Default = requested;
  q.Options = options;
  PromptSelectResult answer = TAVREL_TRY(o_.prompter->SelectOne(ctx, q));
  if (answer.Cancelled) return std::optional<std::string>();
  const std::string value(base::TrimSpace(answer.Value));
  // The answer must be one of the options built above. Anything else stops here, before the daemon
  // issues a token for it.
  const bool offered = std::ranges::any_of(options, [&](const PromptOption& o) { return o.value == value; });
  if (!offered) {
    return base::Fail(Failed("pairingError.serverGone", "wybrany serwer parowania nie jest już dostępny"));
  }
  return std::optional<std::string>(value);
}

// Everything is validated before the QR code is drawn. The token then exists in several forms,
// each with its own wipe: the JSON field, the encoded payload, the PNG and the data URL.
base::Status MobilePairingLauncher::Show(const base::Context& ctx, const cv1::MobilePairingBeginResult& r) {
  auto expires = base::ParseRFC3339(r.ExpiresAt);
  if (!expires) {
    return base::Fail(
        Failed("pairingError.expires", "nieprawidłowy termin ważności kodu parowania: %w", expires.error()));
  }
  if (base::TrimSpace(r.Address).empty() || base::TrimSpace(r.HostPublicKey).empty() ||
      base::TrimSpace(r.Token).empty()) {
    return base::Fail("daemon returned an incomplete mobile pairing result");
  }
  Value fields = Value::object();
  fields["address"] = r.Address;
  fields["host_public_key"] = r.HostPublicKey;
  fields["token"] = r.Token;
  std::string payload = base::json::Encode(fields);
  std::string token_field = fields["token"].get<std::string>();
  // get_ref reaches the string inside the JSON value, where get would wipe a mere copy. It has to
  // follow Encode, or the payload would carry a wiped token.
  localpin::Wipe(fields["token"].get_ref<std::string&>());
  localpin::Wipe(token_field);
  base::ScopeExit wipe_payload([&] { localpin::Wipe(payload); });

  base::Result<std::string> png = PairingQRImage(payload);
  if (!png) return base::Fail(Failed("pairingError.qr", "wygeneruj kod QR parowania: %w", png.error()));
  // The image is as secret as the token, because any QR reader gets the token back from it.
  base::ScopeExit wipe_png([&] { localpin::Wipe(*png); });
  PairingPresentation p{.Address = r.Address,
                        .QRDataURL = "data:image/png;base64," + base::json::Base64Encode(*png),
                        .ExpiresAt = base::Clock::WallTime(
                            std::chrono::duration_cast<base::Clock::Duration>(expires->time.time_since_epoch()))};
  base::ScopeExit wipe_url([&] { localpin::Wipe(p.QRDataURL); });
  // Present blocks while the code is shown, so the guards above run only after the display has
  // ended.
  return o_.presenter->Present(ctx, p);
}

}  // namespace tavrel::windows
