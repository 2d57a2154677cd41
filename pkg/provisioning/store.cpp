// store.cpp: the operation records, their validation and state machine.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/provisioning/detail.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning {

namespace json = base::json;
namespace v1 = control::v1;

namespace {

// ValidateOperation accepts a state only when it is listed here, on reading as well as on writing.
// A new state constant must be added too, or no record in that state can be saved.
constexpr std::string_view kStates[] = {
    kStateLocalValidated,
    kStateStoragePreflightRequested,
    kStateStorageApproved,
    kStateStoragePreflightFailed,
    kStateProvisioningRequested,
    kStateRepositoryReady,
    kStateRepositoryRequestFailed,
    kStateInitialCommitInProgress,
    kStateInitialSnapshotPublished,
    kStateInitialCommitFailed,
    kStateActive,
    kStateAbandoned,
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool KnownState(std::string_view s) {
  return std::find(std::begin(kStates), std::end(kStates), s) != std::end(kStates);
}

bool KnownRequestType(std::string_view t) {
  return OneOf(t, {v1::kStoragePreflight, v1::kCreateRepository, v1::kInitialCommit});
}

bool KnownRequestStatus(std::string_view s) { return OneOf(s, {kRequestPending, kRequestOK, kRequestError}); }

base::Error InvalidTransition(std::string_view from, std::string_view to) {
  return base::Errorf("invalid provisioning transition %s -> %s", from, to);
}

// The one spelling an identifier has in file names and tables, so that the
// canonical identifiers a server echoes find the record they answer.
base::Result<std::string> Canonical(std::string_view id) {
  // Parsing and printing again maps every accepted spelling of a UUID to one text; anything else
  // is an error for the caller to word.
  auto parsed = TAVREL_TRY(base::Uuid::Parse(id));
  return parsed.String();
}

// The table key a request identifier is stored under (the text itself when it
// is not a UUID, so that a malformed identifier never matches a record).
std::string RequestKey(std::string_view id) {
  // The fallback finds nothing because ValidateOperation refuses a record with a table key that is
  // not a UUID.
  auto c = Canonical(id);
  return c ? *c : std::string(id);
}

// Serves both the stored record and the text that is digested for a server's answer. Changing its
// shape would change the digests of failed answers, and a resend of one already applied would then
// be refused as conflicting.
json::Value EncodeErrorBody(const v1::ErrorBody& e) {
  json::Value v = json::Value::object();
  v["code"] = e.Code;
  v["message"] = e.Message;
  if (!e.Details.empty()) {
    json::Value d = json::Value::object();
    for (const auto& [k, val] : e.Details) d[k] = val;
    v["details"] = std::move(d);
  }
  return v;
}

// Every field of a record must be written here and read in DecodeValue. mutate compares encodings
// to detect a change and Clone copies through this form, so a field left out would neither be
// saved nor handed back to the caller.
json::Value EncodeValue(const Operation& op) {
  json::Value v = json::Value::object();
  v["schema"] = op.Schema;
  v["operation_id"] = op.OperationID;
  v["client_id"] = op.ClientID;
  v["local_path"] = op.LocalPath;
  v["name"] = op.Name;
  v["state"] = op.State;
  if (!op.RepoID.empty()) v["repo_id"] = op.RepoID;
  if (!op.RepoURL.empty()) v["repo_url"] = op.RepoURL;
  if (op.Revision != 0) v["revision"] = op.Revision;
  if (op.Paths != 0) v["paths"] = op.Paths;
  if (op.SnapshotBytes != 0) v["snapshot_bytes"] = op.SnapshotBytes;
  if (op.SnapshotPaths != 0) v["snapshot_paths"] = op.SnapshotPaths;
  if (!op.Requests.empty()) {
    json::Value reqs = json::Value::object();
    for (const auto& [id, r] : op.Requests) {
      json::Value rv = json::Value::object();
      rv["type"] = r.Type;
      rv["status"] = r.Status;
      if (!r.ResultDigest.empty()) rv["result_digest"] = r.ResultDigest;
      if (r.Error) rv["error"] = EncodeErrorBody(*r.Error);
      reqs[id] = std::move(rv);
    }
    v["requests"] = std::move(reqs);
  }
  v["created_at"] = op.CreatedAt;
  v["updated_at"] = op.UpdatedAt;
  if (op.Archive) {
    const ArchiveImport& a = *op.Archive;
    json::Value av = json::Value::object();
    av["source"] = a.Source;
    av["target"] = a.Target;
    av["size"] = a.Size;
    av["modified"] = a.Modified;
    if (!a.Digest.empty()) av["digest"] = a.Digest;
    if (!a.LoadedUUID.empty()) av["loaded_uuid"] = a.LoadedUUID;
    if (a.Completed) av["completed"] = true;
    v["archive"] = std::move(av);
  }
  return v;
}

// An absent text reads as empty, the counterpart of leaving empty fields out when encoding.
// Whether a field may be empty is decided later by ValidateOperation.
base::Result<std::string> Str(json::ObjectReader& r, std::string_view key) {
  auto s = TAVREL_TRY(r.OptionalString(key));
  return s.value_or("");
}

base::Result<int64_t> Int(json::ObjectReader& r, std::string_view key) {
  auto n = TAVREL_TRY(r.OptionalInt(key));
  return n.value_or(0);
}

base::Result<v1::ErrorBody> DecodeErrorBody(const json::Value& v) {
  json::ObjectReader r(v, "provisioning request error");
  v1::ErrorBody e;
  e.Code = TAVREL_TRY(Str(r, "code"));
  e.Message = TAVREL_TRY(Str(r, "message"));
  const json::Value* details = TAVREL_TRY(r.OptionalObject("details"));
  if (details) {
    for (const auto& [k, val] : details->items()) {
      // A null detail is dropped as if absent, while a number, list or object is refused, since
      // details are held as plain text.
      if (val.is_null()) continue;
      if (!val.is_string())
        return base::Fail(base::Errorf("provisioning request error: detail %q must be a string", k));
      e.Details[k] = val.get<std::string>();
    }
  }
  return e;
}

base::Result<RequestRecord> DecodeRequest(const std::string& id, const json::Value& v) {
  RequestRecord rec;
  // A null entry gives a record with an empty type, which ValidateOperation then refuses, so it
  // does not pass as a request.
  if (v.is_null()) return rec;
  json::ObjectReader r(v, base::Sprintf("provisioning request %s", id));
  rec.Type = TAVREL_TRY(Str(r, "type"));
  rec.Status = TAVREL_TRY(Str(r, "status"));
  rec.ResultDigest = TAVREL_TRY(Str(r, "result_digest"));
  const json::Value* err = TAVREL_TRY(r.OptionalObject("error"));
  if (err) rec.Error = TAVREL_TRY(DecodeErrorBody(*err));
  return rec;
}

base::Result<ArchiveImport> DecodeArchive(const json::Value& v) {
  json::ObjectReader r(v, "provisioning archive");
  ArchiveImport a;
  a.Source = TAVREL_TRY(Str(r, "source"));
  a.Target = TAVREL_TRY(Str(r, "target"));
  a.Size = TAVREL_TRY(Int(r, "size"));
  a.Modified = TAVREL_TRY(Str(r, "modified"));
  a.Digest = TAVREL_TRY(Str(r, "digest"));
  a.LoadedUUID = TAVREL_TRY(Str(r, "loaded_uuid"));
  auto completed = TAVREL_TRY(r.OptionalBool("completed"));
  a.Completed = completed.value_or(false);
  return a;
}

// Turns JSON into a record without judging it: a missing schema or state simply comes out empty.
// Code that reads from disk must run ValidateOperation afterwards, as loadLocked does.
base::Result<Operation> DecodeValue(const json::Value& v) {
  json::ObjectReader r(v, "provisioning operation");
  Operation op;
  op.Schema = TAVREL_TRY(Str(r, "schema"));
  op.OperationID = TAVREL_TRY(Str(r, "operation_id"));
  op.ClientID = TAVREL_TRY(Str(r, "client_id"));
  op.LocalPath = TAVREL_TRY(Str(r, "local_path"));
  op.Name = TAVREL_TRY(Str(r, "name"));
  op.State = TAVREL_TRY(Str(r, "state"));
  op.RepoID = TAVREL_TRY(Str(r, "repo_id"));
  op.RepoURL = TAVREL_TRY(Str(r, "repo_url"));
  op.Revision = TAVREL_TRY(Int(r, "revision"));
  op.Paths = TAVREL_TRY(Int(r, "paths"));
  op.SnapshotBytes = TAVREL_TRY(Int(r, "snapshot_bytes"));
  op.SnapshotPaths = TAVREL_TRY(Int(r, "snapshot_paths"));
  const json::Value* reqs = TAVREL_TRY(r.OptionalObject("requests"));
  if (reqs) {
    for (const auto& [id, rv] : reqs->items()) op.Requests[id] = TAVREL_TRY(DecodeRequest(id, rv));
  }
  op.CreatedAt = TAVREL_TRY(Str(r, "created_at"));
  op.UpdatedAt = TAVREL_TRY(Str(r, "updated_at"));
  const json::Value* archive = TAVREL_TRY(r.OptionalObject("archive"));
  if (archive) op.Archive = TAVREL_TRY(DecodeArchive(*archive));
  return op;
}

// An independent copy made through the byte form, as every record handed
// out is.
Operation Clone(const Operation& op) {
  auto v = DecodeValue(EncodeValue(op));
  // Should the round trip fail, the caller gets an ordinary copy instead of an error.
  return v ? std::move(*v) : op;
}

std::string JSONString(std::string_view s) { return json::Encode(json::Value(std::string(s))); }

}  // namespace

namespace detail {

// This text is both the content of the file and the yardstick by which mutate decides whether
// anything changed, so equal records must always encode to equal bytes.
std::string EncodeOperation(const Operation& op) {
  return json::Encode(EncodeValue(op), {.indent = 2, .trailing_newline = true});
}

base::Result<Operation> DecodeOperation(std::string_view bytes) {
  // The decoder's size limit is lifted here because loadLocked has already bounded the read to
  // kMaxOperationBytes, which is 1,048,576 bytes.
  auto v = TAVREL_TRY(json::Decode(bytes, {.max_bytes = SIZE_MAX}));
  return DecodeValue(v);
}

// The members are appended by hand in a fixed order because the digest is taken over exactly these
// bytes. Reordering them, or changing the escaping, would make stored digests disagree with a
// resend of the same answer. The completion time is part of the text, so an answer repeated with
// another time counts as a different one.
base::Result<std::string> CompactResultText(const control::v1::Result& result) {
  std::string out = "{";
  out += "\"schema\":" + JSONString(result.Schema);
  out += ",\"operation_id\":" + JSONString(result.OperationID);
  out += ",\"request_id\":" + JSONString(result.RequestID);
  out += ",\"type\":" + JSONString(result.Type);
  out += ",\"status\":" + JSONString(result.Status);
  out += ",\"completed_at\":" + JSONString(result.CompletedAt);
  // Without a payload the member is left out entirely. With one, only the layout is normalised:
  // {"n": 1.0} becomes {"n":1.0} and not {"n":1}.
  if (!result.Result.empty()) {
    // Reformat keeps every number as the server wrote it, as a raw message
    // is re-emitted.
    auto compact = json::Reformat(result.Result, {.indent = -1, .escape_html = true});
    if (!compact) return base::Fail(base::Errorf("encode control result: %w", compact.error()));
    out += ",\"result\":" + *compact;
  }
  if (result.Error) out += ",\"error\":" + json::Encode(EncodeErrorBody(*result.Error));
  out += "}";
  return out;
}

base::Result<std::string> ResultDigest(const control::v1::Result& result) {
  auto text = TAVREL_TRY(CompactResultText(result));
  return base::Sha256Hex(text);
}

}  // namespace detail

// Runs after each load and before each save, so a record that breaks a rule is neither handed out
// nor written. A new rule here therefore also applies to files that already exist, and one failing
// record makes List fail.
base::Status ValidateOperation(const Operation& op) {
  // The schema comes first so that a record of another layout is reported as such and not as a
  // puzzling field error.
  if (op.Schema != kSchema) return base::Fail(base::Errorf("unsupported provisioning schema %q", op.Schema));
  if (auto id = base::Uuid::Parse(op.OperationID); !id) {
    return base::Fail(base::Errorf("invalid operation_id: %w", id.error()));
  }
  if (op.ClientID.empty() || op.Name.empty() || !base::IsAbsPath(op.LocalPath)) {
    return base::Fail("invalid provisioning identity or path");
  }
  if (op.Archive) {
    const ArchiveImport& a = *op.Archive;
    // An empty archive is not allowed, hence a size above zero. An import cannot be completed
    // before the UUID of the loaded repository is known, so Completed without LoadedUUID is
    // refused.
    if (!base::IsAbsPath(a.Source) || !base::IsAbsPath(a.Target) || a.Size <= 0 || a.Modified.empty() ||
        (a.Completed && a.LoadedUUID.empty())) {
      return base::Fail("invalid archive import state");
    }
    if (!a.LoadedUUID.empty() && !base::Uuid::Parse(a.LoadedUUID)) return base::Fail("invalid loaded archive UUID");
  }
  if (!KnownState(op.State)) return base::Fail(base::Errorf("unsupported provisioning state %q", op.State));
  // These states lie behind a successful CREATE_REPOSITORY answer, which supplies both the
  // identifier and the URL. Abandoned belongs here because only an operation with an identified
  // repository can be abandoned.
  if (OneOf(op.State, {kStateRepositoryReady, kStateInitialCommitInProgress, kStateInitialSnapshotPublished,
                       kStateInitialCommitFailed, kStateActive, kStateAbandoned}) &&
      (op.RepoID.empty() || op.RepoURL.empty())) {
    return base::Fail(base::Errorf("state %s requires repository identity", op.State));
  }
  if (OneOf(op.State, {kStateInitialSnapshotPublished, kStateActive})) {
    if (op.Revision < 0) return base::Fail(base::Errorf("state %s requires published revision", op.State));
    // Revision zero stands for an empty import. Revision 0 with 0 paths passes, revision 0 with 3
    // paths is refused, and revision 1 with 0 paths passes.
    if (op.Revision == 0 && op.Paths != 0) {
      return base::Fail(base::Errorf("state %s has non-empty revision-zero snapshot", op.State));
    }
  }
  for (const auto& [id, r] : op.Requests) {
    if (!base::Uuid::Parse(id)) return base::Fail(base::Errorf("invalid stored request_id %q", id));
    if (!KnownRequestType(r.Type)) return base::Fail(base::Errorf("invalid stored request type %q", r.Type));
    if (!KnownRequestStatus(r.Status)) return base::Fail(base::Errorf("invalid stored request status %q", r.Status));
  }
  return base::Ok();
}

Store::Store(std::filesystem::path root, std::shared_ptr<base::Clock> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

base::Result<std::shared_ptr<Store>> Store::New(const std::filesystem::path& root, std::shared_ptr<base::Clock> clock) {
  if (!base::IsAbsPath(root.native())) return base::Fail("provisioning store root must be absolute");
  std::filesystem::path clean = base::CleanPath(root.native());
  if (auto st = privatefile::EnsureDir(clean); !st) {
    return base::Fail(base::Errorf("create provisioning store: %w", st.error()));
  }
  if (!clock) clock = base::Clock::Real();
  // The constructor is private, which rules out make_shared; the object is created directly and
  // handed to the pointer.
  return std::shared_ptr<Store>(new Store(std::move(clean), std::move(clock)));
}

std::string Store::nowText() const { return base::FormatRFC3339Nano(clock_->WallNow()); }

// The caller must hold mu_. Since the mutex is not recursive, code that already holds it calls
// this and not Get, which would lock again.
base::Result<Operation> Store::loadLocked(const std::string& operation_id) const {
  // The identifier becomes a file name, so it is parsed first and only its canonical spelling
  // reaches the path. Two spellings of one UUID thus open the same file.
  auto id = Canonical(operation_id);
  if (!id) return base::Fail(base::Errorf("invalid operation_id: %w", id.error()));
  // A read error is passed on unchanged, which lets CreateValidated and the callers of Get
  // recognise a missing record with IsNotExist.
  auto bytes = TAVREL_TRY(base::ReadFileLimited(root_ / (*id + ".json"), kMaxOperationBytes));
  auto op = detail::DecodeOperation(bytes);
  if (!op) return base::Fail(base::Errorf("decode provisioning operation: %w", op.error()));
  TAVREL_TRY(ValidateOperation(*op));
  return std::move(*op);
}

base::Status Store::saveLocked(const Operation& op) const {
  // Validation comes before any disk access, so a refused change leaves the previous file as it
  // was.
  TAVREL_TRY(ValidateOperation(op));
  const std::string bytes = detail::EncodeOperation(op);
  auto id = TAVREL_TRY(Canonical(op.OperationID));
  const std::string file = id + ".json";
  const std::filesystem::path target = root_ / file;
  // Leftovers of an interrupted write end in ".tmp" and are never taken for
  // records.
  base::AtomicWriteOptions opts = base::StateFileStyle(file + ".");
  return base::WriteFileAtomic(target, bytes, opts);
}

// The one way an existing record is changed in this file. The lock is held from the read to the
// write, so two changes made through the same Store cannot overwrite each other. The change works
// on a local record: when it returns an error, whatever it had already altered is discarded and
// the file stays untouched.
base::Result<Operation> Store::mutate(const std::string& operation_id, const Change& change) {
  std::lock_guard lock(mu_);
  auto op = TAVREL_TRY(loadLocked(operation_id));
  const std::string before = detail::EncodeOperation(op);
  TAVREL_TRY(change(op));
  // A repeated call that alters nothing ends here, without a write and with the old updated_at.
  // The stamp must be set after this comparison, or every call would look like a change.
  if (detail::EncodeOperation(op) == before) return Clone(op);
  op.UpdatedAt = nowText();
  TAVREL_TRY(saveLocked(op));
  return Clone(op);
}

base::Result<Operation> Store::Get(const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  auto op = TAVREL_TRY(loadLocked(operation_id));
  return Clone(op);
}

base::Result<std::vector<Operation>> Store::List() const {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> names;
  std::filesystem::directory_iterator it(root_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // The link itself is examined, not its target, so a link to a directory is not marked as a
    // directory here.
    const bool dir = it->symlink_status(tec).type() == std::filesystem::file_type::directory;
    names.emplace_back(it->path().filename().native(), dir);
  }
  if (ec) return base::Fail(base::ErrnoError("read provisioning store " + root_.native(), ec.value()));
  // Directory order is arbitrary; sorting the names makes the first failing record, and so the
  // reported error, the same on every run.
  std::sort(names.begin(), names.end());
  std::vector<Operation> ops;
  for (const auto& [name, dir] : names) {
    // Skips the archives folder and the leftovers of interrupted writes, whose names do not end in
    // ".json".
    if (dir || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    auto op = loadLocked(id);
    // One unreadable record fails the whole listing instead of being left out, so a caller never
    // takes a partial list for a complete one.
    if (!op) return base::Fail(base::Errorf("load provisioning operation %s: %w", id, op.error()));
    ops.push_back(Clone(*op));
  }
  // Records created at the same instant are ordered by their identifier, which keeps the result
  // stable between calls.
  std::stable_sort(ops.begin(), ops.end(), [](const Operation& a, const Operation& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.OperationID < b.OperationID;
  });
  return ops;
}

base::Result<Operation> Store::CreateValidated(const std::string& operation_id, const std::string& client_id,
                                               const std::string& local_path, const std::string& name,
                                               int64_t snapshot_bytes, int64_t snapshot_paths,
                                               const std::optional<ArchiveImport>& archive) {
  std::lock_guard lock(mu_);
  auto id = Canonical(operation_id);
  if (!id) return base::Fail(base::Errorf("operation_id must be UUID: %w", id.error()));
  // Blanks are trimmed before the comparison with a stored record, so " docs " and "docs" name the
  // same request and a repeat is not refused for its spacing.
  const std::string client(base::TrimSpace(client_id));
  const std::string repo_name(base::TrimSpace(name));
  if (client.empty() || repo_name.empty()) return base::Fail("client_id and name are required");
  if (!base::IsAbsPath(local_path)) return base::Fail("local_path must be absolute");
  const std::string path = base::CleanPath(local_path);
  if (snapshot_bytes < 0 || snapshot_paths < 0) return base::Fail("snapshot size cannot be negative");

  // A repeat of the same call returns the stored record in whatever state it has reached by now;
  // it does not start the operation over.
  auto existing = loadLocked(*id);
  if (existing) {
    // Both sides must lack an archive, or agree on source, target, size and modification time.
    // Digest, LoadedUUID and Completed are not compared, because they describe the progress of the
    // import and not what was asked for.
    const bool archives_agree =
        (!existing->Archive && !archive) ||
        (existing->Archive && archive && existing->Archive->Source == archive->Source &&
         existing->Archive->Target == archive->Target && existing->Archive->Size == archive->Size &&
         existing->Archive->Modified == archive->Modified);
    if (existing->ClientID == client && existing->LocalPath == path && existing->Name == repo_name &&
        existing->SnapshotBytes == snapshot_bytes && existing->SnapshotPaths == snapshot_paths && archives_agree) {
      return Clone(*existing);
    }
    return base::Fail("operation_id already exists with different parameters");
  }
  // Only a missing file permits a new record. Any other failure, such as a damaged record, is
  // returned, as going on would overwrite an operation that may already have requests at the
  // server.
  if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());

  Operation op;
  op.Schema = kSchema;
  op.OperationID = *id;
  op.ClientID = client;
  op.LocalPath = path;
  op.Name = repo_name;
  op.State = std::string(kStateLocalValidated);
  op.SnapshotBytes = snapshot_bytes;
  op.SnapshotPaths = snapshot_paths;
  op.Archive = archive;
  op.CreatedAt = nowText();
  // The clock is read once, so a fresh record has equal creation and update times.
  op.UpdatedAt = op.CreatedAt;
  TAVREL_TRY(saveLocked(op));
  return Clone(op);
}

namespace {

// The shared registration step of the three request families.
base::Status Register(Operation& op, const std::string& request_id, std::string_view type,
                      std::initializer_list<std::string_view> sources, std::string_view target) {
  // The table is searched before the state is checked. A repeated registration must succeed even
  // when the operation has moved on: a preflight request registered again in storage_approved
  // returns success and does not set the state back.
  if (auto it = op.Requests.find(RequestKey(request_id)); it != op.Requests.end()) {
    if (it->second.Type == type) return base::Ok();
    return base::Fail("request_id already used for another ticket type");
  }
  auto key = Canonical(request_id);
  if (!key) return base::Fail(base::Errorf("request_id must be UUID: %w", key.error()));
  // A new identifier is accepted only in one of the source states, so while one request of a
  // family awaits its answer a second one is refused.
  if (!OneOf(op.State, sources)) return base::Fail(InvalidTransition(op.State, target));
  op.Requests[*key] = RequestRecord{.Type = std::string(type), .Status = std::string(kRequestPending)};
  op.State = std::string(target);
  return base::Ok();
}

// The pointer refers into op and is valid only as long as that record lives and the entry is kept.
// An entry of another type is treated as absent.
const RequestRecord* FindRequest(const Operation& op, const std::string& request_id, std::string_view type) {
  auto it = op.Requests.find(RequestKey(request_id));
  if (it == op.Requests.end() || it->second.Type != type) return nullptr;
  return &it->second;
}

}  // namespace

base::Result<Operation> Store::RequestStoragePreflight(const std::string& operation_id, const std::string& request_id) {
  return mutate(operation_id, [&](Operation& op) {
    // After a failed preflight the retry needs a fresh request identifier. The failed one stays in
    // the table, and registering it again would leave the state unchanged.
    return Register(op, request_id, v1::kStoragePreflight, {kStateLocalValidated, kStateStoragePreflightFailed},
                    kStateStoragePreflightRequested);
  });
}

base::Result<Operation> Store::RequestRepository(const std::string& operation_id, const std::string& request_id) {
  return mutate(operation_id, [&](Operation& op) {
    // The storage preflight is optional: the repository may be requested straight from
    // local_validated. From storage_preflight_failed it may not; a new preflight has to be
    // approved first.
    return Register(op, request_id, v1::kCreateRepository,
                    {kStateLocalValidated, kStateStorageApproved, kStateRepositoryRequestFailed},
                    kStateProvisioningRequested);
  });
}

base::Result<Operation> Store::StartInitialCommit(const std::string& operation_id, const std::string& request_id) {
  return mutate(operation_id, [&](Operation& op) {
    return Register(op, request_id, v1::kInitialCommit, {kStateRepositoryReady, kStateInitialCommitFailed},
                    kStateInitialCommitInProgress);
  });
}

base::Result<v1::Ticket> Store::StoragePreflightTicket(const std::string& operation_id,
                                                       const std::string& request_id) const {
  // Get locks and unlocks by itself and returns a copy, so the ticket is built without holding the
  // lock.
  auto op = TAVREL_TRY(Get(operation_id));
  const RequestRecord* r = FindRequest(op, request_id, v1::kStoragePreflight);
  if (!r || r->Status != kRequestPending) return base::Fail("pending STORAGE_PREFLIGHT request is not registered");
  v1::StoragePreflightPayload payload{.ContentBytes = op.SnapshotBytes, .Paths = op.SnapshotPaths};
  return v1::NewTicket(op.OperationID, request_id, v1::kStoragePreflight, op.ClientID, payload, clock_->WallNow());
}

base::Result<v1::Ticket> Store::CreateRepositoryTicket(const std::string& operation_id,
                                                       const std::string& request_id) const {
  auto op = TAVREL_TRY(Get(operation_id));
  // The status is not looked at, so unlike the other two this ticket can be built again after the
  // answer has been applied.
  if (!FindRequest(op, request_id, v1::kCreateRepository)) {
    return base::Fail("CREATE_REPOSITORY request is not registered");
  }
  v1::CreateRepositoryPayload payload{.Name = op.Name};
  return v1::NewTicket(op.OperationID, request_id, v1::kCreateRepository, op.ClientID, payload, clock_->WallNow());
}

base::Result<v1::Ticket> Store::InitialCommitTicket(const std::string& operation_id,
                                                    const std::string& request_id) const {
  auto op = TAVREL_TRY(Get(operation_id));
  // Revision and Paths are filled in by MarkInitialSnapshotPublished. In an earlier state the
  // ticket would report zeros to the server, so it is refused until the snapshot is published.
  if (op.State != kStateInitialSnapshotPublished) {
    return base::Fail(InvalidTransition(op.State, kStateInitialSnapshotPublished));
  }
  const RequestRecord* r = FindRequest(op, request_id, v1::kInitialCommit);
  if (!r || r->Status != kRequestPending) return base::Fail("pending INITIAL_COMMIT request is not registered");
  v1::InitialCommitPayload payload{.RepoID = op.RepoID, .Revision = op.Revision, .Paths = op.Paths};
  return v1::NewTicket(op.OperationID, request_id, v1::kInitialCommit, op.ClientID, payload, clock_->WallNow());
}

namespace {

// Describes how an answer of one request type moves the state: it is accepted in waiting and leads
// to success or failure. ApplyResult reads these rows, which keeps the three answers under the
// same rules.
struct ResultFamily {
  std::string_view type;
  std::string_view waiting;
  std::string_view success;
  std::string_view failure;
  const char* wrong_type;
};

constexpr ResultFamily kStorageFamily{v1::kStoragePreflight, kStateStoragePreflightRequested, kStateStorageApproved,
                                      kStateStoragePreflightFailed, "expected STORAGE_PREFLIGHT result"};
constexpr ResultFamily kRepositoryFamily{v1::kCreateRepository, kStateProvisioningRequested, kStateRepositoryReady,
                                         kStateRepositoryRequestFailed, "expected CREATE_REPOSITORY result"};
// The waiting state here is not the one set at registration. StartInitialCommit leads to
// initial_commit_in_progress, and the answer is accepted only after the snapshot has been marked
// as published.
constexpr ResultFamily kInitialCommitFamily{v1::kInitialCommit, kStateInitialSnapshotPublished, kStateActive,
                                            kStateInitialCommitFailed, "expected INITIAL_COMMIT result"};

base::Status ApplyResult(Operation& op, const v1::Result& result, const ResultFamily& family,
                         const std::string& digest) {
  auto it = op.Requests.find(RequestKey(result.RequestID));
  if (it == op.Requests.end() || it->second.Type != family.type) {
    return base::Fail("result does not match a registered request");
  }
  RequestRecord& req = it->second;
  // Must come before the state check, since the first answer has already moved the state on. The
  // same digest means the same answer came again and changes nothing; a different digest is
  // refused, so a settled outcome is not rewritten.
  if (req.Status != kRequestPending) {
    if (req.ResultDigest == digest) return base::Ok();
    return base::Fail("conflicting result for an already completed request");
  }
  if (op.State != family.waiting) return base::Fail(InvalidTransition(op.State, family.success));
  // The record is altered before the payload is decoded. That is harmless because mutate drops the
  // record when an error is returned, leaving the request pending on disk.
  req.ResultDigest = digest;
  if (result.Status == v1::kStatusError) {
    req.Status = std::string(kRequestError);
    req.Error = result.Error;
    op.State = std::string(family.failure);
    return base::Ok();
  }
  // The only answer whose payload is kept. Without the identifier and URL set here,
  // ValidateOperation would refuse to save repository_ready.
  if (family.type == v1::kCreateRepository) {
    v1::CreateRepositoryResult created;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, created));
    op.RepoID = created.RepoID;
    op.RepoURL = created.RepoURL;
  }
  req.Status = std::string(kRequestOK);
  op.State = std::string(family.success);
  return base::Ok();
}

}  // namespace

