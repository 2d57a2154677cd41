// publish.cpp: the publication gate, the close grace after a publication,
// and the local write access of the realm's own needs-lock files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/manager.hpp"

namespace tavrel::passport {

namespace {

// The entry names of a folder in byte order, "." and ".." left out.
base::Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::ErrnoError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the tree under root depth first in lexical order; folders named
// ".svn" or ".tavrel" are passed by with everything below them, symbolic
// links are never followed. visit gets each entry's path, its path relative
// to root with "/" separators, and its lstat; a failure to read the tree,
// the end of ctx, or a failure visit returns stops the walk with that error.
base::Status walkTree(
    const base::Context& ctx, const std::string& root,
    const std::function<base::Status(const std::string&, const std::string&, const struct stat&)>& visit) {
  struct Frame {
    std::string path;
    std::string rel;
  };
  std::vector<Frame> stack{{root, ""}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    TAVREL_TRY(ctx.Err());
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", f.path, errno));
    if (S_ISDIR(st.st_mode)) {
      auto names = TAVREL_TRY(sortedEntries(f.path));
      // Pushed in reverse so that the first name is visited first.
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == ".svn" || *it == ".tavrel") continue;
        stack.push_back({f.path + "/" + *it, f.rel.empty() ? *it : f.rel + "/" + *it});
      }
      continue;
    }
    TAVREL_TRY(visit(f.path, f.rel, st));
  }
  return base::Ok();
}

// Gives the regular file at path the owner write bit (writable) or takes
// every write bit away, changing nothing when the bits already fit. The
// file is opened without following a final symbolic link and changed
// through that descriptor, so a file swapped for a link after the walk saw
// it never passes the change on to the link's target.
base::Status setWritable(const std::string& path, bool writable) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Ok();
  const mode_t current = st.st_mode & 07777;
  const mode_t wanted = writable ? (current | S_IWUSR) : (current & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH});
  if (wanted == current) return base::Ok();
  // An O_PATH descriptor cannot be changed with fchmod; its /proc name
  // reaches exactly the opened inode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), wanted) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<PublishEnd> Manager::BeginPublish(const base::Context& ctx, const std::vector<std::string>& paths) {
  opMu.lock();
  if (auto st = authorize(ctx, paths); !st) {
    opMu.unlock();
    return base::Fail(st.error());
  }
  return PublishEnd(std::make_shared<PublishEnd::State>(this));
}

base::Status Manager::authorize(const base::Context& ctx, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu);
  const base::WallTime t = now();
  for (const std::string& path : detail::cleanPaths(paths)) {
    auto it = passports.find(path);
    if (it != passports.end() && it->second.State == kStatePending) {
      return base::Fail(errcat::New("passport.replacement_uncertain").Err());
    }
    if (it == passports.end() || it->second.State != kStateActive || !(it->second.ExpiresAt > t)) {
      return base::Fail(base::Errorf("%w: %s", ErrNoPassport(), path));
    }
    auto inspected = backend->Inspect(ctx, path);
    if (!inspected) return base::Fail(inspected.error());
    if (!detail::owns(it->second, *inspected)) {
      it->second.State = kStateLost;
      it->second.CloseAfter.reset();
      base::IgnoreError(saveLocked(), "the lost passport is what the gate reports; the next save writes it");
      return base::Fail(base::Errorf("%w: %s", ErrPassportLost(), path));
    }
  }
  return base::Ok();
}

void Manager::MarkPublished(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu);
  const base::WallTime close = now() + cfg.CloseGrace;
  bool changed = false;
  for (const std::string& path : detail::cleanPaths(paths)) {
    auto it = passports.find(path);
    if (it == passports.end() || it->second.State != kStateActive) continue;
    it->second.CloseAfter = close;
    changed = true;
  }
  if (changed) base::IgnoreError(saveLocked(), "the close time stays in memory for the next save");
}

void Manager::Touch(const std::string& path) {
  std::lock_guard lock(mu);
  const std::vector<std::string> clean = detail::cleanPaths({path});
  if (clean.empty()) return;
  auto it = passports.find(clean.front());
  if (it == passports.end() || it->second.State != kStateActive || !it->second.CloseAfter) return;
  it->second.CloseAfter.reset();
  base::IgnoreError(saveLocked(), "the cleared close time stays in memory for the next save");
}

