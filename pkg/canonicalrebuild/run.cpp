// run.cpp: carrying an accepted rebuild out in stages that can be resumed from the disk.
//
// Every effect is checked before and after, and each stage is saved in the
// receipt after its effect. Where to go on after a crash is read from what
// exists on disk (the staging checkout and its marker, the old working copy,
// its disabled metadata, the archive), never from the receipt alone, so a
// run may be repeated at any point without losing a file. Nothing is ever
// removed: a run that gives up leaves the old working copy in place with its
// metadata restored, and the staging checkout beside it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/file_lease.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::canonicalrebuild {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateIdentityPath;
using detail::canonicalExists;
using detail::canonicalFilesDigest;
using detail::canonicalInstalled;
using detail::canonicalMarkerPath;
using detail::canonicalNativeOwner;
using detail::canonicalPaths;
using detail::canonicalProofHash;
using detail::canonicalSnapshot;
using detail::canonicalSnapshotMetadata;
using detail::canonicalWriterRecordPath;
using detail::copyCanonicalFile;
using detail::copyCanonicalLogs;
using detail::restoreCanonicalMetadata;
using detail::verifyCanonicalCheckout;
using detail::verifyCanonicalCopies;
using detail::withCanonicalWriterLease;

namespace {

namespace fs = std::filesystem;
using winlayer::FileStat;
using namespace std::chrono_literals;

// Upper bound for one read: a 150000-byte file arrives as 65536, 65536 and 18928 bytes when every
// read is full, and a further read of 0 ends the loop.
constexpr size_t kCopyChunk = 64 << 10;
// Names under .tavrel/state that Prepare copies into the staging checkout. A missing one is
// skipped; other state files are not copied and stay with the old metadata.
constexpr const char* kCarriedState[] = {"client.uuid", "shout.last_seen"};

std::string Join(const std::string& root, const std::string& rel) { return (fs::path(root) / rel).string(); }

// Both stages end a job: later runs and starts return Ok without touching anything. Every other
// stage means there is still work to resume.
bool Finished(const std::string& stage) { return stage == kStageDone || stage == kStageFailed; }

base::Error Joined(const base::Error& a, const base::Error& b) { return base::Join({a, b}); }

// rename(2) that never replaces what is at to (an empty folder would be
// replaced silently otherwise).
base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE an existing target gives EEXIST. The errno stays in the error, because
  // the retrying move reads it back to decide whether to go on.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::ErrnoError("rename", from + " -> " + to, errno));
  }
  // By now the rename has taken effect, so a failed sync is not returned: callers would take an
  // error to mean that nothing moved.
  base::IgnoreError(base::SyncDir(fs::path(to).parent_path()), "the rename is visible; the receipt records it next");
  return base::Ok();
}

// The retrying move of a working copy: a file held open elsewhere may make
// the rename fail for a moment; another volume never gets better.
base::Status MoveWorkingCopyWithRetry(const base::Context& ctx, const std::string& from, const std::string& to) {
  // Five seconds with 100 ms pauses allows roughly fifty tries. The steady clock keeps the limit
  // independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    base::Status st = RenameNoReplace(from, to);
    if (st) return st;
    // EXDEV means the two paths are on different filesystems, so it returns at once. Every other
    // errno is retried until the deadline, and then the last rename error is returned.
    if (base::ErrnoOf(st.error()) == EXDEV || std::chrono::steady_clock::now() >= deadline) return st;
    base::Status slept = ctx.Sleep(100ms);
    // A cancelled wait reports both errors, so the reason the rename kept failing is not lost
    // behind the cancellation.
    if (!slept) return base::Fail(Joined(st.error(), slept.error()));
  }
}

// Fails with EEXIST when the folder is already there, unlike base::MakeDirs. Prepare relies on
// this: a server tree that already holds the conflict folder stops the run instead of having local
// copies mixed into it.
base::Status MkdirOwnerOnly(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", path, errno));
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
  return base::SyncDir(fs::path(path).parent_path());
}

base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::Fail(base::ErrnoError("open", dir, ec.value()));
  std::vector<std::string> names;
  // A failed increment leaves its code in ec, which is looked at in the loop and again after it,
  // so a folder read halfway is an error and not a short list.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  if (ec) return base::Fail(base::ErrnoError("read", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Copies one folder level and calls itself for subfolders, in name order. A symlink anywhere in
