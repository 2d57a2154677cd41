// restore.cpp: start-up restore, depth changes and adoption of downloaded files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

// Brings the commit service up over a working copy and takes downloaded files under version
// control. Start-up chooses the cache file, loads the staging queue from it, tries to recover an
// unsettled commit and then compares the queue with the disk; a second entry point merely gathers
// events into the cache until their queue ends. Adoption checks the file on disk, then its status,
// and only then lets the client act, all under one hold of the working copy's write guard. Single
// and batch adoption share these checks but report failures differently.
std::string CachePathOf(const std::string& wc) {
  return (fs::path(wc) / ".tavrel" / "commit_cache" / "cache.json").string();
}

// Uses stat and so follows links: a link to a directory is accepted, while a missing path or a
// plain file is an error.
base::Status QueryDir(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Sprintf("%s is not a directory", dir.string()));
  return base::Ok();
}

}  // namespace

// False means only that admission was refused, in which case nothing has been touched. Later
// failures are logged or set aside and the result is still true, so true does not promise a
// working cache or a settled commit.
bool Service::restoreStartup(const base::Context& ctx, const std::string& wc) {
  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return false;
  setCachePath(CachePathOf(wc));
  const fs::path dir = fs::path(cachePath()).parent_path();
  base::Status usable = QueryDir(dir);
  // Where metadata is required, a missing folder is left missing and the cache is turned off
  // instead of the folder being created.
  if (!RequireSVNMetadata && !usable) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    usable = ec ? base::Status(base::Fail(base::ErrnoError("mkdir", dir.string(), ec.value()))) : base::Ok();
  }
  if (!usable) {
    Logger.Warnf("commit cache dir: %v — cache disabled", usable.error());
    // With an empty path the queue works in memory only, and a checked save reports the cache as
    // unavailable.
    setCachePath("");
  } else {
    staging().loadCache();
  }
  base::IgnoreError(recoverCommit(ctx, wc), "an unsettled commit record keeps publication held until it settles");
  {
    // One hold of the operation lock covers both steps. The removal comes first so that the search
    // for missing paths sees the disk as the removal left it.
    auto op = guards().lockOperation();
    if (auto st = RemoveRestoredForDeletion(wc, Logger); !st) {
      Logger.Warnf("folders restored for their deletion not removed: %v", st.error());
    }
    if (auto st = staging().stageMissingVersioned(ctx, wc); !st) {
      Logger.Warnf("missing versioned paths not staged: %v", st.error());
    }
    commitRecoveryRequiredLocked();
  }
  // A working copy seen for the first time records its shout baseline
  // before any update, so a shout the first update brings is announced.
  if (tasks()) {
    tasks()->ReconcileShouts(ctx, wc);
  } else {
    catchUpShouts(ctx, wc);
  }
  (*release)();
  return true;
}

// Blocks until the event queue ends. It starts no recovery and no commit; what it gathers is left
// in the cache file for a later start to load.
void Service::collectOnly(const base::Context& ctx, const std::string& wc, watcher::EventQueue& events) {
  setCachePath(CachePathOf(wc));
  if (auto st = QueryDir(fs::path(cachePath()).parent_path()); !st) {
    setCachePath("");
    runtime::FinalizationError(ctx, st.error());
  } else {
    staging().loadCache();
  }
  // Background is never cancelled, so events still waiting are taken in even after the caller's
  // context has ended. The loop stops when the queue returns an error or has no further event.
  const base::Context never = base::Context::Background(clock());
  for (;;) {
    auto got = events.Receive(never);
    if (!got || !*got) break;
    // The last argument tells intake whether more events are waiting. With three queued and none
    // arriving, the calls pass true, true and false.
    staging().acceptEvents(never, {std::move(**got)}, events.Size() > 0);
  }
  // Flushed before the save so that events intake is still holding reach the cache file.
  staging().flushIntake();
  runtime::FinalizationError(ctx, staging().saveCacheChecked());
}

base::Status Service::SetDepth(const base::Context& ctx, const std::string& wc, const std::string& rel,
                               const std::string& depth) {
  // Checked before the write guard is taken, so an unsupported client fails without waiting for
  // it.
  if (!svn::CanSetDepth(Cli.get())) return base::Fail("SVN client cannot change working copy depth");
  return WithWorkingCopyWrite(ctx, wc, [&] { return svn::UpdateSetDepth(Cli.get(), ctx, wc, rel, depth); });
}

