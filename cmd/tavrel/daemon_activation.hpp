// daemon_activation.hpp: the enrolment service as the contract server calls it.
#pragma once

#include <memory>

#include "cmd/tavrel/activation_service.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::cmd::detail {

// The contract's activation commands over the daemon's enrolment service:
// the records pass field by field, the one-time code as a secret.
class daemonActivationService final : public ipcserver::ActivationService {
 public:
  explicit daemonActivationService(std::shared_ptr<cmd::ActivationService> service) : service_(std::move(service)) {}

  [[nodiscard]] base::Result<contract::v1::ActivationCommandResult> Begin(
      const base::Context& ctx, const contract::v1::ActivationBeginPayload& p) override;
  [[nodiscard]] base::Result<contract::v1::ActivationCommandResult> Finish(
      const base::Context& ctx, const contract::v1::ActivationFinishPayload& p) override;
  [[nodiscard]] base::Result<contract::v1::ActivationCommandResult> Resume(
      const base::Context& ctx, const contract::v1::ActivationResumePayload& p) override;
  [[nodiscard]] base::Result<contract::v1::ActivationPendingResult> Pending(
      const base::Context& ctx, const contract::v1::ActivationPendingPayload& p) override;

 private:
  std::shared_ptr<cmd::ActivationService> service_;
};

// An activation's status as the contract server registers it.
contract::v1::ActivationStatus contractActivation(const ActivationStatus& s);

}  // namespace tavrel::cmd::detail