// the tree stops the whole copy, so nothing outside the logs folder is pulled in through a link.
base::Status WalkLogs(const base::Context& ctx, const std::string& from, const std::string& to) {
  auto names = TAVREL_TRY(SortedNames(from));
  for (const std::string& name : names) {
    TAVREL_TRY(ctx.Err());
    const std::string src = Join(from, name), dst = Join(to, name);
    auto st = TAVREL_TRY(winlayer::StatNoFollow(src));
    if (st.kind == FileStat::Kind::kSymlink) return base::Fail("recovery refuses aliased diagnostic logs");
    if (st.kind == FileStat::Kind::kDirectory) {
      TAVREL_TRY(base::MakeDirs(dst, 0700));
      TAVREL_TRY(WalkLogs(ctx, src, dst));
      continue;
    }
    // The source is hashed first and the finished copy is compared with that hash, so a log that
    // grows between the two reads fails the copy.
    auto d = TAVREL_TRY(canonicalProofHash(ctx, src, false));
    TAVREL_TRY(copyCanonicalFile(ctx, src, dst, CanonicalRecoveryFile{name, d.hash, d.size, false}));
  }
  return base::Ok();
}

// An empty string counts as clean only for properties: Quiet("", true) is true, Quiet("", false)
// is false, and "modified" is false for both.
bool Quiet(const std::string& s, bool props) { return s == "normal" || s == "none" || (props && s.empty()); }

// One attempt at one job. The context, repository, client and options are held by reference and
// must outlive the object; the job is its own copy, whose Stage and Snapshot change as the run
// proceeds and are written back to the receipt.
class Run {
 public:
  Run(const base::Context& ctx, const config::Repo& repo, client::Client& svn, const CanonicalRunOptions& opts,
      CanonicalRecoveryJob job)
      : ctx_(ctx), repo_(repo), svn_(svn), opts_(opts), job_(std::move(job)), paths_(canonicalPaths(job_)) {}

  base::Status Go() {
    if (repo_.Sparse) return base::Fail("canonical recovery refuses sparse attachments");
    Checkpoint("start");
    const std::string& root = job_.Root;
    // The marker at the root with no staging folder left means the swap already happened, whatever
    // the receipt says. After a crash between the swap and its save, the receipt still reads
    // archived, and the run only verifies and finishes here. Errors in this branch bypass
    // FailureRule, so the receipt stays unfinished and can be tried again.
    if (canonicalInstalled(root, job_) && !canonicalExists(paths_.fresh)) {
      const bool archived = canonicalExists(paths_.archive);
      if (archived) TAVREL_TRY(restoreCanonicalMetadata(paths_.archive, job_));
      TAVREL_TRY(verifyCanonicalCheckout(ctx_, svn_, job_, root));
      TAVREL_TRY(verifyCanonicalCopies(ctx_, root, job_));
      if (!archived) {
        // The swap is complete and every local file is proven to be in the
        // conflict-copy folder; only the old metadata went with the archive.
        talk::With("rebuild:" + repo_.ID)
            .Warnf("canonical recovery %s: archive %s is missing; the rebuilt working copy at %s is kept", job_.ID,
                   paths_.archive, root);
      }
      return Save(kStageDone);
    }
    // Only an accepted job is prepared. Any later stage goes straight to Install, which checks the
    // staging folder again before relying on it.
    base::Status st = job_.Stage == kStageAccepted ? Prepare() : base::Ok();
    if (st) st = Install();
    if (st) return st;
    return FailureRule(st.error());
  }

 private:
  void Checkpoint(std::string_view point) const {
    if (opts_.checkpoint) opts_.checkpoint(point);
  }

  // The checkpoint fires after the receipt is written, so a hook that sees "prepared" can count on
  // that stage being on disk.
  base::Status Save(const char* stage) {
    job_.Stage = stage;
    TAVREL_TRY(WriteCanonicalJSON(paths_.receipt, job_));
    Checkpoint(stage);
    return base::Ok();
  }

