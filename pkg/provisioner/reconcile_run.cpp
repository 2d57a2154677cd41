// reconcile_run.cpp: a working copy replaced by a fresh checkout once the
// server has rebuilt its repository from a dump. The runtime stays stopped
// from the quiesce until the completion or the rollback hands the repository
// over again; a run that stops anywhere repeats from the start, sends the
// same load request (the server answers it from its journal) and recognises
// a swap that had already happened.
#include "pkg/provisioner/reconcile_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/statelane/svn_info.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {

using statelane::InfoHasUUID;

namespace lr = localrepo;
namespace v1 = control::v1;
namespace fs = std::filesystem;

namespace {

std::mutex faultMu;
std::function<void(std::string_view)>& faultHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::string nameBased(const std::string& name) {
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), name).String();
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename", from, errno));
  return base::Ok();
}

base::Status removeCheckout(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return base::Fail(base::Errorf("remove reconcile checkout %s: %s", folder, ec.message()));
  return base::Ok();
}

}  // namespace

void detail::lifecycleFaultPoint(std::string_view point) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(faultMu);
    hook = faultHook();
  }
  if (hook) hook(point);
}

void SetLifecycleFaultHook(std::function<void(std::string_view point)> hook) {
  std::lock_guard lock(faultMu);
  faultHook() = std::move(hook);
}

std::string detail::archiveLoadOperationID(const std::string& creation_operation_id) {
  return nameBased(creation_operation_id + ":archive-load");
}

std::string detail::loadRepositoryDumpRequestID(const std::string& reconcile_operation_id) {
  return nameBased(reconcile_operation_id + ":load-repository-dump");
}

std::string ReconcileNewFolder(const std::string& local_path, const std::string& reconcile_operation_id) {
  return local_path + ".tavrel-reconcile-" + reconcile_operation_id + "-new";
}

std::string ReconcileOldFolder(const std::string& local_path, const std::string& reconcile_operation_id) {
  return local_path + ".tavrel-reconcile-" + reconcile_operation_id + "-old";
}

base::Status detail::restoreInterruptedSwap(const std::string& working_copy,
                                            const std::string& reconcile_operation_id) {
  const std::string old = ReconcileOldFolder(working_copy, reconcile_operation_id);
  if (present(working_copy) || !present(old)) return base::Ok();
  if (base::Status st = renamePath(old, working_copy); !st) {
    return base::Fail(base::Errorf("restore working copy from %s: %w", old, st.error()));
  }
  return base::Ok();
}

base::Status detail::swapReconciledWorkingCopy(const std::string& working_copy, const std::string& fresh,
                                               const std::string& reconcile_operation_id, const trash::Options& bin) {
  if (!fs::path(working_copy).is_absolute() || !fs::path(fresh).is_absolute()) {
    return base::Fail("reconcile swap paths must be absolute");
  }
  // The previous copy of a swap that stopped halfway is the only copy of
  // the working copy: it goes back before anything touches it.
  TAVREL_TRY(restoreInterruptedSwap(working_copy, reconcile_operation_id));
  const std::string old = ReconcileOldFolder(working_copy, reconcile_operation_id);
  // A previous copy left by a finished swap may still hold edits that were
  // never published.
  TAVREL_TRY(trash::Move(old, bin));
  if (base::Status st = renamePath(working_copy, old); !st) {
    return base::Fail(base::Errorf("move stale working copy aside: %w", st.error()));
  }
  runtime::KillPoint(runtime::kKillReconcileSwapHalfway);
  base::Status installed = renamePath(fresh, working_copy);
  if (installed) {
    // The new working copy is in place; a previous copy the bin cannot take
    // stays beside it and is retried by the next swap.
    if (base::Status st = trash::Move(old, bin); !st) {
      talk::With("reconcile:" + reconcile_operation_id).Warnf("previous working copy kept at %s: %v", old, st.error());
    }
    return base::Ok();
  }
  if (base::Status back = renamePath(old, working_copy); !back) {
    return base::Fail(
        base::Errorf("install reconciled working copy: %w (ROLLBACK FAILED, original working copy is at %s: %v)",
                     installed.error(), old, back.error()));
  }
  return base::Fail(base::Errorf("install reconciled working copy: %w", installed.error()));
}

