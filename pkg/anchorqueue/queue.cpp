// queue.cpp: the queue file, the validity of an intent, and the store's
// operations.
#include <algorithm>
#include <chrono>
#include <set>

#include "pkg/anchorqueue/queue.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::anchorqueue {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// The error is a function-local static, so it is built on the first call and later calls return a
// reference to that same object.
const base::Error& ErrFull() {
  static const base::Error e = base::Error::New("release queue is full");
  return e;
}
const base::Error& ErrConflict() {
  static const base::Error e = base::Error::New("release confirmation identifier differs");
  return e;
}
const base::Error& ErrPoisoned() {
  static const base::Error e = base::Error::New("release queue requires reload after a persistence failure");
  return e;
}

namespace {

// Compared with >, so a folder path of exactly 32768 bytes still passes.
constexpr size_t kMaxPathBytes = 32768;
constexpr size_t kMaxRootIDBytes = 128;
// Bounds the sum of a snapshot's path lengths, not the file. A snapshot of 2 MiB passes this
// limit, yet the encoded queue is then over kMaxFileBytes and the enqueue ends in ErrFull.
constexpr size_t kMaxSnapshotBytes = 8 << 20;
constexpr size_t kDiagnosticRunes = 4096;
constexpr auto kRemovableAge = 24h;
// How much of the file is looked at for trailing data after the document.
constexpr size_t kReadBytes = 2 * kMaxFileBytes;

constexpr std::string_view kIntentKeys[] = {"payload",  "operation_id", "repo_url", "root",
                                            "snapshot", "created_at",   "result"};
constexpr std::string_view kPayloadKeys[] = {"server_id",   "repo_id",   "path", "action",
                                             "fingerprint", "intent_id", "files"};
constexpr std::string_view kSnapshotKeys[] = {"root_id", "paths"};
// Whatever key cv1::ToJSON writes for a result must be listed here, because the next Open drops an
// intent that holds an unlisted one.
constexpr std::string_view kResultKeys[] = {
    "local_path",     "path",         "state",     "completed", "total",   "failure_code", "failure_key",
    "failure_detail", "failure_path", "intent_id", "server_id", "repo_id", "updated_at",   "superseded"};
constexpr std::string_view kDocumentKeys[] = {"schema", "intents"};

// Characters no folder or file of a selection may hold.
constexpr std::string_view kForbidden("\\:\0\r\n\t", 6);

// Refuses names outside the list but does not notice missing ones; callers test for the keys they
// need.
base::Status KnownKeys(const json::Value& v, std::span<const std::string_view> keys, std::string_view what) {
  if (!v.is_object()) return base::Fail(base::Sprintf("release queue: %s must be an object", what));
  for (const auto& [key, _] : v.items()) {
    if (std::ranges::find(keys, key) == keys.end()) {
      return base::Fail(base::Sprintf("release queue: unknown key %q in %s", key, what));
    }
  }
  return base::Ok();
}

// Decides whether a relative, slash-separated path is acceptable, one component at a time. An
// empty path, a leading slash or a forbidden character, NUL included, fails before the split.
bool SafeComponents(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find_first_of(kForbidden) != std::string_view::npos) return false;
  // The bound is <= so that a trailing slash gives one more, empty component: for "a/" the second
  // round starts at 2, the size of the path, and is refused.
  for (size_t at = 0; at <= path.size();) {
    // For the last component find returns npos, which min turns into the end of the path.
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == "." || part == "..") return false;
    // Lower-casing first makes ".SVN" as unacceptable as ".svn".
    const std::string lower = base::ToLower(part);
    if (lower == ".svn" || lower == ".tavrel") return false;
    // Windows drops a trailing space or dot from a name, so such a name could mean another file
    // there. The test for an empty part above makes back() valid.
    if (part.back() == ' ' || part.back() == '.') return false;
  }
  return true;
}

bool ValidTime(std::string_view text) { return !base::IsZeroTimeText(text) && base::ParseRFC3339(text).has_value(); }

// The text must survive a round trip through the parser, so one identifier has one spelling. The
// repeat check in Open and the lookups in EnqueueSnapshot and Set compare identifiers as plain
// strings and rely on this.
bool CanonicalUUID(std::string_view text) {
  auto id = base::Uuid::Parse(text);
  return id && id->String() == text;
}