  base::Status FailureRule(const base::Error& err) {
    const std::string& root = job_.Root;
    // With the root absent, the new checkout at the root, or an archive present, the original is
    // not simply in place. The receipt then keeps its stage, so the next start can continue from
    // the paths it finds.
    if (!canonicalExists(root) || canonicalInstalled(root, job_) || canonicalExists(paths_.archive)) {
      return base::Fail(err);
    }
    // The metadata comes back before the stage becomes failed, because a failed job is never run
    // again. If restoring fails, the receipt stays unfinished and a later run gets another chance.
    base::Status restored = restoreCanonicalMetadata(root, job_);
    if (!restored) return base::Fail(Joined(err, restored.error()));
    job_.Stage = kStageFailed;
    base::Status saved = WriteCanonicalJSON(paths_.receipt, job_);
    if (!saved) return base::Fail(Joined(err, saved.error()));
    return base::Fail(err);
  }

  base::Status Prepare() {
    const std::string& root = job_.Root;
    const std::string& fresh = paths_.fresh;
    // A crash after the checkout created this folder but before the prepared stage was saved leads
    // here on the next run. The half-filled folder is kept, and with the original still in place
    // FailureRule marks the job failed.
    if (canonicalExists(fresh) || canonicalExists(paths_.archive)) {
      return base::Fail("canonical staging already exists; preserved, request a new plan");
    }
    auto out = svn_.Checkout(ctx_, job_.RepoURL, fresh);
    if (!out) return base::Fail(base::Errorf("checkout canonical server copy: %w", out.error()));
    Checkpoint("checked-out");
    TAVREL_TRY(verifyCanonicalCheckout(ctx_, svn_, job_, fresh));
    // Only the success of this snapshot matters; its digest is not used.
    TAVREL_TRY(canonicalSnapshot(ctx_, fresh));
    // Taken after the checkout, which may be long, so local edits made meanwhile are noticed. The
    // list of files copied below comes from this same snapshot.
    auto now = TAVREL_TRY(canonicalSnapshot(ctx_, root));
    if (now.digest != job_.Snapshot) {
      const talk::Logger lg = talk::With("rebuild:" + repo_.ID);
      if (canonicalFilesDigest(now.files) != job_.UserSnapshot) {
        // The refusal's text does not say which side moved; the log does.
        lg.Warnf("canonical recovery %s: the local files changed since the plan", job_.ID);
        return base::Fail("local data changed during checkout; original WC preserved");
      }
      // The repository's instance stops before the run, and its stop saves
      // the publication queue once more: the daemon's own bookkeeping can
      // differ from what the plan saw while every local file is as it was,
      // and refusing for that refused every try. The run takes the queue as
      // it now stands; the checkout's revision is still the plan's.
      lg.Infof(
          "canonical recovery %s: the publication queue or transaction changed since the plan, the local files did not",
          job_.ID);
      // Install compares the old copy with this digest, possibly in a later process that knows
      // only the receipt. Without saving it, the accepted bookkeeping change would be refused
      // there.
      job_.Snapshot = now.digest;
      TAVREL_TRY(WriteCanonicalJSON(paths_.receipt, job_));
    }
    const std::string copies = Join(fresh, paths_.copies);
    // Parent and child are made separately so that each must be new and each gets mode 0700.
    TAVREL_TRY(MkdirOwnerOnly(fs::path(copies).parent_path().string()));
    TAVREL_TRY(MkdirOwnerOnly(copies));
    for (const CanonicalRecoveryFile& f : now.files) {
      if (f.Directory) {
        // Folders have entries of their own, so empty ones are kept too. File copies create their
        // parents themselves and are checked against the hash in the snapshot, so a file edited
        // since then stops the run.
        TAVREL_TRY(base::MakeDirs(Join(copies, f.Path), 0700));
      } else {
        TAVREL_TRY(copyCanonicalFile(ctx_, Join(root, f.Path), Join(copies, f.Path), f));
      }
    }
    Checkpoint("copied");
    TAVREL_TRY(EnsureWorkingCopyIdentity(fresh, ExpectedWorkingCopyIdentity(job_.ServerID, job_.RepoID, job_.RepoURL)));
    for (const char* name : kCarriedState) {
      const std::string rel = std::string(".tavrel/state/") + name;
      auto d = canonicalProofHash(ctx_, Join(root, rel), false);
      if (!d) {
        // Only absence is tolerated; an unreadable state file ends the run.
        if (base::IsNotExist(d.error())) continue;
        return base::Fail(d.error());
      }
      TAVREL_TRY(
          copyCanonicalFile(ctx_, Join(root, rel), Join(fresh, rel), CanonicalRecoveryFile{rel, d->hash, d->size}));
    }
    TAVREL_TRY(copyCanonicalLogs(ctx_, root, fresh));
    // The marker is written after the copies, identity, state and logs, and any earlier error
    // returns first, so its presence tells Install that the staging folder was filled. It keeps
    // the stage accepted while the receipt moves on.
    CanonicalRecoveryJob marker = job_;
    marker.Stage = kStageAccepted;
    TAVREL_TRY(WriteCanonicalJSON(canonicalMarkerPath(fresh), marker));
    // Each file was verified as it was copied; this checks the set as a whole, so a missing or
    // extra file is caught before the stage is saved and Prepare is skipped from then on.
    TAVREL_TRY(verifyCanonicalCopies(ctx_, fresh, job_));
    return Save(kStagePrepared);
  }

