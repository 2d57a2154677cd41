// store.cpp: the passport store passports.json, path cleaning, the ownership
// test of a lock, and the manager's snapshot.
//
// The store is a bare JSON array of passports sorted by path, indented by two
// blanks and ended by a line feed, written 0600 through a temporary
// ".passports-*.tmp" beside it. A time the record does not hold (the epoch
// value of a WallTime, or an absent close time) is written as the zero time
// "0001-01-01T00:00:00Z" and read back the same way, so a load followed by a
// save gives the same bytes. Durable intents travel whole, tickets and their
// payloads included, so a resumed intent sends exactly what it sent before.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/control/v1/records.hpp"
#include "pkg/passport/manager.hpp"

namespace tavrel::passport {

namespace {

namespace fs = std::filesystem;
using base::json::Value;
namespace codec = control::v1::codec;

// Stores beyond this size are refused as unreadable rather than read whole.
constexpr size_t kStoreMaxBytes = 64 << 20;
constexpr std::string_view kStoreZeroTime = "0001-01-01T00:00:00Z";

// A plain WallTime cannot be empty, so its default value stands for unset and gets the zero text
// instead of the epoch's own date.
std::string storeTimeText(base::WallTime t) {
  return t == base::WallTime{} ? std::string(kStoreZeroTime) : base::FormatRFC3339Nano(t);
}
// An empty optional and one that holds the epoch value give the same text, so after a load both
// are unset.
std::string storeTimeText(const std::optional<base::WallTime>& t) {
  return t ? storeTimeText(*t) : std::string(kStoreZeroTime);
}

// An absent, null or zero time reads as unset.
base::Result<std::optional<base::WallTime>> storeReadTime(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<base::WallTime>();
  if (!it->is_string()) return base::Fail(base::Errorf("member %q must be a string", key));
  const std::string& text = it->get_ref<const std::string&>();
  // The zero text is caught before parsing; parsed, it would come back as a set time in year 1,
  // which does not equal WallTime{} and would not be written back as unset.
  if (base::IsZeroTimeText(text)) return std::optional<base::WallTime>();
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Errorf("member %q: %w", key, t.error()));
  return std::optional<base::WallTime>(t->time);
}

// Leaves out untouched when the member is absent or null, so the field keeps its default. Whether
// an empty field is acceptable is decided later, in load; here only a wrong JSON type fails.
base::Status storeReadText(const Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Errorf("member %q must be a string", key));
  out = it->get<std::string>();
  return base::Ok();
}

// The three times stay optional here, while decodePassport turns missing ones into the epoch
// value; sameTime bridges the two forms when load compares them.
base::Result<Metadata> decodeMetadata(const Value& v) {
  if (!v.is_object()) return base::Fail("metadata must be an object");
  Metadata m;
  TAVREL_TRY(storeReadText(v, "acquisition_id", m.AcquisitionID));
  TAVREL_TRY(storeReadText(v, "passport_id", m.PassportID));
  TAVREL_TRY(storeReadText(v, "instance_uid", m.InstanceUID));
  TAVREL_TRY(storeReadText(v, "previous_token", m.PreviousToken));
  TAVREL_TRY(storeReadText(v, "realm_id", m.RealmID));
  m.IssuedAt = TAVREL_TRY(storeReadTime(v, "issued_at"));
  m.ExpiresAt = TAVREL_TRY(storeReadTime(v, "expires_at"));
  m.HardExpiresAt = TAVREL_TRY(storeReadTime(v, "hard_expires_at"));
  return m;
}

base::Result<Value> encodeTicket(const control::v1::Ticket& t) { return codec::Encode(t); }

// key serves the error text alone: it tells which of an intent's two tickets failed to decode.
base::Result<control::v1::Ticket> decodeTicket(const Value& v, const char* key) {
  // Members a later writer may add are ignored here as everywhere in the
  // store; the ticket's own decoder refuses them.
  Value known = v;
  if (v.is_object()) {
    known = Value::object();
    // Names missing from the input stay missing, so the decoder judges them. A member added to
    // Ticket must be listed here too, or it is dropped on load and gone from the file after the
    // next save.
    for (const char* k : {"schema", "operation_id", "request_id", "type", "client_id", "created_at", "payload"}) {
      if (auto it = v.find(k); it != v.end()) known[k] = *it;
    }
  }
  control::v1::Ticket t;
  if (auto st = codec::DecodeObject(known, t, std::string(codec::Record<control::v1::Ticket>::kName)); !st) {
    return base::Fail(base::Errorf("member %q: %w", key, st.error()));
  }
  return t;
}

