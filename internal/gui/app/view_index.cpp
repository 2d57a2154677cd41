// view_index.cpp: the folder problem card, the inactive fold and the shelf's
// parent. Each rule is written once, over the questions it asks of the view's
// lists; a Walk answers them by walking the lists, an index's Lookups from
// maps built once.
#include "internal/gui/app/view_index.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrel::app {

namespace {

// Identifiers never hold a NUL, so it keeps server and repository apart.
std::string pairKey(std::string_view first, std::string_view second) {
  std::string key;
  key.reserve(first.size() + 1 + second.size());
  key.append(first);
  key.push_back('\0');
  key.append(second);
  return key;
}

// Reservations and passport issues spell one file differently: with Windows
// separators, with or without a leading slash.
std::string normalisedPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

// Whether raw names the file of the normalised path, without building its
// normalised form.
bool sameFile(std::string_view raw, std::string_view normalised) {
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  if (raw.size() != normalised.size()) return false;
  for (size_t i = 0; i < raw.size(); i++) {
    if ((raw[i] == '\\' ? '/' : raw[i]) != normalised[i]) return false;
  }
  return true;
}

// The view's sync with a server is in doubt.
bool unsyncedServer(const ServerViewModel& s) {
  return s.ViewSyncedAt.empty() || s.ViewSyncFailures > 0 || !s.ViewSyncError.empty() || s.Detached;
}

// The questions the rules ask, answered by walking the view's lists: right
// for one question, too slow for one per repository.
class Walk {
 public:
  explicit Walk(const ViewModel& vm) : vm_(vm) {}

  // The repository's errors, in list order.
  std::vector<const ErrorViewModel*> errorsOf(std::string_view repo_id) const {
    std::vector<const ErrorViewModel*> out;
    for (const ErrorViewModel& e : vm_.Errors) {
      if (e.RepoID == repo_id) out.push_back(&e);
    }
    return out;
  }
  // The first reservation of someone else on the file (normalised path).
  const Reservation* holderOf(std::string_view repo_id, std::string_view path) const {
    for (const Reservation& r : vm_.Reservations) {
      if (r.RepoID == repo_id && !r.CanRelease && sameFile(r.Path, path)) return &r;
    }
    return nullptr;
  }
  bool actionPending(std::string_view server_id, std::string_view repo_id) const {
    return std::any_of(vm_.PendingActions.begin(), vm_.PendingActions.end(), [&](const PendingAction& a) {
      return a.ServerID == server_id && (a.RepoID.empty() || a.RepoID == repo_id);
    });
  }
  bool unsynced(std::string_view server_id) const {
    return std::any_of(vm_.Servers.begin(), vm_.Servers.end(),
                       [&](const ServerViewModel& s) { return s.ID == server_id && unsyncedServer(s); });
  }
  bool unreadNotice(std::string_view repo_id) const {
    return std::any_of(vm_.Notices.begin(), vm_.Notices.end(),
                       [&](const NoticeViewModel& n) { return n.RepoID == repo_id && !n.Acked; });
  }
  // The repositories with this server and identifier, in list order.
  std::vector<const RepoViewModel*> reposUnder(std::string_view server_id, std::string_view repo_id) const {
    std::vector<const RepoViewModel*> out;
    for (const RepoViewModel& r : vm_.Repos) {
      if (r.ServerID == server_id && r.ID == repo_id) out.push_back(&r);
    }
    return out;
  }
  // The entries of the server that may offer repository creation, in order.
  std::vector<const ServerViewModel*> creatorsOf(std::string_view server_id) const {
    std::vector<const ServerViewModel*> out;
    for (const ServerViewModel& s : vm_.Servers) {
      if (s.ID == server_id && s.CanOfferRepositoryCreation()) out.push_back(&s);
    }
    return out;
  }

