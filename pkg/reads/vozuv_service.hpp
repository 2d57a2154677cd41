// vozuv_service.hpp: the daemon's large-file contract service: the vozuv.
// commands handed to its one Vozuv operation manager, and the contract form
// of the manager's operation records.
//
// Transfers begun, confirmed or retried here run under the daemon's
// context, never under the contract call's, so they outlive the call and
// its client.
#pragma once

#include <memory>

#include "pkg/base/context.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/whaleclient/manager.hpp"
#include "pkg/whaleclient/operation.hpp"

namespace tavrel::reads {

// The contract form of one operation record; also the payload of "vozuv.changed".
contract::v1::VozuvOperation ProjectVozuvOperation(const whaleclient::Operation& op);

// The daemon's large-file contract service over its one manager; daemon is the
// daemon's long-lived context.
// Every method but List answers one projected record or the manager's error
// unchanged; List the projection of every record in the manager's order.
// Null without a manager, which leaves the contract's slot empty.
std::shared_ptr<ipcserver::VozuvService> NewVozuvIPCService(std::shared_ptr<whaleclient::Manager> manager,
                                                            base::Context daemon);

}  // namespace tavrel::reads