base::Result<v1::LoadRepositoryDumpResult> DaemonProvisioner::issueLoadRepositoryDump(
    const base::Context& ctx, const lr::Record& record, const clientprofile::Profile& profile) {
  const std::shared_ptr<controlclient::Exchanger> control =
      TAVREL_TRY(NewControlClient(profile, controlclient::kLongExchangeTimeout));
  const v1::LoadRepositoryDumpPayload payload{
      .RepoID = record.RepoID,
      .ApplyCurrentIgnorePolicy = record.LoadDumpApplyIgnorePolicy,
      .KeepLastRevisions = record.LoadDumpKeepLastRevisions,
  };
  const v1::Ticket ticket = TAVREL_TRY(
      v1::NewTicket(record.ReconcileOperationID, detail::loadRepositoryDumpRequestID(record.ReconcileOperationID),
                    v1::kLoadRepositoryDump, profile.ClientID, payload, ctx.GetClock()->WallNow()));
  const v1::Result result = TAVREL_TRY(control->Exchange(ctx, ticket));
  if (result.Status != v1::kStatusOK) {
    if (result.Error) return base::Fail(base::Errorf("%s: %s", result.Error->Code, result.Error->Message));
    return base::Fail("server rejected repository dump load");
  }
  v1::LoadRepositoryDumpResult out;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, out));
  return out;
}

void DaemonProvisioner::runReconcile(const base::Context& ctx, const lr::Record& record,
                                     const clientprofile::Profile& profile) {
  const std::string& id = record.OperationID;
  const std::string& rid = record.ReconcileOperationID;
  const talk::Logger log = talk::With("reconcile:" + id);
  // A run that ends because the daemon stops or the server's profile goes
  // keeps the record reconciling, so the next start repeats it.
  auto rollback = [&](const base::Error& cause) {
    if (!ctx.Err()) return;
    if (base::Result<lr::Record> r = local_->FailReconcile(id, cause); !r)
      log.Errorf("persist rollback: %v", r.error());
    publishLocalRecord(ctx, record, profile);
    log.Warnf("reconcile failed; old working copy left in place: %v", cause);
  };
  auto complete = [&] {
    base::Result<lr::Record> done = local_->CompleteReconcile(id);
    if (!done) {
      log.Errorf("persist reconcile completion: %v", done.error());
      return;
    }
    publishLocalRecord(ctx, *done, profile);
  };

  if (base::Status st = quiesceAttachment(ctx, record); !st) return rollback(st.error());
  if (base::Status st = detail::restoreInterruptedSwap(record.LocalPath, rid); !st) {
    // Nothing else may touch the previous copy, so the record stays as it is
    // until the next start.
    log.Errorf("%v", st.error());
    return;
  }
  base::Result<v1::LoadRepositoryDumpResult> loaded = issueLoadRepositoryDump(ctx, record, profile);
  if (!loaded) return rollback(loaded.error());
  runtime::KillPoint(runtime::kKillReconcileLoaded);

  const std::shared_ptr<detail::attachmentSVN> svn = newAttachmentSVN_(profile, rid);
  if (base::Result<std::string> info = svn->GetInfo(ctx, record.LocalPath);
      info && InfoHasUUID(*info, loaded->NewUUID)) {
    // The swap happened before a restart; a previous copy it left goes to
    // the bin through the same path as after a swap.
    if (base::Status st = trash::Move(ReconcileOldFolder(record.LocalPath, rid)); !st) {
      log.Warnf("previous working copy kept: %v", st.error());
    }
    return complete();
  }

  const std::string fresh = ReconcileNewFolder(record.LocalPath, rid);
  if (base::Status st = removeCheckout(fresh); !st) return rollback(st.error());
  auto discard = [&](const base::Error& cause) {
    base::IgnoreError(removeCheckout(fresh), "the next attempt removes the folder first");
    rollback(cause);
  };
  if (base::Result<std::string> out = svn->Checkout(ctx, record.RepoURL, fresh); !out) {
    return discard(base::Errorf("checkout reconciled repository: %w", out.error()));
  }
  base::Result<std::string> info = svn->GetInfo(ctx, fresh);
  if (!info) return discard(info.error());
  if (!detail::infoHasURL(*info, record.RepoURL) || !InfoHasUUID(*info, loaded->NewUUID)) {
    return discard(base::Error::New("reconciled working copy does not match the projected repository"));
  }
  base::Result<std::vector<client::StatusEntry>> entries = svn->Status(ctx, fresh, {});
  if (!entries) return discard(entries.error());
  for (const client::StatusEntry& e : *entries) {
    if (e.Item != "normal" && e.Item != "none" && e.Item != "external") {
      return discard(base::Errorf("reconciled checkout is incomplete or modified at %s (%s)", e.Path, e.Item));
    }
  }
  detail::lifecycleFaultPoint("reconcile-checked-out");
  if (!ctx.Err() || local_->RemoteDeleted(record.ServerID, record.RepoID)) {
    log.Infof("reconcile stopped before the swap; it resumes at the next run");
    return;
  }
  if (base::Status st = detail::swapReconciledWorkingCopy(record.LocalPath, fresh, rid); !st)
    return rollback(st.error());
  complete();
}

}  // namespace tavrel::provisioner
