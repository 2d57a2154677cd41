// recovery_conflicts.cpp: listing, preserving and settling the conflicts of a commit recovery.
#include "pkg/commit/recovery_conflicts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/intent_paths.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/svn.hpp"
#include "pkg/commit/update_conflicts.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

using internal::Slashes;

// Both the builder and the check in applyRecoveryConflicts use this prefix, so a plan whose folder
// was named with a different prefix is refused.
constexpr const char* kCopyPrefix = "conflicted-copy-";

// intentSafePath judges cache entries, so the bare path is wrapped in one. The callers pass
// "modified" for paths they expect on disk and "deleted" for artifacts they expect to be gone.
base::Result<std::string> SafePath(const std::string& root, const std::string& rel, const char* op) {
  detail::cacheEntry probe;
  probe.Rel = rel;
  probe.Abs = internal::JoinRoot(root, rel);
  probe.Op = op;
  return intentSafePath(root, probe);
}

// lstat does not follow links, so a dangling symbolic link still counts as something on disk.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> ConflictCopyFolder(const std::string& root, const std::string& plan_id) {
  // Without dots or slashes the identifier cannot add or climb a path component: "../x" fails on
  // its first character. With the 16-character prefix the longest folder name has 144 characters.
  const bool plain =
      !plan_id.empty() && plan_id.size() <= 128 && std::all_of(plan_id.begin(), plan_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
  if (!plain) return base::Fail("invalid conflict copy folder");
  return (fs::path(root) / kConflictFolder / (kCopyPrefix + plan_id)).string();
}

