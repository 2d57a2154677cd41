// requests.cpp: the requests that bring a new local folder under a
// repository: create from a folder or an archive, the attachment intents in
// full, sparse or as an Explorer point, their approval, and the record that a
// sparse copy became complete. They write the lifecycle record and queue the
// work; the provisioner creates, imports and checks out later.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/provisioning/content.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

namespace {

// What the provisioning store learns of the folder to import: the total
// bytes and the number of paths (folders and files). A folder that does not
// exist yet is an empty snapshot.
struct snapshotSize {
  int64_t Bytes = 0;
  int64_t Paths = 0;
};

base::Result<snapshotSize> initialSnapshotSize(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return snapshotSize{};
    return base::Fail(base::ErrnoError("inspect local path", folder, errno));
  }
  provisioning::Snapshot snap = TAVREL_TRY(provisioning::ScanInitialSnapshot(folder));
  return snapshotSize{snap.TotalBytes, static_cast<int64_t>(snap.Directories.size() + snap.Files.size())};
}

}  // namespace

base::Result<std::string> RepositoryLifecycleService::activatedClient(const std::string& server_id) const {
  std::string id = clientID ? clientID(server_id) : std::string();
  if (id.empty()) return base::Fail("activated client profile is unavailable");
  return id;
}

void RepositoryLifecycleService::failCreate(const std::string& operation_id, const base::Error& cause) const {
  // The record keeps the cause for the user; a store that cannot even take
  // that leaves the record as it is, and the cause is answered either way.
  base::IgnoreError(store->MarkError(operation_id, cause), "the create's own failure is the answer");
}

std::optional<localrepo::Record> RepositoryLifecycleService::recoverableCreate(const std::string& server_id,
                                                                               const std::string& local_path) const {
  for (const localrepo::Record& r : store->List()) {
    if (r.ServerID != server_id || r.State != localrepo::kStateRepositoryCreated) continue;
    base::Result<provisioning::LocalPathCheck> check =
        preflight(local_path, provisioning::kLocalPathCreateResume, r.OperationID);
    // A candidate whose folder is not this one, or not usable, is simply not
    // the create being resumed.
    if (check && check->CanonicalPath == r.LocalPath) return r;
  }
  return std::nullopt;
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginCreate(const std::string& server_id,
                                                                               const std::string& name,
                                                                               const std::string& local_path) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  if (!provisioning) {
    localrepo::Record r = TAVREL_TRY(s->BeginCreate(server_id, name, local_path));
    return detail::lifecycleResult(r);
  }

  if (std::optional<localrepo::Record> created = recoverableCreate(server_id, local_path)) {
    TAVREL_TRY(provisioning::CheckInitialContent(created->LocalPath));
    localrepo::Record r = TAVREL_TRY(s->ResumeCreate(created->OperationID));
    if (onCreate) onCreate(r.OperationID);
    return detail::lifecycleResult(r);
  }

  provisioning::LocalPathCheck check = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathCreate, ""));
  snapshotSize size = TAVREL_TRY(initialSnapshotSize(check.CanonicalPath));
  std::string client = TAVREL_TRY(activatedClient(server_id));

  const std::string operation_id = base::Uuid::NewRandom().String();
  localrepo::Record r = TAVREL_TRY(s->BeginCreateOperation(operation_id, server_id, name, check.CanonicalPath));
  if (auto op = provisioning->CreateValidated(operation_id, client, check.CanonicalPath, name, size.Bytes, size.Paths);
      !op) {
    failCreate(operation_id, op.error());
    return base::Fail(op.error());
  }
  if (onCreate) onCreate(operation_id);
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginCreateArchive(const std::string& server_id,
                                                                                      const std::string& name,
                                                                                      const std::string& local_path,
                                                                                      const std::string& archive_path) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  if (!provisioning) return base::Fail("archive provisioning is unavailable");
  // The dump is loaded into a folder that is absent or empty.
  provisioning::LocalPathCheck check = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, ""));
  std::string client = TAVREL_TRY(activatedClient(server_id));

  const std::string operation_id = base::Uuid::NewRandom().String();
  localrepo::Record r = TAVREL_TRY(s->BeginCreateOperation(operation_id, server_id, name, check.CanonicalPath));
  if (auto op = provisioning->CreateValidatedArchive(operation_id, client, check.CanonicalPath, name, archive_path);
      !op) {
    failCreate(operation_id, op.error());
    return base::Fail(op.error());
  }
  if (onCreate) onCreate(operation_id);
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginAttach(const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               const std::string& local_path,
                                                                               bool required) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  provisioning::LocalPathCheck check = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, ""));
  localrepo::Record r = TAVREL_TRY(s->BeginAttach(server_id, repo_id, check.CanonicalPath, required));
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginSparseAttach(const std::string& server_id,
                                                                                     const std::string& repo_id,
                                                                                     const std::string& local_path,
                                                                                     const std::string& path,
                                                                                     bool required) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  provisioning::LocalPathCheck check = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, ""));
  localrepo::Record r = TAVREL_TRY(s->BeginSparseAttach(server_id, repo_id, check.CanonicalPath, path, required));
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginAnchorAttach(const std::string& server_id,
                                                                                     const std::string& repo_id,
                                                                                     const std::string& local_path,
                                                                                     bool required) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  const base::Context parent = anchorAdmissionCtx ? *anchorAdmissionCtx : base::Context::Background();
  auto [wait_ctx, cancel_wait] = base::Context::WithTimeout(parent, kAnchorAdmissionWait);
  base::Result<LocalIntentRelease> turn = waitForAnchorTurn(wait_ctx);
  cancel_wait();
  if (!turn) return base::Fail(turn.error());
  // The turn is held while admission is checked and the record written, so
  // no other change to a local folder comes between.
  if (anchorAdmissionCheck) TAVREL_TRY(anchorAdmissionCheck(server_id, repo_id));
  if (!anchorEnabled || !anchorEnabled(server_id)) return base::Fail("virtual folders are disabled");
  provisioning::LocalPathCheck check = TAVREL_TRY(preflight(local_path, provisioning::kLocalPathAttach, ""));
  localrepo::Record r = TAVREL_TRY(s->BeginAnchorAttach(server_id, repo_id, check.CanonicalPath, required));
  return detail::lifecycleResult(r);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::ApproveAttach(const std::string& operation_id,
                                                                                 const std::string& server_id,
                                                                                 const std::string& repo_id,
                                                                                 const std::string& url,
                                                                                 const std::string& access) {
  if (access != "r" && access != "rw") return base::Fail("repository attachment access must be r or rw");
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  localrepo::Record r = TAVREL_TRY(s->ApproveAttach(operation_id, server_id, repo_id, url, access));
  if (onAttach) onAttach(AttachmentRequest{operation_id, server_id, repo_id, url, access});
  return detail::lifecycleResult(r);
}

base::Status RepositoryLifecycleService::MarkFullDepth(const std::string& server_id, const std::string& repo_id) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  TAVREL_TRY(s->MarkFullDepth(server_id, repo_id));
  return base::Ok();
}

}  // namespace tavrel::lifecycle