base::Result<Operation> Store::ApplyStoragePreflightResult(const v1::Result& result) {
  // The answer is validated, matched to its family and digested before the lock is taken, so a
  // malformed or misdirected one never touches a record.
  TAVREL_TRY(v1::Validate(result));
  if (result.Type != kStorageFamily.type) return base::Fail(kStorageFamily.wrong_type);
  auto digest = TAVREL_TRY(detail::ResultDigest(result));
  return mutate(result.OperationID, [&](Operation& op) { return ApplyResult(op, result, kStorageFamily, digest); });
}

base::Result<Operation> Store::ApplyRepositoryResult(const v1::Result& result) {
  TAVREL_TRY(v1::Validate(result));
  if (result.Type != kRepositoryFamily.type) return base::Fail(kRepositoryFamily.wrong_type);
  auto digest = TAVREL_TRY(detail::ResultDigest(result));
  return mutate(result.OperationID, [&](Operation& op) { return ApplyResult(op, result, kRepositoryFamily, digest); });
}

base::Result<Operation> Store::ApplyInitialCommitResult(const v1::Result& result) {
  TAVREL_TRY(v1::Validate(result));
  if (result.Type != kInitialCommitFamily.type) return base::Fail(kInitialCommitFamily.wrong_type);
  auto digest = TAVREL_TRY(detail::ResultDigest(result));
  return mutate(result.OperationID,
                [&](Operation& op) { return ApplyResult(op, result, kInitialCommitFamily, digest); });
}

