// session_files.cpp: the mirror and the offline activations of a session.
#include "cmd/tavrel-gui/session_files.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::gui {

// Opens the mirror first, then turns each stored profile into an activation status. The two steps
// fail independently: without a mirror the profiles are still listed, and a failed listing returns
// with the mirror already set. Each failure adds one line to Problems.
SessionFiles OpenSessionFiles(const std::filesystem::path& activation_state) {
  SessionFiles out;
  auto mirror = projectionmirror::Store::Open(projectionmirror::RootBeside(activation_state));
  if (mirror) {
    out.Mirror = *mirror;
  } else {
    out.Problems.push_back(base::Sprintf("projection mirror unavailable: %s", mirror.error().Message()));
  }
  auto profiles = clientprofile::List(activation_state);
  if (!profiles) {
    out.Problems.push_back(base::Sprintf("offline activation projection unavailable: %s", profiles.error().Message()));
    return out;
  }
  for (const auto& p : *profiles) {
    contract::v1::ActivationStatus a;
    a.ServerID = p.ServerID;
    // A name of only spaces counts as missing, so the server's ID is shown.
    a.DisplayName = base::TrimSpace(p.DisplayName).empty() ? p.ServerID : p.DisplayName;
    a.Address = p.Address;
    a.ClientID = p.ClientID;
    a.SSHPort = p.SSHPort;
    out.OfflineActivations.push_back(std::move(a));
  }
  return out;
}

}  // namespace tavrel::gui