  base::Status Install() {
    const std::string& root = job_.Root;
    const std::string& fresh = paths_.fresh;
    const std::string& archive = paths_.archive;
    if (!canonicalInstalled(fresh, job_)) return base::Fail("canonical staging marker is absent or foreign");
    TAVREL_TRY(verifyCanonicalCheckout(ctx_, svn_, job_, fresh));
    TAVREL_TRY(verifyCanonicalCopies(ctx_, fresh, job_));
    // The root decides which half is left. If it exists, the original has not been moved; if it is
    // gone, the archive must hold it. For example, a crash right after the move leaves the receipt
    // at disabled, yet the run continues in the else branch.
    if (canonicalExists(root)) {
      if (canonicalExists(archive)) return base::Fail("ambiguous canonical recovery paths; no paths modified");
      std::string metadata = ".tavrel";
      // An earlier run may have stopped after disabling the metadata. The snapshot is then taken
      // with the folder's disabled name; having both names at once is refused, since either could
      // be the real one.
      if (canonicalExists(Join(root, paths_.disabled))) {
        if (canonicalExists(Join(root, ".tavrel"))) return base::Fail("ambiguous original metadata");
        metadata = paths_.disabled;
      }
      auto now = canonicalSnapshotMetadata(ctx_, root, metadata);
      if (!now || now->digest != job_.Snapshot) return base::Fail("local data changed; original WC preserved");
      // The owner is asked for only while the metadata has its normal name. A resumed run with
      // disabled metadata relies on the record hash checked under the lease below.
      if (metadata == ".tavrel") {
        auto owner = canonicalNativeOwner(ctx_, svn_, root);
        if (!owner || *owner != job_.Writer) {
          return base::Fail("native writer active or changed; original WC preserved");
        }
      }
      auto* committer = client::Offering(&svn_, client::Operation::kCommitTransaction);
      if (committer == nullptr) return base::Fail("canonical recovery requires repository HEAD inspection");
      auto head = committer->CommitHead(ctx_, job_.RepoURL);
      // Any commit to the repository since the plan stops the swap, even one that touches no local
      // file. Nothing has been renamed yet in this call.
      if (!head || *head != job_.Head) {
        return base::Fail("server changed while preserving local copies; original WC preserved");
      }
      // The lease covers the check of the writer record, the renaming of the metadata and the
      // saving of the stage, so the record is compared and acted on under one hold. It is let go
      // before the working copy itself is moved.
      TAVREL_TRY(withCanonicalWriterLease(canonicalWriterRecordPath(root), [&](int fd) -> base::Status {
        // The hash must cover the record from its first byte, wherever the descriptor's offset
        // stands.
        if (::lseek(fd, 0, SEEK_SET) < 0)
          return base::Fail(base::ErrnoError("seek", canonicalWriterRecordPath(root), errno));
        auto bytes = TAVREL_TRY(base::ReadPrefix(fd, canonicalWriterRecordPath(root), SIZE_MAX));
        if (base::Sha256Hex(bytes) != job_.WriterHash) {
          return base::Fail("native writer record changed before replacement");
        }
        TAVREL_TRY(ctx_.Err());
        // On a resumed run the rename was already done; only the stage is saved again.
        if (metadata == ".tavrel") {
          TAVREL_TRY(RenameNoReplace(Join(root, ".tavrel"), Join(root, paths_.disabled)));
          Checkpoint("metadata-disabled");
        }
        return Save(kStageDisabled);
      }));
      // From here until the swap nothing exists at the root; the original is at the archive path
      // and the new checkout still in staging.
      TAVREL_TRY(MoveWorkingCopyWithRetry(ctx_, root, archive));
      Checkpoint("moved");
      TAVREL_TRY(Save(kStageArchived));
    } else {
      if (!canonicalExists(archive)) return base::Fail("original working copy and archive are both absent");
      // The metadata gets its normal name back before the snapshot, which must equal the saved
      // digest. Otherwise the archive is not the copy that was checked, and the swap does not go
      // ahead.
      TAVREL_TRY(restoreCanonicalMetadata(archive, job_));
      auto was = canonicalSnapshot(ctx_, archive);
      if (!was || was->digest != job_.Snapshot) return base::Fail("archived original changed; recovery refused");
    }
    // Needed when the move was made just now; after the else branch the disabled folder is already
    // gone and this returns Ok.
    TAVREL_TRY(restoreCanonicalMetadata(archive, job_));
    base::Status swapped = opts_.install_rename ? opts_.install_rename(fresh, root) : RenameNoReplace(fresh, root);
    // Moving the archive back leaves the original at the root with no archive, which is the state
    // in which FailureRule marks the job failed. If that move fails as well, both errors are
    // returned and the archive stays, so the receipt keeps its archived stage or the earlier one
    // found on resuming.
    if (!swapped) {
      base::Status back = RenameNoReplace(archive, root);
      if (!back) return base::Fail(Joined(swapped.error(), back.error()));
      return swapped;
    }
    Checkpoint("swapped");
    TAVREL_TRY(Save(kStageInstalled));
    return Save(kStageDone);
  }

