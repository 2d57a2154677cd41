// The history export commands, handed to the wired export service.
//
// The handlers only check and translate: the export's planning, fetching and
// finalization run in the runner's tasks, and their failures show later as
// an export's state with its diagnostic, never as an answer here.
#include "pkg/ipcserver/history_export.hpp"

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/history.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;
namespace hx = historyexport;

namespace {

// Passes every call straight to the runner and hands its record or error back unchanged. The
// handlers see only HistoryExportService, so another implementation can stand in for the runner.
// The runner must not be null, since no call checks it.
class runnerExportService final : public HistoryExportService {
 public:
  explicit runnerExportService(std::shared_ptr<hx::Runner> runner) : runner_(std::move(runner)) {}
  base::Result<hx::Record> Begin(const hx::Request& r) override { return runner_->Begin(r); }
  base::Result<hx::Record> Cancel(const std::string& id) override { return runner_->Cancel(id); }
  base::Result<hx::Record> Confirm(const std::string& id) override { return runner_->Confirm(id); }
  base::Result<hx::Record> Get(const std::string& id) override { return runner_->Get(id); }

 private:
  // Shared, so the runner lives at least as long as this service.
  std::shared_ptr<hx::Runner> runner_;
};

}  // namespace

std::shared_ptr<HistoryExportService> NewHistoryExportService(std::shared_ptr<hx::Runner> runner) {
  return std::make_shared<runnerExportService>(std::move(runner));
}

namespace detail {

namespace {

// The fetch handler's reads; the export itself is not bounded by it.
constexpr auto kHistoryExportBudget = std::chrono::seconds(120);
// 14 hours. The limit holds on both sides of UTC: 840 and -840 pass, 841 and -841 are refused.
constexpr int64_t kExportMaxOffsetMinutes = 840;

Response ExportCoded(const Request& req, const char* code, const char* key) {
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(errcat::Of(code, key)));
}
Response ExportForbidden(const Request& req) { return ExportCoded(req, "HISTORY-2001", "history.forbidden"); }
Response ExportSnapshotUnknown(const Request& req) {
  return ExportCoded(req, "HISTORY-2002", "history.snapshot_unknown");
}
Response ExportPathAbsent(const Request& req) { return ExportCoded(req, "HISTORY-2004", "history.path_absent"); }

}  // namespace

// Each byte gives two digits, so 16 bytes make the 32. A failure to get random bytes comes back as
// the error.
base::Result<std::string> newHistoryOperationID() { return base::LowerHex(TAVREL_TRY(base::RandomBytes(16))); }

cv1::RepoHistoryOperation historyOperation(const hx::Record& r) {
  cv1::RepoHistoryOperation out;
  out.OperationID = r.ID;
  out.State = r.State;
  out.ServerID = r.ServerID;
  out.RepoID = r.RepoID;
  out.Revision = r.Revision;
  out.Subtree = r.Subtree;
  for (const hx::Node& n : r.Files) out.SelectedPaths.push_back(n.Path);
  out.DestinationParent = r.Parent;
  // Two cases leave something behind: a cleanup that failed, in whatever state, or a failed export
  // that already had a result folder. Failed with Final "/d/R" shows both folders; failed with an
  // empty Final and no cleanup error shows neither; finalizing with "/d/R" also shows neither.
  const bool leftovers = !r.CleanupError.empty() || (r.State == hx::kStateFailed && !r.Final.empty());
  if (r.State == hx::kStateComplete || leftovers) out.FinalPath = r.Final;
  if (leftovers) out.StagingPath = r.Stage;
  out.FilesTotal = r.FilesTotal;
  out.FilesDone = r.FilesDone;
  out.BytesTotal = r.BytesTotal;
  out.BytesDone = r.BytesDone;
  out.SpaceAvailable = r.SpaceAvailable;
  // Set even when there is nothing to list, so that the answer carries an empty list and not a
  // missing field. The same goes for Skipped.
  out.Renamed.emplace();
  for (const hx::Rename& x : r.Renamed) out.Renamed->push_back(cv1::RepoHistoryRename{x.RepoPath, x.LocalPath});
  out.Skipped.emplace();
  for (const hx::Skip& x : r.Skipped) {
    out.Skipped->push_back(cv1::RepoHistorySkip{x.RepoPath, x.Reason, x.Files, x.Bytes});
  }
  out.VozuvExcluded = r.VozuvExcluded;
  out.VozuvFiles = r.VozuvFiles;
  out.VozuvBytes = r.VozuvBytes;
  out.Diagnostic = r.Error;
  out.CleanupError = r.CleanupError;
  return out;
}

