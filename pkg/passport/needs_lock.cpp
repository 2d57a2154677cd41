/*
 * Puts the needs-lock property on the regular files of a working copy, or takes it off again, and
 * commits the change in batches. Both directions first read status, properties and locks, decide
 * path by path, and change the working copy only once the whole scan has passed. A versioned
 * regular file with local changes therefore ends the run before anything is touched. Paths from
 * the different listings are compared through sets, so each goes through the same cleaning first.
 * Files passed over because of a lock are counted in the outcome.
 */
#include "pkg/passport/needs_lock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/locks.hpp"

namespace tavrel::passport {
namespace {

// The working copy's own metadata folder is never marked.
bool InTavrelFolder(std::string_view rel) { return rel == ".tavrel" || rel.starts_with(".tavrel/"); }

// Paths are compared in the working copy's relative form, cleaned. The
// client already answers "/"-separated paths, the one separator here.
std::string RelForm(std::string_view path) { return base::CleanPath(path); }

// Entries whose value is false are dropped, so being in the set means that the path carries the
// property.
std::set<std::string> RelSet(const client::PropertyMap& props) {
  std::set<std::string> out;
  for (const auto& [path, carries] : props) {
    if (carries) out.insert(RelForm(path));
  }
  return out;
}

// The shared error is wrapped with %w, so it stays in the chain behind the path and its status.
base::Error DirtyItem(const std::string& rel, const std::string& item) {
  return base::Errorf("%w: %s (%s)", ErrWorkingCopyDirty(), rel, item);
}

// Zero and negative sizes fall back to the default. The batch loops advance by this value, so a
// zero would keep them at the first batch forever.
size_t BatchOf(int64_t batch_size) { return static_cast<size_t>(batch_size > 0 ? batch_size : kDefaultNeedsLockBatch); }

// The paths of one batch: [from, from + batch) of all, cut at the end.
std::vector<std::string> Batch(const std::vector<std::string>& all, size_t from, size_t batch) {
  // Needs from to be no larger than all.size(), which the loop conditions ensure. Comparing the
  // remainder with batch, rather than adding first, keeps a huge batch size from overflowing the
  // sum. With 5 paths and a batch of 2, from = 4 leaves 1 path, so the end is 5.
  const size_t to = all.size() - from < batch ? all.size() : from + batch;
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

const base::Error& ErrWorkingCopyDirty() {
  static const base::Error e = base::Error::New("working copy must be clean before edit-passport migration");
  return e;
}

namespace detail {

// Collects the paths whose lock entry has a token that is not blank; the owner is not looked at. A
// client that does not offer lock listing yields an empty set, so no file is skipped on its
// account.
std::set<std::string> lockedElsewhere(const base::Context& ctx, client::Client& client, const std::string& wc) {
  std::set<std::string> out;
  auto* lister = client::Offering(&client, client::Operation::kListLocks);
  if (lister == nullptr) return out;
  auto locks = lister->ListLocks(ctx, wc);
  // A listing that fails counts as no locks: a commit that meets another
  // user's lock fails its batch instead of breaking the lock, and the
  // marking is tried again after the next publication.
  if (!locks) return out;
  for (const client::LockEntry& e : *locks) {
    if (!base::TrimSpace(e.Lock.Token).empty()) out.insert(RelForm(e.Path));
  }
  return out;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b. Sorting also makes the split into batches independent of the order of the status listing.
std::vector<std::string> uniqueSorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace detail

NeedsLockOutcome EnsureNeedsLock(const base::Context& ctx, client::Client* client, const std::string& wc,
                                 const std::string& instance_id, int64_t batch_size) {
  if (client == nullptr) return {0, base::Fail("needs-lock migration: nil client")};
  const size_t batch = BatchOf(batch_size);
  auto status = client->Status(ctx, wc, {});
  if (!status) return {0, base::Fail(status.error())};
  auto carrying = client->PropList(ctx, wc, kNeedsLockProperty);
  if (!carrying) return {0, base::Fail(carrying.error())};
  const std::set<std::string> has_property = RelSet(*carrying);
  const std::set<std::string> locked = detail::lockedElsewhere(ctx, *client, wc);

  int64_t skipped = 0;
  std::vector<std::string> to_set;
  std::vector<std::string> to_commit;
  for (const client::StatusEntry& e : *status) {
    const std::string rel = RelForm(e.Path);
    if (rel == "." || InTavrelFolder(rel)) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a regular file is still seen as a link and passed
    // over below.
    if (::lstat(base::JoinPath(wc, rel).c_str(), &st) != 0) {
      // A versioned file gone from disk is a local change and stops the run. Other entries that
      // cannot be examined are left out.
      if (e.Item == "missing" || e.Item == "deleted") return {0, base::Fail(DirtyItem(rel, e.Item))};
      continue;
    }
    // Folders, links and other special files never carry the marking.
    if (!S_ISREG(st.st_mode)) continue;
    if (e.Item == "unversioned") continue;
    if (e.Item != "normal") return {0, base::Fail(DirtyItem(rel, e.Item))};
    // Checked before the property, so a locked file counts as skipped even when it already carries
    // the marking.
    if (locked.contains(rel)) {
      ++skipped;
      continue;
    }
    if (has_property.contains(rel)) {
      // A property set by an earlier run whose commit failed.
      if (e.Props == "modified") to_commit.push_back(rel);
      continue;
    }
    to_set.push_back(rel);
    to_commit.push_back(rel);
  }
  to_set = detail::uniqueSorted(std::move(to_set));
  to_commit = detail::uniqueSorted(std::move(to_commit));
  // Tells the paths that still need the property from those that only need their earlier change
  // committed.
  const std::set<std::string> set_now(to_set.begin(), to_set.end());

  // Each batch is marked and committed before the next one starts, so a failure leaves at most one
  // batch with uncommitted markings. Batches already committed stay, and a later run finds their
  // files carrying the property and unmodified, and passes them over. With 5 paths and a batch of
  // 2 there are three commits, of 2, 2 and 1 paths.
  for (size_t from = 0; from < to_commit.size(); from += batch) {
    const std::vector<std::string> paths = Batch(to_commit, from, batch);
    std::vector<std::string> marks;
    for (const std::string& p : paths) {
      if (set_now.contains(p)) marks.push_back(p);
    }
    if (!marks.empty()) {
      auto out = client->PropSet(ctx, wc, kNeedsLockProperty, "*", marks);
      if (!out) return {skipped, base::Fail(base::Errorf("set svn:needs-lock: %w\n%s", out.error(), ""))};
    }
    const std::string message =
        base::Sprintf("Tavrel edit-passport migration by client %s: %d paths", instance_id, paths.size());
    auto out = client::CommitPaths(*client, ctx, wc, paths, message);
    if (!out) return {skipped, base::Fail(base::Errorf("commit svn:needs-lock migration: %w\n%s", out.error(), ""))};
  }
  return {skipped, base::Ok()};
}

NeedsLockOutcome ClearNeedsLock(const base::Context& ctx, client::Client* client, const std::string& wc,
                                const std::string& instance_id, int64_t batch_size) {
  if (client == nullptr) return {0, base::Fail("needs-lock migration: nil client")};
  const size_t batch = BatchOf(batch_size);
  auto carrying = client->PropList(ctx, wc, kNeedsLockProperty);
  if (!carrying) return {0, base::Fail(carrying.error())};
  const std::set<std::string> has_property = RelSet(*carrying);
  // With nothing to remove, the run succeeds without asking for the status, so local changes do
  // not matter here.
  if (has_property.empty()) return {0, base::Ok()};
  auto status = client->Status(ctx, wc, {});
  if (!status) return {0, base::Fail(status.error())};
  auto append = client->PropList(ctx, wc, kAppendOnlyProperty);
  if (!append) return {0, base::Fail(append.error())};
  const std::set<std::string> append_only = RelSet(*append);

  // Unlike the marking, the removal does not run on a failing listing.
  std::set<std::string> locked;
  if (auto* lister = client::Offering(client, client::Operation::kListLocks)) {
    auto locks = lister->ListLocks(ctx, wc);
    if (!locks) {
      return {0, base::Fail(base::Errorf("inspect locks before needs-lock sanitation: %w", locks.error()))};
    }
    for (const client::LockEntry& e : *locks) {
      if (!base::TrimSpace(e.Lock.Token).empty()) locked.insert(RelForm(e.Path));
    }
  }

  int64_t skipped = 0;
  std::vector<std::string> to_remove;
  for (const client::StatusEntry& e : *status) {
    const std::string rel = RelForm(e.Path);
    if (InTavrelFolder(rel)) continue;
    // Stands before the root and unversioned checks, so a changed property on the working copy's
    // root or on a folder also stops the run. The marking run has no such check.
    if (!e.Props.empty() && e.Props != "none" && e.Props != "normal") {
      return {0, base::Fail(base::Errorf("%w: %s (properties %s)", ErrWorkingCopyDirty(), rel, e.Props))};
    }
    if (rel == ".") continue;
    if (e.Item == "unversioned") continue;
    if (e.Item != "normal") return {0, base::Fail(DirtyItem(rel, e.Item))};
    // Append-only files keep the property. Because this comes before the lock check, skipped
    // counts only locked files that would otherwise have lost it.
    if (!has_property.contains(rel) || append_only.contains(rel)) continue;
    if (locked.contains(rel)) {
      ++skipped;
      continue;
    }
    to_remove.push_back(rel);
  }
  to_remove = detail::uniqueSorted(std::move(to_remove));

  // The removal is committed batch by batch as well; when one fails, the earlier batches stay
  // committed and skipped still holds the count from the full scan.
  for (size_t from = 0; from < to_remove.size(); from += batch) {
    const std::vector<std::string> paths = Batch(to_remove, from, batch);
    auto out = client->PropDel(ctx, wc, kNeedsLockProperty, paths);
    if (!out) return {skipped, base::Fail(base::Errorf("remove svn:needs-lock: %w\n%s", out.error(), ""))};
    const std::string message =
        base::Sprintf("Tavrel edit-passport rollback by client %s: %d paths", instance_id, paths.size());
    auto committed = client::CommitPaths(*client, ctx, wc, paths, message);
    if (!committed) {
      return {skipped, base::Fail(base::Errorf("commit svn:needs-lock rollback: %w\n%s", committed.error(), ""))};
    }
  }
  return {skipped, base::Ok()};
}

}  // namespace tavrel::passport