  const base::Context& ctx_;
  const config::Repo& repo_;
  client::Client& svn_;
  const CanonicalRunOptions& opts_;
  // Must stay declared before paths_: members are initialised in this order, and the constructor
  // derives paths_ from job_.
  CanonicalRecoveryJob job_;
  CanonicalPaths paths_;
};

}  // namespace

namespace detail {

// Makes a new file with mode 0600, syncs it, then reads it back and compares hash and size with
// expected. An existing destination is an error, and a copy that fails partway is left where it
// is.
base::Status copyCanonicalFile(const base::Context& ctx, const std::string& source, const std::string& destination,
                               const CanonicalRecoveryFile& expected) {
  TAVREL_TRY(base::MakeDirs(fs::path(destination).parent_path(), 0700));
  int raw = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (raw < 0) return base::Fail(base::ErrnoError("open", source, errno));
  base::UniqueFd in(raw);
  raw = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (raw < 0) return base::Fail(base::ErrnoError("create", destination, errno));
  base::UniqueFd out(raw);
  base::Status copied = [&]() -> base::Status {
    // Sets the exact mode on the open descriptor, whatever the umask removed at creation.
    if (::fchmod(out.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", destination, errno));
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      TAVREL_TRY(ctx.Err());
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read", source, errno));
      }
      if (n == 0) break;
      TAVREL_TRY(base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), destination));
    }
    if (::fsync(out.get()) != 0) return base::Fail(base::ErrnoError("fsync", destination, errno));
    return base::Ok();
  }();
  // Release hands the descriptor over, so it is closed once and a write error reported only by
  // close is not lost in the destructor.
  const int closed = ::close(out.Release());
  if (closed != 0) {
    const base::Error close_err = base::ErrnoError("close", destination, errno);
    return base::Fail(copied ? close_err : Joined(copied.error(), close_err));
  }
  if (!copied) return copied;
  auto d = TAVREL_TRY(canonicalProofHash(ctx, destination, false));
  if (d.hash != expected.Hash || d.size != expected.Size) return base::Fail("canonical backup verification failed");
  return base::Ok();
}

