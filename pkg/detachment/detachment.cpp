/*
 * Keeps the list of detached servers in memory and mirrors it as a whole to one JSON file. Opening
 * decodes that file strictly into the list; afterwards each change is made in memory under the
 * mutex and then handed to PersistLocked, which rewrites the file or removes it when no record is
 * left. Because memory changes first, a failed write leaves it ahead of the file until a later
 * write succeeds. Listing is not a pure read: it also hides old records, drops finished ones and
 * writes the result.
 */
#include "pkg/detachment/detachment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::detachment {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::json::Value;

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The match is exact and case-sensitive, so "Self" is unknown. Store::Record applies it to new
// records; DecodeRecord does not, so a file with another cause still opens.
bool KnownCause(std::string_view cause) {
  return cause == kCauseSelf || cause == kCauseRevoked || cause == kCauseForced;
}

std::string FormatTime(base::Clock::WallTime t) {
  return t == kZeroTime ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(t);
}

// The zero text is caught before the general parser because it stands for a missing time, not for
// an instant. For other texts only the instant is kept: "03:00:00+01:00" is later written back as
// "02:00:00Z".
Result<base::Clock::WallTime> ParseTime(const std::string& text) {
  if (base::IsZeroTimeText(text)) return kZeroTime;
  auto parsed = TAVREL_TRY(base::ParseRFC3339(text));
  return parsed.time;
}

// A record together with whether decoding had to change it, which tells Open to rewrite the file.
struct Decoded {
  Record record;
  bool repaired = false;
};

// Absent members take their empty defaults instead of failing, so even a record without a server
// id decodes. Wrong types, unparsable times and unknown members fail the record, and with it the
// whole Open.
Result<Decoded> DecodeRecord(const Value& value) {
  base::json::ObjectReader r(value, "server detachment record");
  Decoded out;
  Record& rec = out.record;
  rec.ServerID = TAVREL_TRY(r.OptionalString("server_id")).value_or("");
  rec.DisplayName = TAVREL_TRY(r.OptionalString("display_name")).value_or("");
  rec.Address = TAVREL_TRY(r.OptionalString("address")).value_or("");
  rec.Cause = TAVREL_TRY(r.OptionalString("cause")).value_or("");
  if (auto at = TAVREL_TRY(r.OptionalString("at"))) rec.At = TAVREL_TRY(ParseTime(*at));
  if (const Value* list = TAVREL_TRY(r.OptionalArray("working_copies"))) {
    if (!list->is_array()) return Fail("server detachment record: member \"working_copies\" must be an array");
    for (const Value& item : *list) {
      if (!item.is_string()) return Fail("server detachment record: working_copies must hold strings");
      rec.WorkingCopies.push_back(item.get<std::string>());
    }
  }
  rec.Hidden = TAVREL_TRY(r.OptionalBool("hidden")).value_or(false);
  if (auto at = TAVREL_TRY(r.OptionalString("reattached_at"))) {
    const auto t = TAVREL_TRY(ParseTime(*at));
    // A zero time here means "not reattached". Storing it would make the optional non-empty, and
    // Current would then treat the server as attached again.
    if (t == kZeroTime) {
      out.repaired = true;
    } else {
      rec.ReattachedAt = t;
    }
  }
  // Must come after every member has been asked for, since the strict check refuses members that
  // were not.
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return out;
}

}  // namespace

std::string Record::Name() const {
  const std::string_view trimmed = base::TrimSpace(DisplayName);
  return trimmed.empty() ? ServerID : std::string(trimmed);
}

Value ToJSON(const Record& record) {
  Value v = Value::object();
  v["server_id"] = record.ServerID;
  if (!record.DisplayName.empty()) v["display_name"] = record.DisplayName;
  if (!record.Address.empty()) v["address"] = record.Address;
  v["cause"] = record.Cause;
  v["at"] = FormatTime(record.At);
  if (!record.WorkingCopies.empty()) v["working_copies"] = record.WorkingCopies;
  if (record.Hidden) v["hidden"] = true;
  // Tests the optional, not the time inside it, so presence alone decides whether the member is
  // written.
  if (record.ReattachedAt) v["reattached_at"] = FormatTime(*record.ReattachedAt);
  return v;
}

std::string EncodeDocument(const std::vector<Record>& records) {
  Value doc = Value::object();
  doc["schema"] = std::string(kSchema);
  doc["records"] = Value::array();
  for (const Record& r : records) doc["records"].push_back(ToJSON(r));
  return base::json::Encode(doc, {.indent = 2});
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path, StoreOptions options) {
  if (!base::IsAbsPath(path.string())) return Fail("detachment store path must be absolute");
  std::shared_ptr<base::Clock> clock = options.clock ? std::move(options.clock) : base::Clock::Real();
  // The constructor is private, which rules out std::make_unique. The path is cleaned once here
  // and used in that form for every later read and write.
  std::unique_ptr<Store> store(new Store(base::CleanPath(path.string()), std::move(clock)));

  auto bytes = base::ReadFilePrefix(store->path_, kMaxFileBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return store;
    return Fail(bytes.error());
  }
  // One value is read from the front of the file, as a streaming reader
  // does; a file cut at the limit fails as truncated JSON.
  const Value doc = TAVREL_TRY(base::json::Decode(*bytes, {.max_bytes = kMaxFileBytes, .allow_trailing = true}));
  base::json::ObjectReader r(doc, "server detachment document");
  const auto schema = TAVREL_TRY(r.OptionalString("schema"));
  const Value* list = TAVREL_TRY(r.OptionalArray("records"));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  // An absent schema is compared as an empty text and refused like a wrong one. The check follows
  // Finish, so an unknown member is reported before a wrong schema.
  if (schema.value_or("") != kSchema) return Fail("unexpected server detachment schema");

  bool repaired = false;
  if (list != nullptr) {
    if (!list->is_array()) return Fail("server detachment document: member \"records\" must be an array");
    for (const Value& item : *list) {
      Decoded d = TAVREL_TRY(DecodeRecord(item));
      repaired = repaired || d.repaired;
      store->records_.push_back(std::move(d.record));
    }
  }
  if (repaired) {
    // Nobody else can hold the store yet; the lock is taken to keep PersistLocked's rule that the
    // mutex is held.
    std::lock_guard lock(store->mu_);
    base::IgnoreError(store->PersistLocked(), "the next write of the store carries the repair");
  }
  return store;
}

