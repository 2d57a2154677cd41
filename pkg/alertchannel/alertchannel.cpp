/*
 * Turns alert snapshot bytes into checked values and keeps the last accepted one on disk with its
 * read marks. Decode bounds the size, parses the JSON, maps it to structs and runs Validate. Open
 * passes a saved file through the same mapping and rules, but tolerates unknown members. Accept
 * and Ack each build a changed copy of the state, write it with save, and replace the memory only
 * after the write succeeded. Notices derives its result from that state, and NoticeID supplies the
 * keys that tie read marks to incidents.
 */
#include "pkg/alertchannel/alertchannel.hpp"

#include <regex>
#include <set>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::alertchannel {

namespace {

using base::json::ObjectReader;
using base::json::Value;
namespace fs = std::filesystem;

// 1 to 128 characters: an ASCII letter or digit, then letters, digits and
// ". _ : -". Made once, as every snapshot checks every key against it.
const std::regex& keyPattern() {
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9._:-]{0,127}$");
  return pattern;
}

// 1 to 4096 bytes of UTF-8 without C0 or C1 control characters or DEL: one
// line of text a notice can show as it is.
bool validText(std::string_view text) {
  // UTF-8 is checked before the loop, which relies on it to decode rune by rune. The limit counts
  // bytes, so 4094 ASCII letters and one two-byte letter just fit.
  if (text.empty() || text.size() > kMaxTextBytes || !base::ValidUTF8(text)) return false;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    // The test is on decoded runes, not bytes: U+00C0 is encoded as C3 80, and its second byte
    // alone would look like a C1 control.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// Earlier or later instants of two zoned times, the zero time first.
bool before(const Time& a, const Time& b) {
  // Two zero times are not before each other. Set times compare as instants, so 10:00+02:00 and
  // 08:00Z are equal.
  if (!a) return b.has_value();
  if (!b) return false;
  return a->time < b->time;
}

// An absent time and the written zero time both become nullopt; other text that does not parse is
// an error.
base::Result<Time> readTime(ObjectReader& r, std::string_view key) {
  auto text = TAVREL_TRY(r.OptionalString(key));
  if (!text || base::IsZeroTimeText(*text)) return Time{};
  return Time{TAVREL_TRY(base::ParseRFC3339(*text))};
}

// The zero time is written in a form readTime turns back into nullopt, so it survives a round
// trip.
std::string timeText(const Time& t) { return t ? base::FormatRFC3339Nano(*t) : std::string("0001-01-01T00:00:00Z"); }

// Missing members get defaults here instead of an error. Validate then refuses those that matter,
// such as version 0 or an unset first_seen.
base::Result<Incident> incidentFrom(const Value& v, bool strict) {
  ObjectReader r(v, "alert incident");
  Incident in;
  in.ID = TAVREL_TRY(r.OptionalString("id")).value_or("");
  in.Key = TAVREL_TRY(r.OptionalString("key")).value_or("");
  in.Version = TAVREL_TRY(r.OptionalInt("version")).value_or(0);
  in.Severity = TAVREL_TRY(r.OptionalString("severity")).value_or("");
  in.Status = TAVREL_TRY(r.OptionalString("status")).value_or("");
  in.Text = TAVREL_TRY(r.OptionalString("text")).value_or("");
  in.FirstSeen = TAVREL_TRY(readTime(r, "first_seen"));
  in.ChangedAt = TAVREL_TRY(readTime(r, "changed_at"));
  TAVREL_TRY(r.Finish(strict));
  return in;
}

base::Result<Snapshot> snapshotFrom(const Value& v, bool strict) {
  ObjectReader r(v, "alert snapshot");
  Snapshot s;
  s.Schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  s.RealmID = TAVREL_TRY(r.OptionalString("realm_id")).value_or("");
  s.Epoch = TAVREL_TRY(r.OptionalString("epoch")).value_or("");
  s.Generation = TAVREL_TRY(r.OptionalInt("generation")).value_or(0);
  // A null list leaves Incidents empty, which Validate accepts as a snapshot without alerts.
  if (const Value* list = TAVREL_TRY(r.OptionalArray("incidents"))) {
    for (const Value& item : *list) s.Incidents.push_back(TAVREL_TRY(incidentFrom(item, strict)));
  }
  TAVREL_TRY(r.Finish(strict));
  return s;
}

Value incidentJSON(const Incident& in) {
  Value v = Value::object();
  v["id"] = in.ID;
  v["key"] = in.Key;
  v["version"] = in.Version;
  v["severity"] = in.Severity;
  v["status"] = in.Status;
  v["text"] = in.Text;
  v["first_seen"] = timeText(in.FirstSeen);
  v["changed_at"] = timeText(in.ChangedAt);
  return v;
}

}  // namespace