base::Result<std::vector<RecoveryConflict>> RecoveryConflicts::inspectRecoveryConflicts(const base::Context& ctx,
                                                                                        const std::string& root,
                                                                                        int64_t head) {
  client::Client* cli = host_->Client();
  auto status = TAVREL_TRY(svn::Status(cli, ctx, root, {}));
  // One status run serves both purposes: finding the conflicts and looking up the state of their
  // base, mine and theirs files further down.
  std::map<std::string, std::pair<std::string, std::string>> index;
  for (const auto& e : status) index[Slashes(e.Path)] = {e.Item, e.Props};

  std::vector<RecoveryConflict> out;
  for (const auto& e : status) {
    // A conflict may show in the flag alone, with neither column saying "conflicted". Such an
    // entry must reach the refusal below instead of being skipped as unaffected.
    if (!e.Conflicted && e.Item != "conflicted" && e.Props != "conflicted") continue;
    if (e.Item != "conflicted" || (e.Props != "none" && e.Props != "normal")) {
      return base::Fail(base::Errorf("unsupported tree/property conflict: %s", e.Path));
    }
    const std::string rel = Slashes(e.Path);
    const std::string abs = TAVREL_TRY(SafePath(root, rel, "modified"));
    // The conflict is later settled with the server's version, so the file has to stand at the
    // revision the plan was made for. A revision that cannot be read refuses in the same way.
    auto base_rev = svn::Revision(cli, ctx, abs);
    if (!base_rev || *base_rev != head) return base::Fail(base::Errorf("conflict is not at inspected HEAD: %s", rel));
    auto* reader = client::Offering(cli, client::Operation::kConflictDetails);
    if (!reader) return base::Fail("conflict metadata reader unavailable");
    auto details = TAVREL_TRY(reader->ConflictDetails(ctx, root, rel));
    // Base and theirs must be named, while mine may be empty; the loop below leaves an empty name
    // out.
    if (details.size() != 1 || details[0].Type != "text" || details[0].Base.empty() || details[0].Theirs.empty()) {
      return base::Fail("unsupported or incomplete conflict metadata");
    }
    std::vector<std::string> names{rel};
    for (const std::string& n : {details[0].Base, details[0].Mine, details[0].Theirs}) {
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    // The reader's order base, mine, theirs becomes byte order, for example a.txt, a.txt.mine,
    // a.txt.r1, a.txt.r2. Two inspections of the same state then compare equal element by element.
    std::sort(names.begin(), names.end());
    RecoveryConflict c{.Path = rel};
    for (const std::string& n : names) {
      const std::string file = TAVREL_TRY(SafePath(root, n, "modified"));
      auto [size, sha] = TAVREL_TRY(intentFileHash(ctx, file));
      RecoveryConflictFile f{.Path = n, .SHA256 = sha, .Size = size};
      if (auto it = index.find(n); it != index.end()) std::tie(f.Item, f.Props) = it->second;
      c.Files.push_back(std::move(f));
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const RecoveryConflict& a, const RecoveryConflict& b) { return a.Path < b.Path; });
  return out;
}

base::Status RecoveryConflicts::applyRecoveryConflicts(const base::Context& ctx, const std::string& root,
                                                       const RecoveryConflictPlan& plan,
                                                       const RecordConflictCopies& record,
                                                       const std::function<base::Status()>& release) {
  auto run_release = [&]() -> base::Status { return release ? release() : base::Ok(); };
  // Comparing whole lists covers paths, hashes, sizes and statuses at once, and nothing has been
  // written yet when they differ.
  auto listed = TAVREL_TRY(inspectRecoveryConflicts(ctx, root, plan.HeadRevision));
  if (listed != plan.Expected) return base::Fail("conflicts or file contents changed; request a new plan");
  // Expiry is tested after the inspection because hashing the files takes time too.
  if (host_->Now() > plan.Expires) return base::Fail("recovery plan expired during inspection");
  if (listed.empty()) return run_release();

  // The copies go only where the plan's folder name says: straight inside
  // the conflict folder of this working copy, which must not be a link.
  const fs::path conflicts = fs::path(root) / kConflictFolder;
  const fs::path folder = fs::path(plan.CopyFolder);
  if (folder.parent_path() != conflicts || folder.filename().string().rfind(kCopyPrefix, 0) != 0) {
    return base::Fail("invalid conflict copy folder");
  }
  TAVREL_TRY(base::MakeDirs(conflicts, 0700));
  TAVREL_TRY(SafePath(root, kConflictFolder, "modified"));
  // Plain mkdir fails when the folder exists, so copies of an earlier run are neither mixed with
  // new ones nor overwritten.
  if (::mkdir(folder.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", folder.string(), errno));
  // The new folder's entry is synced in its parent before the record names that folder.
  TAVREL_TRY(base::SyncDir(conflicts));

  const std::string stamp = base::FormatRFC3339Nano(host_->Now());
  for (const RecoveryConflict& c : listed) {
    for (const RecoveryConflictFile& f : c.Files) {
      const std::string source = TAVREL_TRY(SafePath(root, f.Path, "modified"));
      TAVREL_TRY(saveConflictCopy(source, f.Path, folder.string(), stamp));
      // Hashing the copy against the listed values catches a damaged copy and also a source edited
      // since the inspection.
      auto copied = intentFileHash(ctx, (folder / f.Path).string());
      if (!copied || copied->first != f.Size || copied->second != f.SHA256) {
        return base::Fail("conflict backup verification failed; HOLD retained");
      }
    }
  }
  std::vector<std::string> artifacts;
  for (const RecoveryConflict& c : listed) {
    for (const RecoveryConflictFile& f : c.Files) {
      // Resolving removes these files but leaves their addition scheduled, so they are remembered
      // for cleanRecoveryArtifacts. An "unversioned" a.txt.r1 needs no such step and is left out.
      if (f.Path != c.Path && f.Item == "added") artifacts.push_back(f.Path);
    }
  }
  if (!record) return base::Fail("conflict copies cannot be recorded");
  // The record comes before release and resolve: if the run stops later, the copies and artifacts
  // can still be found.
  TAVREL_TRY(record(folder.string(), artifacts));

  // An edit made while the copies were written is not in them, and resolving would destroy it.
  // Only an unchanged list may go on.
  auto again = inspectRecoveryConflicts(ctx, root, plan.HeadRevision);
  if (!again || *again != listed) return base::Fail("conflict changed while preserving copies; HOLD retained");
  TAVREL_TRY(ctx.Err());
  // Release runs while the conflicts still stand, so its failure leaves them unresolved.
  TAVREL_TRY(run_release());
  client::Client* cli = host_->Client();
  for (const RecoveryConflict& c : *again) {
    // "theirs-full" discards the local text. A failure stops here, with the earlier paths already
    // resolved and every copy kept.
    if (auto resolved = cli->Resolve(ctx, root, {c.Path}, "theirs-full"); !resolved) {
      return base::Fail(resolved.error());
    }
  }
  auto left = TAVREL_TRY(inspectRecoveryConflicts(ctx, root, plan.HeadRevision));
  if (!left.empty()) return base::Fail("SVN still reports conflicts; HOLD retained");
  host_->OnConflicts(0);
  return base::Ok();
}

base::Status RecoveryConflicts::cleanRecoveryArtifacts(const base::Context& ctx, const std::string& root,
                                                       const std::vector<std::string>& artifacts) {
  // With nothing to clean, even a client without revert succeeds.
  if (artifacts.empty()) return base::Ok();
  client::Client* cli = host_->Client();
  auto* reverter = client::Offering(cli, client::Operation::kRevert);
  if (!reverter) return base::Fail("conflict artifact cleanup requires SVN revert");
  std::set<std::string> seen;
  for (const std::string& rel : artifacts) {
    if (!seen.insert(rel).second) continue;
    const std::string abs = TAVREL_TRY(SafePath(root, rel, "deleted"));
    // This comes before any revert: a file that is back on disk may hold someone's data, so it is
    // left alone.
    if (Exists(abs)) return base::Fail(base::Errorf("conflict artifact reappeared: %s; HOLD retained", rel));
    auto entries = TAVREL_TRY(svn::Status(cli, ctx, root, {rel}));
    if (entries.empty() || (entries.size() == 1 && entries[0].Item == "none" && !entries[0].Conflicted)) continue;
    // The file is gone but Subversion still expects it. Reverting drops a scheduled addition; for
    // a committed file it would bring the content back, which the check after it reports.
    if (entries.size() == 1 && entries[0].Item == "missing" && !entries[0].Conflicted) {
      if (auto reverted = reverter->Revert(ctx, root, {rel}); !reverted) return base::Fail(reverted.error());
      if (Exists(abs)) return base::Fail(base::Errorf("conflict artifact restored unexpectedly: %s", rel));
      continue;
    }
    return base::Fail(base::Errorf("conflict artifact status changed: %s", rel));
  }
  return base::Ok();
}

}  // namespace tavrel::commit