// Needs in.Snap to be set, since it is read without a test; Invalid calls this only then. Returns
// the first rule broken, or "" for none.
std::string InvalidSnapshot(const Intent& in) {
  const Snapshot& s = *in.Snap;
  const std::string& folder = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Path;
  if (s.RootID.empty() || s.RootID.size() > kMaxRootIDBytes) return "snapshot root";
  // Invalid has already held Files to 1 through kMaxFiles, so a snapshot that passes here is
  // neither empty nor longer than that.
  if (static_cast<int64_t>(s.Paths.size()) != in.Payload.Files) return "snapshot count";
  size_t bytes = 0;
  std::set<std::string> seen;
  for (const std::string& p : s.Paths) {
    bytes += p.size();
    if (bytes > kMaxSnapshotBytes) return "snapshot size";
    if (!SafeComponents(p)) return "snapshot path";
    // The slash is part of the prefix: folder "src" admits "src/a.txt" but not "src2/a.txt", nor
    // "src" itself. The folder "." sets no prefix.
    if (folder != "." && !p.starts_with(folder + "/")) return "snapshot path outside the folder";
    // Paths are compared upper-cased, so "Readme.txt" and "README.txt" in one snapshot count as a
    // repeat.
    if (!seen.insert(base::ToUpper(p)).second) return "snapshot path repeated";
  }
  return "";
}

// The result repeats the identity, paths and file count of its intent, and the copies must agree.
// After that each state sets its own rule for the progress count and the failure fields.
std::string InvalidResult(const Intent& in) {
  const cv1::RepoAnchorBatchResult& r = in.Result.RepoAnchorBatchResult;
  const cv1::RepoAnchorPlanPayload& plan = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  if (in.Result.IntentID != in.Payload.IntentID || in.Result.ServerID != plan.ServerID ||
      in.Result.RepoID != plan.RepoID || r.LocalPath != in.Root || r.Path != plan.Path || r.Total != in.Payload.Files ||
      r.Completed < 0 || r.Completed > r.Total) {
    return "result fields";
  }
  if (!base::ParseRFC3339(in.Result.UpdatedAt)) return "result time";
  const bool failure = !r.FailureCode.empty() || !r.FailureKey.empty();
  if (r.State == kStateQueued || r.State == kStateRunning) {
    if (r.Completed != 0 || failure) return "result of a waiting intent";
  } else if (r.State == kStateAttached) {
    // With Files at 5, an attached result must have Completed at 5 and neither a failure code nor
    // a failure key.
    if (r.Completed != r.Total || failure) return "result of a finished intent";
  } else if (r.State == kStateFailed) {
    // A failed result needs both the code and the key; its Completed may be anything from 0 to
    // Total.
    if (r.FailureCode.empty() || r.FailureKey.empty()) return "result of a failed intent";
  } else {
    return "result state";
  }
  return "";
}

json::Value IntentJSON(const Intent& in) {
  json::Value v = json::Value::object();
  v["payload"] = cv1::ToJSON(in.Payload);
  v["operation_id"] = in.OperationID;
  v["repo_url"] = in.RepoURL;
  v["root"] = in.Root;
  // The key is left out when there is no snapshot, and DecodeIntent reads its absence back as an
  // unset Snap. A null would be refused there, as it is not an object.
  if (in.Snap) {
    json::Value s = json::Value::object();
    s["root_id"] = in.Snap->RootID;
    s["paths"] = in.Snap->Paths;
    v["snapshot"] = std::move(s);
  }
  v["created_at"] = in.CreatedAt;
  v["result"] = cv1::ToJSON(in.Result);
  return v;
}

base::Result<std::string> Text(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return base::Fail(base::Sprintf("release queue: %s must be a string", key));
  return it->get<std::string>();
}

// Checks shape only: known keys, required members and their types. Whether the values obey the
// queue's rules is left to Invalid, which Open calls next.
base::Result<Intent> DecodeIntent(const json::Value& v) {
  TAVREL_TRY(KnownKeys(v, kIntentKeys, "an intent"));
  Intent in;
  const auto payload = v.find("payload");
  const auto result = v.find("result");
  if (payload == v.end() || result == v.end())
    return base::Fail("release queue: an intent lacks its payload or result");
  TAVREL_TRY(KnownKeys(*payload, kPayloadKeys, "a payload"));
  TAVREL_TRY(KnownKeys(*result, kResultKeys, "a result"));
  TAVREL_TRY(cv1::FromJSON(*payload, in.Payload));
  TAVREL_TRY(cv1::FromJSON(*result, in.Result));
  in.OperationID = TAVREL_TRY(Text(v, "operation_id"));
  in.RepoURL = TAVREL_TRY(Text(v, "repo_url"));
  in.Root = TAVREL_TRY(Text(v, "root"));
  in.CreatedAt = TAVREL_TRY(Text(v, "created_at"));
  if (auto s = v.find("snapshot"); s != v.end()) {
    TAVREL_TRY(KnownKeys(*s, kSnapshotKeys, "a snapshot"));
    Snapshot snap;
    snap.RootID = TAVREL_TRY(Text(*s, "root_id"));
    const auto paths = s->find("paths");
    if (paths == s->end() || !paths->is_array()) return base::Fail("release queue: paths must be a list");
    for (const json::Value& p : *paths) {
      if (!p.is_string()) return base::Fail("release queue: a path must be a string");
      snap.Paths.push_back(p.get<std::string>());
    }
    in.Snap = std::move(snap);
  }
  return in;
}

