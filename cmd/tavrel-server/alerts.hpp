// alerts.hpp: the alert mailbox of each realm, where this server publishes
// the incidents an administrator raises for the realm's clients.
//
// A realm's mailbox is the repository alerts/<realm id> under the
// repositories root (svnserve serves it as /alerts/<realm id>/, beside each
// client's /clients/<client id>/), made when the realm's first incident is
// raised. Its file "snapshot.json" is the realm's alert snapshot
// ("tavrel.alert-channel/v1"): an epoch chosen when the mailbox is made, a
// generation one above the committed one with every change, and the
// incidents, each with its identifier, key, version, severity, status, text
// and times. Every client of the realm may read the mailbox (state.cpp's
// rules), nobody else, and nobody writes it over svnserve.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::server {

inline constexpr std::string_view kAlertsFolder = "alerts";
inline constexpr std::string_view kAlertSnapshotFile = "snapshot.json";

// The mailbox repository of a realm.
std::filesystem::path AlertMailbox(const State& state, std::string_view realm_id);

// What a raise committed: the incident's identifier and version and the
// snapshot's generation (0, with the incident's current identifier and
// version, when nothing changed).
struct RaisedAlert {
  std::string IncidentID;
  int64_t Version = 0;
  int64_t Generation = 0;
};

// Raises the incident key of the realm, or changes it: a new key is a new
// incident (version 1, first seen now); a key already in the snapshot takes
// the severity, status and text and goes up one version when any of them
// changed. Status "resolved" clears the incident; raising it "active" again
// is a new version. The realm must be a canonical realm identifier of a
// registered client. Takes the state lock. Errors: "realm %s is invalid",
// "realm %s has no client here", "a hosted repository holds the alert
// mailboxes' folder", "severity %q is invalid", "status %q is invalid", the
// snapshot's own rules ("invalid alert incident" and the like), and those of
// svnadmin, svnlook and svnmucc, all after "raise alert of realm %s: ".
[[nodiscard]] base::Result<RaisedAlert> RaiseAlert(const State& state, std::string_view realm_id, std::string_view key,
                                                   std::string_view severity, std::string_view status,
                                                   std::string_view text, base::WallTime now);

}  // namespace tavrel::server
