// orchestrator.hpp: drives one create operation to "active".
//
// Every step is taken from the durable record alone: a run that stops
// anywhere (crash, shutdown, network failure, refusal) is simply started
// again and continues where the record stands. A request is registered, and
// so stored, before its ticket is built and sent; a failed exchange leaves it
// pending, and the next run sends the same ticket again (only its creation
// time is new). A new request is made only on first entry to a step and after
// the server refused the previous one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/provisioning/import.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning {

// What a run ends with: the operation (empty unless the run succeeded or the
// server refused a step) and the error.
struct CreateOutcome {
  provisioning::Operation Operation;
  base::Status Err;
};

struct Orchestrator {
  // Required.
  std::shared_ptr<provisioning::Store> Store;
  // Required: the operation's server.
  std::shared_ptr<controlclient::Exchanger> Control;
  // Required: Subversion access of the initial import.
  std::shared_ptr<InitialSVN> SVN;
  ImportLimits Limits;
  // Records the repository-created boundary outside this package; called at
  // the start of every pass once the record names its repository, and right
  // after the repository was created, so it must be idempotent.
  std::function<base::Status(const Operation&)> OnRepositoryReady;
  ImportProgressFunc OnImportProgress;

  // Runs the operation to "active" and answers it. A refusal by the server
  // answers the operation as stored in its failure state together with the
  // refusal ("code: message"); every other error answers an empty operation.
  // Never retries within a call.
  [[nodiscard]] CreateOutcome RunCreate(const base::Context& ctx, const std::string& operation_id) const;
};

}  // namespace tavrel::provisioning
