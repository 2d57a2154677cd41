// operation.hpp: the durable record of one large-file transfer.
//
// Every upload ("put") and download ("get") is one Operation, kept as
// "<root>/<operation id>/state.json" under the manager root. The record is
// the only state of a transfer that outlives its task: it is validated before
// every write and on every read, replaced whole, and a terminal state is never
// overwritten by another one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::whaleclient {

// The schema every new record gets, and the one of records written by the
// earlier version (still read, and rewritten with that schema unchanged).
inline constexpr std::string_view kOperationSchema = "tavrel.vozuv-operation/v2";
inline constexpr std::string_view kOperationSchemaV1 = "tavrel.vozuv-operation/v1";

// Names inside the manager root and the spool folders.
inline constexpr std::string_view kWhalesFolderName = "whales";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateTempPrefix = ".state-";
inline constexpr std::string_view kStateTempSuffix = ".tmp";
inline constexpr std::string_view kPayloadFileName = "payload.ready";
inline constexpr std::string_view kCaptureTempPrefix = ".capture-";
inline constexpr std::string_view kCaptureTempSuffix = ".tmp";
// The spool folder at the root of a volume other than the manager root's.
inline constexpr std::string_view kSpoolFolderName = ".tavrel-whales";
// Appended to a download's destination (then the operation id, then
// kPartialSuffix) to name its partial file.
inline constexpr std::string_view kPartialInfix = ".tavrel-whale-";
inline constexpr std::string_view kPartialSuffix = ".partial";

// A state file is read no further than this; save refuses a record whose
// bytes would not fit, so it never writes a record it could not read again.
inline constexpr size_t kOperationReadLimit = 1 << 20;
// The largest spool reservation (the largest content).
inline constexpr int64_t kMaxReservedBytes = vozuv::v1::kMaxExpectedSize;

// The state of a record. Any text is carried as written; only the values
// below mean something to the roads.
using OperationState = vozuv::v1::State;
inline constexpr std::string_view kStatePreparing = "preparing";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateTransferring = "transferring";
inline constexpr std::string_view kStateCommitting = "committing";
inline constexpr std::string_view kStatePublished = "published";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateQuoting = "quoting";
inline constexpr std::string_view kStateAwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view kStateMaterializing = "materializing";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateLocal = "local";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// "published", "local" and "cancelled": once stored, only the same state may
// be written again.
bool IsTerminalState(std::string_view state);

// One transfer. JSON members in this order; those marked "omitted" are left
// out when empty or 0 (Identity when absent):
// schema, operation_id, server_id, direction, logical_repo_id, logical_path,
// generation_id, identity (omitted), revision (omitted), confirmation_token
// (omitted), source_path (omitted), spool_root (omitted), spool_volume_id
// (omitted), spool_device_id (omitted), reserved_bytes (omitted),
// destination_path (omitted), partial_path (omitted), state, bytes_have,
// published_revision (omitted), last_error (omitted), created_at, updated_at.
struct Operation {
  std::string Schema = std::string(kOperationSchema);
  std::string OperationID;
  std::string ServerID;
  vozuv::v1::Direction Direction;
  std::string LogicalRepoID;
  std::string LogicalPath;
  std::string GenerationID;
  std::optional<vozuv::v1::Identity> Identity;
  int64_t Revision = 0;
  std::string ConfirmationToken;
  std::string SourcePath;
  std::string SpoolRoot;
  std::string SpoolVolumeID;
  std::string SpoolDeviceID;
  int64_t ReservedBytes = 0;
  std::string DestinationPath;
  std::string PartialPath;
  OperationState State;
  int64_t BytesHave = 0;
  int64_t PublishedRevision = 0;
  std::string LastError;
  // RFC 3339 texts in UTC, kept as written (List orders by the text's bytes).
  std::string CreatedAt;
  std::string UpdatedAt;

