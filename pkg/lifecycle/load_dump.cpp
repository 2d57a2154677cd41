// load_dump.cpp: the request that has the server rebuild an
// attached repository from its dump. It only records the reconciliation and
// hands it to the provisioner, which asks the server for the load and
// replaces the working copy.
#include "pkg/lifecycle/service.hpp"

namespace tavrel::lifecycle {

using provisioner::LocalIntentRelease;

namespace cv1 = ::tavrel::contract::v1;

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginLoadDump(
    const std::string& server_id, const std::string& repo_id, bool apply_current_ignore_policy,
    std::optional<int64_t> keep_last_revisions) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  // The reconcile replaces the working copy wholesale: it must not start
  // while another request changes the folder or an unfinished local edit
  // still needs the copy it would throw away.
  LocalIntentRelease held = TAVREL_TRY(enterLocalIntent());
  TAVREL_TRY(refusePendingLocalMutation(server_id, repo_id));
  // A repeated request finds the record already reconciling and hands the
  // same reconcile over again.
  const localrepo::Record rec =
      TAVREL_TRY(s->BeginReconcile(server_id, repo_id, apply_current_ignore_policy, keep_last_revisions));
  if (onLoadDump) onLoadDump(rec.OperationID);
  return detail::lifecycleResult(rec);
}

}  // namespace tavrel::lifecycle
