/*
 * Records go in and out through one detachment::Store pointer that may be null.
 * StoreDetachmentRecords converts with ToStored and writes; visibleDetachments formats names and
 * times for reading, and DetachmentSource::List moves the results into the contract type. The two
 * start-up filters ask the store's Current instead of its listing, so a record that is hidden by
 * age still keeps its server out.
 */
#include "pkg/serverdetach/detachments.hpp"

#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::serverdetach {
namespace {

detachment::Record ToStored(const DetachmentRecord& r) {
  detachment::Record out;
  out.ServerID = r.ServerID;
  out.DisplayName = r.DisplayName;
  out.Address = r.Address;
  out.Cause = r.Cause;
  out.At = r.At;
  out.WorkingCopies = r.WorkingCopies;
  out.Hidden = r.Hidden;
  out.ReattachedAt = r.ReattachedAt;
  return out;
}

}  // namespace

std::filesystem::path DefaultDetachmentPath() {
  return clientprofile::DefaultRoot().parent_path() / std::string(detachment::kFileName);
}

base::Result<bool> StoreDetachmentRecords::RecordFirstNoticed(const DetachmentRecord& record) {
  // A missing store answers a successful false, the same answer as for a server that was noticed
  // before.
  if (store_ == nullptr) return false;
  return store_->RecordFirstNoticed(ToStored(record));
}

base::Status StoreDetachmentRecords::Record(const DetachmentRecord& record) {
  if (store_ == nullptr) return base::Ok();
  return store_->Record(ToStored(record));
}

bool StoreDetachmentRecords::Current(const std::string& server_id) { return detachment::Current(store_, server_id); }

namespace detail {

std::vector<ContractDetachment> visibleDetachments(detachment::Store* store) {
  std::vector<ContractDetachment> out;
  if (store == nullptr) return out;
  for (const auto& r : store->List()) {
    ContractDetachment d;
    d.ServerID = r.ServerID;
    // Name() supplies the fallback: a stored name of blanks comes out as the server ID, and " Home
    // NAS " as "Home NAS".
    d.DisplayName = r.Name();
    d.Address = r.Address;
    d.Cause = r.Cause;
    // The fraction is cut, not rounded: 04:35:38.75 becomes "04:35:38Z".
    d.At = base::FormatRFC3339(r.At);
    d.WorkingCopies = r.WorkingCopies;
    if (r.ReattachedAt) d.ReattachedAt = base::FormatRFC3339(*r.ReattachedAt);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace detail

std::vector<contract::v1::Detachment> DetachmentSource::List() {
  std::vector<contract::v1::Detachment> out;
  for (ContractDetachment& d : detail::visibleDetachments(store_)) {
    contract::v1::Detachment c;
    c.ServerID = std::move(d.ServerID);
    c.DisplayName = std::move(d.DisplayName);
    c.Address = std::move(d.Address);
    c.Cause = std::move(d.Cause);
    c.At = std::move(d.At);
    c.WorkingCopies = std::move(d.WorkingCopies);
    // The contract field is a plain string, so a server that was not reattached shows as "".
    c.ReattachedAt = d.ReattachedAt.value_or("");
    out.push_back(std::move(c));
  }
  return out;
}

std::string RefusedProfileCause(const std::filesystem::path& profile_root, const clientprofile::Profile& profile) {
  return std::string(detail::readServerDetach(profile_root, profile) ? detachment::kCauseSelf
                                                                     : detachment::kCauseRevoked);
}

RemainingProfiles ForgetDetachedProfiles(const std::filesystem::path& profile_root,
                                         std::vector<clientprofile::Profile> profiles, detachment::Store* store) {
  RemainingProfiles out;
  if (store == nullptr) {
    out.profiles = std::move(profiles);
    return out;
  }
  for (auto& p : profiles) {
    // Current turns false once a server is reattached, so its profile stays even while its old
    // record is still listed.
    if (!store->Current(p.ServerID)) {
      out.profiles.push_back(std::move(p));
      continue;
    }
    // A failed removal does not stop the loop; the remaining profiles are still sorted out.
    if (auto removed = clientprofile::Remove(profile_root, p.ServerID); !removed) {
      out.errors.push_back(base::Errorf("forget detached server %s: %w", p.ServerID, removed.error()));
    }
  }
  return out;
}

config::ClientView WithoutDetachedClientView(detachment::Store* store, const config::ClientView& view) {
  if (store == nullptr || !view.Configured || !store->Current(view.ServerID)) return view;
  // Starting from an empty view means that a field added to ClientView is dropped for detached
  // servers unless it is copied here.
  config::ClientView out;
  out.Update = view.Update;
  out.UpdateConfigured = view.UpdateConfigured;
  return out;
}

}  // namespace tavrel::serverdetach