void Manager::ForgetRemoved(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu);
  bool removed = false;
  for (const std::string& path : detail::cleanPaths(paths)) {
    auto it = passports.find(path);
    if (it == passports.end() || it->second.State == kStatePending) continue;
    passports.erase(it);
    removed = true;
  }
  if (removed) base::IgnoreError(saveLocked(), "the removal stays in memory for the next save");
}

base::Status Manager::AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm) {
  if (cfg.Ownership) return reconcilePathAccess(ctx, wc, realm);
  if (base::TrimSpace(realm).empty()) return base::Ok();
  TAVREL_TRY(ctx.Err());
  auto* lister = dynamic_cast<NeedsLockLister*>(backend.get());
  if (lister == nullptr) return base::Fail("autolock local access: backend cannot list needs-lock paths");
  const std::set<std::string> needs = TAVREL_TRY(lister->NeedsLockPaths(ctx, wc));

  std::optional<base::Error> first;
  auto keep = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  base::Status walked = walkTree(ctx, wc, [&](const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0 || !needs.contains(rel)) return base::Ok();
    auto inspected = backend->Inspect(ctx, path);
    if (!inspected) {
      keep(inspected.error());
      return base::Ok();
    }
    if (*inspected) {
      const std::optional<Metadata> meta = ParseComment((*inspected)->Comment);
      if (!meta || meta->RealmID != realm) return base::Ok();
    }
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) keep(base::ErrnoError("chmod", path, errno));
    return base::Ok();
  });
  if (first) return base::Fail(*first);
  return walked;
}

base::Status Manager::reconcilePathAccess(const base::Context& ctx, const std::string& wc, const std::string& realm) {
  auto* lister = dynamic_cast<NeedsLockLister*>(backend.get());
  if (lister == nullptr) return base::Fail("cannot list needs-lock paths");
  const std::set<std::string> needs = TAVREL_TRY(lister->NeedsLockPaths(ctx, wc));

  // A failed observation does not stop the walk: files are then judged by
  // this client's own live passports alone, and the failure is reported
  // once the walk is over.
  base::Result<OwnershipView> view =
      cfg.Ownership ? cfg.Ownership(ctx)
                    : base::Result<OwnershipView>(base::Fail(errcat::New("passport.path_owner_unavailable").Err()));
  const bool observed = view.has_value();

  std::map<std::string, Passport> table;
  for (Passport& p : Snapshot()) table.emplace(p.Path, std::move(p));

  base::Status walked = walkTree(ctx, wc, [&](const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !needs.contains(rel)) return base::Ok();
    auto found = table.find(base::CleanPath(path));
    const Passport* p = found == table.end() ? nullptr : &found->second;
    // A renewal under way keeps the file as it is until its outcome is known.
    if (p != nullptr && p->State == kStatePending && p->Pending && p->Pending->Mode == kModeRenew) return base::Ok();

    const OwnershipHold* hold = nullptr;
    const std::string* owner = nullptr;
    if (observed) {
      if (auto h = view->Holds.find(rel); h != view->Holds.end()) hold = &h->second;
      if (auto o = view->Owners.find(rel); o != view->Owners.end()) owner = &o->second;
    }
    // A: this client's live passport, unless the server shows a lock of a
    // third realm on the path under another token.
    const bool live =
        p != nullptr && p->State == kStateActive && now() < p->ExpiresAt &&
        !(hold != nullptr && hold->Token != p->FencingToken && hold->RealmID != p->RealmID && hold->RealmID != realm);
    // B: the server assigns the path to this realm and no other realm holds it.
    const bool owned = observed && !(p != nullptr && (p->State == kStatePending || p->State == kStateReleasing)) &&
                       !realm.empty() && owner != nullptr && *owner == realm &&
                       (hold == nullptr || hold->RealmID == realm);
    return setWritable(path, live || owned);
  });

  std::vector<base::Error> failures;
  if (!observed) failures.push_back(view.error());
  if (!walked) failures.push_back(walked.error());
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(base::Join(std::move(failures)));
}

}  // namespace tavrel::passport
