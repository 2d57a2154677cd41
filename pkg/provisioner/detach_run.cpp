// detach_run.cpp: detach and delete of a local repository on the
// provisioner: the quiesce through the supervisor, the metadata removal, the
// recycle-bin move, the progress marks of a deletion, and the 30-second
// retry of a deletion's local clean-up.
#include "pkg/provisioner/detach_run.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/trash/trash.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {
namespace {

namespace lr = localrepo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each value is the wait before the attempt of the same position, so the first attempt starts at
// once and the sleeps add up to 1000 ms at most. The length of the array is also the number of
// attempts, and it must not be empty because the retry reads the last failure after its loop.
constexpr std::array<std::chrono::milliseconds, 3> kCleanupWaits = {0ms, 250ms, 750ms};
// Compared with lower-cased text, so this must stay in lower case itself.
constexpr std::string_view kSharingViolation = "used by another process";
constexpr char kSharingHint[] =
    "; close Explorer/TortoiseSVN windows using this folder — Tavrel will retry automatically";

// The failure of a detach carrying the latest stored record, so that the
// caller can still answer it.
base::Error withRecord(const lr::Record& record, const base::Error& cause) {
  // The record travels as the payload, while the message and the cause stay those of the original
  // failure.
  return base::Error::WithPayload(record, cause.Message(), {cause});
}

// The lifecycle record that the store answered, or the one held before
// when the store refused.
lr::Record latest(const lr::Store& store, const lr::Record& fallback) {
  std::optional<lr::Record> r = store.Get(fallback.OperationID);
  return r ? *r : fallback;
}

// A metadata entry must be absent or a real directory (a link is refused).
base::Status checkMetadataEntry(const fs::path& entry) {
  // lstat looks at the entry itself, not at its target, so a link to a directory fails the
  // directory test below.
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("inspect metadata directory", entry.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("%s is not a real metadata directory", entry.string()));
  return base::Ok();
}

}  // namespace

// --- metadata removal ---

base::Status detail::stripWorkingCopyMetadata(const std::string& folder, const std::string& detach_operation_id) {
  // The pending-mutation check runs first and on the path as given. An empty folder skips it and
  // is left to the path checks below.
  if (!folder.empty() && commit::HasPendingLocalMutation(folder)) {
    return base::Fail(commit::LocalMutationPendingError(folder));
  }
  const std::string clean = base::CleanPath(folder);
  // A root is its own parent: "/" has the parent "/", while "/data/wc" has the parent "/data" and
  // passes.
  if (!base::IsAbsPath(clean) || fs::path(clean).parent_path() == fs::path(clean)) {
    return base::Fail("refusing metadata cleanup outside a specific working-copy directory");
  }
  if (const fs::path home = winlayer::HomeDir(); !home.empty() && base::CleanPath(home.string()) == clean) {
    return base::Fail("refusing metadata cleanup at the home directory");
  }
  // The identifier is only tested for its form here; nothing below uses its value.
  if (!base::Uuid::Parse(detach_operation_id)) return base::Fail("repository detach operation ID must be UUID");

  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    // A root that is already gone counts as finished, which lets a repeated run succeed.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("inspect working copy root", clean, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("working copy root must be an absolute real directory");
  // Every ancestor is resolved: a link anywhere in the path could point the
  // removal at another tree. Letter case is significant on this system, so
  // the comparison is exact.
  char resolved[PATH_MAX];
  // lstat above examined only the last component. With "via" linking to "real", the path "/via/wc"
  // passes that check but resolves to "/real/wc", and the comparison below refuses it.
  if (::realpath(clean.c_str(), resolved) == nullptr) {
    return base::Fail(base::ErrnoError("resolve working copy root", clean, errno));
  }
  if (std::string_view(resolved) != clean) return base::Fail("working copy cleanup refuses a symlinked parent");

  const fs::path root(clean);
  const std::array<fs::path, 2> entries = {root / kSVNMetadataFolder, root / kTavrelMetadataFolder};
  // Both entries are inspected before anything is changed, so a bad second entry also protects the
  // first one and the folder's icon.
  for (const fs::path& entry : entries) TAVREL_TRY(checkMetadataEntry(entry));
  // The decoration goes before the metadata. If it cannot be taken away, both metadata folders are
  // still there for the next attempt.
  if (base::Status st = folderdecor::UnmarkManagedFolder(clean); !st) {
    return base::Fail(base::Errorf("restore ordinary folder icon: %w", st.error()));
  }
  for (const fs::path& entry : entries) {
    // Inspected again right before its removal, because unmarking the folder and removing the
    // earlier entry took time since the first look.
    TAVREL_TRY(checkMetadataEntry(entry));
    std::error_code ec;
    // An absent entry is no error for remove_all, so a run that was cut short between the two
    // folders can be repeated. Links inside the tree are removed as links and not followed.
    fs::remove_all(entry, ec);
    if (ec) return base::Fail(base::ErrnoError("remove metadata directory", entry.string(), ec.value()));
  }
  return base::Ok();
}

