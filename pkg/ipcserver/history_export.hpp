// history_export.hpp: the history export commands over the export runner
// (package-internal, but for NewHistoryExportService, which the daemon wires).
//
// repo.history_fetch turns a history snapshot and a selection into an export
// request; repo.history_operation, repo.history_confirm and
// repo.history_cancel read, start and stop an export. The export itself runs
// in the runner's tasks and outlives every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {

class Server;

// The export runner as the contract server's export service.
std::shared_ptr<HistoryExportService> NewHistoryExportService(std::shared_ptr<historyexport::Runner> runner);

namespace detail {

using Request = contract::v1::Request;
using Response = contract::v1::Response;

// The most files one "paths" selection may name.
inline constexpr size_t kHistoryExportSelectionLimit = 10000;

// What an export takes from the history snapshot it starts from.
struct HistoryExportSnapshot {
  std::string ServerID;
  std::string RepoID;
  std::string RepositoryUUID;
  int64_t Revision = 0;
  std::string RequestedMoment;  // RFC 3339
  std::string URL;              // repository URL when the snapshot was made
};

// repo.history_fetch: the snapshot's export into a new folder of
// destination_parent, begun and planned in the runner's tasks.
Response handleHistoryFetch(Server& s, const Request& req);

// repo.history_operation, repo.history_confirm and repo.history_cancel, told
// apart by the command.
Response handleHistoryOperation(Server& s, const Request& req);

// repo.history_fetch once the payload is decoded and the snapshot context
// has answered: the checks of the snapshot and the payload, the repository's
// UUID read again (a changed one forgets the snapshot through forget), the
// selection, and Begin.
Response beginHistoryExport(Server& s, const Request& req, const contract::v1::RepoHistoryFetchPayload& p,
                            HistoryService& history, const HistoryExportSnapshot& snap,
                            const std::function<void()>& forget);

// The files of a "paths" selection as plan nodes, each checked against the
// listing of its folder at the revision; or the whole error answer.
std::variant<std::vector<historyexport::Node>, Response> historySelectedFiles(const base::Context& ctx,
                                                                              const Request& req,
                                                                              HistoryService& history,
                                                                              const HistoryExportSnapshot& snap,
                                                                              const std::vector<std::string>& paths);

// The error answer to a refusal or failure of the export service.
Response historyExportRefusal(const Request& req, const base::Error& err, const talk::Logger& log);

// 32 lower-case hexadecimal digits of fresh randomness.
[[nodiscard]] base::Result<std::string> newHistoryOperationID();

// The contract form of an export record: the result folder only when the
// export completed, both folders exactly when something is left to clean up.
contract::v1::RepoHistoryOperation historyOperation(const historyexport::Record& r);

}  // namespace detail
}  // namespace tavrel::ipcserver
