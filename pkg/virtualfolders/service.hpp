// service.hpp: the contract service "server.virtual_folders" of the anchor
// manager: reads the virtual-folder preference of one server or of all of
// them, or changes one server's.
//
// What the service needs of the anchor manager comes in at construction: the
// preference it loaded, its profiles root, its lifecycle store, a single try
// of the provisioner's local-intent lock, and a hook the manager may use to
// wake its run loop after a change. Every one may be absent; an absent one
// refuses (no preference: "virtual folders unavailable"; no local-intent
// lock: "another local folder operation is running"; no lifecycle store when
// turning a server off: "cannot confirm virtual folder retirement") or, for
// the hook, does nothing.
//
// Errors are plain texts (the contract server turns them into a refusal that
// carries the text as its detail). An error after the profile check also
// carries the answer that still holds: the server and its current
// preference, found with answerOf.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/virtualfolders/preference.hpp"

namespace tavrel::virtualfolders {

inline constexpr std::string_view kErrUnavailable = "virtual folders unavailable";
inline constexpr std::string_view kErrServerIDRequired = "server ID is required";
inline constexpr std::string_view kErrActivationUnavailable = "server activation is unavailable";
inline constexpr std::string_view kErrLocalBusy = "another local folder operation is running";
inline constexpr std::string_view kErrUnreadable = "cannot read the saved virtual folder preference";
inline constexpr std::string_view kErrRetirementUnconfirmed = "cannot confirm virtual folder retirement";
inline constexpr std::string_view kErrDetachFirst =
    "detach this server's virtual folders first; keeping the folder preserves only downloaded files";

// A held turn of the local-intent lock: the turn ends when the last copy is
// destroyed. A null turn is a refused try.
using localIntentTurn = std::shared_ptr<void>;

struct virtualFoldersDeps {
  // The preference loaded when the manager was built; absent: every call
  // fails with kErrUnavailable.
  std::shared_ptr<anchorOptions> options;
  // The per-user server profiles root (clientprofile::DefaultRoot of the
  // daemon); must be absolute for any call that names a server.
  std::filesystem::path profiles;
  // The lifecycle store; absent: turning a server off cannot be confirmed.
  std::shared_ptr<localrepo::Store> lifecycle;
  // One try of the local-intent lock shared with the provisioner, without
  // waiting: a turn, or null when the lock is held. Absent: there is no
  // lock, and every change is refused as if it were held.
  std::function<localIntentTurn()> tryLocalIntent;
  // After a change has been published (written, or renamed into place with
  // only the folder's flush failing), with the local-intent lock still held;
  // must not block (the manager's wake, a queue of capacity 1). Not called
  // when nothing changed. May be absent.
  std::function<void(const std::string& server_id, bool enabled)> changed;
};

class virtualFoldersService final : public ipcserver::VirtualFoldersService {
 public:
  explicit virtualFoldersService(virtualFoldersDeps deps);

  // (context, server identifier, wanted state or none) → status. With an
  // empty identifier and no wanted state: {server_id "", enabled false,
  // servers: a copy of the whole set}.
  [[nodiscard]] base::Result<contract::v1::VirtualFoldersStatus> VirtualFolders(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                std::optional<bool> enabled) override;

  // The current preference of the server; false without a loaded
  // preference. What the manager hands to the provisioner.
  bool virtualEnabled(const std::string& server_id) const;

  const std::shared_ptr<anchorOptions>& options() const { return deps_.options; }

 private:
  const virtualFoldersDeps deps_;
};

// The answer an error of VirtualFolders carries (server and the preference
// that holds), or null when it carries none.
const contract::v1::VirtualFoldersStatus* answerOf(const base::Error& err);

}  // namespace tavrel::virtualfolders