// Runs attempt until it succeeds, the context ends or the waits are used up. Only the last failure
// is reported; earlier ones are dropped.
base::Status detail::retryMetadataCleanup(const base::Context& ctx, const std::function<base::Status()>& attempt) {
  std::optional<base::Error> last;
  for (std::chrono::milliseconds wait : kCleanupWaits) {
    if (wait > 0ms) TAVREL_TRY(ctx.Sleep(wait));
    // The first attempt has no sleep before it, so this check is what keeps an already ended
    // context from starting it.
    TAVREL_TRY(ctx.Err());
    base::Status st = attempt();
    if (st) return base::Ok();
    last = st.error();
  }
  // The loop leaves last set whenever it is passed, since each failed attempt stores its error.
  std::string text = last->Message();
  if (base::ToLower(text).find(kSharingViolation) != std::string::npos) text += kSharingHint;
  return base::Fail(
      base::Error::WithCauses(base::Sprintf("local working-copy metadata cleanup is pending: %s", text), {*last}));
}

// Each attempt repeats all the checks of stripWorkingCopyMetadata as well as the removal. A
// refusal such as a malformed identifier is therefore retried like a busy file and takes the full
// wait.
base::Status StripWorkingCopyMetadataWithRetry(const base::Context& ctx, const std::string& folder,
                                               const std::string& detach_operation_id) {
  return detail::retryMetadataCleanup(ctx,
                                      [&] { return detail::stripWorkingCopyMetadata(folder, detach_operation_id); });
}

// --- detach and delete ---

base::Result<lr::Record> DaemonProvisioner::Detach(const base::Context& ctx, const std::string& operation_id) {
  std::optional<lr::Record> rec = local_->Get(operation_id);
  if (!rec) return base::Fail(lr::ErrNotExist());
  std::optional<clientprofile::Profile> profile = Profile(rec->ServerID);
  // This failure stands only for a deletion without a profile, since a deletion has to reach the
  // server. A plain detach goes on with an empty profile.
  base::Result<lr::Record> done =
      base::Fail(withRecord(*rec, base::Error::New("activated client profile is unavailable")));
  if (rec->State != lr::kStateDeleting || profile)
    done = runDetach(ctx, *rec, profile.value_or(clientprofile::Profile{}));
  // A deletion that failed here is sent again by the worker on its own.
  if (!ctx.IsDone()) followDeletion(ctx, operation_id);
  return done;
}