// Compares the serialized forms, so every field that Marshal writes takes part in deciding whether
// two confirmations are the same.
bool SamePayload(const cv1::RepoAnchorQueuePayload& a, const cv1::RepoAnchorQueuePayload& b) {
  return cv1::Marshal(a) == cv1::Marshal(b);
}

bool Settled(const Intent& in) {
  return in.Result.RepoAnchorBatchResult.State != kStateQueued &&
         in.Result.RepoAnchorBatchResult.State != kStateRunning;
}

bool Active(const Intent& in) { return !Settled(in); }

}  // namespace

// The payload is checked before the snapshot and the result, because those two are judged against
// its file count, folder and identifiers. Open puts the returned words into its dropped message;
// EnqueueSnapshot and Set only look at whether there are any.
std::string Invalid(const Intent& in) {
  const cv1::RepoAnchorPlanPayload& plan = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  if (!CanonicalUUID(in.Payload.IntentID)) return "intent identifier";
  const std::optional<std::string> fingerprint = base::DecodeHex(in.Payload.RepoAnchorBatchPayload.Fingerprint);
  // 32 decoded bytes, which is 64 hexadecimal digits.
  if (!fingerprint || fingerprint->size() != 32) return "fingerprint";
  if (plan.Action != "release" || plan.ServerID.empty() || plan.RepoID.empty()) return "selection";
  if (in.Payload.Files < 1 || in.Payload.Files > kMaxFiles) return "file count";
  if (plan.Path.empty() || plan.Path.size() > kMaxPathBytes) return "folder path length";
  if (in.OperationID.empty() || in.RepoURL.empty() || !base::IsAbsPath(in.Root)) return "anchor";
  if (!ValidTime(in.CreatedAt)) return "creation time";
  // "." stands for the root itself and has to be let through here, since SafeComponents refuses a
  // "." component.
  if (plan.Path != "." && !SafeComponents(plan.Path)) return "folder path";
  if (in.Snap) {
    if (std::string why = InvalidSnapshot(in); !why.empty()) return why;
  }
  return InvalidResult(in);
}

std::string Diagnostic(const base::Error* err) {
  if (err == nullptr) return "";
  const std::string text = base::ToValidUTF8(err->Message());
  size_t at = 0;
  // Moves forward by whole code points, so the cut never splits one: a two-byte "é" counts once
  // but advances the offset by 2.
  for (size_t runes = 0; at < text.size() && runes < kDiagnosticRunes; runes++) {
    at += base::DecodeRune(std::string_view(text).substr(at)).size;
  }
  return text.substr(0, at);
}

std::string Encode(const std::vector<Intent>& intents) {
  json::Value doc = json::Value::object();
  doc["schema"] = std::string(kSchema);
  doc["intents"] = json::Value::array();
  for (const Intent& in : intents) doc["intents"].push_back(IntentJSON(in));
  return json::Encode(doc);
}

Store::Store(fs::path path, std::shared_ptr<base::Clock> clock) : path_(std::move(path)), clock_(std::move(clock)) {}

// Takes no lock, so it can be called while mu_ is held.
std::string Store::now() const { return base::FormatRFC3339Nano(clock_->WallNow()); }

