// detachments.hpp: the daemon's side of the server detachment records: where
// the file lives, the store as the server detach service records into it,
// the visible records as the contract's system status shows them, the cause
// given to a server that refused this client, and the two start-up filters
// that keep a detached server's profiles and client view out of the daemon.
//
// The daemon's store is absent when it could not be opened; every function
// here then acts as on an empty store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/config/config.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/serverdetach/detach.hpp"

namespace tavrel::serverdetach {

// "server-detachments.json" beside the client-profile root, in the tavrel
// folder of the per-user data root.
std::filesystem::path DefaultDetachmentPath();

// The detachment store behind the server detach service's narrow interface.
// With no store nothing is recorded (and nothing fails) and no server is
// detached.
class StoreDetachmentRecords final : public DetachmentRecords {
 public:
  explicit StoreDetachmentRecords(detachment::Store* store) : store_(store) {}
  [[nodiscard]] base::Result<bool> RecordFirstNoticed(const DetachmentRecord& record) override;
  [[nodiscard]] base::Status Record(const DetachmentRecord& record) override;
  bool Current(const std::string& server_id) override;

 private:
  detachment::Store* store_;
};

// One visible record as the contract's system status carries it: the name
// never empty, times in UTC to whole seconds, no hidden flag.
struct ContractDetachment {
  std::string ServerID;
  std::string DisplayName;
  std::string Address;
  std::string Cause;
  std::string At;
  std::vector<std::string> WorkingCopies;
  std::optional<std::string> ReattachedAt;
  friend bool operator==(const ContractDetachment&, const ContractDetachment&) = default;
};

namespace detail {

// The visible records, newest first (the store prunes as it lists).
std::vector<ContractDetachment> visibleDetachments(detachment::Store* store);

}  // namespace detail

// The visible records as the contract's system status lists them; the store
// may be absent (nothing is listed). Each listing hides the records of 48
// hours or more and prunes the hidden ones that were reattached.
class DetachmentSource final : public ipcserver::DetachmentSource {
 public:
  explicit DetachmentSource(detachment::Store* store) : store_(store) {}
  std::vector<contract::v1::Detachment> List() override;

 private:
  detachment::Store* store_;
};

// "self" when the profile's own detach intent is on disk (the user asked
// for the detachment), else "revoked".
std::string RefusedProfileCause(const std::filesystem::path& profile_root, const clientprofile::Profile& profile);

struct RemainingProfiles {
  std::vector<clientprofile::Profile> profiles;
  // "forget detached server %s: %w", one for each profile whose folder could
  // not be removed (it is left out all the same).
  std::vector<base::Error> errors;
};

// Drops, and removes from disk, the profile of every server that is
// detached; the others stay in their order.
RemainingProfiles ForgetDetachedProfiles(const std::filesystem::path& profile_root,
                                         std::vector<clientprofile::Profile> profiles, detachment::Store* store);

// The configured client view of a detached server loses everything but its
// update settings and no longer counts as configured.
config::ClientView WithoutDetachedClientView(detachment::Store* store, const config::ClientView& view);

}  // namespace tavrel::serverdetach
