// detach.hpp: taking this installation off one of the user's servers.
//
// Two ways, both serialised by one mutex of the service:
//   - Detach asks the server to deactivate this installation with a
//     CLIENT_DEACTIVATE ticket and removes the local credentials only once the
//     server has confirmed, or already refuses the installation's key;
//   - ForceDrop forgets a server that is gone, without asking it.
// Both first bring every local repository of the server to a settled
// lifecycle state, keep a detachment record for the user's view and delete
// the server's whole state folder (profile, identity, pinned host key,
// enrolment files).
//
// Before it contacts the server, Detach writes the intent
// "client-deactivate.json" into the server's state folder. Every later
// attempt of the same activation sends exactly that ticket again (same
// identifiers, same creation time), so the server recognises the repeat after
// a crash or a lost answer, and a later refusal of the key is known to be the
// user's own doing.
//
// The lifecycle store, the provisioner and the detachment records are shared
// daemon services; the service reaches each through the narrow interface
// below, holding only what it calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::serverdetach {

inline constexpr char kServerDetachFileName[] = "client-deactivate.json";

// The states of a local repository's lifecycle record that the detach
// tells apart.
namespace lifecycle {
inline constexpr std::string_view kAttached = "attached";
inline constexpr std::string_view kAttaching = "attaching";
inline constexpr std::string_view kRelocating = "relocating";
inline constexpr std::string_view kDetaching = "detaching";
inline constexpr std::string_view kDetached = "detached";
inline constexpr std::string_view kDeleting = "deleting";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAbandoned = "abandoned";
}  // namespace lifecycle

// One local repository's lifecycle record, as far as the detach reads it.
struct LifecycleRecord {
  std::string OperationID;
  std::string ServerID;
  std::string RepoID;
  std::string LocalPath;
  std::string State;
  // The server's deletion of the repository was seen ...
  bool RemoteDeletionObserved = false;
  // ... and the local clean-up after it has finished.
  bool LocalCleanupCompleted = false;
  friend bool operator==(const LifecycleRecord&, const LifecycleRecord&) = default;
};

// What the detach needs of the lifecycle store. The store guards itself.
class DetachLifecycle {
 public:
  virtual ~DetachLifecycle() = default;
  // Every record, in the store's stable order.
  virtual std::vector<LifecycleRecord> List() = 0;
  // Moves an attached record to detaching (deleting when delete_repository)
  // with a new detach operation and stores it; the stored record.
  [[nodiscard]] virtual base::Result<LifecycleRecord> BeginDetach(const std::string& server_id,
                                                                  const std::string& repo_id,
                                                                  bool delete_repository) = 0;
  // Closes an unfinished create, attach, move or reconciliation as abandoned
  // together with its server.
  [[nodiscard]] virtual base::Status AbandonForDroppedServer(const std::string& operation_id) = 0;
};

// What the detach needs of the repository provisioner.
class DetachProvisioner {
 public:
  virtual ~DetachProvisioner() = default;
  // The activated client profile the provisioner holds for the server.
  virtual std::optional<clientprofile::Profile> Profile(const std::string& server_id) = 0;
  // Runs the detach of that lifecycle record to its end in the calling task;
  // the final record.
  [[nodiscard]] virtual base::Result<LifecycleRecord> Detach(const base::Context& ctx,
                                                             const std::string& operation_id) = 0;
  // Forgets the server's profile and cancels its running operations.
  virtual void RemoveProfile(const std::string& server_id) = 0;
};

inline constexpr std::string_view kDetachCauseSelf = "self";
inline constexpr std::string_view kDetachCauseRevoked = "revoked";
inline constexpr std::string_view kDetachCauseForced = "forced";

// One user-visible detachment record.
struct DetachmentRecord {
  std::string ServerID;
  std::string DisplayName;
  std::string Address;
  std::string Cause;  // "self", "revoked" or "forced"
  base::Clock::WallTime At{};
  std::vector<std::string> WorkingCopies;
  bool Hidden = false;
  std::optional<base::Clock::WallTime> ReattachedAt;
  friend bool operator==(const DetachmentRecord&, const DetachmentRecord&) = default;
};

// What the detach needs of the detachment records.
class DetachmentRecords {
 public:
  virtual ~DetachmentRecords() = default;
  // Stores the record unless one of the same server and cause exists;
  // whether it stored.
  [[nodiscard]] virtual base::Result<bool> RecordFirstNoticed(const DetachmentRecord& record) = 0;
  // Replaces every record of the server with this one.
  [[nodiscard]] virtual base::Status Record(const DetachmentRecord& record) = 0;
  // The server has a record that has not been reattached.
  virtual bool Current(const std::string& server_id) = 0;
};