// Faults of the document as a whole, such as a wrong schema, an unknown top-level key or more than
// kMaxIntents records, fail the opening. Faults inside one record cost only that record.
base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& path, std::shared_ptr<base::Clock> clock) {
  if (!path.is_absolute()) return base::Fail("release queue path must be absolute");
  std::unique_ptr<Store> store(new Store(path, clock ? std::move(clock) : base::Clock::Real()));
  base::Result<std::string> bytes = base::ReadFilePrefix(path, kReadBytes);
  if (!bytes && base::IsNotExist(bytes.error())) return store;
  if (!bytes) return base::Fail(bytes.error());
  // The document must end within the first kMaxFileBytes, while the trailing-data check below
  // covers all that was read, up to twice as much. Only white space may follow the document.
  const std::string_view head = std::string_view(*bytes).substr(0, kMaxFileBytes);
  const size_t end = TAVREL_TRY(json::FirstValueEnd(head, {.max_bytes = kMaxFileBytes}));
  if (!base::TrimSpace(std::string_view(*bytes).substr(end)).empty()) {
    return base::Fail("release queue has trailing data");
  }
  const json::Value doc =
      TAVREL_TRY(json::Decode(head.substr(0, end), {.max_bytes = kMaxFileBytes, .reject_duplicate_keys = true}));
  TAVREL_TRY(KnownKeys(doc, kDocumentKeys, "the document"));
  const auto schema = doc.find("schema");
  const auto list = doc.find("intents");
  if (schema == doc.end() || *schema != std::string(kSchema) || list == doc.end() || !list->is_array() ||
      list->size() > kMaxIntents) {
    return base::Fail("invalid release queue");
  }
  std::set<std::string> ids;
  bool settled = false;
  for (size_t at = 0; at < list->size(); at++) {
    // One bad record must not cost the user every other confirmed release:
    // it is dropped and told once, and the file is saved without it.
    std::string why;
    base::Result<Intent> decoded = DecodeIntent((*list)[at]);
    if (!decoded) {
      // An identifier enters ids only once its record is valid, so a broken record does not block
      // a later good one with the same identifier. Of two valid records the first is kept.
      why = decoded.error().Message();
    } else if (why = Invalid(*decoded); why.empty() && !ids.insert(decoded->Payload.IntentID).second) {
      why = "intent identifier repeated";
    }
    if (!why.empty()) {
      store->dropped_.push_back(base::Sprintf("invalid release intent %d: %s", at + 1, why));
      settled = true;
      continue;
    }
    Intent in = std::move(*decoded);
    // Invalid has passed by now, so Completed is 0 and no failure is set. Filling in the code and
    // the key together keeps the record valid in its new state.
    if (in.Result.RepoAnchorBatchResult.State == kStateRunning) {
      // The daemon stopped while it ran: what it did is not known here.
      in.Result.RepoAnchorBatchResult.State = std::string(kStateFailed);
      in.Result.RepoAnchorBatchResult.FailureCode = std::string(kInterruptedCode);
      in.Result.RepoAnchorBatchResult.FailureKey = std::string(kInterruptedKey);
      in.Result.UpdatedAt = store->now();
      settled = true;
    }
    store->intents_.push_back(std::move(in));
  }
  if (settled) {
    // save expects its caller to hold mu_. If this write fails, the opening fails too and no store
    // is returned.
    std::lock_guard lock(store->mu_);
    TAVREL_TRY(store->save(store->intents_));
  }
  return store;
}

// Writes the list it is given and leaves intents_ alone; callers hold mu_ and swap the list in
// after success. Any failure, an oversized document included, sets faultAt_, after which
// EnqueueSnapshot and Set refuse with ErrPoisoned. No method clears it.
base::Status Store::save(const std::vector<Intent>& intents) {
  const std::string doc = Encode(intents);
  base::Status written = doc.size() >= kMaxFileBytes
                             ? base::Status(base::Fail(ErrFull()))
                             : base::WriteFileAtomic(path_, doc, base::StateFileStyle(".release-queue-", ".tmp"));
  if (!written) faultAt_ = now();
  return written;
}

