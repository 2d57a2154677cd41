// anchor_repair.cpp: the unreadable entries of a virtual folder removed by
// the main program's elevated repair command, with the offer to switch the
// volume's cloud files back on when the command left them off, and the
// outcome told once the daemon shows the folder healed.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// Repairs a damaged anchor in one background task: the user confirms, the repairer runs, and a
// closing window tells the outcome. probeAnchor is the single test for damage, used before the
// question, after it, and while waiting for the folder to heal. One argument map, built from the
// first probe, serves every window. If the command leaves the volume's cloud files off, the user
// is offered further attempts before the outcome is told.
constexpr int kReattachOffers = 3;
// Used when the configuration gives no positive settle time.
constexpr auto kDefaultSettle = std::chrono::seconds(90);
constexpr auto kSettlePoll = std::chrono::milliseconds(250);

}  // namespace

// A snapshot of one damaged anchor. As built by probeAnchor, the root is absolute and cleaned, the
// entry count is above zero, and a blank display name is replaced by the repository id.
struct Controller::AnchorProbe {
  std::string server_id;
  std::string repo_id;
  std::string name;
  std::string root;
  int64_t entries = 0;
};

void Controller::onRepairAnchor(const base::Context& ctx, const tray::Intent& intent) {
  startRepairAnchor(ctx, intent.ServerID, intent.RepoID);
}

