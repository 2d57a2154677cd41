/*
 * Loads, checks, searches and stores the server's per-realm data. ReadRealmModel decodes
 * realms.json strictly and rejects a document with an unsupported schema, an impossible grant or a
 * non-canonical alias; callers then change a copy in memory and hand it to WriteRealmModel, which
 * replaces the file and then rewrites the access rules. The same field tables serve the file and
 * the single records kept in the journal, so both have one JSON form.
 */
#include "cmd/tavrel-server/realm_model.hpp"

#include <algorithm>

#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/realmalias/realmalias.hpp"

namespace tavrel::server {
namespace {

constexpr std::string_view kRealmsSchema = "tavrel-server.realms/v1";
constexpr std::string_view kRealmsFile = "realms.json";
// Each realm holds at most a logo and an interface blob of 32 KiB each.
constexpr size_t kRealmsCap = 32 << 20;

// The layout of realms.json. WriteRealmModel fills it by position, so the order of the members
// matters.
struct RealmsDocument {
  std::string Schema;
  std::vector<RealmEntry> Realms;
  std::vector<RealmGrant> Grants;
  std::vector<LockReleaseRecord> LockReleases;
};

std::filesystem::path RealmsFile(const State& state) { return state.dir() / kRealmsFile; }

// The Record specializations further down must come before the first use of this template and the
// next one, which is why both are instantiated only at the end of the file.
template <class T>
base::Result<std::string> EncodeRecord(const T& rec) {
  return control::v1::Marshal(rec);
}

template <class T>
base::Result<T> DecodeRecord(std::string_view text) {
  T rec;
  TAVREL_TRY(control::v1::DecodeStrict(text, rec));
  return rec;
}

}  // namespace
}  // namespace tavrel::server

// The files' JSON form, through the control records' strict codec.
namespace tavrel::control::v1::codec {

// These names are the keys in realms.json and in journal records, so renaming one makes existing
// data unreadable to the strict decoder. Branding is not marked kOmitEmpty, so an entry made for
// an alias change carries an empty branding too; ApplyRealmEffect goes by the effect's kind and
// ignores it.
template <>
struct Record<server::RealmEntry> {
  using T = server::RealmEntry;
  static constexpr std::string_view kName = "RealmEntry";
  static constexpr auto Fields() {
    return std::make_tuple(F("realm_id", &T::RealmID), F("alias", &T::Alias, kOmitEmpty),
                           F("visibility", &T::Visibility, kOmitEmpty), F("branding", &T::Branding),
                           F("gui_version", &T::GUIVersion, kOmitEmpty), F("gui_data", &T::GUIData, kOmitEmpty));
  }
};
// A revoked grant has an empty access, so its JSON has no "access" key.
template <>
struct Record<server::RealmGrant> {
  using T = server::RealmGrant;
  static constexpr std::string_view kName = "RealmGrant";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_id", &T::RepoID), F("realm_id", &T::RealmID), F("access", &T::Access, kOmitEmpty),
                           F("state", &T::State));
  }
};
template <>
struct Record<server::LockReleaseRecord> {
  using T = server::LockReleaseRecord;
  static constexpr std::string_view kName = "LockReleaseRecord";
  static constexpr auto Fields() {
    return std::make_tuple(F("request_id", &T::RequestID), F("repo_id", &T::RepoID), F("path", &T::Path),
                           F("observed_lock_id", &T::ObservedLockID), F("requester_client_id", &T::RequesterClientID),
                           F("requester_realm_id", &T::RequesterRealmID), F("holder_client_id", &T::HolderClientID),
                           F("holder_realm_id", &T::HolderRealmID), F("state", &T::State),
                           F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt),
                           F("expires_at", &T::ExpiresAt));
  }
};
template <>
struct Record<server::RealmsDocument> {
  using T = server::RealmsDocument;
  static constexpr std::string_view kName = "RealmsDocument";
  static constexpr auto Fields() {
    return std::make_tuple(F("schema", &T::Schema), F("realms", &T::Realms), F("grants", &T::Grants),
                           F("lock_release_requests", &T::LockReleases));
  }
};

}  // namespace tavrel::control::v1::codec

