// messages.cpp: single requests and results, their checks and strict
// decoding.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/reservation/v1/codec.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {

namespace {

// Holds the rules for single requests and results, and the public functions that decode and encode
// them. The schema and repository id pick the rules: a v2 record without an id describes the
// server, a v2 or v3 record with one describes an active or deleted repository, and v1 carries no
// repository state. ParseResult decodes a result and then runs ValidateResult, while
// DecodeExactlyOne and Encode check no values, so a request's receiver has to call Validate
// itself. Checks stop at the first failure, so their order decides the message.
constexpr uint64_t kMaxCapacityBytes = (uint64_t{1} << 53) - 1;
// Inclusive upper limit for both storage write and storage capacity observations.
constexpr int64_t kMaxValidForSeconds = 180;

bool KnownSchema(std::string_view s) { return s == kSchemaV1 || s == kSchemaV2 || s == kSchemaV3; }
bool StateSchema(std::string_view s) { return s == kSchemaV2 || s == kSchemaV3; }
// With v1 or v3 an empty repository id does not select the server; such records are refused
// further on.
bool ServerSelector(std::string_view schema, std::string_view repo_id) {
  return schema == kSchemaV2 && repo_id.empty();
}
bool HasRows(const Result& r) { return r.Reservations && !r.Reservations->empty(); }

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Expects r.StorageWrite to be set; ValidateResult tests that before calling.
base::Status ValidateStorageWrite(const Result& r) {
  const StorageWrite& w = *r.StorageWrite;
  if (!StateSchema(r.Schema) || r.RepoID.empty() || r.RepositoryState != "active") {
    return base::Fail("storage write state outside active repository selector");
  }
  // Stays false for a state that neither branch names.
  bool ok = false;
  if (w.State == "unknown") {
    // The time must be absent altogether: a present zero time is refused here too.
    ok = !w.MeasuredAt && w.ValidForSeconds == 0;
  } else if (w.State == "available" || w.State == "blocked") {
    ok = NonZero(w.MeasuredAt) && w.ValidForSeconds >= 1 && w.ValidForSeconds <= kMaxValidForSeconds;
  }
  if (!ok) return base::Fail("invalid storage write observation");
  return base::Ok();
}

bool ValidSnapshot(const pathownership::Snapshot& s) {
  // Revision 0 is possible, but only without entries, since an entry needs a created revision
  // between 1 and the snapshot's revision.
  if (s.Revision < 0 || !IsUUID(s.RepositoryUUID)) return false;
  if (!s.Entries) return true;
  // The views point into the entries, which stay unchanged while the set lives.
  std::unordered_set<std::string_view> paths;
  for (const pathownership::Entry& e : *s.Entries) {
    if (!CanonicalRepositoryPath(e.Path) || !paths.insert(e.Path).second) return false;
    if (!IsHex64(e.Object.ID)) return false;
    // With revision 5, created revisions 1 to 5 pass and 0 or 6 fail.
    if (e.Object.CreatedRevision < 1 || e.Object.CreatedRevision > s.Revision) return false;
    if (e.Object.Kind != "file" && e.Object.Kind != "dir") return false;
    if (!IsUUID(e.OwnerRealmID)) return false;
  }
  return true;
}

bool ValidOwnership(const Result& r) {
  const bool v3 = r.Schema == kSchemaV3;
  if (r.Reservations) {
    std::unordered_set<std::string_view> paths;
    for (const Reservation& row : *r.Reservations) {
      // Only v3 checks rows for canonical paths, tokens and duplicates; a v1 row with path /a//b/
      // and no token passes.
      if (v3 && (!CanonicalRepositoryPath(row.Path) || row.Token.empty() || !paths.insert(row.Path).second)) {
        return false;
      }
      // The realm may be missing under v3 and must be missing under the older schemas.
      if (!row.OwnerRealmID.empty() && (!v3 || !IsUUID(row.OwnerRealmID))) return false;
    }
  }
  if (!v3) return !r.PathOwnership && r.OwnershipDetail.empty();
  if (r.RepoID.empty()) return false;
  if (r.RepositoryState == "deleted") return !r.PathOwnership && r.OwnershipDetail.empty();
  // A v3 repository that is not deleted needs either a snapshot or a non-blank text in its place,
  // and the next line refuses both together.
  if (!r.PathOwnership) return !base::TrimSpace(r.OwnershipDetail).empty();
  return r.OwnershipDetail.empty() && !r.Stale && !r.Unknown && ValidSnapshot(*r.PathOwnership);
}

bool ValidServerID(std::string_view id) {
  // The blank test also refuses the empty id, in which the search finds nothing. The length 7 is
  // needed because the set contains a NUL, where a plain literal would end.
  return !base::TrimSpace(id).empty() &&
         id.find_first_of(std::string_view("/\\\0\r\n\t ", 7)) == std::string_view::npos;
}

// The fields a record of the server, or of a deleted repository, leaves
// empty, and the client view it names.
bool NoStateAndViewNamed(const Result& r) {
  return !r.Unknown && !r.Stale && !HasRows(r) && !r.AsOf && r.Generation.empty() && r.Detail.empty() &&
         r.ViewGeneration > 0 && NonZero(r.ViewGeneratedAt);
}

base::Status ValidateResult(const Result& r) {
  // Storage is checked before the schema, so a record with an unknown schema and a storage write
  // gets the storage message.
  if (r.StorageWrite) TAVREL_TRY(ValidateStorageWrite(r));
  if (r.StorageCapacity && (!ServerSelector(r.Schema, r.RepoID) || !r.StorageCapacity->Validate())) {
    return base::Fail("invalid server storage capacity");
  }
  if (!KnownSchema(r.Schema)) return base::Fail("reservation result schema or repo id missing");
  if (!ValidOwnership(r)) return base::Fail("invalid authoritative path ownership");
  // A server record is settled inside this block and never reaches the freshness rules below.
  if (ServerSelector(r.Schema, r.RepoID)) {
    if (ValidServerID(r.ServerID) && clientview::ValidateServerDisplayName(r.ServerDisplayName) &&
        r.RepositoryState.empty() && NoStateAndViewNamed(r)) {
      return base::Ok();
    }
    return base::Fail("invalid server metadata state");
  }
  // An empty repository id here means v1: v2 was handled above and v3 failed in ValidOwnership.
  if (r.RepoID.empty() || !r.ServerID.empty() || !r.ServerDisplayName.empty()) {
    return base::Fail("server metadata outside v2 server selector");
  }
  if (r.Schema == kSchemaV1) {
    if (!r.RepositoryState.empty()) return base::Fail("legacy reservation result carries lifecycle state");
  } else {
    // Asked of v2 and v3 only; a v1 result may name its repository with any non-empty text.
    if (!IsUUID(r.RepoID)) return base::Fail("state result repo id must be UUID");
    if (r.RepositoryState == "deleted") {
      if (NoStateAndViewNamed(r)) return base::Ok();
      return base::Fail("invalid terminal repository state");
    }
    if (r.RepositoryState != "active") return base::Fail("invalid repository state");
  }
  if (r.Unknown) {
    if (r.Stale || HasRows(r)) {
      return base::Fail("reservation result unknown must carry no data and not also be stale");
    }
    if (r.AsOf || !r.Generation.empty()) {
      return base::Fail("reservation result unknown must not carry as_of/generation");
    }
    return base::Ok();
  }
  // A zero as_of fails as well, because reading turns it into an unset Time.
  if (!r.AsOf || r.Generation.empty()) {
    return base::Fail("reservation result fresh/stale must carry a non-zero as_of and generation");
  }
  return base::Ok();
}

base::Result<Request> RequestFromJSON(const codec::Value& v) {
  Request req;
  // Null gives a default request, which Validate refuses for its empty schema.
  if (v.is_null()) return req;
  TAVREL_TRY(codec::OnlyKnown(v, {"include_storage_capacity", "include_storage_write", "schema", "repo_id"}));
  codec::ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadBool(r, "include_storage_capacity", req.IncludeStorageCapacity));
  TAVREL_TRY(codec::ReadBool(r, "include_storage_write", req.IncludeStorageWrite));
  TAVREL_TRY(codec::ReadString(r, "schema", req.Schema));
  TAVREL_TRY(codec::ReadString(r, "repo_id", req.RepoID));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return req;
}

}  // namespace

