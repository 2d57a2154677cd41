// session_files.hpp: what the desktop session reads beside the client
// activation state before the daemon answers: the projection mirror and
// the enrolled servers of the stored client profiles.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/gui/projectionmirror/store.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::gui {

struct SessionFiles {
  std::shared_ptr<projectionmirror::Store> Mirror;  // null when it cannot be opened
  std::vector<contract::v1::ActivationStatus> OfflineActivations;
  // What could not be read, as the program logs it: "projection mirror
  // unavailable: %v", "offline activation projection unavailable: %v".
  std::vector<std::string> Problems;
};

// The mirror beside activation_state and one activation status per stored
// profile, in the profile list's order. Never fails: what cannot be read is
// left out and named in Problems.
SessionFiles OpenSessionFiles(const std::filesystem::path& activation_state);

}  // namespace tavrel::gui
