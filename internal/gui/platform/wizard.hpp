// wizard.hpp: which server and folder actions the settings window offers.
#pragma once

#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"

namespace tavrel::platform {

struct SettingsWizardFolder {
  std::string id;
  std::string name;
  std::string path;
  std::string state;
  std::string access;
  std::string editing;
};

struct SettingsWizardAction {
  std::string id;
  std::string windows_id;
  std::string label;
  SettingsDialogAction action;  // never part of a JSON form of the record
  bool needs_folder = false;
  bool multi = false;  // several folders at once
  std::vector<SettingsWizardFolder> folders;
};

struct SettingsWizardServer {
  std::string id;
  std::string name;
  std::string address;
  std::string realm;
  std::string client_id;
  std::vector<SettingsWizardAction> actions;
};

struct SettingsWizard {
  std::string title;
  std::string text;
  std::vector<SettingsWizardServer> servers;
  std::vector<SettingsRecovery> recoveries;
};

// Each server with the actions of the fixed catalogue, in its order, that
// its capabilities allow; an action on folders lists the folders that allow
// it and is left out when none does.
SettingsWizard BuildSettingsWizard(const SettingsDialogRequest& request);

}  // namespace tavrel::platform