Status Store::Record(const detachment::Record& record) {
  if (base::TrimSpace(record.ServerID).empty()) return Fail("detachment record needs a server id");
  if (!KnownCause(record.Cause)) return Fail("detachment record needs a known cause");
  std::lock_guard lock(mu_);
  detachment::Record stored = record;
  // The time is filled in on the copy, under the lock, because the caller's record is const.
  if (stored.At == kZeroTime) stored.At = now_->WallNow();
  // Removes every record of this server, whatever its cause, so duplicates read from a file
  // collapse into the one appended next.
  std::erase_if(records_, [&](const detachment::Record& r) { return r.ServerID == stored.ServerID; });
  records_.push_back(std::move(stored));
  return PersistLocked();
}

Result<bool> Store::RecordFirstNoticed(const detachment::Record& record) {
  if (base::TrimSpace(record.ServerID).empty()) return Fail("detachment record needs a server id");
  {
    // The scope ends the lock before Record takes the same non-recursive mutex; holding it across
    // that call would deadlock.
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.ServerID == record.ServerID && r.Cause == record.Cause) return false;
    }
  }
  TAVREL_TRY(Record(record));
  return true;
}

// Marks every open record of the server and leaves already marked ones with their first time. When
// nothing matches, the file is not touched. If the write fails, the marks stay in memory although
// an error is returned.
Result<bool> Store::Reattached(const std::string& server_id, base::Clock::WallTime at) {
  std::lock_guard lock(mu_);
  if (at == kZeroTime) at = now_->WallNow();
  bool changed = false;
  for (auto& r : records_) {
    if (r.ServerID == server_id && !r.ReattachedAt) {
      r.ReattachedAt = at;
      changed = true;
    }
  }
  if (!changed) return false;
  TAVREL_TRY(PersistLocked());
  return true;
}

bool Store::Current(const std::string& server_id) {
  // A record decoded without a server id holds an empty one, so a blank query could otherwise
  // match it.
  if (base::TrimSpace(server_id).empty()) return false;
  std::lock_guard lock(mu_);
  return std::ranges::any_of(records_,
                             [&](const detachment::Record& r) { return r.ServerID == server_id && !r.ReattachedAt; });
}

std::vector<detachment::Record> Store::List() {
  std::lock_guard lock(mu_);
  return ListLocked();
}

// Works on copies and builds two lists in one pass: what stays in the store and what the caller
// sees. The caller must hold the mutex. A record whose time lies in the future has a negative age
// and stays visible.
std::vector<detachment::Record> Store::ListLocked() {
  const auto now = now_->WallNow();
  bool changed = false;
  std::vector<detachment::Record> kept;
  std::vector<detachment::Record> visible;
  for (auto r : records_) {
    if (!r.Hidden && now - r.At >= kVisibleFor) {
      r.Hidden = true;
      changed = true;
    }
    // Runs after the age check so that a reattached record reaching 48 hours is hidden and dropped
    // in the same call. A record that was never reattached is kept while hidden, because Current
    // still needs it.
    if (r.Hidden && r.ReattachedAt) {
      changed = true;
      continue;
    }
    if (!r.Hidden) visible.push_back(r);
    kept.push_back(std::move(r));
  }
  // Without a change the store keeps its list and nothing is written, so repeated listing causes
  // no file traffic.
  if (changed) {
    records_ = std::move(kept);
    base::IgnoreError(PersistLocked(), "the next write of the store carries the pruning");
  }
  std::ranges::stable_sort(visible, [](const detachment::Record& a, const detachment::Record& b) {
    // Times descend while identifiers ascend by byte value, so "B" comes before "a" at equal
    // times.
    if (a.At != b.At) return a.At > b.At;
    return a.ServerID < b.ServerID;
  });
  return visible;
}

// The caller must hold the mutex, as the list is read while it is encoded. The folder is created
// on demand, which is why opening a missing store leaves no trace on disk.
Status Store::PersistLocked() {
  TAVREL_TRY(base::MakeDirs(path_.parent_path(), 0700));
  if (records_.empty()) {
    // Open reads a missing file as an empty store, so removal is the way to save an empty list. A
    // file that is already gone counts as success.
    if (std::remove(path_.c_str()) != 0 && errno != ENOENT)
      return Fail(base::ErrnoError("remove", path_.string(), errno));
    return base::Ok();
  }
  base::AtomicWriteOptions opts = base::StateFileStyle(".detachments-", "");
  return base::WriteFileAtomic(path_, EncodeDocument(records_), opts);
}

}  // namespace tavrel::detachment