// Records a failure that the client met itself, before the snapshot was published. No digest is
// stored, so a server answer arriving later for the same request is refused by ApplyResult as
// conflicting.
base::Result<Operation> Store::FailInitialCommit(const std::string& operation_id, const std::string& request_id,
                                                 const std::string& code, const std::string& message) {
  const std::string c(base::TrimSpace(code));
  const std::string m(base::TrimSpace(message));
  return mutate(operation_id, [&](Operation& op) -> base::Status {
    auto it = op.Requests.find(RequestKey(request_id));
    if (it == op.Requests.end() || it->second.Type != v1::kInitialCommit) {
      return base::Fail("INITIAL_COMMIT request is not registered");
    }
    RequestRecord& req = it->second;
    // A repeat with the same trimmed code and message succeeds without a change, while another
    // reason is refused and the first one stands.
    if (req.Status == kRequestError && op.State == kStateInitialCommitFailed) {
      if (req.Error && req.Error->Code == c && req.Error->Message == m) return base::Ok();
      return base::Fail("conflicting failure for an already completed request");
    }
    // Once the snapshot is published this path is closed; from then on the failure state is
    // reached through the server's answer.
    if (req.Status == kRequestPending && op.State == kStateInitialCommitInProgress) {
      if (c.empty() || m.empty()) return base::Fail("failure code and message are required");
      req.Status = std::string(kRequestError);
      req.Error = v1::ErrorBody{.Code = c, .Message = m, .Details = {}};
      op.State = std::string(kStateInitialCommitFailed);
      return base::Ok();
    }
    return base::Fail(InvalidTransition(op.State, kStateInitialCommitFailed));
  });
}