// The match looks through wrapping, so an error such as "confirm: ..." around ErrInsufficientSpace
// still gets its own code.
Response historyExportRefusal(const Request& req, const base::Error& err, const talk::Logger& log) {
  if (base::Is(err, hx::ErrDestination())) {
    // The answer holds only a code and a key, so the reason for the refusal is kept in the log.
    log.Warnf("history export destination refused: %v", err);
    return ExportCoded(req, "HISTORY-2005", "history.destination_refused");
  }
  if (base::Is(err, hx::ErrInsufficientSpace())) return ExportCoded(req, "HISTORY-2006", "history.insufficient_space");
  if (base::Is(err, hx::ErrUnknownOperation())) return ExportCoded(req, "HISTORY-2007", "history.operation_unknown");
  if (base::Is(err, hx::ErrState())) return ExportCoded(req, "HISTORY-2008", "history.operation_state");
  if (base::Is(err, hx::ErrInvalidRequest())) return historyInvalidRequest(req);
  // Whatever matches none of the known refusals, such as a journal that can't be read, counts as a
  // failed read.
  return historyReadFailed(err, req);
}

// All or nothing: the first bad path ends the call with its answer. Paths are grouped so that each
// folder is listed once, and the nodes come out in that grouping: "d/a", "top", "d/b" takes two
// listings and gives "d/a", "d/b", "top".
std::variant<std::vector<hx::Node>, Response> historySelectedFiles(const base::Context& ctx, const Request& req,
                                                                   HistoryService& history,
                                                                   const HistoryExportSnapshot& snap,
                                                                   const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kHistoryExportSelectionLimit) return historyInvalidRequest(req);
  // Folders in the order they are first named, each with its names in the
  // request's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  // Folder path to its index in folders. An index stays good when the vector grows, where a
  // pointer would not.
  std::map<std::string, size_t> folder_at;
  // The views point into the strings of paths, which outlive the set.
  std::set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (path.empty() || !cleanHistoryPath(path) || !seen.insert(path).second) return historyInvalidRequest(req);
    const size_t slash = path.rfind('/');
    // "d/sub/a.txt" splits into "d/sub" and "a.txt"; "top.txt" has no slash and gets the empty
    // folder, which is the root.
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The size taken here is the index the new folder gets on the next line. The map copies the
    // key, so folder can still be moved from afterwards.
    auto [it, added] = folder_at.emplace(folder, folders.size());
    if (added) folders.emplace_back(std::move(folder), std::vector<std::string>{});
    folders[it->second].second.push_back(std::move(name));
  }
  std::vector<hx::Node> nodes;
  nodes.reserve(paths.size());
  for (const auto& [folder, names] : folders) {
    auto listed = history.HistoryList(ctx, snap.ServerID, snap.URL, folder, snap.Revision);
    if (!listed) {
      // A missing folder gets the same answer as a name missing from a listed folder below.
      if (base::Is(listed.error(), ErrHistoryPathAbsent())) return ExportPathAbsent(req);
      return historyReadFailed(listed.error(), req);
    }
    // Keys and pointers refer into listed, so the map must not outlive this pass of the loop.
    std::map<std::string_view, const cv1::RepoHistoryEntry*> by_name;
    for (const cv1::RepoHistoryEntry& e : *listed) by_name.emplace(e.Name, &e);
    for (const std::string& name : names) {
      auto it = by_name.find(name);
      if (it == by_name.end()) return ExportPathAbsent(req);
      // Only a file with a known size can become a node; a selected folder is an invalid request,
      // not an absent path. The size test also guards the dereference below.
      if (it->second->Kind != hx::kKindFile || !it->second->Size) return historyInvalidRequest(req);
      nodes.push_back(
          hx::Node{folder.empty() ? name : folder + "/" + name, std::string(hx::kKindFile), *it->second->Size});
    }
  }
  return nodes;
}