  // spool_root cleaned, or the manager root (cleaned) when it is empty
  // (records of schema v1).
  std::filesystem::path effectiveSpoolRoot(const std::filesystem::path& root) const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// The default manager root: the folder "whales" beside the client-profile
// root (clientprofile::DefaultRoot()'s parent joined with "whales").
std::filesystem::path DefaultRoot();

// The record time form: RFC 3339 in UTC with up to nine fraction digits,
// trailing zeros dropped, "Z".
std::string FormatOperationTime(base::WallTime t);

// The exact bytes save writes: the record as JSON indented by two blanks,
// members in the order above, then one line feed.
std::string EncodeOperation(const Operation& op);

// Decodes one state file. strict: unknown members are refused (Get);
// otherwise they are ignored (the terminal-state check of save). Member
// types are checked either way. Only the first JSON value is read; nothing
// after it is examined. Does not validate.
[[nodiscard]] base::Result<Operation> DecodeOperation(std::string_view bytes, bool strict);

// The record rules, in order; the first broken one is returned: "unsupported
// Vozuv operation schema", "invalid Vozuv operation identity", "invalid Vozuv
// logical target", "invalid empty Vozuv generation ID", "invalid Vozuv
// generation ID", "invalid Vozuv operation content identity", "legacy Vozuv
// operation cannot contain a spool binding", "invalid Vozuv spool binding",
// "incomplete Vozuv spool binding", "Vozuv PUT operation has no spool
// binding", "invalid Vozuv operation timestamp".
[[nodiscard]] base::Status validateOperation(const Operation& op);

// True when text parses as a UUID and equals its canonical form.
bool canonicalOperationUUID(std::string_view text);

// A download's partial file: the destination's full path with
// ".tavrel-whale-", the operation id and ".partial" appended.
std::string partialPath(std::string_view destination, std::string_view operation_id);

// The rename step of save: up to 20 rename attempts, 5 ms apart; after 20
// failures the last rename error. rename_fn replaces rename(2) in tests
// (returns 0 or sets errno and returns -1).
[[nodiscard]] base::Status replaceActorState(const std::filesystem::path& temp, const std::filesystem::path& target,
                                             const std::function<int(const char*, const char*)>& rename_fn = {});

// Test seams and side channels of an OperationStore; every member may be
// empty.
struct OperationStoreHooks {
  // The time save writes into updated_at (default: the system clock).
  std::function<base::WallTime()> now;
  // Told about a record folder List skips (default: a warning in the log).
  std::function<void(const base::Error&)> warn;
  // Replaces rename(2) in replaceActorState and in the rename that brings a
  // new record folder into place.
  std::function<int(const char*, const char*)> rename;
};

// The records under one manager root. Reads take no lock: a state file is
// only ever replaced whole. Writes (save) must be serialised by the caller:
// the manager holds its mu across save and its OnChange hook.
class OperationStore {
 public:
  // root: absolute; it is cleaned. Nothing is touched on disk.
  explicit OperationStore(std::filesystem::path root, OperationStoreHooks hooks = {});

  const std::filesystem::path& Root() const { return root_; }

  // "<root>/<id>" and "<root>/<id>/state.json".
  std::filesystem::path recordDir(std::string_view operation_id) const;
  std::filesystem::path statePath(std::string_view operation_id) const;
  // "<effective spool root>/<id>" and "<that>/payload.ready".
  std::filesystem::path spoolOperationDir(const Operation& op) const;
  std::filesystem::path spoolPath(const Operation& op) const;

  // Validates op, refuses to replace a terminal state by another one ("Vozuv
  // terminal state cannot be overwritten"; a stored file that does not decode
  // is overwritten), refuses local paths that are not valid UTF-8 ("Vozuv
  // operation path is not valid UTF-8": JSON would carry another path), sets
  // op.UpdatedAt to now and writes the record
  // atomically, owner-only (0600 file, 0700 folder). A record whose folder
  // does not exist yet is written into a prepared folder ".<id>.tmp" first,
  // which is then renamed into place, so a record folder never appears
  // without its state file. The caller holds the manager's mu and calls
  // OnChange with op after a success, still holding it.
  [[nodiscard]] base::Status save(Operation& op) const;

  // One record: "Vozuv operation ID must be a canonical UUID", the read error
  // (a missing record included: base::IsNotExist), the strict decoding error,
  // or the validation error.
  [[nodiscard]] base::Result<Operation> Get(std::string_view operation_id) const;

  // Every record, ordered by the bytes of created_at (ties in no defined
  // order). The root's read error and the first record that cannot be read
  // fail the whole listing, except: a record folder without a state file
  // (left by a crash of an earlier version before its first write) is
  // skipped and reported to hooks.warn, and the prepared folders of save
  // (".<id>.tmp") are ignored. Files in the root are ignored.
  [[nodiscard]] base::Result<std::vector<Operation>> List() const;

  // Removes an upload's spool folder when it is not the record folder; only
  // an empty folder goes, and a failure is ignored.
  void removeExternalSpoolDir(const Operation& op) const;

 private:
  std::filesystem::path root_;
  OperationStoreHooks hooks_;
};

}  // namespace tavrel::whaleclient