base::Status copyCanonicalLogs(const base::Context& ctx, const std::string& old_root, const std::string& fresh_root) {
  const std::string from = Join(old_root, ".tavrel/logs");
  auto st = winlayer::StatNoFollow(from);
  if (!st) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return base::Fail(st.error());
  }
  // The stat does not follow links, so a symlink named logs is refused here as well as a plain
  // file.
  if (st->kind != FileStat::Kind::kDirectory) return base::Fail("recovery refuses aliased diagnostic logs");
  const std::string to = Join(fresh_root, ".tavrel/logs");
  TAVREL_TRY(base::MakeDirs(to, 0700));
  return WalkLogs(ctx, from, to);
}

base::Status verifyCanonicalCheckout(const base::Context& ctx, client::Client& svn, const CanonicalRecoveryJob& job,
                                     const std::string& root) {
  TAVREL_TRY(validateCanonicalRoot(root));
  const std::string info = TAVREL_TRY(svn.GetInfo(ctx, root));
  const std::string depth = canonicalInfoField(info, "Depth");
  // Trailing slashes are dropped from both sides, so "trunk/" matches "trunk". An empty URL in the
  // client's answer never matches.
  std::string want = job.RepoURL, got = canonicalInfoField(info, "URL");
  while (!want.empty() && want.back() == '/') want.pop_back();
  while (!got.empty() && got.back() == '/') got.pop_back();
  const bool url = !got.empty() && got == want;
  // A missing Depth field passes; a stated depth must be infinity, so a partial checkout is
  // refused.
  if (!url || canonicalInfoField(info, "Repository UUID") != job.RepositoryUUID ||
      (!depth.empty() && depth != "infinity")) {
    return base::Fail("canonical checkout URL/UUID/depth mismatch");
  }
  auto rev = svn.Revision(ctx, root);
  if (!rev || *rev != job.Head) return base::Fail("canonical checkout revision changed; request a new plan");
  auto status = TAVREL_TRY(svn.Status(ctx, root, {}));
  // Unversioned entries in the conflict folder are accepted only once the job's marker is there.
  // The comparison includes the slash, so "!kolizje2" gets no exception.
  const bool marked = canonicalInstalled(root, job);
  for (const client::StatusEntry& e : status) {
    const std::string& rel = e.Path;
    if (rel == ".tavrel" || rel.starts_with(".tavrel/")) continue;
    if (marked && (rel == "!kolizje" || rel.starts_with("!kolizje/")) && e.Item == "unversioned" && !e.Conflicted) {
      continue;
    }
    if (e.Conflicted || !Quiet(e.Item, false) || !Quiet(e.Props, true)) {
      return base::Fail(base::Sprintf("canonical checkout is not clean: %s", rel));
    }
  }
  return base::Ok();
}

// The digest over the conflict copies must equal the one planned over the original's user files,
// so a changed, missing or extra copy fails. The root may be the staging folder or the installed
// working copy.
base::Status verifyCanonicalCopies(const base::Context& ctx, const std::string& root, const CanonicalRecoveryJob& job) {
  auto copies = TAVREL_TRY(canonicalSnapshot(ctx, Join(root, canonicalPaths(job).copies)));
  if (canonicalFilesDigest(copies.files) != job.UserSnapshot) {
    return base::Fail("preserved local copies changed or are incomplete");
  }
  return base::Ok();
}

// Can be repeated: with no disabled folder it returns Ok, which is why several stages call it
// without checking first. If both names exist it refuses, and the rename itself runs under the
// writer lease.
base::Status restoreCanonicalMetadata(const std::string& root, const CanonicalRecoveryJob& job) {
  const std::string disabled = Join(root, canonicalPaths(job).disabled);
  if (!canonicalExists(disabled)) return base::Ok();
  auto st = TAVREL_TRY(winlayer::StatNoFollow(disabled));
  if (st.kind != FileStat::Kind::kDirectory) return base::Fail("disabled metadata is not a plain directory");
  TAVREL_TRY(ValidateIdentityPath(disabled));
  const std::string enabled = Join(root, ".tavrel");
  if (canonicalExists(enabled)) return base::Fail("ambiguous original metadata; recovery refused");
  return withCanonicalWriterLease(canonicalWriterRecordPath(root),
                                  [&](int) { return RenameNoReplace(disabled, enabled); });
}