// Tests the form without normalising it. Braced, urn:uuid:, undashed and upper-case spellings
// pass, so two accepted texts can differ and still name one id.
bool IsUUID(std::string_view s) { return base::Uuid::Parse(s).has_value(); }

bool CanonicalRepositoryPath(std::string_view p) {
  if (p.empty() || p == "." || p == ".." || p.starts_with('/') || p.starts_with("../")) return false;
  // The explicit length keeps the NUL and the characters after it in the set.
  if (p.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return false;
  // Compares instead of rewriting, so docs/./x and docs/ are refused. With one spelling per path,
  // duplicates can be found by comparing text.
  return base::CleanPath(p) == p;
}

base::Status Request::Validate() const {
  // Capacity needs an empty repository id and the write state a non-empty one, so a request with
  // both flags set fails.
  if (IncludeStorageCapacity && !ServerSelector(Schema, RepoID)) {
    return base::Fail("storage capacity requires the authenticated server selector");
  }
  if (IncludeStorageWrite && (RepoID.empty() || !StateSchema(Schema))) {
    return base::Fail("storage write selector requires a v2/v3 repository");
  }
  if (!KnownSchema(Schema)) return base::Fail("reservation request schema mismatch");
  if (!ServerSelector(Schema, RepoID) && !IsUUID(RepoID)) {
    return base::Fail("reservation request repo id must be a UUID");
  }
  return base::Ok();
}

base::Status StorageCapacity::Validate() const {
  bool ok = false;
  if (State == "unknown") {
    ok = TotalBytes == 0 && AvailableBytes == 0 && !MeasuredAt && ValidForSeconds == 0;
  } else if (State == "observed") {
    // Zero seconds are allowed here, unlike for a storage write. Of 10 total bytes, 0 to 10 may be
    // available and 11 is refused.
    ok = TotalBytes >= 1 && TotalBytes <= kMaxCapacityBytes && AvailableBytes <= TotalBytes && NonZero(MeasuredAt) &&
         ValidForSeconds >= 0 && ValidForSeconds <= kMaxValidForSeconds;
  }
  if (!ok) return base::Fail("invalid storage capacity observation");
  return base::Ok();
}

base::Status DecodeExactlyOne(std::string_view bytes, Request& out) {
  codec::Value v = TAVREL_TRY(codec::DecodeOne(bytes));
  // Assigned after decoding succeeded, so a failure leaves out as it was.
  out = TAVREL_TRY(RequestFromJSON(v));
  return base::Ok();
}

base::Status DecodeExactlyOne(std::string_view bytes, Result& out) {
  codec::Value v = TAVREL_TRY(codec::DecodeOne(bytes));
  out = TAVREL_TRY(codec::ResultFromJSON(v));
  return base::Ok();
}

base::Result<Result> ParseResult(std::string_view bytes) {
  Result r;
  TAVREL_TRY(DecodeExactlyOne(bytes, r));
  TAVREL_TRY(ValidateResult(r));
  return r;
}

std::string Encode(const Request& r) {
  codec::Value v = codec::Value::object();
  // False flags are left out and read back as false.
  if (r.IncludeStorageCapacity) v["include_storage_capacity"] = true;
  if (r.IncludeStorageWrite) v["include_storage_write"] = true;
  v["schema"] = r.Schema;
  v["repo_id"] = r.RepoID;
  return codec::Canonical(v);
}

std::string Encode(const Result& r) { return codec::Canonical(codec::ToJSON(r)); }

}  // namespace tavrel::reservation::v1
