// pathownership.cpp: the JSON form of the ownership records.
#include "pkg/pathownership/pathownership.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "pkg/base/format.hpp"

namespace tavrel::pathownership {

namespace {

using base::json::ObjectReader;
using base::json::Value;

constexpr std::string_view kObjectKeys[] = {"object_id", "created_revision", "first_committer", "kind"};
constexpr std::string_view kEntryKeys[] = {"path", "object_id",     "created_revision", "first_committer",
                                           "kind", "owner_realm_id"};
constexpr std::string_view kSnapshotKeys[] = {"repository_uuid", "revision", "entries"};

// The first member, in document order, that the record does not have.
base::Status OnlyKnown(const Value& v, std::span<const std::string_view> keys) {
  if (!v.is_object()) return base::Ok();  // the reader reports it
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return base::Fail(base::Sprintf("json: unknown field %q", it.key()));
    }
  }
  return base::Ok();
}

void PutObject(const Object& o, Value& out) {
  out["object_id"] = o.ID;
  out["created_revision"] = o.CreatedRevision;
  out["first_committer"] = o.FirstCommitter;
  out["kind"] = o.Kind;
}

base::Status ReadObject(ObjectReader& r, Object& o) {
  o.ID = TAVREL_TRY(r.OptionalString("object_id")).value_or("");
  o.CreatedRevision = TAVREL_TRY(r.OptionalInt("created_revision")).value_or(0);
  o.FirstCommitter = TAVREL_TRY(r.OptionalString("first_committer")).value_or("");
  o.Kind = TAVREL_TRY(r.OptionalString("kind")).value_or("");
  return base::Ok();
}

}  // namespace

Value ToJSON(const Object& o) {
  Value v = Value::object();
  PutObject(o, v);
  return v;
}

Value ToJSON(const Entry& e) {
  Value v = Value::object();
  v["path"] = e.Path;
  PutObject(e.Object, v);
  if (!e.OwnerRealmID.empty()) v["owner_realm_id"] = e.OwnerRealmID;
  return v;
}

Value ToJSON(const Snapshot& s) {
  Value v = Value::object();
  if (!s.RepositoryUUID.empty()) v["repository_uuid"] = s.RepositoryUUID;
  v["revision"] = s.Revision;
  if (s.Entries) {
    Value list = Value::array();
    for (const Entry& e : *s.Entries) list.push_back(ToJSON(e));
    v["entries"] = std::move(list);
  } else {
    v["entries"] = nullptr;
  }
  return v;
}

base::Result<Object> ObjectFromJSON(const Value& v) {
  Object o;
  if (v.is_null()) return o;
  TAVREL_TRY(OnlyKnown(v, kObjectKeys));
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadObject(r, o));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return o;
}

base::Result<Entry> EntryFromJSON(const Value& v) {
  Entry e;
  if (v.is_null()) return e;
  TAVREL_TRY(OnlyKnown(v, kEntryKeys));
  ObjectReader r(v, "json");
  e.Path = TAVREL_TRY(r.OptionalString("path")).value_or("");
  TAVREL_TRY(ReadObject(r, e.Object));
  e.OwnerRealmID = TAVREL_TRY(r.OptionalString("owner_realm_id")).value_or("");
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return e;
}

base::Result<Snapshot> SnapshotFromJSON(const Value& v) {
  Snapshot s;
  if (v.is_null()) return s;
  TAVREL_TRY(OnlyKnown(v, kSnapshotKeys));
  ObjectReader r(v, "json");
  s.RepositoryUUID = TAVREL_TRY(r.OptionalString("repository_uuid")).value_or("");
  s.Revision = TAVREL_TRY(r.OptionalInt("revision")).value_or(0);
  const Value* entries = TAVREL_TRY(r.OptionalArray("entries"));
  if (entries != nullptr) {
    s.Entries.emplace();
    s.Entries->reserve(entries->size());
    for (const Value& e : *entries) s.Entries->push_back(TAVREL_TRY(EntryFromJSON(e)));
  }
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return s;
}

}  // namespace tavrel::pathownership