base::Status Snapshot::Validate(std::string_view realm_id) const {
  // The realm is compared as exact text, so the same UUID in capitals is refused. 128 incidents
  // pass and 129 fail.
  if (Schema != kSchema || RealmID != realm_id || Generation < 1 || Incidents.size() > kMaxIncidents) {
    return base::Fail("invalid alert snapshot");
  }
  // RealmID equals realm_id by now, so this one parse covers both.
  TAVREL_TRY(base::Uuid::Parse(realm_id));
  TAVREL_TRY(base::Uuid::Parse(Epoch));
  // The views point into the strings of Incidents, which stay unchanged during this const call.
  std::set<std::string_view> ids, keys;
  for (const Incident& in : Incidents) {
    TAVREL_TRY(base::Uuid::Parse(in.ID));
    // Duplicates are looked up before this incident's own values are inserted below; inserting
    // first would make each incident its own duplicate.
    if (ids.contains(in.ID) || keys.contains(in.Key) || !std::regex_match(in.Key, keyPattern()) || in.Version < 1 ||
        !validText(in.Text)) {
      return base::Fail("invalid alert incident");
    }
    // FirstSeen must be set, and ChangedAt may equal it. An unset ChangedAt counts as earlier and
    // is refused too.
    if (!in.FirstSeen || before(in.ChangedAt, in.FirstSeen)) return base::Fail("invalid alert incident");
    if (in.Status != "active" && in.Status != "resolved") return base::Fail("invalid alert status");
    if (in.Severity != "info" && in.Severity != "warning" && in.Severity != "error") {
      return base::Fail("invalid alert severity");
    }
    ids.insert(in.ID);
    keys.insert(in.Key);
  }
  return base::Ok();
}

Decoded Decode(std::string_view bytes, std::string_view realm_id) {
  if (bytes.size() > kMaxSnapshotBytes)
    return {.snapshot = std::nullopt, .status = base::Fail("alert snapshot too large")};
  // Trailing data is found by the decoder itself; its own text is replaced
  // by this package's.
  auto value = base::json::Decode(bytes, {.max_bytes = kMaxSnapshotBytes});
  if (!value) {
    // The case is recognised by the decoder's message text, so the two must change together.
    if (value.error().Message() == "json: trailing data after value") {
      return {.snapshot = std::nullopt, .status = base::Fail("trailing alert data")};
    }
    return {.snapshot = std::nullopt, .status = base::Fail(value.error())};
  }
  auto snapshot = snapshotFrom(*value, /*strict=*/true);
  if (!snapshot) return {.snapshot = std::nullopt, .status = base::Fail(snapshot.error())};
  // Validation runs before the move below empties the snapshot. The snapshot is returned even when
  // invalid, so callers must look at status.
  base::Status st = snapshot->Validate(realm_id);
  return {.snapshot = std::move(*snapshot), .status = std::move(st)};
}

Value ToJSON(const Snapshot& s) {
  Value v = Value::object();
  v["schema"] = s.Schema;
  v["realm_id"] = s.RealmID;
  v["epoch"] = s.Epoch;
  v["generation"] = s.Generation;
  v["incidents"] = Value::array();
  for (const Incident& in : s.Incidents) v["incidents"].push_back(incidentJSON(in));
  return v;
}

// The generation is not part of the identifier, so a read mark outlives newer generations while
// the incident keeps its version.
std::string NoticeID(std::string_view server_id, const Snapshot& s, const Incident& incident) {
  return base::Sprintf("server-alert:%s:%s:%s:%d", server_id, s.Epoch, incident.ID, incident.Version);
}

Opened Open(const fs::path& path, std::string server_id, std::string realm_id, std::shared_ptr<base::Clock> clock) {
  if (!clock) clock = base::Clock::Real();
  // The constructor is private and open only to this friend, which rules out make_shared.
  std::shared_ptr<Inbox> inbox(new Inbox(path, std::move(server_id), std::move(realm_id), std::move(clock)));
  // Reading one byte past the limit tells an oversized file from one that fills it exactly.
  auto bytes = base::ReadFilePrefix(path, kMaxInboxBytes + 1, base::FileLinks::kRefuse);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return {.inbox = inbox, .error = std::nullopt};
    return {.inbox = nullptr, .error = bytes.error()};
  }
  if (bytes->size() > kMaxInboxBytes) return {.inbox = inbox, .error = base::Error::New("alert cache too large")};

  // Inside the lambda TAVREL_TRY returns into restored, not out of Open, so a failure halfway
  // still yields the empty inbox.
  auto restored = [&]() -> base::Result<Inbox::disk> {
    const Value v = TAVREL_TRY(base::json::Decode(*bytes, {.max_bytes = kMaxInboxBytes}));
    ObjectReader r(v, "alert inbox");
    Inbox::disk d;
    const Value* snapshot = TAVREL_TRY(r.OptionalObject("snapshot"));
    if (snapshot == nullptr) return base::Fail("alert inbox: member \"snapshot\" is required");
    d.snapshot = TAVREL_TRY(snapshotFrom(*snapshot, /*strict=*/false));
    TAVREL_TRY(d.snapshot->Validate(inbox->realm_));
    const std::string observed = TAVREL_TRY(r.String("observed"));
    d.observed = TAVREL_TRY(base::ParseRFC3339(observed)).time;
    if (const Value* marks = TAVREL_TRY(r.OptionalObject("read"))) {
      for (const auto& [id, read] : marks->items()) {
        if (!read.is_boolean()) return base::Fail(base::Errorf("alert inbox: read mark %q must be a boolean", id));
        d.read[id] = read.get<bool>();
      }
    }
    TAVREL_TRY(r.Finish(/*strict=*/false));
    return d;
  }();
  if (!restored) return {.inbox = inbox, .error = restored.error()};
  // failed_ stays true, so restored notices are stale until the next Accept.
  inbox->disk_ = std::move(*restored);
  return {.inbox = inbox, .error = std::nullopt};
}