namespace tavrel::server {

// The pointer refers into the vector: it is invalid once EnsureRealm adds an entry or the model is
// gone.
const RealmEntry* RealmModel::FindRealm(std::string_view realm_id) const {
  for (const auto& r : Realms)
    if (r.RealmID == realm_id) return &r;
  return nullptr;
}

// Changes memory only; the entry reaches the file with WriteRealmModel. The reference holds until
// Realms grows again.
RealmEntry& RealmModel::EnsureRealm(std::string_view realm_id) {
  for (auto& r : Realms)
    if (r.RealmID == realm_id) return r;
  return Realms.emplace_back(RealmEntry{.RealmID = std::string(realm_id)});
}

const RealmEntry* RealmModel::FindAlias(std::string_view alias) const {
  // Realms that have claimed no alias store an empty one, so without this check an empty search
  // would match the first of them.
  if (alias.empty()) return nullptr;
  for (const auto& r : Realms)
    if (r.Alias == alias) return &r;
  return nullptr;
}

std::string RealmModel::AliasOf(std::string_view realm_id) const {
  const RealmEntry* r = FindRealm(realm_id);
  return r ? r->Alias : std::string();
}

const RealmGrant* RealmModel::FindGrant(std::string_view repo_id, std::string_view realm_id) const {
  for (const auto& g : Grants)
    if (g.RepoID == repo_id && g.RealmID == realm_id) return &g;
  return nullptr;
}

// Returns one of the constants instead of the grant's own string, so the view stays valid after
// the model is destroyed. A missing or revoked grant gives an empty view.
std::string_view RealmModel::GrantedAccess(std::string_view realm_id, std::string_view repo_id) const {
  if (realm_id.empty()) return {};
  const RealmGrant* g = FindGrant(repo_id, realm_id);
  if (!g || g->State != kGrantActive) return {};
  if (g->Access == kAccessRead) return kAccessRead;
  if (g->Access == kAccessReadWrite) return kAccessReadWrite;
  return {};
}

const LockReleaseRecord* RealmModel::FindLockRelease(std::string_view request_id) const {
  for (const auto& r : LockReleases)
    if (r.RequestID == request_id) return &r;
  return nullptr;
}

LockReleaseRecord* RealmModel::FindLockRelease(std::string_view request_id) {
  for (auto& r : LockReleases)
    if (r.RequestID == request_id) return &r;
  return nullptr;
}

std::string_view VisibilityOf(const RealmEntry* realm) {
  return realm && realm->Visibility == kVisibilityListed ? kVisibilityListed : kVisibilityHidden;
}

base::Result<RealmModel> ReadRealmModel(const State& state) {
  const std::filesystem::path file = RealmsFile(state);
  auto bytes = base::ReadFileLimited(file, kRealmsCap);
  if (!bytes) {
    // Only a missing file means an empty model. Any other read error is passed on, since treating
    // it as empty would let the next write drop the existing grants.
    if (base::IsNotExist(bytes.error())) return RealmModel{};
    return base::Fail(bytes.error());
  }
  RealmsDocument doc;
  TAVREL_TRY_WRAP(control::v1::DecodeStrict(*bytes, doc), file.string());
  if (doc.Schema != kRealmsSchema) return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  for (const RealmGrant& g : doc.Grants) {
    // Three combinations pass: active with "r", active with "rw", and revoked with no access. A
    // revoked grant that still says "rw" fails the whole read.
    const bool active = g.State == kGrantActive && (g.Access == kAccessRead || g.Access == kAccessReadWrite);
    if (!active && !(g.State == kGrantRevoked && g.Access.empty()))
      return base::Fail(base::Errorf("%s: grant of %s to %s is invalid", file.string(), g.RepoID, g.RealmID));
  }
  // Views carry aliases as they are and refuse any other form.
  for (const RealmEntry& r : doc.Realms) {
    if (r.Alias.empty()) continue;
    auto alias = realmalias::Normalize(r.Alias);
    if (!alias || *alias != r.Alias)
      return base::Fail(base::Errorf("%s: alias %q is not canonical", file.string(), r.Alias));
  }
  return RealmModel{std::move(doc.Realms), std::move(doc.Grants), std::move(doc.LockReleases)};
}

base::Status WriteRealmModel(const State& state, const RealmModel& model) {
  const RealmsDocument doc{std::string(kRealmsSchema), model.Realms, model.Grants, model.LockReleases};
  const base::json::Value v = TAVREL_TRY(control::v1::codec::Encode(doc));
  // The model is replaced before the rules are derived. If writing the rules fails, the new model
  // is already in place, and repeating the call writes both again.
  TAVREL_TRY(base::WriteFileAtomic(RealmsFile(state), base::json::Encode(v, detail::kFileLayout), {.mode = 0600}));
  return state.WriteAccessRules();
}

base::Result<std::string> EncodeRealmEntry(const RealmEntry& e) { return EncodeRecord(e); }
base::Result<RealmEntry> DecodeRealmEntry(std::string_view text) { return DecodeRecord<RealmEntry>(text); }
base::Result<std::string> EncodeRealmGrant(const RealmGrant& g) { return EncodeRecord(g); }
base::Result<RealmGrant> DecodeRealmGrant(std::string_view text) { return DecodeRecord<RealmGrant>(text); }
base::Result<std::string> EncodeLockRelease(const LockReleaseRecord& r) { return EncodeRecord(r); }
base::Result<LockReleaseRecord> DecodeLockRelease(std::string_view text) {
  return DecodeRecord<LockReleaseRecord>(text);
}

}  // namespace tavrel::server
