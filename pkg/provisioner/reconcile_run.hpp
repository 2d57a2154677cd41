// reconcile_run.hpp: the pieces of the reconcile after a dump load that the
// archive creation shares: the load's identifiers, the repository UUID test
// of an info text, and the swap of a fresh checkout into a working copy's
// place.
//
// The swap renames the working copy aside before the fresh checkout takes its
// place. The previous copy may hold edits that were never published, so it is
// never deleted: it goes to the recycle bin. A run that stopped between the
// two renames leaves the working-copy folder absent; the next run puts the
// previous copy back before anything else touches it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/trash/trash.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::provisioner {

// The folders beside the working copy.
std::string ReconcileNewFolder(const std::string& local_path, const std::string& reconcile_operation_id);
std::string ReconcileOldFolder(const std::string& local_path, const std::string& reconcile_operation_id);

// Tests only: called at the named points of the archive completion and the
// reconcile ("archive-loaded", "reconcile-checked-out"), so that a test can
// end the run there as a crash would.
void SetLifecycleFaultHook(std::function<void(std::string_view point)> hook);

namespace detail {

// The load request of a creation from an archive: the same on every attempt.
std::string archiveLoadOperationID(const std::string& creation_operation_id);
// The request identifier of a load ticket for its operation identifier.
std::string loadRepositoryDumpRequestID(const std::string& reconcile_operation_id);

// Puts the previous copy back when a swap stopped between its renames (the
// working-copy folder absent, the previous copy present). Nothing to do
// otherwise.
[[nodiscard]] base::Status restoreInterruptedSwap(const std::string& working_copy,
                                                  const std::string& reconcile_operation_id);

// Replaces the working copy with the fresh checkout; the previous copy ends
// in the recycle bin.
[[nodiscard]] base::Status swapReconciledWorkingCopy(const std::string& working_copy, const std::string& fresh,
                                                     const std::string& reconcile_operation_id,
                                                     const trash::Options& bin = {});

// Calls the hook of SetLifecycleFaultHook, when one is set.
void lifecycleFaultPoint(std::string_view point);

}  // namespace detail
}  // namespace tavrel::provisioner
