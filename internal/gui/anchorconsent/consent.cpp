// consent.cpp: the candidates of a view, and one question per block.
#include "internal/gui/anchorconsent/consent.hpp"

#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/ticker.hpp"

namespace tavrel::anchorconsent {

namespace {

constexpr std::string_view kCapability = "repo.anchor_consent";
constexpr std::string_view kNotConfirmed = "Nie udało się potwierdzić decyzji. Tavrel nie ponowi jej automatycznie.";
constexpr std::string_view kTitle = "Wstrzymano automatyczne pobieranie";
// The placeholders are filled in this order: program, number of files, folder name. A translation
// replaces the whole template before it is formatted, so it has to keep the same three
// placeholders in the same order.
constexpr std::string_view kBody =
    "Program %s zażądał w krótkim czasie %d różnych plików z folderu %s. To liczba zaobserwowanych żądań, nie "
    "rozmiar całego pobrania. Zgoda pozwoli temu programowi pobierać także kolejne pliki, bez limitu strażnika, do "
    "końca sesji punktu zaczepienia. Może to pobrać całe repozytorium. Odrzucone otwarcie trzeba ponowić.";
// Limits only the sending of the decision to the daemon. The question itself stays open under the
// caller's context, however long the user takes.
constexpr auto kConsentDeadline = std::chrono::seconds(10);

// Accepts exactly 32 hex digits in either case; 31 or 33 digits fail on the length alone.
bool BlockID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The length 4 is given because the set begins with a zero byte. Built from the bare literal, the
// view would end there, be empty and match nothing.
bool ProgramName(std::string_view p) {
  return !p.empty() && p.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

}  // namespace

// The zero bytes keep the parts apart, so "a" with "bc" and "ab" with "c" give different keys. The
// file count is left out: a block growing from 40 to 41 files keeps its key, though Same no longer
// holds.
std::string Candidate::Key() const { return server + '\0' + repo + '\0' + block.ID; }

bool Candidate::Same(const Candidate& o) const {
  return server == o.server && repo == o.repo && path == o.path && name == o.name && block.ID == o.block.ID &&
         block.Program == o.block.Program && block.Files == o.block.Files;
}

// The order is that of the servers, then of the folders, then of their blocks, and Tick takes the
// first one still open. The candidates are copies, so they stay valid when the view is replaced.
std::vector<Candidate> Candidates(const app::ViewModel& view) {
  std::vector<Candidate> out;
  const auto cap = view.Capabilities.find(kCapability);
  if (!view.Connected || view.Stale || cap == view.Capabilities.end() || !cap->second) return out;
  for (const app::ServerViewModel& server : view.Servers) {
    for (const app::RepoViewModel& r : view.Repos) {
      if (r.ServerID != server.ID || !r.Attached || !r.Sparse || r.LocalPath.empty()) continue;
      if (r.Access != "r" && r.Access != "rw") continue;
      for (const cv1::AnchorDownloadBlock& b : r.AnchorDownloadBlocks) {
        if (!BlockID(b.ID) || !ProgramName(b.Program) || b.Files <= 0) continue;
        out.push_back({.server = server.ID, .repo = r.ID, .path = r.LocalPath, .name = r.DisplayName, .block = b});
      }
    }
  }
  return out;
}

std::string Consents::text(std::string_view key, std::string_view fallback) const {
  return d_.text ? d_.text(key, fallback) : std::string(fallback);
}

// Fetches the view anew and builds its candidates again, so a lost connection, a stale view or a
// detached folder counts as gone just like an ended or grown block.
bool Consents::stillThere(const Candidate& c) const {
  const app::ViewModelRef view = d_.view();
  if (!view) return false;
  const std::vector<Candidate> now = Candidates(*view);
  return std::any_of(now.begin(), now.end(), [&](const Candidate& n) { return n.Same(c); });
}

// Unhandled means the question could not be put and a later tick may try again. Handled means it
// is settled for as long as the block stays, even when the status is an error.
Consents::Asked Consents::ask(const base::Context& ctx, const Candidate& c) {
  if (d_.daemon == nullptr || d_.chooser == nullptr || !stillThere(c)) return {};
  base::Result<std::function<void()>> admitted = d_.begin_display_call();
  if (!admitted) return {};
  // Gives the display admission back on every path out of the function, so it covers both the
  // question and the call to the daemon.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{std::move(*admitted)};
  platform::ChoiceRequest q;
  q.title = text("anchorConsent.title", kTitle);
  q.text = base::Sprintf(text("anchorConsent.body", kBody), c.block.Program, c.block.Files, c.name);
  q.options = {{"deny", text("anchorConsent.deny", "Pozostaw blokadę")},
               {"allow", text("anchorConsent.allow", "Zezwól temu programowi do końca sesji")}};
  q.default_value = "deny";
  q.confirm_text = text("anchorConsent.confirm", "Zastosuj");
  q.cancel_text = text("anchorConsent.cancel", "Nie teraz");
  base::Result<platform::ChoiceResult> answer = d_.chooser->ChooseOne(ctx, q);
  if (!answer) return {.handled = true, .status = base::Fail(answer.error())};
  if (!answer->chosen) return {.handled = true};
  if (answer->value != "deny" && answer->value != "allow") return {.handled = true};
  // A block that ended or grew while the question was open is not answered.
  if (!stillThere(c)) return {.handled = true};
  const bool allow = answer->value == "allow";
  auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, kConsentDeadline);
  base::Result<cv1::RepoAnchorConsentResult> sent = d_.daemon->AnchorConsent(
      call_ctx, {.ServerID = c.server, .RepoID = c.repo, .BlockID = c.block.ID, .Allow = allow});
  cancel();
  if (!sent) return {.handled = true, .status = base::Fail(sent.error())};
  // The daemon's reply has to match the decision: an "allow" answered with Allowed false is
  // reported as not confirmed, and so is a "deny" answered with true.
  if (sent->Allowed != allow) {
    return {.handled = true, .status = base::Fail(text("anchorConsent.notConfirmed", kNotConfirmed))};
  }
  return {.handled = true};
}

void Consents::Tick(const base::Context& ctx) {
  const app::ViewModelRef view = d_.view();
  // Leaves before the clean-up below. Such a view yields no candidates, so going on would forget
  // every answer and ask again after a reconnection.
  if (!view || !view->Connected || view->Stale) return;
  const std::vector<Candidate> candidates = Candidates(*view);
  // Forgets blocks that are gone, so one that returns under the same key is notified and asked as
  // new.
  std::erase_if(answered_, [&](const auto& entry) {
    return std::none_of(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return c.Key() == entry.first; });
  });
  for (const Candidate& c : candidates) {
    const std::string key = c.Key();
    const auto known = answered_.find(key);
    // A missing key is a new block, false one that was notified but not settled, true one that is
    // settled.
    if (known != answered_.end() && known->second) continue;
    if (known == answered_.end() && d_.notifier != nullptr) {
      static_cast<void>(d_.notifier->Notify(ctx, {.id = "anchor." + c.block.ID,
                                                  .group = "anchor.downloads",
                                                  .title = text("anchorConsent.title", kTitle),
                                                  .body = c.block.Program + " — " + c.name,
                                                  .urgency = std::string(platform::kUrgencyNormal)}));
    }
    // Stored before asking, so that a question put off does not notify again on the next tick.
    answered_[key] = false;
    const Asked asked = ask(ctx, c);
    if (asked.handled) answered_[key] = true;
    // One block a tick, even when its question was put off; the blocks after it then wait as well.
    if (asked.status || ctx.IsDone()) return;
    // The admission taken in ask has been released by now, so the information needs its own. If it
    // is refused, the information is dropped, since the block is already marked as settled.
    base::Result<std::function<void()>> admitted = d_.begin_display_call();
    if (!admitted) return;
    if (d_.prompter != nullptr) {
      static_cast<void>(d_.prompter->ShowInfo(ctx, {.title = text("anchorConsent.title", kTitle),
                                                    .text = text("anchorConsent.notConfirmed", kNotConfirmed)}));
    }
    (*admitted)();
    return;
  }
}

void Consents::Run(const base::Context& ctx) {
  base::Ticker ticker(d_.clock ? d_.clock : base::Clock::Real(), std::chrono::seconds(1));
  // Looks at once instead of a second later. Ticks run one after another in this loop, so an open
  // question holds back the next look.
  Tick(ctx);
  while (base::Wait(ctx, {&ticker.Fired()}).has_value()) {
    if (ctx.IsDone()) break;
    Tick(ctx);
    ticker.Take();
  }
  ticker.Stop();
}

}  // namespace tavrel::anchorconsent
