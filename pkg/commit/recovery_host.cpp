// recovery_host.cpp: the recoveries' view of a Service.
#include "pkg/commit/recovery_host.hpp"

#include <mutex>

#include "pkg/commit/service.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

// Forwards the recoveries' calls to the attached Service, adding no state of its own. The recovery
// flag is read and set through the Service's guards without the operation lock, while
// WithOperationLock keeps that lock for the whole of fn, until the guard op goes out of scope. A
// Service must be attached before the first call, as the pointer is used unchecked; a missing
// observer is tolerated.
client::Client* ServiceRecoveryHost::Client() { return s_->Cli.get(); }

void ServiceRecoveryHost::SetRecoveryRequired(bool required) { s_->guards().workingRecoveryRequired.store(required); }

bool ServiceRecoveryHost::RecoveryRequired() { return s_->guards().workingRecoveryRequired.load(); }

base::Status ServiceRecoveryHost::WithOperationLock(const std::function<base::Status()>& fn) {
  auto op = s_->guards().lockOperation();
  return fn();
}

base::Status ServiceRecoveryHost::GuardedWrite(const base::Context& ctx, const std::string& root,
                                               const std::function<base::Status()>& operation) {
  return s_->WithWorkingCopyWrite(ctx, root, operation);
}

void ServiceRecoveryHost::ReconcileUpdateConflicts(const base::Context& ctx, const std::string& root,
                                                   const std::string& output) {
  s_->ReconcileUpdateConflicts(ctx, root, output);
}

void ServiceRecoveryHost::OnConflicts(int left) {
  if (commit::Observer* obs = s_->observer()) obs->OnConflicts(left);
}

base::WallTime ServiceRecoveryHost::Now() { return s_->now(); }

}  // namespace tavrel::commit