// Tickets are written only when present, the text members even when empty. A ticket that fails to
// encode fails the whole store, so a save never drops part of an intent silently.
base::Result<Value> encodeIntent(const LockIntent& in) {
  Value v = Value::object();
  if (in.Acquisition) v["acquisition"] = TAVREL_TRY(encodeTicket(*in.Acquisition));
  v["stage"] = in.Stage;
  v["repo_id"] = in.RepoID;
  v["client_id"] = in.ClientID;
  v["path"] = in.Path;
  v["mode"] = in.Mode;
  v["metadata"] = EncodeMetadata(in.Metadata);
  if (in.Ticket) v["ticket"] = TAVREL_TRY(encodeTicket(*in.Ticket));
  return v;
}

// Checks JSON types, not meaning: whether stage, mode and path fit together is left to
// ValidateLockIntent, which load calls once the record's own fields agree.
base::Result<LockIntent> decodeIntent(const Value& v) {
  if (!v.is_object()) return base::Fail("member \"pending\" must be an object");
  LockIntent in;
  if (auto it = v.find("acquisition"); it != v.end() && !it->is_null()) {
    in.Acquisition = TAVREL_TRY(decodeTicket(*it, "acquisition"));
  }
  TAVREL_TRY(storeReadText(v, "stage", in.Stage));
  TAVREL_TRY(storeReadText(v, "repo_id", in.RepoID));
  TAVREL_TRY(storeReadText(v, "client_id", in.ClientID));
  TAVREL_TRY(storeReadText(v, "path", in.Path));
  TAVREL_TRY(storeReadText(v, "mode", in.Mode));
  // Absent metadata leaves the default one, which load then compares with the passport's own
  // fields, so a pending record that has a passport id is refused there as a mismatch.
  if (auto it = v.find("metadata"); it != v.end() && !it->is_null()) {
    in.Metadata = TAVREL_TRY(decodeMetadata(*it));
  }
  if (auto it = v.find("ticket"); it != v.end() && !it->is_null()) {
    in.Ticket = TAVREL_TRY(decodeTicket(*it, "ticket"));
  }
  return in;
}

// Members appear in the file in the order they are set here, so moving a line changes the bytes of
// the store. realm_id and pending are left out when empty; unset times are still written, as the
// zero text.
base::Result<Value> encodePassport(const Passport& p) {
  Value v = Value::object();
  v["path"] = p.Path;
  v["passport_id"] = p.PassportID;
  v["instance_uid"] = p.InstanceUID;
  if (!p.RealmID.empty()) v["realm_id"] = p.RealmID;
  v["fencing_token"] = p.FencingToken;
  v["issued_at"] = storeTimeText(p.IssuedAt);
  v["last_heartbeat_at"] = storeTimeText(p.LastHeartbeatAt);
  v["expires_at"] = storeTimeText(p.ExpiresAt);
  v["hard_expires_at"] = storeTimeText(p.HardExpiresAt);
  v["close_after"] = storeTimeText(p.CloseAfter);
  v["state"] = p.State;
  if (p.Pending) v["pending"] = TAVREL_TRY(encodeIntent(*p.Pending));
  return v;
}

base::Result<Passport> decodePassport(const Value& v) {
  if (!v.is_object()) return base::Fail("entry must be an object");
  Passport p;
  TAVREL_TRY(storeReadText(v, "path", p.Path));
  TAVREL_TRY(storeReadText(v, "passport_id", p.PassportID));
  TAVREL_TRY(storeReadText(v, "instance_uid", p.InstanceUID));
  TAVREL_TRY(storeReadText(v, "realm_id", p.RealmID));
  TAVREL_TRY(storeReadText(v, "fencing_token", p.FencingToken));
  // A missing time falls back to the epoch value. For expires_at this is the strict reading:
  // authorize wants an expiry later than now, so a record without one does not pass the gate.
  p.IssuedAt = TAVREL_TRY(storeReadTime(v, "issued_at")).value_or(base::WallTime{});
  p.LastHeartbeatAt = TAVREL_TRY(storeReadTime(v, "last_heartbeat_at")).value_or(base::WallTime{});
  p.ExpiresAt = TAVREL_TRY(storeReadTime(v, "expires_at")).value_or(base::WallTime{});
  p.HardExpiresAt = TAVREL_TRY(storeReadTime(v, "hard_expires_at")).value_or(base::WallTime{});
  // This one keeps its optional, because unset has a meaning of its own: no close is scheduled,
  // which is also the state Touch restores after MarkPublished has set a time.
  p.CloseAfter = TAVREL_TRY(storeReadTime(v, "close_after"));
  TAVREL_TRY(storeReadText(v, "state", p.State));
  if (auto it = v.find("pending"); it != v.end() && !it->is_null()) p.Pending = TAVREL_TRY(decodeIntent(*it));
  return p;
}