base::Result<Operation> Store::MarkInitialSnapshotPublished(const std::string& operation_id,
                                                            const std::string& request_id, int64_t revision,
                                                            int64_t paths) {
  return mutate(operation_id, [&](Operation& op) -> base::Status {
    const RequestRecord* req = FindRequest(op, request_id, v1::kInitialCommit);
    if (!req) return base::Fail("INITIAL_COMMIT request is not registered");
    // Repeating the call with the same numbers succeeds, also after the process died between the
    // write and the reply. Other numbers fall through to the transition error, as the ticket may
    // already have carried the first ones.
    if (op.State == kStateInitialSnapshotPublished && op.Revision == revision && op.Paths == paths) {
      return base::Ok();
    }
    if (op.State == kStateInitialCommitInProgress && req->Status == kRequestPending) {
      if (revision < 0 || paths < 0) return base::Fail("revision and paths cannot be negative");
      // Tested here before anything is assigned, which gives the caller a plainer message than the
      // matching rule in ValidateOperation would.
      if (revision == 0 && paths != 0) return base::Fail("revision zero is valid only for an empty snapshot");
      op.Revision = revision;
      op.Paths = paths;
      op.State = std::string(kStateInitialSnapshotPublished);
      return base::Ok();
    }
    return base::Fail(InvalidTransition(op.State, kStateInitialSnapshotPublished));
  });
}

