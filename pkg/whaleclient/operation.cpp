/*
 * Turns transfer records into JSON and back, checks them against one set of rules, and keeps each
 * in its own folder on disk. A save validates the record, looks at what is already stored, stamps
 * the time, encodes, and then replaces the state file through a temporary one; a new record takes
 * a detour through a prepared folder. Reading runs the other way, from bytes through strict
 * decoding to the same validation, and a listing is that read repeated over the folders of the
 * root. The encoder and the decoder must name the same members, because a strict read refuses a
 * member the decoder does not ask for.
 */
#include "pkg/whaleclient/operation.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::whaleclient {

namespace fs = std::filesystem;
namespace json = base::json;
namespace vz = vozuv::v1;

namespace {

constexpr int kStateRenameAttempts = 20;
constexpr auto kStateRenamePause = std::chrono::milliseconds(5);

// Text made of white space alone counts as blank, so an ID of three blanks is refused just like an
// empty one.
bool RecordFieldBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Writes all five members, even empty or zero ones, unlike the optional members of the record
// around it. The names must match those in DecodeRecordIdentity.
json::Value RecordIdentityValue(const vz::Identity& id) {
  json::Value v = json::Value::object();
  v["logical_repo_id"] = id.LogicalRepoID;
  v["logical_path"] = id.LogicalPath;
  v["generation_id"] = id.GenerationID;
  v["expected_size"] = id.ExpectedSize;
  v["sha256"] = id.SHA256;
  return v;
}

// Reads an optional text member into out (absent or null leaves it empty).
base::Status ReadRecordText(json::ObjectReader& r, std::string_view key, std::string& out) {
  auto v = TAVREL_TRY(r.OptionalString(key));
  if (v) out = std::move(*v);
  return base::Ok();
}

// An absent or null member leaves out at the value it already had, so the defaults of Operation
// stand in for members that EncodeOperation omits.
base::Status ReadRecordInt(json::ObjectReader& r, std::string_view key, int64_t& out) {
  auto v = TAVREL_TRY(r.OptionalInt(key));
  if (v) out = *v;
  return base::Ok();
}

base::Result<vz::Identity> DecodeRecordIdentity(const json::Value& v, bool strict) {
  json::ObjectReader r(v, "Vozuv operation identity");
  vz::Identity id;
  TAVREL_TRY(ReadRecordText(r, "logical_repo_id", id.LogicalRepoID));
  TAVREL_TRY(ReadRecordText(r, "logical_path", id.LogicalPath));
  TAVREL_TRY(ReadRecordText(r, "generation_id", id.GenerationID));
  TAVREL_TRY(ReadRecordInt(r, "expected_size", id.ExpectedSize));
  TAVREL_TRY(ReadRecordText(r, "sha256", id.SHA256));
  // Finish comes after the last read: with strict set it refuses members that were not asked for,
  // so a read placed below it would come too late.
  TAVREL_TRY(r.Finish(strict));
  return id;
}

// A prepared record folder: ".<operation id>.tmp" in the root.
std::string PreparedRecordName(std::string_view operation_id) { return base::Sprintf(".%s.tmp", operation_id); }

bool IsPreparedRecordName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The length test leaves at least one character between the dot and the suffix. The name ".tmp"
  // passes the other two tests by itself, and its 4 - 1 - 4 would wrap around in the unsigned
  // arithmetic below.
  if (name.size() <= 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  // For a 36-character UUID the whole name has 41 characters, and 41 - 1 - 4 cuts exactly those 36
  // out again.
  return canonicalOperationUUID(name.substr(1, name.size() - 1 - kSuffix.size()));
}

int RecordSystemRename(const char* from, const char* to) { return ::rename(from, to); }

// Does not follow a symbolic link, so a link to a folder gives false. False alone does not mean
// the path is free: the caller must look at ec to tell a missing path from a failed lookup.
bool RecordFolderExists(const fs::path& p, std::error_code& ec) {
  auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return fs::is_directory(st);
}

// Writes bytes as "<dir>/state.json" through a temporary ".state-*.tmp":
// mode 0600, flushed, closed, owner-only, renamed into place, folder synced.
base::Status WriteRecordStateFile(const fs::path& dir, std::string_view bytes,
                                  const std::function<int(const char*, const char*)>& rename_fn) {
  base::AtomicWriteOptions opts = base::StateFileStyle(std::string(kStateTempPrefix), std::string(kStateTempSuffix));
  // Runs on the temporary file, so the permissions are already narrowed when the content first
  // appears under its final name.
  opts.before_rename = [](const fs::path& temp) { return privatefile::Harden(temp); };
  opts.replace = [&](const fs::path& temp, const fs::path& target) {
    return replaceActorState(temp, target, rename_fn);
  };
  return base::WriteFileAtomic(dir / kStateFileName, bytes, opts);
}

}  // namespace