 private:
  const ViewModel& vm_;
};

template <class Lists>
std::optional<FolderProblem> folderProblemRule(Lists&& lists, std::string_view repo_id) {
  FolderProblem p;
  int64_t waiting = 0;
  bool seen_passport_error = false;
  std::string_view latest_error_at;
  for (const ErrorViewModel* e : lists.errorsOf(repo_id)) {
    if (e->ID.starts_with("passport:")) {
      // The file that has waited longest; of equal times the first listed.
      if (waiting == 0 || e->Timestamp < p.Since) {
        p.Path = e->MessageDetail;
        p.Since = e->Timestamp;
      }
      waiting++;
    } else if (e->MessageKey.starts_with("passport.")) {
      // The latest passport error; of equal times the last listed.
      if (!seen_passport_error || e->Timestamp >= latest_error_at) {
        seen_passport_error = true;
        latest_error_at = e->Timestamp;
        p.Code = e->Code;
        // A message that only repeats its key tells the user nothing more.
        p.Reason = !e->Message.empty() && e->Message != e->MessageKey ? e->Message : std::string();
      }
    }
  }
  if (waiting == 0) return std::nullopt;
  p.Kind = "borrow_pending";
  p.More = waiting - 1;
  if (const Reservation* holder = lists.holderOf(repo_id, normalisedPath(p.Path)); holder != nullptr) {
    p.Holder = holder->OwnerLabel;
    p.HolderSince = holder->CreatedAt;
  }
  return p;
}

template <class Lists>
bool foldRule(const ViewModel& vm, Lists&& lists, const RepoViewModel& repo) {
  if (!vm.Connected || vm.Stale) return false;
  if (!repo.Attached || repo.ServerDeleted || repo.DisplayState() != "active") return false;
  const cv1::PendingStats& pending = repo.Pending;
  if (pending.Added + pending.Modified + pending.Deleted + pending.Renamed + pending.RenameUncertain != 0) {
    return false;
  }
  if (repo.CurrentOp || repo.Conflicts > 0 || !repo.UnportableNames.empty() || repo.ReservationCount != 0) {
    return false;
  }
  return !lists.actionPending(repo.ServerID, repo.ID) && !lists.unsynced(repo.ServerID) && !lists.unreadNotice(repo.ID);
}

template <class Lists>
const RepoViewModel* shelfParentRule(const ViewModel& vm, Lists&& lists, std::string_view server_id,
                                     std::string_view shelf_id) {
  if (!vm.CanManageUploadChannels() || !vm.HasCap("repo.shelf_list")) return nullptr;
  const auto& listed = lists.reposUnder(server_id, shelf_id);
  // A shelf listed twice is ambiguous: neither entry is trusted.
  if (listed.size() != 1) return nullptr;
  const RepoViewModel& shelf = *listed.front();
  if (shelf.Purpose != "upload_shelf" || shelf.ParentRepoID.empty() || shelf.ServerDeleted) return nullptr;
  const auto& candidates = lists.reposUnder(server_id, shelf.ParentRepoID);
  for (const ServerViewModel* server : lists.creatorsOf(server_id)) {
    for (const RepoViewModel* parent : candidates) {
      if (parent->Purpose.empty() && !parent->ServerDeleted && server->Owns(*parent)) return parent;
    }
  }
  return nullptr;
}

const std::vector<const RepoViewModel*> kNoRepos;
const std::vector<const ServerViewModel*> kNoServers;
const std::vector<const ErrorViewModel*> kNoErrors;

}  // namespace

// The same questions answered from maps, each built at its first question.
class ViewIndex::Lookups {
 public:
  explicit Lookups(const ViewModel& vm) : vm_(vm) {}