// Begin comes last, so a refusal in an earlier step leaves no export started. The revision, offset
// and moment are checked before anything is read from the repository.
Response beginHistoryExport(Server& s, const Request& req, const cv1::RepoHistoryFetchPayload& p,
                            HistoryService& history, const HistoryExportSnapshot& snap,
                            const std::function<void()>& forget) {
  const talk::Logger log = talk::With("ipc");
  std::shared_ptr<HistoryExportService> exports = s.historyExportService();
  if (!exports) return historyUnavailable(req);
  if (snap.Revision < 1 || p.UTCOffsetMinutes < -kExportMaxOffsetMinutes ||
      p.UTCOffsetMinutes > kExportMaxOffsetMinutes) {
    return historyInvalidRequest(req);
  }
  auto requested = base::ParseRFC3339(snap.RequestedMoment);
  if (!requested) return historyInvalidRequest(req);
  // Also the source of the display name used below, so a repository the server has no state for
  // can't go on.
  auto repo = s.RepoState(snap.ServerID, snap.RepoID);
  if (!repo) return ExportForbidden(req);

  CallBudget budget(s, kHistoryExportBudget);
  auto uuid = history.HistoryRepositoryUUID(budget.ctx(), snap.ServerID, snap.URL);
  if (!uuid) return historyReadFailed(uuid.error(), req);
  // Another UUID means the URL now leads to a different repository, where the snapshot's revision
  // number would name other content. Forgetting the snapshot keeps later requests from starting
  // from it; an empty forget is allowed.
  if (*uuid != snap.RepositoryUUID) {
    if (forget) forget();
    return ExportSnapshotUnknown(req);
  }
  auto id = newHistoryOperationID();
  if (!id) return historyReadFailed(id.error(), req);

  hx::Request r;
  r.ID = *id;
  r.ServerID = snap.ServerID;
  r.RepoID = snap.RepoID;
  r.RepoURL = snap.URL;
  r.Revision = snap.Revision;
  r.RepositoryUUID = *uuid;
  r.RepoName = repo->Summary().DisplayName;
  // Only the zone changes, not the instant: 12:30Z with 840 minutes, 50400 seconds, reads
  // 02:30+14:00 on the next day. The "Z" form is kept for offset zero.
  const auto offset = static_cast<int32_t>(p.UTCOffsetMinutes * 60);
  r.Moment = base::ZonedTime{.time = requested->time, .offset_seconds = offset, .utc_z = offset == 0};
  r.Parent = p.DestinationParent;
  // A Path or Paths sent along with "all" is neither checked nor used.
  if (p.Selection == "all") {
    // Nothing more: the whole tree.
  } else if (p.Selection == "subtree") {
    if (p.Path.empty() || !cleanHistoryPath(p.Path)) return historyInvalidRequest(req);
    r.Subtree = p.Path;
  } else if (p.Selection == "paths") {
    auto files = historySelectedFiles(budget.ctx(), req, history, snap, p.Paths);
    // The variant holds a finished error answer when the selection was refused.
    if (auto* answer = std::get_if<Response>(&files)) return std::move(*answer);
    r.Files = std::move(std::get<std::vector<hx::Node>>(files));
  } else {
    return historyInvalidRequest(req);
  }
  auto begun = exports->Begin(r);
  if (!begun) return historyExportRefusal(req, begun.error(), log);
  return OkAnswer(req, historyOperation(*begun));
}

Response handleHistoryFetch(Server& s, const Request& req) {
  // Asked before decoding, so an unwired service gives the same answer whatever the payload holds.
  if (!s.historyExportService()) return historyUnavailable(req);
  auto p = DecodePayload<cv1::RepoHistoryFetchPayload>(req);
  if (!p || p->SnapshotID.empty() || !base::IsAbsPath(p->DestinationParent)) return InvalidPayload(req);
  auto view = historyContext(s, p->SnapshotID, req);
  if (!view) return std::move(view.error());
  const cv1::RepoHistorySnapshot& rec = view->snapshot.Record;
  const HistoryExportSnapshot snap{.ServerID = rec.ServerID,
                                   .RepoID = rec.RepoID,
                                   .RepositoryUUID = rec.RepositoryUUID,
                                   .Revision = rec.Revision,
                                   .RequestedMoment = rec.RequestedMoment,
                                   .URL = view->snapshot.url};
  const std::string id = p->SnapshotID;
  // The callback runs, if at all, inside beginHistoryExport, so holding the server by reference is
  // enough.
  return beginHistoryExport(s, req, *p, *view->service, snap, [&s, id] { s.historySnapshots().forget(id); });
}

Response handleHistoryOperation(Server& s, const Request& req) {
  std::shared_ptr<HistoryExportService> exports = s.historyExportService();
  if (!exports) return historyUnavailable(req);
  auto p = DecodePayload<cv1::RepoHistoryOperationPayload>(req);
  if (!p || p->OperationID.empty()) return InvalidPayload(req);
  const talk::Logger log = talk::With("ipc");
  // The record is read first for all three commands, because it names the repository whose access
  // is checked next. Cancel and Confirm must not run before that check. An unknown id already ends
  // here.
  auto got = exports->Get(p->OperationID);
  if (!got) return historyExportRefusal(req, got.error(), log);
  if (!historyRepo(s, got->ServerID, got->RepoID)) return ExportForbidden(req);
  // The plain read answers with this record; the other two commands replace it with what their
  // call returns.
  base::Result<hx::Record> out = *got;
  if (req.command == "repo.history_cancel") {
    out = exports->Cancel(p->OperationID);
  } else if (req.command == "repo.history_confirm") {
    out = exports->Confirm(p->OperationID);
  }
  if (!out) return historyExportRefusal(req, out.error(), log);
  return OkAnswer(req, historyOperation(*out));
}

}  // namespace detail
}  // namespace tavrel::ipcserver