// "failed" and "paused" are not terminal, so save lets a record in one of them move on to another
// state.
bool IsTerminalState(std::string_view state) {
  return state == kStatePublished || state == kStateLocal || state == kStateCancelled;
}

fs::path Operation::effectiveSpoolRoot(const fs::path& root) const {
  if (SpoolRoot.empty()) return fs::path(base::CleanPath(root.string()));
  return fs::path(base::CleanPath(SpoolRoot));
}

fs::path DefaultRoot() {
  // Cleaned before the parent is taken: parent_path of a path that ends in a slash gives back the
  // same folder, and the result would then lie inside the profile root instead of beside it.
  fs::path profiles(base::CleanPath(clientprofile::DefaultRoot().string()));
  return profiles.parent_path() / kWhalesFolderName;
}

std::string FormatOperationTime(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// Omitting a zero or empty value loses nothing, since DecodeOperation leaves the same default for
// an absent member. It also means that a revision of 0 and no revision are the same thing on disk.
// State and bytes_have are written whatever they hold.
std::string EncodeOperation(const Operation& op) {
  json::Value v = json::Value::object();
  v["schema"] = op.Schema;
  v["operation_id"] = op.OperationID;
  v["server_id"] = op.ServerID;
  v["direction"] = op.Direction;
  v["logical_repo_id"] = op.LogicalRepoID;
  v["logical_path"] = op.LogicalPath;
  v["generation_id"] = op.GenerationID;
  if (op.Identity) v["identity"] = RecordIdentityValue(*op.Identity);
  if (op.Revision != 0) v["revision"] = op.Revision;
  if (!op.ConfirmationToken.empty()) v["confirmation_token"] = op.ConfirmationToken;
  if (!op.SourcePath.empty()) v["source_path"] = op.SourcePath;
  if (!op.SpoolRoot.empty()) v["spool_root"] = op.SpoolRoot;
  if (!op.SpoolVolumeID.empty()) v["spool_volume_id"] = op.SpoolVolumeID;
  if (!op.SpoolDeviceID.empty()) v["spool_device_id"] = op.SpoolDeviceID;
  if (op.ReservedBytes != 0) v["reserved_bytes"] = op.ReservedBytes;
  if (!op.DestinationPath.empty()) v["destination_path"] = op.DestinationPath;
  if (!op.PartialPath.empty()) v["partial_path"] = op.PartialPath;
  v["state"] = op.State;
  v["bytes_have"] = op.BytesHave;
  if (op.PublishedRevision != 0) v["published_revision"] = op.PublishedRevision;
  if (!op.LastError.empty()) v["last_error"] = op.LastError;
  v["created_at"] = op.CreatedAt;
  v["updated_at"] = op.UpdatedAt;
  return json::Encode(v, {.indent = 2, .trailing_newline = true});
}

base::Result<Operation> DecodeOperation(std::string_view bytes, bool strict) {
  auto v = TAVREL_TRY(json::Decode(bytes, {.max_bytes = kOperationReadLimit, .allow_trailing = true}));
  json::ObjectReader r(v, "Vozuv operation");
  Operation op;
  // A fresh Operation starts with the current schema. Without this clear, a file lacking the
  // schema member would pass for a current record; now its schema stays empty and
  // validateOperation refuses it.
  op.Schema.clear();
  TAVREL_TRY(ReadRecordText(r, "schema", op.Schema));
  TAVREL_TRY(ReadRecordText(r, "operation_id", op.OperationID));
  TAVREL_TRY(ReadRecordText(r, "server_id", op.ServerID));
  TAVREL_TRY(ReadRecordText(r, "direction", op.Direction));
  TAVREL_TRY(ReadRecordText(r, "logical_repo_id", op.LogicalRepoID));
  TAVREL_TRY(ReadRecordText(r, "logical_path", op.LogicalPath));
  TAVREL_TRY(ReadRecordText(r, "generation_id", op.GenerationID));
  const json::Value* identity = TAVREL_TRY(r.OptionalObject("identity"));
  // Absent and empty differ here: no member leaves Identity unset, while an empty object sets an
  // Identity with blank fields, which validateOperation then refuses because they do not match the
  // record's own.
  if (identity) op.Identity = TAVREL_TRY(DecodeRecordIdentity(*identity, strict));
  TAVREL_TRY(ReadRecordInt(r, "revision", op.Revision));
  TAVREL_TRY(ReadRecordText(r, "confirmation_token", op.ConfirmationToken));
  TAVREL_TRY(ReadRecordText(r, "source_path", op.SourcePath));
  TAVREL_TRY(ReadRecordText(r, "spool_root", op.SpoolRoot));
  TAVREL_TRY(ReadRecordText(r, "spool_volume_id", op.SpoolVolumeID));
  TAVREL_TRY(ReadRecordText(r, "spool_device_id", op.SpoolDeviceID));
  TAVREL_TRY(ReadRecordInt(r, "reserved_bytes", op.ReservedBytes));
  TAVREL_TRY(ReadRecordText(r, "destination_path", op.DestinationPath));
  TAVREL_TRY(ReadRecordText(r, "partial_path", op.PartialPath));
  TAVREL_TRY(ReadRecordText(r, "state", op.State));
  TAVREL_TRY(ReadRecordInt(r, "bytes_have", op.BytesHave));
  TAVREL_TRY(ReadRecordInt(r, "published_revision", op.PublishedRevision));
  TAVREL_TRY(ReadRecordText(r, "last_error", op.LastError));
  TAVREL_TRY(ReadRecordText(r, "created_at", op.CreatedAt));
  TAVREL_TRY(ReadRecordText(r, "updated_at", op.UpdatedAt));
  TAVREL_TRY(r.Finish(strict));
  return op;
}

bool canonicalOperationUUID(std::string_view text) {
  auto id = base::Uuid::Parse(text);
  // Comparing with the printed form admits one spelling per UUID. The text serves as a folder
  // name, so two spellings of one ID would otherwise lead to two records.
  return id && id->String() == text;
}

// Called by save before anything is written and by Get after decoding, so a rule tightened here
// also makes records already on disk unreadable, and one such record fails the whole List.
base::Status validateOperation(const Operation& op) {
  if (op.Schema != kOperationSchema && op.Schema != kOperationSchemaV1) {
    return base::Fail("unsupported Vozuv operation schema");
  }
  if (!canonicalOperationUUID(op.OperationID) || RecordFieldBlank(op.ServerID)) {
    return base::Fail("invalid Vozuv operation identity");
  }
  if (!canonicalOperationUUID(op.LogicalRepoID) || !vz::ValidateLogicalPath(op.LogicalPath)) {
    return base::Fail("invalid Vozuv logical target");
  }
  if (op.GenerationID.empty()) {
    // A download may lack its generation ID only while it has no identity and is quoting, failed
    // or cancelled. A "get" in "quoting" with both missing passes; the same record in "paused"
    // does not, nor does any "put".
    bool waiting_for_identity = op.Direction == vz::kDirectionGet && !op.Identity &&
                                (op.State == kStateQuoting || op.State == kStateFailed || op.State == kStateCancelled);
    if (!waiting_for_identity) return base::Fail("invalid empty Vozuv generation ID");
  } else if (!canonicalOperationUUID(op.GenerationID)) {
    return base::Fail("invalid Vozuv generation ID");
  }
  if (op.Identity) {
    const vz::Identity& id = *op.Identity;
    // The identity repeats three fields of the record. They must agree, or the record would
    // describe one target outside and another inside.
    if (id.LogicalRepoID != op.LogicalRepoID || id.LogicalPath != op.LogicalPath ||
        id.GenerationID != op.GenerationID || !vz::Validate(id)) {
      return base::Fail("invalid Vozuv operation content identity");
    }
  }
  // Three cases follow. A v1 record may carry no spool field at all. A v2 record with a spool root
  // must be an upload with an absolute root, both IDs and a reservation from 1 to
  // kMaxReservedBytes. A v2 record without one must have the other three fields empty and cannot
  // be an upload. So a v2 "get" with nothing set passes, while a v2 "put" with a root and 0
  // reserved bytes fails.
  bool no_binding = op.SpoolVolumeID.empty() && op.SpoolDeviceID.empty() && op.ReservedBytes == 0;
  if (op.Schema == kOperationSchemaV1) {
    if (!op.SpoolRoot.empty() || !no_binding) {
      return base::Fail("legacy Vozuv operation cannot contain a spool binding");
    }
  } else if (!op.SpoolRoot.empty()) {
    if (op.Direction != vz::kDirectionPut || !base::IsAbsPath(op.SpoolRoot) || RecordFieldBlank(op.SpoolVolumeID) ||
        RecordFieldBlank(op.SpoolDeviceID) || op.ReservedBytes < 1 || op.ReservedBytes > kMaxReservedBytes) {
      return base::Fail("invalid Vozuv spool binding");
    }
  } else {
    if (!no_binding) return base::Fail("incomplete Vozuv spool binding");
    if (op.Direction == vz::kDirectionPut) return base::Fail("Vozuv PUT operation has no spool binding");
  }
  // UpdatedAt is not checked, since save fills it in only after this validation and a new record
  // may still have it empty.
  if (!base::ParseRFC3339(op.CreatedAt)) return base::Fail("invalid Vozuv operation timestamp");
  return base::Ok();
}

// The operation ID in the name keeps two downloads to the same destination from sharing one
// partial file.
std::string partialPath(std::string_view destination, std::string_view operation_id) {
  return base::Sprintf("%s%s%s%s", destination, kPartialInfix, operation_id, kPartialSuffix);
}

base::Status replaceActorState(const fs::path& temp, const fs::path& target,
                               const std::function<int(const char*, const char*)>& rename_fn) {
  // The choice yields a temporary function object, a copy when a hook is given; binding it to a
  // const reference keeps it alive until the end of the method.
  const auto& rename = rename_fn ? rename_fn : std::function<int(const char*, const char*)>(RecordSystemRename);
  int code = 0;
  for (int attempt = 1; attempt <= kStateRenameAttempts; ++attempt) {
    // Cleared so that a replacement that fails without setting errno is not judged by a code left
    // from an earlier call. The code is then 0, which ends the loop.
    errno = 0;
    if (rename(temp.c_str(), target.c_str()) == 0) return base::Ok();
    // Copied at once, because the pause and the building of the error text may change errno.
    code = errno;
    // Only a rename another program holds up is worth waiting for; any
    // other failure stays a failure.
    if (code != EBUSY && code != ETXTBSY && code != EACCES) break;
    // No pause follows the last attempt, so 20 attempts have 19 pauses, about 95 ms of waiting in
    // all. The calling thread is blocked for that time, along with any lock its caller holds.
    if (attempt < kStateRenameAttempts) std::this_thread::sleep_for(kStateRenamePause);
  }
  return base::Fail(base::ErrnoError("rename", temp.string() + " -> " + target.string(), code));
}

OperationStore::OperationStore(fs::path root, OperationStoreHooks hooks)
    : root_(base::CleanPath(root.string())), hooks_(std::move(hooks)) {}

// Joins the ID unchecked. Get and save make sure it is a canonical UUID first; an absolute path
// given as the ID would replace root_ in the join.
fs::path OperationStore::recordDir(std::string_view operation_id) const { return root_ / std::string(operation_id); }

fs::path OperationStore::statePath(std::string_view operation_id) const {
  return recordDir(operation_id) / kStateFileName;
}

// With no spool root in the record this is the record folder itself, and the payload then lies
// beside state.json.
fs::path OperationStore::spoolOperationDir(const Operation& op) const {
  return op.effectiveSpoolRoot(root_) / op.OperationID;
}

fs::path OperationStore::spoolPath(const Operation& op) const { return spoolOperationDir(op) / kPayloadFileName; }

// Every refusal comes before UpdatedAt is set and before the disk is changed, so a refused record
// leaves both op and the stored file as they were. Once the time is set, op keeps it even if the
// write fails.
base::Status OperationStore::save(Operation& op) const {
  TAVREL_TRY(validateOperation(op));
  const fs::path dir = recordDir(op.OperationID);
  const fs::path state = dir / kStateFileName;

  // Asks for one byte more than the limit, 1048577 instead of 1048576, so that a file of exactly
  // the limit can be told from a longer one. A longer one is treated like a file that does not
  // decode.
  auto current = base::ReadFilePrefix(state, kOperationReadLimit + 1);
  if (!current) {
    // A missing file means there is no earlier state. Any other read error stops the save, because
    // a terminal state might be there unseen.
    if (!base::IsNotExist(current.error())) return base::Fail(current.error());
  } else if (current->size() <= kOperationReadLimit) {
    // A file that does not decode holds no state to protect: it is replaced.
    auto stored = DecodeOperation(*current, /*strict=*/false);
    // Only a change of state is refused: "published" over "published" may still update other
    // fields, while "paused" over "published" fails. The decoding above is lenient so that an
    // unknown member does not strip a finished record of this protection.
    if (stored && IsTerminalState(stored->State) && stored->State != op.State) {
      return base::Fail("Vozuv terminal state cannot be overwritten");
    }
  }

  // The record's JSON turns bytes that are not UTF-8 into U+FFFD; a path
  // like that would name another file once read back.
  for (const std::string* path : {&op.SourcePath, &op.SpoolRoot, &op.DestinationPath, &op.PartialPath}) {
    if (!base::ValidUTF8(*path)) return base::Fail("Vozuv operation path is not valid UTF-8");
  }

  op.UpdatedAt = FormatOperationTime(hooks_.now ? hooks_.now() : base::WallTime(std::chrono::system_clock::now()));
  const std::string bytes = EncodeOperation(op);
  if (bytes.size() > kOperationReadLimit) {
    return base::Fail(base::Sprintf("Vozuv operation record exceeds %d bytes", kOperationReadLimit));
  }

  std::error_code ec;
  // For an existing record only the state file is swapped, never the folder, since the folder may
  // also hold the payload.
  if (RecordFolderExists(dir, ec)) {
    TAVREL_TRY(privatefile::EnsureDir(dir));
    return WriteRecordStateFile(dir, bytes, hooks_.rename);
  }
  // A missing folder is the normal case for a new record; other lookup errors end the save here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::ErrnoError("stat", dir.string(), ec.value()));
  }

  // A new record: its folder is made complete under a prepared name and
  // renamed into place, so a crash never leaves a record folder without its
  // state file.
  TAVREL_TRY(privatefile::EnsureDir(root_));
  // Lies in the same root as the final folder, so the last step is a plain rename within one
  // directory. The leading dot and the suffix let List recognise and pass over it.
  const fs::path prepared = root_ / PreparedRecordName(op.OperationID);
  fs::remove_all(prepared, ec);  // what a crash left of an earlier attempt
  if (ec) return base::Fail(base::ErrnoError("remove", prepared.string(), ec.value()));
  // Removes the prepared folder on each early return below. Its own errors are dropped, so the
  // caller sees the one that ended the save.
  struct Cleanup {
    fs::path path;
    bool armed = true;
    ~Cleanup() {
      std::error_code ignored;
      if (armed) fs::remove_all(path, ignored);
    }
  } cleanup{prepared};
  TAVREL_TRY(privatefile::EnsureDir(prepared));
  TAVREL_TRY(WriteRecordStateFile(prepared, bytes, hooks_.rename));
  const auto& rename = hooks_.rename ? hooks_.rename : std::function<int(const char*, const char*)>(RecordSystemRename);
  errno = 0;
  // Tried once, without the waiting loop of replaceActorState.
  if (rename(prepared.c_str(), dir.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", prepared.string() + " -> " + dir.string(), errno));
  }
  // The prepared name no longer exists after the rename, so there is nothing left to clean up.
  cleanup.armed = false;
  // Flushes the root so that the new folder's name survives a crash. If this fails, save reports
  // an error although the record is already in place and visible to List.
  return base::SyncDir(root_);
}

base::Result<Operation> OperationStore::Get(std::string_view operation_id) const {
  // Checked before the path is built, so text with slashes or dots never reaches the file system.
  if (!canonicalOperationUUID(operation_id)) return base::Fail("Vozuv operation ID must be a canonical UUID");
  const fs::path path = statePath(operation_id);
  auto bytes = TAVREL_TRY(base::ReadFileLimited(path, kOperationReadLimit));
  auto op = DecodeOperation(bytes, /*strict=*/true);
  if (!op) return base::Fail(base::Errorf("decode %s: %w", path.string(), op.error()));
  TAVREL_TRY(validateOperation(*op));
  return op;
}

base::Result<std::vector<Operation>> OperationStore::List() const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return base::Fail(base::ErrnoError("open", root_.string(), ec.value()));
  std::vector<Operation> out;
  // A failed increment turns the iterator into the end iterator, which ends the loop quietly; the
  // test of ec after the loop is what reports it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, hence the second test: a link to a folder is passed over. The
    // separate type_ec keeps a failed type lookup, which just skips the entry, out of the loop's
    // own error.
    bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (!is_dir) continue;
    const std::string name = it->path().filename().string();
    if (IsPreparedRecordName(name)) continue;  // a new record still being made, or what a crash left of one
    auto op = Get(name);
    if (!op) {
      // Both conditions are needed. A folder whose name is not a canonical UUID also makes Get
      // fail, but that error ends the listing, as does a record that exists and cannot be decoded
      // or validated.
      if (canonicalOperationUUID(name) && base::IsNotExist(op.error())) {
        auto warning =
            base::Errorf("skip Vozuv operation folder %s without a record: %w", it->path().string(), op.error());
        if (hooks_.warn) {
          hooks_.warn(warning);
        } else {
          talk::With("vozuv").Warnf("%v", warning);
        }
        continue;
      }
      return base::Fail(op.error());
    }
    out.push_back(std::move(*op));
  }
  if (ec) return base::Fail(base::ErrnoError("read", root_.string(), ec.value()));
  std::stable_sort(out.begin(), out.end(),
                   [](const Operation& a, const Operation& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

void OperationStore::removeExternalSpoolDir(const Operation& op) const {
  const std::string spool = base::CleanPath(spoolOperationDir(op).string());
  const std::string record = base::CleanPath(recordDir(op.OperationID).string());
  // When the two are the same, the folder holds state.json and belongs to the record. Otherwise
  // the payload must be gone before this call for the folder to disappear, since rmdir leaves a
  // folder with content alone.
  if (spool == record) return;
  ::rmdir(spool.c_str());
}

}  // namespace tavrel::whaleclient