void Controller::startRepairAnchor(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  // The prompter is required as well as the repairer, because nothing may run without the user's
  // consent and the outcome is told through it.
  if (server_id.empty() || repo_id.empty() || !cfg_.AnchorRepairer || !cfg_.Prompter) return;
  std::string key = OperationKey(StartOperation::kRepairAnchor, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  startTask(ctx, key, [=, this](const base::Context& task) { runRepairAnchor(task, key, server_id, repo_id); });
}

// The damaged, attached anchor of the view; it needs no daemon connection,
// so a view that is not live is read as it stands.
std::optional<Controller::AnchorProbe> Controller::probeAnchor(const std::string& server_id,
                                                               const std::string& repo_id) const {
  // Kept in a local variable because the iterator found below points into its list.
  const app::ViewModel view = viewModel();
  auto it = std::ranges::find_if(
      view.Repos, [&](const app::RepoViewModel& r) { return r.ID == repo_id && r.ServerID == server_id; });
  // An absent damage record and a count of zero both mean "not damaged"; the settle wait relies on
  // this to see that the folder has healed.
  if (it == view.Repos.end() || !it->Attached || !it->AnchorDamage || it->AnchorDamage->Entries <= 0) {
    return std::nullopt;
  }
  if (it->LocalPath.empty() || it->LocalPath.front() != '/') return std::nullopt;
  return AnchorProbe{.server_id = server_id,
                     .repo_id = repo_id,
                     .name = base::TrimSpace(it->DisplayName).empty() ? it->ID : it->DisplayName,
                     .root = base::CleanPath(it->LocalPath),
                     .entries = it->AnchorDamage->Entries};
}

void Controller::runRepairAnchor(const base::Context& ctx, const std::string& key, const std::string& server_id,
                                 const std::string& repo_id) {
  const std::optional<AnchorProbe> probe = probeAnchor(server_id, repo_id);
  if (!probe) return;
  const std::string volume = VolumeOf(probe->root);
  // The "volume" entry is read back with at() by the two methods called later, so it has to stay
  // in the map.
  const platform::StringMap args = {
      {"name", probe->name}, {"path", probe->root}, {"count", std::to_string(probe->entries)}, {"volume", volume}};
  const platform::ConfirmRequest ask{
      .presentation_key = "confirm.repairAnchor",
      .presentation_args = args,
      .title = "Windows nie odczytuje części plików w tym folderze",
      .text = "Tavrel usunie " + std::to_string(probe->entries) + " nieczytelnych wpisów z folderu " + probe->root +
              ". Windows na chwilę wyłączy pliki w chmurze na całym dysku " + volume +
              ". Potrzebne są uprawnienia administratora; bez zgody nic nie zostanie zmienione.",
      .confirm_text = "Napraw — Windows poprosi o zgodę",
      .cancel_text = "Nie teraz"};
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(ctx, ask);
  // A prompt that fails counts as a refusal, so the elevated command is never started without a
  // clear yes.
  if (!confirmed || !*confirmed) return;
  // While the question was open the folder may have healed or moved. Consent was given for one
  // path, so a different root ends the task; a changed entry count does not.
  const std::optional<AnchorProbe> again = probeAnchor(server_id, repo_id);
  if (!again || again->root != probe->root) return;
  const std::string projected =
      StartProjectedAction({.Kind = "repair_anchor",
                            .RepoID = repo_id,
                            .ServerID = server_id,
                            .Label = UIText("pending.repairAnchor", "Naprawianie folderu wirtualnego")});
  // Runs on every exit below, so the action stays projected through the reattach offers, the
  // settle wait and the closing window.
  const base::ScopeExit finished([&] { FinishProjectedAction(projected); });
  const auto result = repairWithReattach(ctx, *probe, args);
  // No value means the user turned down a reattach offer or the offer could not be shown; no
  // closing window follows.
  if (!result) return;
  if (result->second) {
    // Told even when the controller is ending: the command may have run.
    ReportActionError(ctx, key, UIText("feedback.repairAnchorFailed", "Nie udało się naprawić folderu"),
                      probe->name + " — " + ActionErrorBody(result->second));
    return;
  }
  tellAnchorOutcome(ctx, *probe, args, result->first);
}

// Gives three kinds of result: no value when a reattach offer is not accepted, an error from the
// repairer, or the final outcome without an error.
std::optional<std::pair<AnchorRepairOutcome, std::optional<base::Error>>> Controller::repairWithReattach(
    const base::Context& ctx, const AnchorProbe& probe, const platform::StringMap& args) {
  auto result = cfg_.AnchorRepairer->RepairAnchor(ctx, probe.root, false);
  const std::string& volume = args.at("volume");
  // The first repair is not counted as an offer. If it and every reattach leave the volume
  // detached, the command runs four times, once for the repair and three times for the offers, and
  // kDetached is returned. An error or any other outcome ends the loop at once.
  for (int attempts = 0; !result.second && result.first == AnchorRepairOutcome::kDetached && attempts < kReattachOffers;
       ++attempts) {
    const platform::ConfirmRequest offer{
        .presentation_key = "confirm.repairAnchorReattach",
        .presentation_args = args,
        .title = "Pliki w chmurze na dysku " + volume + " są nadal wyłączone",
        .text =
            "Windows nie włączył ich z powrotem. Niepobrane pliki na tym dysku nie otworzą się, dopóki tego nie "
            "przywrócisz. Wystarczy ponowić albo uruchomić komputer ponownie.",
        .confirm_text = "Włącz ponownie — Windows poprosi o zgodę",
        .cancel_text = "Zamknij"};
    base::Result<bool> again = cfg_.Prompter->Confirm(ctx, offer);
    if (!again || !*again) return std::nullopt;
    // With true the command is asked only to reattach, and its result replaces that of the first
    // run.
    result = cfg_.AnchorRepairer->RepairAnchor(ctx, probe.root, true);
    // Rights refused for the reattach leave the volume as it was: still off.
    if (!result.second && result.first == AnchorRepairOutcome::kDeclined) result.first = AnchorRepairOutcome::kDetached;
  }
  return result;
}

// Picks the closing window for an outcome that came without an error. Only kRepaired waits first;
// the other cases are shown at once.
void Controller::tellAnchorOutcome(const base::Context& ctx, const AnchorProbe& probe, const platform::StringMap& args,
                                   AnchorRepairOutcome outcome) {
  const std::string& name = probe.name;
  const std::string& volume = args.at("volume");
  platform::InfoRequest info{.presentation_key = {}, .presentation_args = args, .title = {}, .text = {}};
  switch (outcome) {
    case AnchorRepairOutcome::kRepaired: {
      const std::chrono::nanoseconds settle =
          cfg_.AnchorRepairSettle > std::chrono::nanoseconds(0) ? cfg_.AnchorRepairSettle : kDefaultSettle;
      // The wait is bounded: when the time runs out or the task is cancelled, the window is still
      // requested, and its text says that recreating the entries can take about a minute.
      const base::Clock::TimePoint deadline = clock().Now() + settle;
      // The daemon reconnects the folder and recreates the entries on its
      // own; the outcome waits until the view no longer shows the damage.
      while (clock().Now() < deadline && !ctx.IsDone() && probeAnchor(probe.server_id, probe.repo_id)) {
        if (!sleepFor(ctx, kSettlePoll)) break;
      }
      info.presentation_key = "info.repairAnchorDone";
      info.title = "Folder " + name + " jest naprawiony";
      info.text = "Nieczytelne wpisy zostały usunięte, a pliki w chmurze na dysku " + volume +
                  " są znowu włączone. Tavrel połączy foldery wirtualne i odtworzy usunięte wpisy w ciągu około "
                  "minuty.";
      break;
    }
    // Comes only from the first command, since a refusal during a reattach has been turned into
    // kDetached; that is why the text can say nothing was changed.
    case AnchorRepairOutcome::kDeclined:
      info.presentation_key = "info.repairAnchorNoRights";
      info.title = "Brak uprawnień do operacji";
      info.text =
          "Windows nie przyznał uprawnień administratora. Nic nie zostało zmienione: nieczytelne pliki w "
          "folderze " +
          name + " nadal się nie otworzą, pozostałe działają.";
      break;
    case AnchorRepairOutcome::kPartial:
      info.presentation_key = "info.repairAnchorIncomplete";
      info.title = "Część wpisów została";
      info.text = "Nie wszystkie nieczytelne wpisy w folderze " + name + " dały się usunąć. Pliki w chmurze na dysku " +
                  volume + " są włączone.";
      break;
    // Reached once all three offers were accepted and the volume is still off, so the text turns
    // to restarting the computer or repeating the repair.
    case AnchorRepairOutcome::kDetached:
      info.presentation_key = "info.repairAnchorDetached";
      info.title = "Pliki w chmurze na dysku " + volume + " są nadal wyłączone";
      info.text = "Uruchom komputer ponownie albo ponów naprawę folderu " + name + ".";
      break;
    case AnchorRepairOutcome::kFailed:
    // An outcome without a case of its own shares this text, so the window never opens with an
    // empty key and title.
    default:
      info.presentation_key = "info.repairAnchorUnchanged";
      info.title = "Nie udało się naprawić folderu";
      info.text =
          "Nic nie zostało usunięte z folderu " + name + ". Pliki w chmurze na dysku " + volume + " są włączone.";
      break;
  }
  base::Status shown = cfg_.Prompter->ShowInfo(ctx, info);
  base::IgnoreError(shown, "the outcome has nowhere else to go");
}

}  // namespace tavrel::actions
