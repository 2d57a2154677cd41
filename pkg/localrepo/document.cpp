// document.cpp: the bytes of repository-lifecycle.json.
//
// Keys are written in the order of the record's fields; empty, false and zero
// values are left out except where the file always carries the key. Reading
// is strict: a key the document does not define fails the decode.
#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo::detail {
namespace {

using base::json::ObjectReader;
using base::json::Value;

// Leaving the key out loses nothing, because readString turns a missing key back into an empty
// string.
void putString(Value& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

// A missing key reads back as false through readBool, so only true needs writing.
void putBool(Value& obj, const char* key, bool v) {
  if (v) obj[key] = true;
}

// The placement object is written even when its fields are all empty: a default fetch becomes
// {"placement": {}}, which decodeShelfFetch reads back as an equal default.
Value encodeShelfFetch(const ShelfFetch& f) {
  Value placement = Value::object();
  putString(placement, "parent_repo_id", f.Placement.ParentRepoID);
  putString(placement, "parent_root", f.Placement.ParentRoot);
  putString(placement, "parent_url", f.Placement.ParentURL);
  putString(placement, "relative_path", f.Placement.RelativePath);
  Value out = Value::object();
  out["placement"] = std::move(placement);
  putString(out, "id", f.ID);
  putString(out, "upload_id", f.UploadID);
  putString(out, "repo_path", f.RepoPath);
  putString(out, "sha256", f.SHA256);
  if (f.Size != 0) out["size"] = f.Size;
  putString(out, "state", f.State);
  putString(out, "error", f.Error);
  return out;
}

// Each key here needs its counterpart in decodeRecord. A key written but not read there fails the
// strict check when the file is next opened; a field missing here is lost with the next save.
Value encodeRecord(const Record& r) {
  Value o = Value::object();
  o["shelf_fetch"] = encodeShelfFetch(r.ShelfFetch);
  o["operation_id"] = r.OperationID;
  o["server_id"] = r.ServerID;
  putString(o, "repo_id", r.RepoID);
  putString(o, "repo_url", r.RepoURL);
  putString(o, "access", r.Access);
  putString(o, "purpose", r.Purpose);
  putBool(o, "sparse", r.Sparse);
  putString(o, "sparse_path", r.SparsePath);
  putBool(o, "anchor", r.Anchor);
  putBool(o, "explorer_shortcut", r.ExplorerShortcut);
  putString(o, "display_name", r.DisplayName);
  // Written even when empty, so a deletion without a local copy carries "local_path": "".
  o["local_path"] = r.LocalPath;
  putString(o, "pending_local_path", r.PendingLocalPath);
  putBool(o, "relocation_queued", r.RelocationQueued);
  putString(o, "conversion_id", r.ConversionID);
  putBool(o, "relocation_adopt_existing", r.RelocationAdoptExisting);
  putBool(o, "relocation_move_existing", r.RelocationMoveExisting);
  putBool(o, "relocation_preserve_recovery", r.RelocationPreserveRecovery);
  putString(o, "publication_relocation_source", r.PublicationRelocationSource);
  putString(o, "publication_relocation_proof", r.PublicationRelocationProof);
  putString(o, "relocation_copy_journal", r.RelocationCopyJournal);
  putString(o, "detach_operation_id", r.DetachOperationID);
  putBool(o, "delete_repository", r.DeleteRepository);
  putBool(o, "delete_local", r.DeleteLocal);
  putBool(o, "server_delete_completed", r.ServerDeleteCompleted);
  putString(o, "retain_until", r.RetainUntil);
  putBool(o, "recovery_prepared", r.RecoveryPrepared);
  putString(o, "recovery_kit_path", r.RecoveryKitPath);
  putBool(o, "recovery_dismissed", r.RecoveryDismissed);
  putBool(o, "local_cleanup_completed", r.LocalCleanupCompleted);
  putBool(o, "remote_deletion_observed", r.RemoteDeletionObserved);
  putBool(o, "remote_cleanup_started", r.RemoteCleanupStarted);
  putBool(o, "local_projection_dismissed", r.LocalProjectionDismissed);
  putString(o, "preserved_copy_status", r.PreservedCopyStatus);
  putString(o, "preserved_alternate_path", r.PreservedAlternatePath);
  putString(o, "reconcile_operation_id", r.ReconcileOperationID);
  putBool(o, "load_dump_apply_ignore_policy", r.LoadDumpApplyIgnorePolicy);
  // The test is for presence, not for zero: a limit explicitly set to 0 is written, while an unset
  // one leaves no key. The size of a shelf fetch, by contrast, drops its zero.
  if (r.LoadDumpKeepLastRevisions) o["load_dump_keep_last_revisions"] = *r.LoadDumpKeepLastRevisions;
  o["state"] = r.State;
  putString(o, "last_error", r.LastError);
  putString(o, "last_error_key", r.LastErrorKey);
  o["created_at"] = base::FormatRFC3339Nano(r.CreatedAt);
  o["updated_at"] = base::FormatRFC3339Nano(r.UpdatedAt);
  return o;
}

// Assigns in either case, so a missing key clears whatever out held before. A reader error returns
// to the caller through TAVREL_TRY.
base::Status readString(ObjectReader& rd, const char* key, std::string& out) {
  out = TAVREL_TRY(rd.OptionalString(key)).value_or("");
  return base::Ok();
}

base::Status readBool(ObjectReader& rd, const char* key, bool& out) {
  out = TAVREL_TRY(rd.OptionalBool(key)).value_or(false);
  return base::Ok();
}

// Unlike readString and readBool, this leaves out untouched when the key is missing; for a fresh
// Record that is the value-initialised time. Text that is present must parse, or the whole decode
// fails.
base::Status readTime(ObjectReader& rd, const char* key, base::Clock::WallTime& out) {
  std::optional<std::string> text = TAVREL_TRY(rd.OptionalString(key));
  if (!text) return base::Ok();
  out = TAVREL_TRY(base::ParseRFC3339(*text)).time;
  return base::Ok();
}

// A null pointer stands for a missing shelf_fetch key and gives the default fetch, not an error.
base::Result<ShelfFetch> decodeShelfFetch(const Value* v) {
  ShelfFetch f;
  if (v == nullptr) return f;
  ObjectReader rd(*v, "shelf_fetch");
  if (const Value* p = TAVREL_TRY(rd.OptionalObject("placement"))) {
    // The nested object gets a reader of its own, so its keys are tracked and checked apart from
    // those of the fetch around it.
    ObjectReader pr(*p, "placement");
    TAVREL_TRY(readString(pr, "parent_repo_id", f.Placement.ParentRepoID));
    TAVREL_TRY(readString(pr, "parent_root", f.Placement.ParentRoot));
    TAVREL_TRY(readString(pr, "parent_url", f.Placement.ParentURL));
    TAVREL_TRY(readString(pr, "relative_path", f.Placement.RelativePath));
    // Finish has to follow the last read of its object: it rejects the keys nobody asked for, so a
    // read moved below it would make a valid key fail.
    TAVREL_TRY(pr.Finish(/*strict=*/true));
  }
  TAVREL_TRY(readString(rd, "id", f.ID));
  TAVREL_TRY(readString(rd, "upload_id", f.UploadID));
  TAVREL_TRY(readString(rd, "repo_path", f.RepoPath));
  TAVREL_TRY(readString(rd, "sha256", f.SHA256));
  f.Size = TAVREL_TRY(rd.OptionalInt("size")).value_or(0);
  TAVREL_TRY(readString(rd, "state", f.State));
  TAVREL_TRY(readString(rd, "error", f.Error));
  TAVREL_TRY(rd.Finish(/*strict=*/true));
  return f;
}

// Judges only the shape of a record. Missing keys become defaults, so a record without
// operation_id decodes with an empty one; whether the values make a valid lifecycle state is not
// decided here.
base::Result<Record> decodeRecord(const Value& v) {
  Record r;
  ObjectReader rd(v, "record");
  // The inner TAVREL_TRY yields the nested object or null, the outer one the decoded fetch; an
  // error from either ends the record.
  r.ShelfFetch = TAVREL_TRY(decodeShelfFetch(TAVREL_TRY(rd.OptionalObject("shelf_fetch"))));
  TAVREL_TRY(readString(rd, "operation_id", r.OperationID));
  TAVREL_TRY(readString(rd, "server_id", r.ServerID));
  TAVREL_TRY(readString(rd, "repo_id", r.RepoID));
  TAVREL_TRY(readString(rd, "repo_url", r.RepoURL));
  TAVREL_TRY(readString(rd, "access", r.Access));
  TAVREL_TRY(readString(rd, "purpose", r.Purpose));
  TAVREL_TRY(readBool(rd, "sparse", r.Sparse));
  TAVREL_TRY(readString(rd, "sparse_path", r.SparsePath));
  TAVREL_TRY(readBool(rd, "anchor", r.Anchor));
  TAVREL_TRY(readBool(rd, "explorer_shortcut", r.ExplorerShortcut));
  TAVREL_TRY(readString(rd, "display_name", r.DisplayName));
  TAVREL_TRY(readString(rd, "local_path", r.LocalPath));
  TAVREL_TRY(readString(rd, "pending_local_path", r.PendingLocalPath));
  TAVREL_TRY(readBool(rd, "relocation_queued", r.RelocationQueued));
  TAVREL_TRY(readString(rd, "conversion_id", r.ConversionID));
  TAVREL_TRY(readBool(rd, "relocation_adopt_existing", r.RelocationAdoptExisting));
  TAVREL_TRY(readBool(rd, "relocation_move_existing", r.RelocationMoveExisting));
  TAVREL_TRY(readBool(rd, "relocation_preserve_recovery", r.RelocationPreserveRecovery));
  TAVREL_TRY(readString(rd, "publication_relocation_source", r.PublicationRelocationSource));
  TAVREL_TRY(readString(rd, "publication_relocation_proof", r.PublicationRelocationProof));
  TAVREL_TRY(readString(rd, "relocation_copy_journal", r.RelocationCopyJournal));
  TAVREL_TRY(readString(rd, "detach_operation_id", r.DetachOperationID));
  TAVREL_TRY(readBool(rd, "delete_repository", r.DeleteRepository));
  TAVREL_TRY(readBool(rd, "delete_local", r.DeleteLocal));
  TAVREL_TRY(readBool(rd, "server_delete_completed", r.ServerDeleteCompleted));
  TAVREL_TRY(readString(rd, "retain_until", r.RetainUntil));
  TAVREL_TRY(readBool(rd, "recovery_prepared", r.RecoveryPrepared));
  TAVREL_TRY(readString(rd, "recovery_kit_path", r.RecoveryKitPath));
  TAVREL_TRY(readBool(rd, "recovery_dismissed", r.RecoveryDismissed));
  TAVREL_TRY(readBool(rd, "local_cleanup_completed", r.LocalCleanupCompleted));
  TAVREL_TRY(readBool(rd, "remote_deletion_observed", r.RemoteDeletionObserved));
  TAVREL_TRY(readBool(rd, "remote_cleanup_started", r.RemoteCleanupStarted));
  TAVREL_TRY(readBool(rd, "local_projection_dismissed", r.LocalProjectionDismissed));
  TAVREL_TRY(readString(rd, "preserved_copy_status", r.PreservedCopyStatus));
  TAVREL_TRY(readString(rd, "preserved_alternate_path", r.PreservedAlternatePath));
  TAVREL_TRY(readString(rd, "reconcile_operation_id", r.ReconcileOperationID));
  TAVREL_TRY(readBool(rd, "load_dump_apply_ignore_policy", r.LoadDumpApplyIgnorePolicy));
  // Kept as an optional with no default filled in, so that a missing key stays distinct from a
  // stored 0.
  r.LoadDumpKeepLastRevisions = TAVREL_TRY(rd.OptionalInt("load_dump_keep_last_revisions"));
  TAVREL_TRY(readString(rd, "state", r.State));
  TAVREL_TRY(readString(rd, "last_error", r.LastError));
  TAVREL_TRY(readString(rd, "last_error_key", r.LastErrorKey));
  TAVREL_TRY(readTime(rd, "created_at", r.CreatedAt));
  TAVREL_TRY(readTime(rd, "updated_at", r.UpdatedAt));
  TAVREL_TRY(rd.Finish(/*strict=*/true));
  return r;
}

// Decodes the whole document or nothing: the first error ends the run, and no partial list reaches
// the caller.
base::Result<std::vector<Record>> decodeStrict(std::string_view bytes) {
  base::json::DecodeOptions opts;
  // The limit is 1 << 20, that is 1,048,576 bytes, the same constant that bounds what the store
  // writes.
  opts.max_bytes = kLifecycleReadLimit;
  Value doc = TAVREL_TRY(base::json::Decode(bytes, opts));
  ObjectReader rd(doc, "document");
  // A missing schema becomes an empty string and is refused by the comparison at the end, just
  // like a wrong one.
  std::string schema = TAVREL_TRY(rd.OptionalString("schema")).value_or("");
  const Value* list = TAVREL_TRY(rd.OptionalArray("records"));
  TAVREL_TRY(rd.Finish(/*strict=*/true));
  std::vector<Record> records;
  // A document with the right schema but no records key is valid and gives an empty list.
  if (list != nullptr) {
    for (const Value& item : *list) records.push_back(TAVREL_TRY(decodeRecord(item)));
  }
  // The schema is judged after the whole document decoded, as a reader that
  // fills the document first and checks it afterwards would.
  if (schema != kLifecycleSchema) return base::Fail("local repository lifecycle schema is invalid");
  return records;
}

}  // namespace

// Gives the errors of decodeStrict their final wording: trailing data gets its own message, a
// wrong schema passes unchanged, and everything else is wrapped with the decoding context.
base::Result<std::vector<Record>> decodeDocument(std::string_view bytes) {
  auto records = decodeStrict(bytes);
  if (records) return records;
  const base::Error& err = records.error();
  // The error is recognised by its exact text. If the JSON decoder worded it differently, the case
  // would drop silently to the general wrapping below.
  if (err.Message() == "json: trailing data after value") {
    return base::Fail("local repository lifecycle contains trailing data");
  }
  // This literal must stay identical to the one decodeStrict returns; otherwise the schema error
  // would gain the wrapping prefix.
  if (err.Message() == "local repository lifecycle schema is invalid") return records;
  return base::Fail(base::Wrap(err, "decode local repository lifecycle"));
}

}  // namespace tavrel::localrepo::detail