namespace {

// A file joins the working copy only whole and only with bytes proven to
// be the repository's at this revision.
base::Status Adoptable(const std::string& wc, const std::string& rel, int64_t revision, bool anchor,
                       const std::string& url) {
  const std::string abs = internal::JoinRoot(wc, rel);
  struct stat st;
  // Does not follow links, so a symbolic link is refused as not being a regular file, even when
  // its target is one.
  if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", abs, errno));
  if (!S_ISREG(st.st_mode) || winlayer::RecallsOnRead(abs)) {
    return base::Fail("anchor adoption requires a fully resident regular file");
  }
  if (!anchor) return base::Ok();
  base::Result<AnchorIntegrityRecord> receipt = ReadAnchorIntegrity(wc, rel);
  // The receipt must be verified and must match both repository and revision. A verified receipt
  // for revision 3 does not allow adoption at revision 4.
  if (!receipt || receipt->phase != kIntegrityPhaseVerified || receipt->url != url || receipt->revision != revision) {
    return base::Fail(AnchorIntegrityError(rel, base::Error::New("initial delivery has no verified receipt")));
  }
  return base::Ok();
}

// The status item of each of rels ("" where the status names none).
base::Result<std::map<std::string, std::string>> ItemsOf(client::Client* cli, const base::Context& ctx,
                                                         const std::string& wc, const std::vector<std::string>& rels) {
  auto entries = svn::Status(cli, ctx, wc, rels);
  if (!entries) return base::Fail(entries.error());
  std::map<std::string, std::string> items;
  // Gives each requested path an entry up front, so callers can use at() even for paths the status
  // leaves out.
  for (const std::string& rel : rels) items[rel];
  for (const svn::StatusEntry& e : *entries) {
    std::string p = e.Path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') {
      // With a working copy at /w, a row for /w/d/a.txt becomes d/a.txt and matches its request.
      // An absolute path outside the working copy matches nothing and is ignored.
      const std::string prefix = wc + "/";
      if (p.starts_with(prefix)) p = p.substr(prefix.size());
    }
    auto it = items.find(p);
    // An unversioned row does not hide a versioned one of the same path.
    if (it != items.end() && (it->second.empty() || it->second == "unversioned")) it->second = e.Item;
  }
  return items;
}

// Whether rel, of status item, still needs adopting; a failure for what
// adoption must not replace.
base::Result<bool> NeedsAdoption(const std::string& item) {
  // These are already versioned, so adoption has nothing to add. Counting them as success makes a
  // repeated call harmless.
  if (item == "normal" || item == "modified" || item == "replaced" || item == "conflicted") return false;
  if (item == "added" || item == "deleted" || item == "missing" || item == "incomplete" || item == "obstructed") {
    return base::Fail("anchor adoption cannot replace scheduled or obstructed local work");
  }
  if (item == "unversioned") return true;
  // Reached for "none", for an empty item where the status had no row, and for values not listed
  // above.
  return base::Fail("anchor adoption requires an unversioned file or a confirmed tracked path");
}

// The most files one batch adoption run of the helper takes.
constexpr size_t kAdoptBatch = 16;

}  // namespace

base::Status Service::AdoptPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                int64_t revision) {
  return adoptOne(ctx, wc, rel, revision, false);
}

base::Status Service::AdoptWrittenPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                       int64_t revision) {
  return adoptOne(ctx, wc, rel, revision, true);
}

