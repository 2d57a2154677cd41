// runner.hpp: history exports carried out, durably, into a new local folder.
//
// An export is planned (the tree listed, the plan built, the free space
// measured), confirmed by the user, fetched in batches through the native
// Subversion helper into a staging folder beside the result, and finalized by
// moving the staged tree into a freshly reserved result folder. Every change
// of state is a record in the journal, so that a restart finishes what was
// finalizing and closes the rest as interrupted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/historyexport/plan.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::historyexport {

// Sentinels; callers test for them through wrapping.
const base::Error& ErrInvalidRequest();     // "history export: invalid request"
const base::Error& ErrDestination();        // "history export: destination refused"
const base::Error& ErrInsufficientSpace();  // "history export: not enough free space"
const base::Error& ErrUnknownOperation();   // "history export: unknown operation"
const base::Error& ErrState();              // "history export: operation is not in a state for that"

inline constexpr std::string_view kStatePlanning = "planning";
inline constexpr std::string_view kStatePlanned = "planned";
inline constexpr std::string_view kStateFetching = "fetching";
inline constexpr std::string_view kStateFinalizing = "finalizing";
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateInterrupted = "interrupted";

// Name of the staging folder's prefix inside the destination, and of the
// report at the top of every completed export.
inline constexpr std::string_view kStagePrefix = ".tavrel-export-";
inline constexpr std::string_view kReportName = "tavrel-export.json";
inline constexpr std::string_view kReportSchema = "tavrel.history-export/v1";
// Free space a confirmation needs beyond the plan's bytes.
inline constexpr int64_t kSpaceMargin = int64_t{64} << 20;
inline constexpr int kDefaultBatchFiles = 200;
inline constexpr int64_t kDefaultBatchBytes = int64_t{64} << 20;

// What the user asked for; never changed after Begin. Its members sit at the
// top level of the record file.
struct Request {
  std::string ID;  // 32 lower-case hexadecimal digits
  std::string ServerID;
  std::string RepoID;
  std::string RepoName;
  std::string RepoURL;
  std::string RepositoryUUID;
  int64_t Revision = 0;
  // The chosen moment in the user's zone; nullopt is the zero time.
  std::optional<base::ZonedTime> Moment;
  std::string Subtree;      // left out when empty
  std::vector<Node> Files;  // selected files; left out when empty
  std::string Parent;       // absolute destination folder
};

// The durable record of one export, one file per export.
struct Record : Request {
  std::string State;
  std::string Stage;  // resolved staging folder
  std::string Final;  // reserved result folder, from finalizing on
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  int64_t SpaceAvailable = 0;
  std::vector<Rename> Renamed;
  std::vector<Skip> Skipped;
  bool VozuvExcluded = false;
  int64_t VozuvFiles = 0;
  int64_t VozuvBytes = 0;
  std::string Error;
  std::string CleanupError;
  base::WallTime CreatedAt{};
  base::WallTime UpdatedAt{};
};

// The record file's bytes (two-space indented JSON), and its lenient reading
// (unknown members ignored).
std::string EncodeRecord(const Record& r);
[[nodiscard]] base::Result<Record> DecodeRecord(std::string_view bytes);

using ReaderFunc = std::function<base::Result<std::shared_ptr<client::Client>>(const std::string& server_id)>;

struct Config {
  // Folder of the record files.
  std::string Journal;
  // Opens the history-tree reader of a server (a new one per call).
  ReaderFunc Reader;
  // Local repository folders a destination must stay clear of.
  std::function<std::vector<std::string>()> Roots;
  bool FoldCase = false;
  // Entered by every fetch, from its first folder until finalization ends.
  runtime::Admission* Admission = nullptr;
  // Free bytes for the caller at a path; unset: the file system's answer.
  std::function<base::Result<int64_t>(const std::string& path)> Available;
  // Unset: the system clock.
  std::function<base::WallTime()> Now;
  int BatchFiles = 0;      // below 1: kDefaultBatchFiles
  int64_t BatchBytes = 0;  // below 1: kDefaultBatchBytes
  // Warnings of the recovery.
  talk::Logger Log;
};

