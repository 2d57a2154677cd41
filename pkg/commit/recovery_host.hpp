// recovery_host.hpp: what the working-copy recoveries need of the publication service.
//
// The recoveries (wc_recovery.hpp, recovery_conflicts.hpp) reach the
// service only through RecoveryHost, so they do not depend on how the
// service is put together inside. ServiceRecoveryHost is the one
// implementation over a Service.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::commit {

class Service;

class RecoveryHost {
 public:
  virtual ~RecoveryHost() = default;
  // The service's Subversion client; may be null.
  virtual client::Client* Client() = 0;
  // The service's flag that a working-copy recovery is required: while it is
  // set, publications and the working-copy guards refuse.
  virtual void SetRecoveryRequired(bool required) = 0;
  virtual bool RecoveryRequired() = 0;
  // Runs fn with the working-copy operation lock held (waits for it). The
  // caller must not hold it already.
  [[nodiscard]] virtual base::Status WithOperationLock(const std::function<base::Status()>& fn) = 0;
  // The guarded working-copy write of the service: takes the operation lock
  // and refuses over another root, a blocked writer, a required recovery or
  // a pending local mutation.
  [[nodiscard]] virtual base::Status GuardedWrite(const base::Context& ctx, const std::string& root,
                                                  const std::function<base::Status()>& operation) = 0;
  // Settles the conflicts named in an update's output with the server's
  // version, the local one kept under the conflict folder.
  virtual void ReconcileUpdateConflicts(const base::Context& ctx, const std::string& root,
                                        const std::string& output) = 0;
  // The number of conflicts left, for the conflict-count notice.
  virtual void OnConflicts(int left) = 0;
  // Now, on the service's clock.
  virtual base::WallTime Now() = 0;
};

// RecoveryHost over a Service. The service is attached after it was built
// (its delegates, which hold the recoveries, are given at construction) and
// must outlive every call.
class ServiceRecoveryHost : public RecoveryHost {
 public:
  ServiceRecoveryHost() = default;
  explicit ServiceRecoveryHost(Service* s) : s_(s) {}
  void Attach(Service* s) { s_ = s; }

  client::Client* Client() override;
  void SetRecoveryRequired(bool required) override;
  bool RecoveryRequired() override;
  [[nodiscard]] base::Status WithOperationLock(const std::function<base::Status()>& fn) override;
  [[nodiscard]] base::Status GuardedWrite(const base::Context& ctx, const std::string& root,
                                          const std::function<base::Status()>& operation) override;
  void ReconcileUpdateConflicts(const base::Context& ctx, const std::string& root, const std::string& output) override;
  void OnConflicts(int left) override;
  base::WallTime Now() override;

 private:
  Service* s_ = nullptr;
};

}  // namespace tavrel::commit
