// recovery_host.cpp: the recoveries' view of a Service.
#include "pkg/commit/recovery_host.hpp"

#include <mutex>

#include "pkg/commit/service.hpp"

namespace tavrel::commit {

client::Client* ServiceRecoveryHost::Client() { return s_->Cli.get(); }

void ServiceRecoveryHost::SetRecoveryRequired(bool required) { s_->workingRecoveryRequired.store(required); }

bool ServiceRecoveryHost::RecoveryRequired() { return s_->workingRecoveryRequired.load(); }

base::Status ServiceRecoveryHost::WithOperationLock(const std::function<base::Status()>& fn) {
  std::lock_guard op(s_->wcOpMu_);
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