// The stored detach intent.
struct ServerDetachIntent {
  std::string ServerID;
  control::v1::Ticket Ticket;
  // The local folders of the server's repositories when it was written.
  std::vector<std::string> WorkingCopies;
};

namespace detail {

// The intent's text: compact JSON without a final line feed, keys
// server_id, ticket (the ticket's own encoding), working_copies.
[[nodiscard]] base::Result<std::string> encodeServerDetach(const ServerDetachIntent& intent);

// <root>/<state folder of the server>/client-deactivate.json. Errors:
// "server detach root must be absolute", the client identifier's parse
// error, the state folder name's error.
[[nodiscard]] base::Result<std::filesystem::path> serverDetachPath(const std::filesystem::path& root,
                                                                   const clientprofile::Profile& profile);

// The stored intent of this activation. A missing file is the file system's
// not-exist error (base::IsNotExist); an intent of another server or
// activation, or not for a deactivation, fails with "server detach intent
// does not match activation"; its ticket must pass the ticket validation.
// Unknown keys are ignored; data after the object is refused.
[[nodiscard]] base::Result<ServerDetachIntent> readServerDetach(const std::filesystem::path& root,
                                                                const clientprofile::Profile& profile);

// The intent to send: the stored one, unchanged, when there is one; else a
// new one (random operation identifier, the name-based request identifier
// derived from it, created now) written atomically and owner-only.
[[nodiscard]] base::Result<ServerDetachIntent> prepareServerDetach(const std::filesystem::path& root,
                                                                   const clientprofile::Profile& profile,
                                                                   const std::vector<std::string>& working_copies,
                                                                   base::Clock::WallTime now);

}  // namespace detail

// The local folders of the server's records that are not deleted, in the
// store's order, without repeats and without empty paths.
std::vector<std::string> WorkingCopiesOf(const std::vector<LifecycleRecord>& records, std::string_view server_id);

// Sends one ticket to the server of a profile.
using ServerDetachExchange = std::function<base::Result<control::v1::Result>(
    const base::Context& ctx, const clientprofile::Profile& profile, const control::v1::Ticket& ticket)>;

namespace detail {

// The exchange a service without its own uses: the SSH control client built
// from the profile's address, identity, pinned host key and SSH port with the
// long exchange time-out. A client that cannot be built fails unchanged.
[[nodiscard]] base::Result<control::v1::Result> defaultServerDetachExchange(const base::Context& ctx,
                                                                            const clientprofile::Profile& profile,
                                                                            const control::v1::Ticket& ticket);

}  // namespace detail

struct ServerDetachOptions {
  DetachLifecycle* local = nullptr;
  DetachProvisioner* provisioner = nullptr;
  DetachmentRecords* detachments = nullptr;
  // The profiles root (clientprofile::DefaultRoot in the daemon).
  std::filesystem::path profile_root;
  // Empty: defaultServerDetachExchange.
  ServerDetachExchange exchange;
  // Told after a server has been removed; may be empty.
  std::function<void(const std::string& server_id)> on_removed;
  // Null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

class ServerDetachService {
 public:
  explicit ServerDetachService(ServerDetachOptions options);

  // Settles the server's repositories, asks the server to deactivate this
  // installation and, once it has (or refuses the key), removes the server.
  // Errors: "server detach service is incomplete", "activated client
  // profile is unavailable", "start detach for %s: %w", "detach %s: %w",
  // "repository %s still has pending local metadata cleanup", "repository %s
  // has unfinished lifecycle state %q", the intent's errors, the exchange's
  // error, "<code>: <message>" of a refusal, "server rejected client
  // detach", "persist completed server detach: %w", "remove local
  // credentials after server revoke: %w".
  [[nodiscard]] base::Status Detach(const base::Context& ctx, const std::string& server_id);

  // Forgets the server without asking it. Errors: as Detach for the first
  // steps, "close unfinished operation for %s: %w", "persist forced server
  // removal: %w", "remove local credentials: %w".
  [[nodiscard]] base::Status ForceDrop(const base::Context& ctx, const std::string& server_id);

 private:
  // Steps 1 and 2 of both: the profile, or nullopt when the server is gone
  // already (a current detachment record).
  [[nodiscard]] base::Result<std::optional<clientprofile::Profile>> ActiveProfile(const std::string& server_id);
  [[nodiscard]] base::Status DetachAttached(const base::Context& ctx, const LifecycleRecord& record);
  void Removed(const std::string& server_id);
  base::Clock::WallTime Now() const;

  ServerDetachOptions options_;
  std::mutex mu_;
};

}  // namespace tavrel::serverdetach