base::Result<Intent> Store::EnqueueSnapshot(const cv1::RepoAnchorQueuePayload& payload, const std::string& operation_id,
                                            const std::string& repo_url, const std::string& root,
                                            const std::optional<Snapshot>& snapshot) {
  std::lock_guard lock(mu_);
  if (!faultAt_.empty()) return base::Fail(ErrPoisoned());
  for (const Intent& in : intents_) {
    if (in.Payload.IntentID != payload.IntentID) continue;
    // A repeat call without a snapshot matches a stored intent that has one, but a call with a
    // snapshot conflicts with an intent that has none or a different one.
    if (!SamePayload(in.Payload, payload) || in.OperationID != operation_id || in.RepoURL != repo_url ||
        in.Root != root || (snapshot && (!in.Snap || *in.Snap != *snapshot))) {
      return base::Fail(ErrConflict());
    }
    // Comes before the limits below, so repeating a confirmation succeeds even when the queue is
    // full.
    return in;
  }
  const cv1::RepoAnchorPlanPayload& plan = payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  const std::string at = now();
  Intent added{.Payload = payload,
               .OperationID = operation_id,
               .RepoURL = repo_url,
               .Root = root,
               .Snap = snapshot,
               .CreatedAt = at};
  added.Result.RepoAnchorBatchResult = {
      .LocalPath = root, .Path = plan.Path, .State = std::string(kStateQueued), .Total = payload.Files};
  added.Result.IntentID = payload.IntentID;
  added.Result.ServerID = plan.ServerID;
  added.Result.RepoID = plan.RepoID;
  added.Result.UpdatedAt = at;
  if (!Invalid(added).empty()) return base::Fail("invalid release confirmation");

  // All changes are made on a copy, so a refusal or a failed save leaves the superseded marks and
  // the list in memory as they were.
  std::vector<Intent> next = intents_;
  size_t active = 0;
  for (Intent& in : next) {
    if (Active(in)) {
      active++;
      continue;
    }
    const cv1::RepoAnchorPlanPayload& other = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
    // A settled intent for the same server, repository and folder is superseded by the new one.
    // Waiting and running ones are skipped above and stay unmarked.
    if (other.ServerID == plan.ServerID && other.RepoID == plan.RepoID && other.Path == plan.Path) {
      in.Result.Superseded = true;
    }
  }
  if (active >= kMaxActive) return base::Fail(ErrFull());
  // Runs after the marking, so an intent superseded just now can be the one removed. One removal
  // is enough: 128 becomes 127, and the new intent makes 128 again.
  if (next.size() >= kMaxIntents) {
    const base::WallTime cutoff = clock_->WallNow() - kRemovableAge;
    // Picks the first match in store order, and only one created more than 24 hours ago: at noon
    // on Tuesday, one from 11:59 on Monday qualifies and one from 12:01 does not.
    auto old = std::ranges::find_if(next, [&](const Intent& in) {
      auto created = base::ParseRFC3339(in.CreatedAt);
      return in.Result.Superseded && Settled(in) && created && created->time < cutoff;
    });
    if (old == next.end()) return base::Fail(ErrFull());
    next.erase(old);
  }
  next.push_back(added);
  // Measured before save is called, because save would treat the same excess as a persistence
  // failure and block later changes. Here the caller just gets ErrFull.
  if (Encode(next).size() >= kMaxFileBytes) return base::Fail(ErrFull());
  TAVREL_TRY(save(next));
  intents_ = std::move(next);
  return added;
}

std::vector<Intent> Store::List() const {
  std::lock_guard lock(mu_);
  return intents_;
}

std::vector<std::string> Store::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::string Store::Fault() const {
  std::lock_guard lock(mu_);
  return faultAt_;
}

// Works as a compare-and-set: if two callers both expect "queued" and the first moves the intent
// to "running", the second gets ErrConflict.
base::Status Store::Set(const std::string& intent_id, std::string_view expected,
                        const cv1::RepoAnchorBatchResult& outcome) {
  std::lock_guard lock(mu_);
  if (!faultAt_.empty()) return base::Fail(ErrPoisoned());
  auto it = std::ranges::find_if(intents_, [&](const Intent& in) { return in.Payload.IntentID == intent_id; });
  if (it == intents_.end()) return base::Fail(base::ErrnoError("release intent", intent_id, ENOENT));
  // Only the two unsettled states may be expected, so an intent that is attached or failed can't
  // be changed here.
  if ((expected != kStateQueued && expected != kStateRunning) || it->Result.RepoAnchorBatchResult.State != expected) {
    return base::Fail(ErrConflict());
  }
  std::vector<Intent> next = intents_;
  // The iterator belongs to intents_, so its position is used to reach the same intent in the
  // copy.
  Intent& changed = next[static_cast<size_t>(it - intents_.begin())];
  cv1::RepoAnchorBatchResult r = outcome;
  // Empty paths are filled in from the intent; a path that is given but differs is refused by
  // Invalid below. Total is always overwritten.
  if (r.LocalPath.empty()) r.LocalPath = changed.Root;
  if (r.Path.empty()) r.Path = changed.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Path;
  r.Total = changed.Payload.Files;
  // Replaces only the batch part, so the identifiers and the Superseded mark of the result stay.
  changed.Result.RepoAnchorBatchResult = std::move(r);
  changed.Result.UpdatedAt = now();
  if (!Invalid(changed).empty()) return base::Fail("invalid release outcome");
  TAVREL_TRY(save(next));
  // Memory follows the file: the new list is taken over only after it has been written.
  intents_ = std::move(next);
  return base::Ok();
}

}  // namespace tavrel::anchorqueue