base::Result<Operation> Store::AbandonInitialImport(const std::string& operation_id, const std::string& repo_id) {
  const std::string id(base::TrimSpace(repo_id));
  return mutate(operation_id, [&](Operation& op) -> base::Status {
    // Comes first so that abandoning twice succeeds, provided the caller names the same
    // repository.
    if (op.State == kStateAbandoned && op.RepoID == id) return base::Ok();
    // The caller must name the repository the record holds. Before the server has answered there
    // is none, and the test for an empty identifier keeps two empty texts from counting as a
    // match.
    if (id.empty() || id != op.RepoID || op.RepoURL.empty()) {
      return base::Fail("only an identified server repository can abandon initial import");
    }
    if (OneOf(op.State, {kStateRepositoryReady, kStateInitialCommitInProgress, kStateInitialSnapshotPublished,
                         kStateInitialCommitFailed})) {
      op.State = std::string(kStateAbandoned);
      return base::Ok();
    }
    if (op.State == kStateActive) {
      // Active normally means finished and is refused. With an archive part whose import is not
      // completed the operation is still under way, so it may be given up.
      if (!op.ArchivePending()) return base::Fail("active import cannot be abandoned");
      op.State = std::string(kStateAbandoned);
      return base::Ok();
    }
    return base::Fail("initial import cannot be abandoned in its current state");
  });
}

}  // namespace tavrel::provisioning