namespace tavrel::localrepo {

// Sorts by operation ID before encoding, so the same records give the same bytes whatever order
// they arrive in.
std::string EncodeDocument(const std::vector<Record>& records) {
  // Sorting pointers avoids copying the records, which hold many strings, and leaves the caller's
  // vector as it was. The pointers stay valid because that vector is not changed during the call.
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& r : records) sorted.push_back(&r);
  // The comparison is by character, not by number, so "10" sorts before "9". std::sort promises no
  // order among equal keys, so the stable output rests on distinct operation IDs.
  std::sort(sorted.begin(), sorted.end(),
            [](const Record* a, const Record* b) { return a->OperationID < b->OperationID; });
  base::json::Value list = base::json::Value::array();
  for (const Record* r : sorted) list.push_back(detail::encodeRecord(*r));
  // These two keys are the only ones decodeStrict accepts at the top level; a further one would
  // need a read there before its Finish.
  base::json::Value doc = base::json::Value::object();
  doc["schema"] = kLifecycleSchema;
  doc["records"] = std::move(list);
  base::json::EncodeOptions opts;
  // Indentation and the final newline are part of the encoded text, so they use up some of the
  // bytes the read limit allows.
  opts.indent = 2;
  opts.trailing_newline = true;
  return base::json::Encode(doc, opts);
}

}  // namespace tavrel::localrepo