base::Status Inbox::Accept(base::WallTime now, const Snapshot& snapshot) {
  std::lock_guard lock(mu_);
  TAVREL_TRY(snapshot.Validate(realm_));
  // An equal generation passes and renews the observed time. Another epoch may start again at 1.
  if (disk_.snapshot && disk_.snapshot->Epoch == snapshot.Epoch && snapshot.Generation < disk_.snapshot->Generation) {
    return base::Fail("alert generation went backwards");
  }
  // Marks start empty, so those of vanished incidents and old versions are dropped.
  disk next{.snapshot = snapshot, .observed = now, .read = {}};
  for (const Incident& in : snapshot.Incidents) {
    const std::string id = NoticeID(server_, snapshot, in);
    const auto old = disk_.read.find(id);
    next.read[id] = (old != disk_.read.end() && old->second) || in.Status == "resolved";
  }
  // A failed write returns here, before disk_ and failed_ are touched.
  TAVREL_TRY(save(next));
  disk_ = std::move(next);
  failed_ = false;
  return base::Ok();
}

void Inbox::Failed() {
  std::lock_guard lock(mu_);
  failed_ = true;
}

std::vector<contract::v1::Notice> Inbox::Notices() {
  std::lock_guard lock(mu_);
  std::vector<contract::v1::Notice> out;
  if (!disk_.snapshot) return out;
  // An age of exactly five minutes is still fresh.
  const bool stale = failed_ || clock_->WallNow() - disk_.observed > kFreshFor;
  const std::string observed = base::FormatRFC3339Nano(disk_.observed);
  for (const Incident& in : disk_.snapshot->Incidents) {
    contract::v1::Notice n;
    n.ID = NoticeID(server_, *disk_.snapshot, in);
    n.ServerID = server_;
    n.Source = "server";
    n.Status = in.Status;
    n.Severity = in.Severity;
    n.Title = in.Text;
    n.CreatedAt = timeText(in.ChangedAt);
    n.ObservedAt = observed;
    n.Stale = stale;
    const auto mark = disk_.read.find(n.ID);
    // A restored file may lack a mark, so the resolved rule is applied again here.
    n.Acked = (mark != disk_.read.end() && mark->second) || in.Status == "resolved";
    out.push_back(std::move(n));
  }
  return out;
}

base::Status Inbox::Ack(std::string_view notice_id) {
  std::lock_guard lock(mu_);
  const auto mark = disk_.read.find(std::string(notice_id));
  if (mark == disk_.read.end()) return base::Ok();
  // The change is made on a copy, so a failed save leaves the mark in memory unread.
  disk next = disk_;
  next.read[mark->first] = true;
  TAVREL_TRY(save(next));
  disk_ = std::move(next);
  return base::Ok();
}

// Callers hold mu_. The folder must exist before the temporary file can be written.
base::Status Inbox::save(const disk& d) const {
  TAVREL_TRY(privatefile::EnsureDir(path_.parent_path()));
  Value v = Value::object();
  v["snapshot"] = d.snapshot ? ToJSON(*d.snapshot) : Value();
  v["observed"] = base::FormatRFC3339Nano(d.observed);
  Value marks = Value::object();
  for (const auto& [id, read] : d.read) marks[id] = read;
  v["read"] = std::move(marks);
  // The temporary file is removed on every failure, so a failed write leaves
  // the old inbox and nothing beside it.
  return base::WriteFileAtomic(path_, base::json::Encode(v),
                               {.mode = 0600, .temp_prefix = ".alerts-", .temp_suffix = ".tmp"});
}

}  // namespace tavrel::alertchannel