base::Status runCanonicalWorkingCopyRecovery(const base::Context& ctx, const config::Repo& repo, client::Client& svn,
                                             const CanonicalRunOptions& opts) {
  // Read while the caller holds the recovery lock, so a job finished by another run in the
  // meantime is seen here and left alone.
  auto job = TAVREL_TRY(detail::readCanonicalJobLocked(repo, true));
  if (!job || Finished(job->Stage)) return base::Ok();
  Run run(ctx, repo, svn, opts, std::move(*job));
  return run.Go();
}

}  // namespace detail

base::Status RecoverCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo, client::Client& svn,
                                         const CanonicalRunOptions& opts) {
  const std::string root = base::CleanPath(repo.LocalPath);
  TAVREL_TRY(detail::validateCanonicalRoot(root));
  // The lock's lease is shared by every copy of its descriptor, and a helper
  // another thread forks holds one until it executes its program: the
  // acceptance that took the lock a moment before, or the run before a
  // start, can still be holding it through such a child. The run waits for
  // it a little rather than refusing a rebuild that the instance's next
  // start would then quietly finish.
  const std::shared_ptr<base::Clock>& clock = ctx.GetClock();
  // Uses the context's clock. The first attempt comes before the time is checked, so a zero
  // lock_wait still tries once.
  const auto until = clock->Now() + opts.lock_wait;
  for (;;) {
    bool ran = false;  // a busy lease inside the run is the run's own answer
    base::Status st = WithCanonicalRecoveryLock(CanonicalJobPath(root) + ".lock", [&] {
      ran = true;
      return detail::runCanonicalWorkingCopyRecovery(ctx, repo, svn, opts);
    });
    // Only a busy lease met before the body started is waited for. Success, an error from the run
    // itself, any other lock error or the end of the wait returns at once.
    if (st || ran || !base::Is(st.error(), winlayer::ErrLeaseBusy()) || clock->Now() >= until) return st;
    if (opts.checkpoint) opts.checkpoint("lock busy");
    if (base::Status slept = ctx.Sleep(50ms); !slept) return base::Fail(Joined(st.error(), slept.error()));
  }
}

base::Status ResumeCanonicalRecoveryAtStart(const base::Context& ctx, const config::Repo& repo, client::Client& svn,
                                            const CanonicalRunOptions& opts) {
  auto job = TAVREL_TRY(detail::readCanonicalJob(repo));
  // A first look without the recovery lock spares ordinary starts from taking it; the job is read
  // again under the lock before anything is done.
  if (!job || Finished(job->Stage)) return base::Ok();
  return RecoverCanonicalWorkingCopy(ctx, repo, svn, opts);
}

CanonicalRecoverOp CanonicalRecoveryLifecycle(base::Context daemon_ctx,
                                              std::shared_ptr<RepositoryInstanceControl> control,
                                              CanonicalRecoverOp recover) {
  // Everything is captured by value, so the returned function can outlive this call. The instance
  // is restarted with daemon_ctx, so its start does not depend on the context of the single
  // request.
  return [daemon_ctx, control, recover](const base::Context& ctx, const config::Repo& repo,
                                        client::Client& svn) -> base::Status {
    if (!control) return base::Fail("repository attachment lifecycle is unavailable");
    // If the stop fails, neither the rebuild nor the start is attempted. After a successful stop
    // the start is always tried, even when the rebuild failed.
    TAVREL_TRY(control->Stop(ctx, repo));
    base::Status run = recover ? recover(ctx, repo, svn) : base::Fail("canonical recovery is unavailable");
    base::Status started = control->Start(daemon_ctx, repo);
    if (run && started) return base::Ok();
    if (!run && !started) return base::Fail(Joined(run.error(), started.error()));
    // Exactly one of the two failed here, and its error is the one returned.
    return run ? started : run;
  };
}

}  // namespace tavrel::canonicalrebuild