base::Result<lr::Record> DaemonProvisioner::runDetach(const base::Context& ctx, const lr::Record& record,
                                                      const clientprofile::Profile& profile) {
  // retryLocalCleanup takes the same mutex, so the two never work on a record at once. It is held
  // through the server calls and the retry sleeps, and the record is read again because it may
  // have changed during the wait for the lock.
  std::lock_guard lock(detachMu_);
  std::optional<lr::Record> current = local_->Get(record.OperationID);
  if (!current) return base::Fail(lr::ErrNotExist());
  lr::Record rec = *current;
  // A finished record is answered as a success, which makes a repeated call harmless.
  if (detail::stateIn(rec.State, {lr::kStateDetached, lr::kStateDeleted})) return rec;
  if (!detail::stateIn(rec.State, {lr::kStateDetaching, lr::kStateDeleting})) {
    return base::Fail(withRecord(rec, base::Error::New("repository detach is not in progress")));
  }
  // A reference into rec, which is assigned anew after each mark; it then reads the identifier of
  // the newer record.
  const std::string& id = rec.OperationID;
  const auto pendingMutation = [&]() -> base::Status {
    if (!rec.LocalPath.empty() && commit::HasPendingLocalMutation(rec.LocalPath)) {
      return base::Fail(commit::LocalMutationPendingError(rec.LocalPath));
    }
    return base::Ok();
  };
  // Reads the store again, so that a failure carries the marks recorded up to that moment.
  const auto fail = [&](const base::Error& cause) { return base::Fail(withRecord(latest(*local_, rec), cause)); };

  // Checked before the quiesce as well, so that a mutation already pending is refused while the
  // attachment is still untouched.
  if (base::Status st = pendingMutation(); !st) return fail(st.error());
  if (base::Status st = quiesceAttachment(ctx, rec); !st) return fail(st.error());
  // The runtime may have begun a mutation up to the moment it stopped.
  if (base::Status st = pendingMutation(); !st) return fail(st.error());
  // An anchored record without the hook is a failure, not a skipped step. It stops the run before
  // the server deletion and before any local removal.
  if (rec.Anchor) {
    if (!anchorHooks_.detachAnchor) {
      return fail(base::Error::New(
          "Explorer anchor cleanup is unavailable; keep the folder and retry with the Cloud Files helper installed"));
    }
    if (base::Status st = anchorHooks_.detachAnchor(ctx, rec); !st) return fail(st.error());
  }

  // The server's deletion comes before the local clean-up and must succeed for the run to go on.
  // Once its mark is stored, a later run skips this block.
  if (rec.State == lr::kStateDeleting && !rec.ServerDeleteCompleted) {
    base::Result<std::pair<std::string, std::string>> deleted = deleteServerRepository(ctx, rec, profile);
    if (!deleted) return fail(deleted.error());
    base::Result<lr::Record> marked = local_->MarkServerDeleted(id, deleted->second);
    if (!marked) return fail(marked.error());
    rec = *marked;
    runtime::KillPoint(runtime::kKillServerDeleteRecorded);
  }

  // A plain detach is a straight line: the first failure ends it, and the record stays in the
  // detaching state until CompleteDetach succeeds.
  if (rec.State == lr::kStateDetaching) {
    if (base::Status st = StripWorkingCopyMetadataWithRetry(ctx, rec.LocalPath, rec.DetachOperationID); !st) {
      return fail(st.error());
    }
    if (rec.DeleteLocal) {
      if (base::Status st = trash::Move(rec.LocalPath); !st) {
        return fail(base::Errorf("move the detached folder to the recycle bin: %w", st.error()));
      }
    }
    base::Result<lr::Record> done = local_->CompleteDetach(id);
    if (!done) return fail(done.error());
    return done;
  }

  // A deletion: each finished step is a mark, so that a later run continues
  // after the last one; a failed step does not hold up the others.
  std::vector<base::Error> failures;
  if (!rec.LocalCleanupCompleted) {
    // A record without a local path has nothing to strip but still gets its mark, which the
    // completion below requires.
    base::Status cleaned = rec.LocalPath.empty()
                               ? base::Ok()
                               : StripWorkingCopyMetadataWithRetry(ctx, rec.LocalPath, rec.DetachOperationID);
    if (!cleaned) {
      failures.push_back(cleaned.error());
    } else if (base::Result<lr::Record> marked = local_->MarkLocalCleanupCompleted(id); !marked) {
      failures.push_back(marked.error());
    } else {
      rec = *marked;
    }
  }
  if (!rec.RecoveryPrepared) {
    base::Result<base::ZonedTime> deadline = base::ParseRFC3339(rec.RetainUntil);
    base::Result<std::string> kit = std::string();
    // A deadline that cannot be parsed counts as not yet reached, so the recovery is still
    // prepared. With a deadline of 12:00:00, a run at 11:59:59 prepares it, while one at 12:00:00
    // skips it and stores the mark with an empty kit.
    if (!deadline || ctx.GetClock()->WallNow() < deadline->time) {
      kit = prepareRepositoryRecovery(ctx, rec, profile);
      if (!kit) kit = base::Fail(base::Errorf("prepare repository archive download: %w", kit.error()));
    }
    if (!kit) {
      failures.push_back(kit.error());
    } else if (base::Result<lr::Record> marked = local_->MarkRecoveryPrepared(id, *kit); !marked) {
      failures.push_back(marked.error());
    } else {
      rec = *marked;
    }
  }
  // Both marks are needed. If either step failed, the record stays in the deleting state and the
  // next run repeats only the unmarked step.
  if (rec.RecoveryPrepared && rec.LocalCleanupCompleted) {
    if (base::Result<lr::Record> done = local_->CompleteDetach(id); !done) {
      failures.push_back(done.error());
    } else {
      rec = *done;
    }
  }
  if (failures.empty()) return rec;
  base::Error joined = failures.size() == 1 ? failures.front() : base::Join(std::move(failures));
  return base::Fail(withRecord(latest(*local_, rec), joined));
}

// Does only the local half of a deletion, under the same lock as runDetach. It returns nothing:
// failures go to the log, and a failed removal is also stored in the record.
void DaemonProvisioner::retryLocalCleanup(const base::Context& ctx, const std::string& operation_id) {
  std::lock_guard lock(detachMu_);
  std::optional<lr::Record> rec = local_->Get(operation_id);
  // Applies only once the server's deletion is recorded, so local metadata is not removed ahead of
  // it.
  if (!rec || rec->State != lr::kStateDeleting || !rec->ServerDeleteCompleted || rec->LocalCleanupCompleted) return;
  const talk::Logger log = talk::With("detach:" + operation_id);
  const bool blank = rec->LocalPath.empty();
  if (!blank) {
    if (base::Status st = StripWorkingCopyMetadataWithRetry(ctx, rec->LocalPath, rec->DetachOperationID); !st) {
      base::IgnoreError(local_->RecordDetachError(operation_id, st.error()), "the failure is logged below");
      log.Warnf("local cleanup retry failed: %v", st.error());
      return;
    }
  }
  base::Result<lr::Record> marked = local_->MarkLocalCleanupCompleted(operation_id);
  if (!marked) {
    log.Warnf(blank ? "persist empty local cleanup receipt: %v" : "persist local cleanup receipt: %v", marked.error());
    return;
  }
  // Without the recovery mark the deletion cannot be completed here; runDetach completes it once
  // it has stored that mark.
  if (!marked->RecoveryPrepared) return;
  if (base::Result<lr::Record> done = local_->CompleteDetach(operation_id); !done) {
    log.Warnf(blank ? "complete remote repository deletion: %v" : "complete repository deletion: %v", done.error());
  }
}

}  // namespace tavrel::provisioner
