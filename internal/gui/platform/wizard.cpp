// wizard.cpp: the settings window's actions from the servers' and folders'
// capabilities.
#include "internal/gui/platform/wizard.hpp"

#include <array>
#include <string_view>

namespace tavrel::platform {
namespace {

// Turns a settings dialog request into the per-server menu the settings window shows.
// BuildSettingsWizard walks a fixed catalogue for each server, asks ServerAllows whether a row
// applies, and for folder rows collects the folders that FolderAllows accepts. The action name is
// the key joining the catalogue, the server checks and the folder gates, so a new folder action
// needs the same spelling in the catalogue and in kGates. Nothing here keeps state between calls;
// the result holds its own copies of all strings.
struct SettingsActionSpec {
  std::string_view action;  // also the row's identifier
  // Differs from the action name in some rows: "add_folder" has "add" and "detach_server" has
  // "deactivate", so neither may be used in place of the other.
  std::string_view windows_id;
  std::string_view label;
  // True makes the builder attach the list of accepting folders; false leaves that list empty.
  bool needs_folder;
  bool multi;
};

// In display order. Moving, converting, quarantine and recovery downloads
// are accepted from the settings dialog but never offered by it.
constexpr std::array<SettingsActionSpec, 23> kSettingsActionCatalog = {{
    {"resolve_commit_recovery", "resolve_commit_recovery", "Uzgodnij wstrzymaną publikację", true, false},
    {"resolve_intents", "resolve_intents", "Rozstrzygnij niejednoznaczne zmiany", true, false},
    {"session_timeout", "session_timeout", "Limit czasu wysyłki i pobierania…", false, false},
    {"realm_visibility", "realm_visibility", "Widoczność mojej strefy", false, false},
    {"realm_branding", "realm_branding", "Wygląd udziałów publicznych", false, false},
    {"realm_alias", "realm_alias", "Ustaw stały alias", false, false},
    {"pair_mobile", "pair_mobile", "Sparuj urządzenie mobilne", false, false},
    {"add_folder", "add", "Dodaj folder do Tavrel", false, false},
    {"connect_repositories", "connect", "Połącz z istniejącymi udziałami strefy", true, true},
    {"locate_folder", "locate", "Wskaż przeniesioną kopię roboczą", true, false},
    {"explorer_shortcut", "explorer_shortcut", "Skrót w panelu Eksploratora…", true, false},
    {"retry_lifecycle", "retry_lifecycle", "Ponów niedokończone działanie", true, false},
    {"abandon_lifecycle", "abandon_lifecycle", "Zakończ starą próbę lokalną", true, false},
    {"manage_grants", "manage_grants", "Uprawnienia gości", true, false},
    {"editing_policy", "editing_policy", "Zasady edycji", true, false},
    {"public_shares", "public_shares", "Udostępnienia publiczne", true, false},
    {"upload_channels", "upload_channels", "Półki przyjęcia", true, false},
    {"browse_history", "browse_history", "Przeglądaj historię…", true, false},
    {"detach_folder", "detach", "Odłącz tylko folder", true, false},
    {"delete_repository", "delete", "Usuń repozytorium", true, false},
    {"load_dump", "load_dump", "Odtwórz z archiwum", true, false},
    {"detach_server", "deactivate", "Dezaktywuj tylko tego klienta", false, false},
    {"remove_realm", "remove_realm", "Usuń mój udział Tavrel z serwera", false, false},
}};

// The folder's flag for an action; an action without one is never a
// folder's.
bool FolderAllows(const SettingsFolder& f, std::string_view action) {
  // Pairs an action with a pointer to the bool member that permits it, so one loop can test every
  // folder capability.
  struct Gate {
    std::string_view action;
    bool SettingsFolder::*flag;
  };
  // A folder row of the catalogue with no entry here would silently vanish from the menu, because
  // the lookup falls through to false. The reverse is harmless: "quarantine" has a gate but no
  // catalogue row, so the builder never asks for it.
  static constexpr Gate kGates[] = {
      {"connect_repositories", &SettingsFolder::can_connect},
      {"locate_folder", &SettingsFolder::can_locate},
      {"explorer_shortcut", &SettingsFolder::can_explorer_shortcut},
      {"retry_lifecycle", &SettingsFolder::can_retry_lifecycle},
      {"abandon_lifecycle", &SettingsFolder::can_abandon_lifecycle},
      {"manage_grants", &SettingsFolder::can_manage_grants},
      {"editing_policy", &SettingsFolder::can_set_editing_policy},
      {"public_shares", &SettingsFolder::can_manage_public_shares},
      {"upload_channels", &SettingsFolder::can_manage_upload_channels},
      {"quarantine", &SettingsFolder::can_review_quarantine},
      {"browse_history", &SettingsFolder::can_browse_history},
      {"detach_folder", &SettingsFolder::can_detach},
      {"delete_repository", &SettingsFolder::can_delete},
      {"load_dump", &SettingsFolder::can_load_dump},
      {"resolve_intents", &SettingsFolder::can_resolve_intents},
      {"resolve_commit_recovery", &SettingsFolder::can_resolve_commit_recovery},
  };
  for (const Gate& g : kGates) {
    if (g.action == action) return f.*g.flag;
  }
  // Reached by server-wide names such as "add_folder", which folders cannot grant.
  return false;
}

// Server-wide actions are settled by name first; whatever is left counts as a folder action and is
// allowed as soon as one folder accepts it. A new server-wide action needs its own line above the
// loop, or it would be refused for every server.
bool ServerAllows(const SettingsServer& s, std::string_view action) {
  if (action == "add_folder") return s.can_add_folder;
  if (action == "pair_mobile") return s.can_pair_mobile;
  if (action == "realm_alias") return s.can_claim_realm_alias;
  if (action == "realm_branding") return s.can_set_realm_branding;
  if (action == "session_timeout") return s.can_set_session_timeout;
  if (action == "realm_visibility") return s.can_set_realm_visibility;
  // Depends on no capability, so every server ends up with at least these two actions.
  if (action == "remove_realm" || action == "detach_server") return true;
  for (const SettingsFolder& f : s.folders) {
    if (FolderAllows(f, action)) return true;
  }
  return false;
}

}  // namespace

// Servers and folders keep the order of the request. The request's unavailable_actions are not
// consulted, so such an action still appears in the result and refusing it is left to the window.
SettingsWizard BuildSettingsWizard(const SettingsDialogRequest& request) {
  SettingsWizard wizard{.title = request.title, .text = request.text, .recoveries = request.recoveries};
  for (const SettingsServer& server : request.servers) {
    SettingsWizardServer out{.id = server.id,
                             .name = server.name,
                             .address = server.address,
                             .realm = server.realm,
                             .client_id = server.client_id};
    for (const SettingsActionSpec& row : kSettingsActionCatalog) {
      if (!ServerAllows(server, row.action)) continue;
      SettingsWizardAction action{.id = std::string(row.action),
                                  .windows_id = std::string(row.windows_id),
                                  .label = std::string(row.label),
                                  .action = std::string(row.action),
                                  .needs_folder = row.needs_folder,
                                  .multi = row.multi};
      if (row.needs_folder) {
        for (const SettingsFolder& f : server.folders) {
          // With folders c (can_connect only), n (no flags) and all (every flag),
          // "connect_repositories" lists c and all, while "manage_grants" lists all alone.
          if (!FolderAllows(f, row.action)) continue;
          action.folders.push_back({.id = f.id,
                                    .name = f.name,
                                    .path = f.local_path,
                                    .state = f.state,
                                    .access = f.access,
                                    .editing = f.editing});
        }
        // Keeps a folder action from appearing with nothing to choose, even if a row marked
        // needs_folder were allowed by a server flag rather than by a folder.
        if (action.folders.empty()) continue;
      }
      out.actions.push_back(std::move(action));
    }
    wizard.servers.push_back(std::move(out));
  }
  return wizard;
}

}  // namespace tavrel::platform