// Counts an absent metadata time as the epoch value, so a time unset on both sides matches.
bool sameTime(base::WallTime t, const std::optional<base::WallTime>& m) { return t == m.value_or(base::WallTime{}); }

}  // namespace

namespace detail {

// Returns cleaned paths, sorted and without repeats: " /w/b.txt " and "/w//b.txt" give one
// "/w/b.txt". Empty and blank entries clean to "." and are dropped with it, so the result may be
// empty, which Touch checks for. The fixed order also decides which path authorize reports when
// several would fail. Blanks at the ends are trimmed even if they belong to a file's name.
std::vector<std::string> cleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : paths) {
    std::string p = base::CleanPath(base::TrimSpace(raw));
    if (p == ".") continue;
    // The set takes a copy, so p can still be moved into out; a second spelling of a path fails
    // the insert and is skipped.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The token alone is not enough: the lock's comment must also name this passport and instance, and
// a comment that does not parse counts as not owned. The realm is left out of the test. authorize
// marks a passport lost when this returns false, so a stricter test here would also drop more
// passports.
bool owns(const Passport& p, const std::optional<Lock>& lock) {
  if (!lock || lock->Token != p.FencingToken) return false;
  auto m = ParseComment(lock->Comment);
  return m && m->PassportID == p.PassportID && m->InstanceUID == p.InstanceUID;
}

// Takes the records by value because it reorders them. The sort is not stable, so repeatable bytes
// rest on the paths being unique, which the manager's map keyed by path provides.
base::Result<std::string> EncodeStore(std::vector<Passport> records) {
  std::sort(records.begin(), records.end(), [](const Passport& a, const Passport& b) { return a.Path < b.Path; });
  Value arr = Value::array();
  // Only a ticket whose raw payload is not JSON fails to encode.
  for (const Passport& p : records) arr.push_back(TAVREL_TRY_WRAP(encodePassport(p), "passport store encode"));
  return base::json::Encode(arr, {.indent = 2, .trailing_newline = true});
}

// Works on the text alone and never looks at the disk. From "/w/a" to "/w/b/c" the common part is
// "w"; the "a" left in the base gives "..", then "b" and "c" follow: "../b/c".
base::Result<std::string> relPath(const std::string& base, const std::string& path) {
  const std::string b = base::CleanPath(base);
  const std::string t = base::CleanPath(path);
  // Must come before the split, which drops the leading slash and would make "/w" and "w" look
  // alike.
  if (base::IsAbsPath(b) != base::IsAbsPath(t)) {
    return base::Fail(base::Errorf("Rel: can't make %s relative to %s", path, base));
  }
  if (b == t) return std::string(".");
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= p.size()) {
      size_t end = p.find('/', at);
      if (end == std::string::npos) end = p.size();
      if (end > at) parts.push_back(p.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  // "." stands for no components. Split like a name, it would count as a folder to climb out of,
  // and "a/b" relative to "." would become "../a/b".
  const std::vector<std::string> bp = b == "." ? std::vector<std::string>{} : split(b);
  const std::vector<std::string> tp = t == "." ? std::vector<std::string>{} : split(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // A ".." left in the base cannot be undone, since the name of the folder it leaves is unknown:
  // "y" relative to "../x" fails. A shared ".." is in the common part, so "../y" relative to
  // "../x" still gives "../y".
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return base::Fail(base::Errorf("Rel: can't make %s relative to %s", path, base));
  }
  std::string out;
  for (size_t i = common; i < bp.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += "/";
    out += tp[i];
  }
  return out;
}

}  // namespace detail

// One bad entry refuses the whole store. Skipping it would let the next save overwrite the file
// without it, and the record of that lock would be lost. A JSON null reads as an empty list.
base::Result<std::vector<Passport>> DecodeStore(std::string_view bytes) {
  auto v = base::json::Decode(bytes, {.max_bytes = kStoreMaxBytes});
  if (!v) return base::Fail(base::Errorf("passport store corrupt: %w", v.error()));
  if (v->is_null()) return std::vector<Passport>{};
  if (!v->is_array()) return base::Fail(base::Errorf("passport store corrupt: %w", base::Error::New("not an array")));
  std::vector<Passport> out;
  for (const Value& e : *v) {
    auto p = decodePassport(e);
    if (!p) return base::Fail(base::Errorf("passport store corrupt: %w", p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// Checks each record before it enters the map and stops at the first bad one. Earlier records are
// in the map by then, so a manager whose load failed must not be used or saved.
base::Status Manager::load() {
  auto bytes = base::ReadFileLimited(storePath, kStoreMaxBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Ok();
    return base::Fail(base::Errorf("passport store read: %w", bytes.error()));
  }
  auto records = TAVREL_TRY(DecodeStore(*bytes));
  // Both are optional abilities of the backend; a null pointer means it lacks them, which matters
  // only if a record needs one.
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  auto* intents = dynamic_cast<IntentBackend*>(backend.get());
  for (Passport& p : records) {
    // A release can be resumed only by the instance that began it, through a backend with
    // receipts, and never with a lock intent attached.
    if (p.State == kStateReleasing && (receipts == nullptr || p.InstanceUID != instanceUID || p.Pending)) {
      return base::Fail("passport release binding or backend unavailable");
    }
    // Pending records are exempt, because they must have no token yet.
    if (!p.Pending && p.State != kStatePending && (p.Path.empty() || p.PassportID.empty() || p.FencingToken.empty())) {
      return base::Fail("passport store contains invalid entry");
    }
    if (p.Pending || p.State == kStatePending) {
      // State and intent must come together: either one without the other is refused, and so is a
      // pending record that already has a token.
      if (intents == nullptr || !p.Pending || p.State != kStatePending || !p.FencingToken.empty()) {
        return base::Fail("passport pending record requires its durable backend");
      }
      const Metadata& m = p.Pending->Metadata;
      if (p.PassportID != m.PassportID || p.InstanceUID != m.InstanceUID || p.RealmID != m.RealmID ||
          !sameTime(p.IssuedAt, m.IssuedAt) || !sameTime(p.ExpiresAt, m.ExpiresAt) ||
          !sameTime(p.HardExpiresAt, m.HardExpiresAt) || p.InstanceUID != instanceUID) {
        return base::Fail("passport pending metadata mismatch");
      }
      TAVREL_TRY(intents->ValidateLockIntent(p.Path, *p.Pending));
    }
    // Keyed by the cleaned path, so "/w/a.txt" and "/w//a.txt" collide here. Without the check,
    // emplace would keep the first record and drop the second without a word.
    std::string key = base::CleanPath(p.Path);
    if (passports.contains(key)) return base::Fail("duplicate passport path");
    p.Path = key;
    passports.emplace(std::move(key), std::move(p));
  }
  return base::Ok();
}

// The caller holds mu, as the methods in publish.cpp do. Encoding comes before the write, so a
// record that cannot be encoded leaves the old file as it was.
base::Status Manager::saveLocked() {
  const fs::path store(storePath);
  const fs::path dir = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  base::AtomicWriteOptions opts = base::StateFileStyle(".passports-");
  if (!cfg.WorkingCopy.empty()) {
    struct stat st {};
    const fs::path svn = fs::path(cfg.WorkingCopy) / ".svn";
    // With a working copy configured, nothing is created: both ".svn" and the store's folder must
    // exist already, so a save does not rebuild folders where the working copy has been removed.
    if (::stat(svn.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail("passport: working copy metadata is missing");
    }
    if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", dir.string(), errno));
  } else {
    opts.create_dir = true;
    opts.dir_mode = 0700;
  }
  std::vector<Passport> records;
  records.reserve(passports.size());
  for (const auto& [path, p] : passports) records.push_back(p);
  const std::string bytes = TAVREL_TRY(detail::EncodeStore(std::move(records)));
  return base::WriteFileAtomic(store, bytes, opts);
}

// Takes mu itself and returns copies, which later changes to the map do not reach. This lets
// reconcilePathAccess walk the tree without holding mu.
std::vector<Passport> Manager::Snapshot() {
  std::lock_guard lock(mu);
  std::vector<Passport> out;
  out.reserve(passports.size());
  for (const auto& [path, p] : passports) out.push_back(p);
  std::sort(out.begin(), out.end(), [](const Passport& a, const Passport& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace tavrel::passport