// The shared path of both single adoptions. The written flag drops the need for a receipt, and
// afterwards removes any receipt and stages the file as a change.
base::Status Service::adoptOne(const base::Context& ctx, const std::string& wc, const std::string& rel,
                               int64_t revision, bool written) {
  if (!SafeIntentPath(rel) || revision <= 0) return base::Fail("invalid anchor adoption path or revision");
  if (!svn::CanAdoptPath(Cli.get())) return base::Fail("SVN client cannot adopt a path into the working copy");
  return WithWorkingCopyWrite(ctx, wc, [&]() -> base::Status {
    // A program's bytes prove no delivery: the file joins as modified.
    TAVREL_TRY(Adoptable(wc, rel, revision, Anchor && !written, RepoURL));
    const std::map<std::string, std::string> items = TAVREL_TRY(ItemsOf(Cli.get(), ctx, wc, {rel}));
    if (TAVREL_TRY(NeedsAdoption(items.at(rel)))) TAVREL_TRY(svn::UpdateAdoptPath(Cli.get(), ctx, wc, rel, revision));
    if (!written) return base::Ok();
    // A delivery's receipt left pending or held would hold the change back.
    TAVREL_TRY(DropAnchorIntegrity(wc, rel));
    // Runs even when the file was already versioned, so a repeat after an interrupted call still
    // stages the change.
    return staging().stageWritten(wc, rel);
  });
}

// The outer result fails when the request as a whole cannot be carried out. Otherwise it holds one
// status per path, in the order of rels, so a refused file does not stop the others.
base::Result<std::vector<base::Status>> Service::AdoptPaths(const base::Context& ctx, const std::string& wc,
                                                            const std::vector<std::string>& rels, int64_t revision) {
  if (revision <= 0 || rels.empty()) return base::Fail("invalid anchor adoption path or revision");
  for (const std::string& rel : rels) {
    if (!SafeIntentPath(rel)) return base::Fail("invalid anchor adoption path or revision");
  }
  if (!svn::CanAdoptPath(Cli.get())) return base::Fail("SVN client cannot adopt a path into the working copy");
  std::vector<base::Status> outcomes(rels.size(), base::Ok());
  base::Status st = WithWorkingCopyWrite(ctx, wc, [&]() -> base::Status {
    std::vector<std::string> checked;
    for (size_t i = 0; i < rels.size(); i++) {
      outcomes[i] = Adoptable(wc, rels[i], revision, Anchor, RepoURL);
      // Only files that passed the disk check go into the status query; the rest keep the refusal
      // already stored at their index.
      if (outcomes[i]) checked.push_back(rels[i]);
    }
    if (checked.empty()) return base::Ok();
    const std::map<std::string, std::string> items = TAVREL_TRY(ItemsOf(Cli.get(), ctx, wc, checked));
    std::vector<std::string> wanted;
    for (size_t i = 0; i < rels.size(); i++) {
      if (!outcomes[i]) continue;
      base::Result<bool> needed = NeedsAdoption(items.at(rels[i]));
      if (!needed) outcomes[i] = base::Fail(needed.error());
      if (needed && *needed) wanted.push_back(rels[i]);
    }
    // A client failure here fails the whole call and the individual outcomes are not returned.
    // Groups adopted before it are not undone.
    return adoptGroups(ctx, wc, wanted, revision);
  });
  if (!st) return base::Fail(st.error());
  return outcomes;
}

base::Status Service::adoptGroups(const base::Context& ctx, const std::string& wc,
                                  const std::vector<std::string>& wanted, int64_t revision) {
  auto* batch = client::Offering(Cli.get(), client::Operation::kAdoptPathsDepth);
  auto* check = client::Offering(Cli.get(), client::Operation::kCheckAdoptBatch);
  // The client is asked whether the batch can be used only when there is more than one file. If
  // not, every file is adopted singly.
  if (batch != nullptr && check != nullptr && wanted.size() > 1 && !check->CheckAdoptBatch(ctx)) batch = nullptr;
  for (size_t at = 0; at < wanted.size();) {
    // Checked before each group, so cancellation takes effect between client runs.
    TAVREL_TRY(ctx.Err());
    // A single leftover skips the batch: 17 files make one batch of 16 and one plain adoption.
    if (batch == nullptr || wanted.size() - at == 1) {
      TAVREL_TRY(svn::UpdateAdoptPath(Cli.get(), ctx, wc, wanted[at], revision));
      at++;
      continue;
    }
    // With 18 files the groups are indexes 0 to 15 and then 16 to 17.
    const size_t end = std::min(wanted.size(), at + kAdoptBatch);
    const std::vector<std::string> group(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                         wanted.begin() + static_cast<std::ptrdiff_t>(end));
    TAVREL_TRY(batch->UpdateAdoptPathsDepth(ctx, wc, group, revision, "infinity"));
    at = end;
  }
  return base::Ok();
}

}  // namespace tavrel::commit
