// clientview.hpp: the client view, the document a user's server keeps for
// this installation in its service working copy (which repositories it may
// use and how, its realm, role and lock-release requests), its strict
// reading, the per-server cache of the newest accepted copy, and the monitor
// that keeps the working copy and the cache up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::clientview {

inline constexpr std::string_view kSchema = "tavrel.client-view/v2";
// Documents are read up to this many bytes; a value that does not end
// within them fails to decode.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// A time as the document wrote it (the offset is kept, so a re-encoding
// gives the same text); nullopt is the zero instant.
using Time = std::optional<base::ZonedTime>;

struct Capabilities {
  bool CanCreateRepositories = false;
};

// One repository this client may use.
struct Repository {
  std::string RepoID;
  std::string DisplayName;
  std::string URL;
  std::string Access;  // "r" or "rw"
  std::string State;   // "initializing", "active", "disabled" or "revoked"
  std::string OwnerRealmID;
  std::string AttachmentPolicy;  // "", "optional" or "required"
  std::string MetadataDigest;    // carried, not interpreted
  std::string EditingPolicy;     // "" or "lock_required"
  std::string Purpose;           // "", "upload_shelf" or "upload_trash"
  std::string ParentRepoID;
};

// A request between two realms that the holder of a Subversion lock
// release it.
struct LockReleaseRequest {
  std::string RequestID;
  std::string RepoID;
  std::string Path;  // repository-relative
  std::string ObservedLockID;
  std::string Role;  // this client's side: "requester" or "holder"
  std::string CounterpartyRealmAlias;
  std::string State;  // "pending", "accepted", "dismissed", "expired", "stale" or "lock_gone"
  Time CreatedAt;
  Time UpdatedAt;
  Time ExpiresAt;
};

// The document. Members are written in this order.
struct View {
  std::string Schema;
  std::string ServerDisplayName;
  std::string ClientID;
  std::string RealmID;
  std::string RealmAlias;
  int64_t Generation = 0;
  Time GeneratedAt;
  std::string MinimumClientVersion;  // carried, not interpreted
  std::string ClientRole;            // "normal" or "ro"
  // Absent: no restriction.
  std::optional<clientview::Capabilities> Capabilities;
  std::vector<Repository> Repositories;
  std::vector<LockReleaseRequest> LockReleaseRequests;
  // Carried, not interpreted: each element is the compact JSON text of one
  // value. Absent is written as null, an empty list as [].
  std::optional<std::vector<std::string>> ActiveOperations;

  // The first broken rule, checked in a fixed order, e.g.
  // "unsupported client view schema %q", "repositories[%d].url must use
  // restricted svn+ssh transport", "lock_release_requests[%d].path is
  // invalid".
  [[nodiscard]] base::Status Validate() const;
  // False under role "ro"; otherwise the capability when it is given, and
  // true when it is not.
  bool CanCreateRepositories() const;
};

// "must be non-empty and have no surrounding whitespace", "must be valid
// UTF-8 and at most 80 characters", "must not contain control characters".
[[nodiscard]] base::Status ValidateServerDisplayName(std::string_view name);

// True for "", "upload_shelf" and "upload_trash".
bool ValidPurpose(std::string_view purpose);

// Reads one document from the first kMaxDocumentBytes of input, refusing
// unknown keys ("decode client view: %w") and anything but white space after
// the object ("client view contains trailing data"), then validates it.
[[nodiscard]] base::Result<View> Decode(std::string_view input);

// Decode of a file. A failure to open it is returned as it is (with its
// errno, so base::IsNotExist tells a missing file from a bad one).
[[nodiscard]] base::Result<View> Load(const std::filesystem::path& path);

// The JSON text of a view: compact (keys in member order, no white space),
// or indented by two blanks and followed by one line feed as the cache file
// holds it.
enum class Layout { kCompact, kIndented };
[[nodiscard]] base::Result<std::string> Encode(const View& view, Layout layout);

// Writes next to the cache file at path when it is newer than the cached
// view; answers whether it was written. No file yet: written. An unreadable
// or invalid cache file fails with its own error and stays. Refused, with
// the file left as it is: another client or realm identity ("client view
// identity changed"), a lower generation ("client view generation
// rollback"), the same generation with other content ("client view
// generation conflicts with cached content"). The same generation with the
// same content is (false, Ok) and writes nothing. The file is replaced
// atomically, owner-only, its folder created owner-only.
[[nodiscard]] base::Result<bool> StoreIfNewer(const std::filesystem::path& path, const View& next);

// The cached view; nullopt (and no error) when the file does not exist.
[[nodiscard]] base::Result<std::optional<View>> CachedOrNone(const std::filesystem::path& path);

// What one synchronisation reads and where it stores.
struct SyncConfig {
  std::string WorkingCopy;       // the server's service working copy; absolute
  std::string RelativeViewPath;  // the document inside the working copy
  std::string CachePath;         // the server's cache file; absolute
};

struct MonitorConfig {
  SyncConfig Sync;
  // Time between cycles; zero or negative means 60 seconds.
  base::Clock::Duration Interval{0};
  // Called on the monitor task after a failed cycle (not once the context
  // has ended).
  std::function<void(const base::Error&)> OnError;
  // Called on the monitor task after every successful cycle, changed or not.
  std::function<void(const View&)> OnSync;
};

// Brings a working copy to the server's newest state. The text is the
// tool's output and is not used here.
class Updater {
 public:
  virtual ~Updater() = default;
  [[nodiscard]] virtual base::Result<std::string> Update(const base::Context& ctx, const std::string& wc) = 0;
};

// Releases a working copy left locked by an interrupted operation. An
// updater that is also a cleaner is asked to clean up when an update fails
// on a locked working copy.
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  [[nodiscard]] virtual base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) = 0;
};

struct SyncResult {
  View view;
  // The view was newer than the cache and was stored.
  bool changed = false;
};

// Updates the service working copy, loads the view from it and offers it to
// the cache. A locked working copy (an error naming "e155004" or asking for
// "svn cleanup") is cleaned up and updated once more when the updater is
// also a Cleaner. Errors: "client view updater is required", "client view
// paths must be absolute", "client view relative path is invalid",
// "update service projection: %w", "release locked service projection: %w",
// "update service projection after cleanup: %w", "load service projection:
// %w", "publish service projection: %w".
[[nodiscard]] base::Result<SyncResult> Sync(const base::Context& ctx, Updater* updater, const SyncConfig& cfg);

// Queue of newly accepted views, room for one.
using ViewQueue = base::BoundedQueue<View>;

// Starts the monitor task (runtime::Go on ctx): one cycle at once, then one
// per interval (ticks missed during a long cycle are not made up), each
// inside the operation admission of ctx. Each view newer than the cache goes
// on the returned queue; the cycle waits, still admitted, until there is
// room or ctx ends. The queue is closed when ctx ends.
std::shared_ptr<ViewQueue> Monitor(const base::Context& ctx, std::shared_ptr<Updater> updater, MonitorConfig cfg);

}  // namespace tavrel::clientview
