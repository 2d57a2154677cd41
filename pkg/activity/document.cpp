// document.cpp: encoding and strict decoding of recent-activity.json.
#include "pkg/activity/document.hpp"

#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::activity::detail {
namespace {

namespace json = base::json;

// The zero time as a writer that knows no "unset" state spells it; read as
// the zero time so that such an entry meets the timestamp rule rather than
// failing the whole file as a time out of range.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Applied in one place, DecodeDocument, so Read and its helpers can fail with their own specific
// text and leave the common wording to this wrapper.
base::Error Invalid(const base::Error& cause) {
  return base::Error::WithCauses("activity journal is invalid", {cause});
}

// An absent member and the year-one text both give kZeroTime. The comparison is with that exact
// text, so another spelling of the same instant, such as one with a fraction, goes on to the
// parser. Only the instant of the parsed value is returned.
base::Result<WallTime> ReadTime(json::ObjectReader& r, std::string_view key) {
  std::optional<std::string> text = TAVREL_TRY(r.OptionalString(key));
  if (!text || *text == kZeroTimeText) return kZeroTime;
  base::ZonedTime t = TAVREL_TRY(base::ParseRFC3339(*text));
  return t.time;
}

base::Result<Entry> ReadEntry(const json::Value& v) {
  Entry e;
  // A null element is not skipped: it becomes a default Entry with a blank repository, which
  // ValidateEntry refuses.
  if (v.is_null()) return e;
  json::ObjectReader r(v, "activity entry");
  e.RepoID = TAVREL_TRY(r.OptionalString("repo_id")).value_or("");
  e.Path = TAVREL_TRY(r.OptionalString("path")).value_or("");
  e.Kind = TAVREL_TRY(r.OptionalString("kind")).value_or("");
  e.Stage = TAVREL_TRY(r.OptionalString("stage")).value_or("");
  e.DetectedAt = TAVREL_TRY(ReadTime(r, "detected_at"));
  e.UpdatedAt = TAVREL_TRY(ReadTime(r, "updated_at"));
  e.Revision = TAVREL_TRY(r.OptionalInt("revision")).value_or(0);
  e.ErrorID = TAVREL_TRY(r.OptionalString("error_id")).value_or("");
  // No value_or here, unlike the members above: an unknown size must stay distinct from a file of
  // 0 bytes.
  e.Size = TAVREL_TRY(r.OptionalInt("size"));
  TAVREL_TRY(r.Finish(false));
  return e;
}

// Phase is taken as written and is not compared with the known phases; a null element gives an
// event with empty fields.
base::Result<SessionEvent> ReadSession(const json::Value& v) {
  SessionEvent s;
  if (v.is_null()) return s;
  json::ObjectReader r(v, "session event");
  s.ID = TAVREL_TRY(r.OptionalString("id")).value_or("");
  s.Phase = TAVREL_TRY(r.OptionalString("phase")).value_or("");
  s.Version = TAVREL_TRY(r.OptionalString("version")).value_or("");
  s.At = TAVREL_TRY(ReadTime(r, "at"));
  TAVREL_TRY(r.Finish(false));
  return s;
}

// All or nothing: the first member or row that fails to read ends the decoding, and the rows
// gathered so far are dropped.
base::Result<Document> Read(std::string_view bytes) {
  // The file is read whole: its size is bounded by the journal's own
  // trimming, not by a cap here, so a journal the daemon wrote always opens.
  json::DecodeOptions opts;
  opts.max_bytes = bytes.size();
  json::Value root = TAVREL_TRY(json::Decode(bytes, opts));
  Document doc;
  // Null is accepted for a row but not for the whole document, which would otherwise pass for an
  // empty journal.
  if (root.is_null()) return base::Fail("activity journal: no document");
  json::ObjectReader r(root, "activity journal");
  std::string schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  // Tested before the rows are read, so rows of another schema are not interpreted. An absent
  // schema reads as "" and fails here too.
  if (schema != kSchema) return base::Fail("activity journal: unknown schema " + base::Quote(schema));
  if (const json::Value* entries = TAVREL_TRY(r.OptionalArray("entries"))) {
    doc.entries.reserve(entries->size());
    for (const json::Value& v : *entries) doc.entries.push_back(TAVREL_TRY(ReadEntry(v)));
  }
  if (const json::Value* sessions = TAVREL_TRY(r.OptionalArray("sessions"))) {
    for (const json::Value& v : *sessions) doc.sessions.push_back(TAVREL_TRY(ReadSession(v)));
  }
  TAVREL_TRY(r.Finish(false));
  return doc;
}

}  // namespace

// The entries are borrowed: each pointer must be non-null and stay valid during the call. Nothing
// is validated on the way out.
std::string EncodeDocument(std::span<const Entry* const> entries, std::span<const SessionEvent> sessions) {
  json::Value doc = json::Value::object();
  doc["schema"] = kSchema;
  json::Value list = json::Value::array();
  for (const Entry* e : entries) {
    json::Value o = json::Value::object();
    o["repo_id"] = e->RepoID;
    o["path"] = e->Path;
    o["kind"] = e->Kind;
    o["stage"] = e->Stage;
    o["detected_at"] = base::FormatRFC3339Nano(e->DetectedAt);
    o["updated_at"] = base::FormatRFC3339Nano(e->UpdatedAt);
    // The members left out are those ReadEntry restores by default: no "revision" reads as 0, no
    // "error_id" as "". Size is tested for presence, not value, so a size of 0 is written.
    if (e->Revision != 0) o["revision"] = e->Revision;
    if (!e->ErrorID.empty()) o["error_id"] = e->ErrorID;
    if (e->Size) o["size"] = *e->Size;
    list.push_back(std::move(o));
  }
  // Written even when the list is empty, unlike "sessions".
  doc["entries"] = std::move(list);
  if (!sessions.empty()) {
    json::Value events = json::Value::array();
    for (const SessionEvent& s : sessions) {
      json::Value o = json::Value::object();
      o["id"] = s.ID;
      o["phase"] = s.Phase;
      o["version"] = s.Version;
      o["at"] = base::FormatRFC3339Nano(s.At);
      events.push_back(std::move(o));
    }
    doc["sessions"] = std::move(events);
  }
  json::EncodeOptions opts;
  opts.indent = 2;
  opts.trailing_newline = true;
  return json::Encode(doc, opts);
}

base::Result<Document> DecodeDocument(std::string_view bytes) {
  base::Result<Document> doc = Read(bytes);
  if (!doc) return base::Fail(Invalid(doc.error()));
  return doc;
}

}  // namespace tavrel::activity::detail
