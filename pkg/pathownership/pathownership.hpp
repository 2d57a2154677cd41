// pathownership.hpp: the server's authoritative ownership of a repository's
// paths at one revision: which realm owns each versioned object, and the
// object's identity. The records only; the reservation protocol carries them
// and checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::pathownership {

// One versioned object.
struct Object {
  std::string ID;  // 64 hexadecimal digits
  int64_t CreatedRevision = 0;
  std::string FirstCommitter;
  std::string Kind;  // "file" or "dir"
  friend bool operator==(const Object&, const Object&) = default;
};

// One path and the realm that owns the object there. The object's members
// sit at the entry's own level in JSON, between path and owner_realm_id.
struct Entry {
  std::string Path;
  pathownership::Object Object;
  std::string OwnerRealmID;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Snapshot {
  std::string RepositoryUUID;
  int64_t Revision = 0;
  // nullopt is written as null, an empty list as [].
  std::optional<std::vector<Entry>> Entries;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// JSON forms, members in field order: repository_uuid (left out when
// empty), revision, entries; path, object_id, created_revision,
// first_committer, kind, owner_realm_id (left out when empty). Readers take
// null members as absent and refuse a member the record does not have
// ("json: unknown field %q") or a value of the wrong type ("json: member %q
// must be ...").
base::json::Value ToJSON(const Object& o);
base::json::Value ToJSON(const Entry& e);
base::json::Value ToJSON(const Snapshot& s);
[[nodiscard]] base::Result<Object> ObjectFromJSON(const base::json::Value& v);
[[nodiscard]] base::Result<Entry> EntryFromJSON(const base::json::Value& v);
[[nodiscard]] base::Result<Snapshot> SnapshotFromJSON(const base::json::Value& v);

}  // namespace tavrel::pathownership
