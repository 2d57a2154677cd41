// view_model.cpp: the small predicates of the view model's records.
#include "internal/gui/app/view_model.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::app {

std::string_view IconStateName(IconState s) {
  switch (s) {
    case IconState::kActive: return "active";
    case IconState::kBusy: return "busy";
    case IconState::kOffline: return "offline";
    case IconState::kError: return "error";
    case IconState::kDisconnected: return "disconnected";
    case IconState::kShout: return "shout";
  }
  // The switch has no default and returns for each enumerator, so this line is reached only by a
  // value cast from outside the enumeration, which then reads as "active".
  return "active";
}

base::json::Value ToJSON(const QueueScan& q) {
  base::json::Value v = base::json::Value::object();
  v["observed"] = q.Observed;
  v["total"] = q.Total;
  v["files"] = q.Files;
  v["bytes"] = q.Bytes;
  return v;
}

bool RepoViewModel::RequiresLock() const { return EditingPolicy == "lock_required"; }

bool RepoViewModel::CanWrite() const { return Access == "rw"; }

// CurrentOp is optional, and comparing an absent optional with text gives false, so an idle
// repository needs no separate check.
bool RepoViewModel::NeedsLocate() const { return Attached && CurrentOp == "working_copy_missing"; }

bool RepoViewModel::CanOpenLocalFolder() const {
  // Trimming only tests for a blank path; the comparison below uses the raw text, so "
  // /home/u/site" does not match a record of "/home/u/site".
  if (base::TrimSpace(LocalPath).empty()) return false;
  if (!LocalCopy) return Attached;
  // A record of another folder says nothing about this one.
  return LocalCopy->Path == LocalPath && LocalCopy->Presence == "present";
}

// The role is tested against "ro", not for "rw", so an empty role still passes when creation is
// allowed.
bool ServerViewModel::CanOfferRepositoryCreation() const { return ClientRole != "ro" && CanCreateRepositories; }

// Two empty strings compare equal, so without the first test a server with no realm would own each
// repository that names no owner.
bool ServerViewModel::Owns(const RepoViewModel& repo) const { return !RealmID.empty() && RealmID == repo.OwnerRealmID; }

bool ServerViewModel::NeedsRealmAliasClaim() const { return RealmAlias.empty() && !RealmID.empty(); }

bool SelfDetached(const DetachmentViewModel& d) { return d.Cause == "self"; }

bool NeedsReactivation(const DetachmentViewModel& d) { return d.Cause == "revoked"; }

bool ForceDropped(const DetachmentViewModel& d) { return d.Cause == "forced"; }

bool Current(const DetachmentViewModel& d) { return d.ReattachedAt.empty(); }

std::string Name(const DetachmentViewModel& d) {
  std::string_view name = base::TrimSpace(d.DisplayName);
  return name.empty() ? d.ServerID : std::string(name);
}

bool Available(const std::optional<UpdateViewModel>& update) {
  return update && update->State == "available" && !update->AvailableVersion.empty();
}

}  // namespace tavrel::app