  const std::vector<const ErrorViewModel*>& errorsOf(std::string_view repo_id) {
    if (!errors_) {
      errors_.emplace();
      for (const ErrorViewModel& e : vm_.Errors) (*errors_)[e.RepoID].push_back(&e);
    }
    auto it = errors_->find(repo_id);
    return it == errors_->end() ? kNoErrors : it->second;
  }
  const Reservation* holderOf(std::string_view repo_id, std::string_view path) {
    if (!holders_) {
      holders_.emplace();
      for (const Reservation& r : vm_.Reservations) {
        if (!r.CanRelease) holders_->try_emplace(pairKey(r.RepoID, normalisedPath(r.Path)), &r);
      }
    }
    auto it = holders_->find(pairKey(repo_id, path));
    return it == holders_->end() ? nullptr : it->second;
  }
  bool actionPending(std::string_view server_id, std::string_view repo_id) {
    if (!pending_) {
      pending_.emplace();
      for (const PendingAction& a : vm_.PendingActions) pending_->insert(pairKey(a.ServerID, a.RepoID));
    }
    return pending_->contains(pairKey(server_id, "")) || pending_->contains(pairKey(server_id, repo_id));
  }
  bool unsynced(std::string_view server_id) {
    if (!unsynced_) {
      unsynced_.emplace();
      for (const ServerViewModel& s : vm_.Servers) {
        if (unsyncedServer(s)) unsynced_->insert(s.ID);
      }
    }
    return unsynced_->contains(server_id);
  }
  bool unreadNotice(std::string_view repo_id) {
    if (!unread_) {
      unread_.emplace();
      for (const NoticeViewModel& n : vm_.Notices) {
        if (!n.Acked) unread_->insert(n.RepoID);
      }
    }
    return unread_->contains(repo_id);
  }
  const std::vector<const RepoViewModel*>& reposUnder(std::string_view server_id, std::string_view repo_id) {
    if (!repos_) {
      repos_.emplace();
      for (const RepoViewModel& r : vm_.Repos) (*repos_)[pairKey(r.ServerID, r.ID)].push_back(&r);
    }
    auto it = repos_->find(pairKey(server_id, repo_id));
    return it == repos_->end() ? kNoRepos : it->second;
  }
  const std::vector<const ServerViewModel*>& creatorsOf(std::string_view server_id) {
    if (!creators_) {
      creators_.emplace();
      for (const ServerViewModel& s : vm_.Servers) {
        if (s.CanOfferRepositoryCreation()) (*creators_)[s.ID].push_back(&s);
      }
    }
    auto it = creators_->find(server_id);
    return it == creators_->end() ? kNoServers : it->second;
  }

 private:
  const ViewModel& vm_;
  std::optional<std::map<std::string_view, std::vector<const ErrorViewModel*>, std::less<>>> errors_;
  std::optional<std::map<std::string, const Reservation*, std::less<>>> holders_;
  std::optional<std::set<std::string, std::less<>>> pending_;  // server and repository, empty for the whole server
  std::optional<std::set<std::string_view, std::less<>>> unsynced_;
  std::optional<std::set<std::string_view, std::less<>>> unread_;
  std::optional<std::map<std::string, std::vector<const RepoViewModel*>, std::less<>>> repos_;
  std::optional<std::map<std::string_view, std::vector<const ServerViewModel*>, std::less<>>> creators_;
};

ViewIndex::ViewIndex(const ViewModel& vm) : vm_(vm), lookups_(std::make_unique<Lookups>(vm)) {}

ViewIndex::~ViewIndex() = default;

std::optional<FolderProblem> ViewIndex::FolderProblem(std::string_view repo_id) {
  return folderProblemRule(*lookups_, repo_id);
}

bool ViewIndex::CanFoldInactive(const RepoViewModel& repo) { return foldRule(vm_, *lookups_, repo); }

const RepoViewModel* ViewIndex::ShelfParent(std::string_view server_id, std::string_view shelf_id) {
  return shelfParentRule(vm_, *lookups_, server_id, shelf_id);
}

std::optional<FolderProblem> ViewModel::FolderProblem(std::string_view repo_id) const {
  return folderProblemRule(Walk(*this), repo_id);
}

bool ViewModel::CanFoldInactive(const RepoViewModel& repo) const { return foldRule(*this, Walk(*this), repo); }

const RepoViewModel* ViewModel::ShelfParent(std::string_view server_id, std::string_view shelf_id) const& {
  return shelfParentRule(*this, Walk(*this), server_id, shelf_id);
}

}  // namespace tavrel::app