// The free bytes available to the calling user on the volume that holds path,
// capped at the largest signed 64-bit value.
[[nodiscard]] base::Result<int64_t> FilesystemAvailable(const std::string& path);

// The journal beside the client-profile root: "history-exports" in its parent.
std::string DefaultHistoryExportPath();

class Runner {
 public:
  explicit Runner(Config cfg);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops and joins the running tasks without writing their records: they
  // are left as last written, for the next Recover.
  ~Runner();

  // Validates, creates the staging folder and the "planning" record, and
  // starts planning. Refusals wrap ErrInvalidRequest, ErrState or
  // ErrDestination and leave nothing behind.
  [[nodiscard]] base::Result<Record> Begin(const Request& req);
  // ErrUnknownOperation for a malformed identifier or a missing record.
  [[nodiscard]] base::Result<Record> Get(const std::string& id);
  // Every record, in file-name order; a missing journal is an empty list.
  [[nodiscard]] base::Result<std::vector<Record>> List();
  // Starts the fetch of a planned export (ErrState otherwise, and while its
  // planning task is still registered); ErrInsufficientSpace with less than
  // the plan's bytes plus kSpaceMargin free, the measurement then stored.
  [[nodiscard]] base::Result<Record> Confirm(const std::string& id);
  // Stops an export that has not reached finalizing and waits for its task;
  // finished exports are answered unchanged, a finalizing one with ErrState.
  [[nodiscard]] base::Result<Record> Cancel(const std::string& id);
  // Once at start-up: closes every unfinished export as interrupted and
  // finalizes again what was finalizing. A record that cannot be read is
  // skipped with a warning and left as it is; fails only when the journal
  // cannot be listed.
  [[nodiscard]] base::Status Recover();

 private:
  struct Active {
    base::CancelFunc cancel;
    base::Signal done;
    bool cancelled = false;
  };

  struct Claim {
    base::Context ctx;
    std::shared_ptr<Active> entry;
  };

  base::Result<Record> load(const std::string& id);
  base::Status save(Record& r);
  // load, change, save under store_; a change that fails leaves the file as
  // it was and is answered.
  base::Result<Record> update(const std::string& id, const std::function<base::Status(Record&)>& change);
  // Registers a task of the export (nullopt while one is registered); the
  // caller then runs it or gives the claim back.
  std::optional<Claim> claim(const std::string& id);
  void unclaim(const std::string& id, const Claim& c);
  void run(const std::string& id, Claim c, std::function<void(const base::Context&)> work);
  bool wasCancelled(const std::string& id);
  void plan(const base::Context& ctx, const Record& r);
  void fetch(const base::Context& ctx, const Record& r, const std::shared_ptr<const Plan>& p);
  void finalize(const Record& r);
  void finish(const Record& r, const base::Error& cause);
  Record close(const Record& r, std::string_view state, const std::optional<base::Error>& cause);
  base::Result<int64_t> available(const std::string& path);
  base::WallTime now();
  bool stopping();

  const Config cfg_;
  std::mutex store_;               // every read and write of a record file
  bool journal_hardened_ = false;  // guarded by store_
  std::mutex mu_;                  // the fields below
  std::map<std::string, std::shared_ptr<Active>> active_;
  std::map<std::string, std::shared_ptr<const Plan>> plans_;
  bool stopping_ = false;
  // Declared last: destroyed (joined) first, while the fields above live.
  runtime::TaskGroup tasks_;
};

namespace detail {

// 32 characters, each 0 to 9 or a to f.
bool validID(std::string_view id);
// The identifiers of the record files in the journal, ascending; a missing
// journal has none.
[[nodiscard]] base::Result<std::vector<std::string>> journalIDs(const std::string& journal);
// The nodes, then the ancestor folders of each (nearest first) that are
// neither given nor added yet.
std::vector<Node> withAncestors(std::vector<Node> nodes);
// root without one trailing "/", then each part of path escaped as a URL
// path segment.
std::string repoURL(std::string_view root, std::string_view path);
// Whether a folder from the one holding path up to "/" holds a ".svn" folder.
bool insideWorkingCopy(const std::string& path);

}  // namespace detail
}  // namespace tavrel::historyexport
