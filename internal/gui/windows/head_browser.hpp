// head_browser.hpp: the server browser: one repository as it stands on the
// server (HEAD), listed folder by folder, a file previewed read-only, a path
// or the whole folder brought onto this computer, the space of downloaded
// files freed, a folder of a partial copy moved on the server, and files of
// the local copy opened. Every listing, preview and change is a contract
// command; the window keeps nothing of its own besides the focus.
//
// Unlike the other windows it has no snapshot, revision or result queue:
// the only pushed state is the focus (tavrel:head-browser-context), and the
// page asks for everything by direct calls that answer their result or a
// rendered error text.
//
// The folder-wide actions (download, release, the release queue, moves) are
// the folder flow of head_browser_folder.cpp; the single-path commands run
// only when that flow did not handle a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/pairing.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kHeadBrowserContextEvent = "tavrel:head-browser-context";

// Time limits of the daemon calls, each on a context of its own.
inline constexpr std::chrono::seconds kHeadListLimit{660};
inline constexpr std::chrono::seconds kHeadWriteLimit{1860};
inline constexpr std::chrono::seconds kHeadOperationLimit{60};
inline constexpr std::chrono::minutes kHeadFolderLimit{31};

// The window's focus; the sequence grows with every Open.
struct HeadBrowserContext {
  std::string server_id;
  std::string repo_id;
  uint64_t sequence = 0;
  bool operator==(const HeadBrowserContext&) const = default;
  base::json::Value ToJson() const;
};

// A repository the daemon offers for browsing, as the lookup found it.
struct HeadBrowserRepository {
  std::string server_id;
  std::string repo_id;
  std::string server_name;
  std::string name;
  std::string access;
  bool attached = false;
  bool sparse = false;
  std::string local_path;
  bool can_release = false;
  bool can_batch = false;
  bool can_move = false;
  base::json::Value ToJson() const;
};

// What the window reads of the dashboard snapshot.
struct HeadBrowserView {
  struct Repository {
    std::string server_id;
    std::string id;
    std::string display_name;
    std::string purpose;
    bool server_deleted = false;
    std::string access;
    bool attached = false;
    bool sparse = false;
    std::string local_path;
  };
  struct Server {
    std::string id;
    std::string display_name;
  };
  bool connected = false;
  bool stale = false;
  std::set<std::string, std::less<>> capabilities;
  std::vector<Repository> repositories;
  std::vector<Server> servers;
  bool Has(std::string_view capability) const { return capabilities.contains(capability); }
};

// The browse and write commands every daemon serves.
class HeadBrowserDaemon {
 public:
  virtual ~HeadBrowserDaemon() = default;
  virtual base::Result<contract::v1::RepoHeadListResult> HeadList(const base::Context& ctx,
                                                                  const contract::v1::RepoHeadListPayload& p) = 0;
  virtual base::Result<contract::v1::RepoHeadCatResult> HeadCat(const base::Context& ctx,
                                                                const contract::v1::RepoHeadCatPayload& p) = 0;
  virtual base::Result<contract::v1::RepoHeadWriteResult> HeadMaterialize(
      const base::Context& ctx, const contract::v1::RepoHeadMaterializePayload& p) = 0;
  virtual base::Result<contract::v1::RepoHeadWriteResult> HeadFill(const base::Context& ctx,
                                                                   const contract::v1::RepoHeadFillPayload& p) = 0;
  virtual base::Result<contract::v1::RepoHeadWriteResult> AnchorCreate(
      const base::Context& ctx, const contract::v1::RepoAnchorCreatePayload& p) = 0;
  virtual base::Result<contract::v1::RepoLifecycleResult> LifecycleStatus(const base::Context& ctx,
                                                                          const std::string& operation_id) = 0;
};

// Further operations a client may offer, found by asking the client.
class HeadBrowserReleaseDaemon {
 public:
  virtual ~HeadBrowserReleaseDaemon() = default;
  virtual base::Result<contract::v1::RepoHeadWriteResult> AnchorRelease(
      const base::Context& ctx, const contract::v1::RepoAnchorReleasePayload& p) = 0;
};

class HeadBrowserBatchDaemon {
 public:
  virtual ~HeadBrowserBatchDaemon() = default;
  virtual base::Result<contract::v1::RepoAnchorPlan> AnchorPlan(const base::Context& ctx,
                                                                const contract::v1::RepoAnchorPlanPayload& p) = 0;
  virtual base::Result<contract::v1::RepoAnchorBatchResult> AnchorBatch(
      const base::Context& ctx, const contract::v1::RepoAnchorBatchPayload& p) = 0;
};

class HeadBrowserReleaseQueueDaemon {
 public:
  virtual ~HeadBrowserReleaseQueueDaemon() = default;
  virtual base::Result<contract::v1::RepoAnchorQueueResult> AnchorReleaseQueue(
      const base::Context& ctx, const contract::v1::RepoAnchorQueuePayload& p) = 0;
  virtual base::Result<contract::v1::RepoAnchorQueueResult> AnchorReleaseQueueStatus(
      const base::Context& ctx, const contract::v1::RepoAnchorQueueStatusPayload& p) = 0;
};

class HeadBrowserMoveDaemon {
 public:
  virtual ~HeadBrowserMoveDaemon() = default;
  virtual base::Result<contract::v1::RepoAnchorMovePlan> AnchorMovePlan(
      const base::Context& ctx, const contract::v1::RepoAnchorMoveSelection& p) = 0;
  virtual base::Result<contract::v1::RepoAnchorMoveResult> AnchorMove(const base::Context& ctx,
                                                                      const contract::v1::RepoAnchorMovePayload& p) = 0;
  virtual base::Result<contract::v1::RepoAnchorMoveResult> AnchorMoveRecover(
      const base::Context& ctx, const contract::v1::RepoAnchorMoveSelection& p) = 0;
};

// Every operation over the contract client, which outlives it.
class ContractHeadBrowser final : public HeadBrowserDaemon,
                                  public HeadBrowserReleaseDaemon,
                                  public HeadBrowserBatchDaemon,
                                  public HeadBrowserReleaseQueueDaemon,
                                  public HeadBrowserMoveDaemon {
 public:
  explicit ContractHeadBrowser(const ipcclient::Client& client) : client_(client) {}
  base::Result<contract::v1::RepoHeadListResult> HeadList(const base::Context& ctx,
                                                          const contract::v1::RepoHeadListPayload& p) override;
  base::Result<contract::v1::RepoHeadCatResult> HeadCat(const base::Context& ctx,
                                                        const contract::v1::RepoHeadCatPayload& p) override;
  base::Result<contract::v1::RepoHeadWriteResult> HeadMaterialize(
      const base::Context& ctx, const contract::v1::RepoHeadMaterializePayload& p) override;
  base::Result<contract::v1::RepoHeadWriteResult> HeadFill(const base::Context& ctx,
                                                           const contract::v1::RepoHeadFillPayload& p) override;
  base::Result<contract::v1::RepoHeadWriteResult> AnchorCreate(const base::Context& ctx,
                                                               const contract::v1::RepoAnchorCreatePayload& p) override;
  base::Result<contract::v1::RepoLifecycleResult> LifecycleStatus(const base::Context& ctx,
                                                                  const std::string& operation_id) override;
  base::Result<contract::v1::RepoHeadWriteResult> AnchorRelease(
      const base::Context& ctx, const contract::v1::RepoAnchorReleasePayload& p) override;
  base::Result<contract::v1::RepoAnchorPlan> AnchorPlan(const base::Context& ctx,
                                                        const contract::v1::RepoAnchorPlanPayload& p) override;
  base::Result<contract::v1::RepoAnchorBatchResult> AnchorBatch(const base::Context& ctx,
                                                                const contract::v1::RepoAnchorBatchPayload& p) override;
  base::Result<contract::v1::RepoAnchorQueueResult> AnchorReleaseQueue(
      const base::Context& ctx, const contract::v1::RepoAnchorQueuePayload& p) override;
  base::Result<contract::v1::RepoAnchorQueueResult> AnchorReleaseQueueStatus(
      const base::Context& ctx, const contract::v1::RepoAnchorQueueStatusPayload& p) override;
  base::Result<contract::v1::RepoAnchorMovePlan> AnchorMovePlan(
      const base::Context& ctx, const contract::v1::RepoAnchorMoveSelection& p) override;
  base::Result<contract::v1::RepoAnchorMoveResult> AnchorMove(const base::Context& ctx,
                                                              const contract::v1::RepoAnchorMovePayload& p) override;
  base::Result<contract::v1::RepoAnchorMoveResult> AnchorMoveRecover(
      const base::Context& ctx, const contract::v1::RepoAnchorMoveSelection& p) override;

 private:
  const ipcclient::Client& client_;
};

// The host's side of the window, installed whole when the service is made.
// A missing function or port leaves its feature unavailable.
struct HeadBrowserHost {
  // The display-call admission: the finish function, or the host's refusal.
  std::function<base::Result<std::function<void()>>()> begin_display_call;
  std::function<HeadBrowserView()> projection;
  // The renderer of coded messages.
  std::function<std::string(std::string_view code, std::string_view key, const platform::StringMap& args)> render;
  TextLookup text;
  platform::Prompter* prompter = nullptr;
  platform::ProgressPresenter* progress = nullptr;
  // Shows the completion of a folder flow and returns once it is dismissed
  // or the context ended.
  std::function<void(const base::Context& ctx, std::string_view action, int64_t completed, int64_t total)>
      folder_complete;
  // Test seam for the folder flow's waits; absent: a timer on the context.
  std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds delay)> wait;
  std::chrono::nanoseconds folder_limit = kHeadFolderLimit;
};

// What the window shell attaches once the window exists.
struct HeadBrowserWindow {
  Emitter* emitter = nullptr;
  std::function<void()> show;
  std::function<void()> hide;
  platform::FolderPicker* picker = nullptr;
  // Opens an absolute path with its default handler.
  std::function<base::Status(const base::Context& ctx, const std::string& path)> open;
};

// A name the local copy's folder may take: control characters and
// < > : / \ | ? * " become underscores, trailing dots and spaces go; an
// empty result or a lone underscore gives fallback.
std::string SafeFolderName(std::string_view name, std::string_view fallback);

// The page's file-name rule for a path under the local copy: "/" trimmed at
// both ends and cleaned; none for a path that leaves it ("..", "../…") or is
// absolute. The empty path is the copy's root.
std::optional<std::string> LocalCopyRelative(std::string_view path);

// Whether path, made absolute and resolved, lies inside root (also
// resolved) by exact comparison of cleaned paths, letter case kept: another
// case is another folder here.
bool InsideCopy(const std::string& root, const std::string& path);

class HeadBrowserService {
 public:
  // daemon outlives the service; the further operations are found on it.
  HeadBrowserService(HeadBrowserDaemon* daemon, HeadBrowserHost host);

  void AttachWindow(HeadBrowserWindow window);

  // The page's operations.
  base::Result<HeadBrowserContext> Open(const std::string& server_id, const std::string& repo_id);
  HeadBrowserContext Context() const;
  base::Result<HeadBrowserRepository> Repository() const;
  void Close();
  base::Result<contract::v1::RepoHeadListResult> List(const std::string& path);
  base::Status Preview(const std::string& path);
  base::Result<contract::v1::RepoHeadWriteResult> Fill();
  base::Result<contract::v1::RepoHeadWriteResult> Release(const std::string& path);
  base::Result<contract::v1::RepoHeadWriteResult> Materialize(const std::string& path);
  base::Result<contract::v1::RepoLifecycleResult> Operation(const std::string& operation_id);
  base::Status OpenLocal(const std::string& path);
  base::Result<std::string> MoveFolder(const std::string& source, const std::string& destination);
  base::Result<std::string> RecoverMove();

  std::vector<NamedPageMethod> PageMethods();

  // Lookup of a pair in the current view; none when it is not offered.
  std::optional<HeadBrowserRepository> Lookup(std::string_view server_id, std::string_view repo_id) const;

  // The folder flow: the answer and whether it handled the request. A
  // request it did not handle had no effect.
  struct FolderAnswer {
    contract::v1::RepoHeadWriteResult result;
    bool handled = false;
  };
  base::Result<FolderAnswer> FolderAction(const std::string& path, const std::string& action,
                                          const HeadBrowserRepository& repo);

  // The information shown at the end of a folder flow.
  static platform::InfoRequest FolderCompletionInfo(std::string_view action, int64_t completed, int64_t total);

 private:
  base::Result<HeadBrowserRepository> focused() const;
  base::Error rendered(std::string_view code, std::string_view key) const;
  // A refusal's own code and key, else the fallback.
  base::Error failure(const base::Error& err, std::string_view code, std::string_view key) const;
  std::string text(std::string_view key, std::string_view fallback) const;
  base::Result<std::function<void()>> admit() const;
  base::Status openPath(const std::string& path) const;
  base::Status openPreview(const std::string& file) const;
  base::Result<std::string> chooseAnchor(const HeadBrowserRepository& repo) const;
  HeadBrowserView view() const;

  // The folder flow's steps (head_browser_folder.cpp).
  struct FolderRequest;
  struct FolderRun;
  base::Status folderCurrent(const HeadBrowserContext& focus, std::string_view action,
                             const HeadBrowserRepository& repo) const;
  template <class T>
  base::Result<T> folderCallWhileBusy(const base::Context& ctx, const std::function<base::Status()>& guard,
                                      const std::function<base::Status()>& waiting,
                                      const std::function<base::Result<T>()>& call) const;
  base::Status waitFolder(const base::Context& ctx, std::chrono::nanoseconds delay) const;
  base::Error folderFailure(const base::Context& ctx, const base::Error& err) const;
  base::Result<contract::v1::RepoAnchorPlan> folderPreview(const base::Context& ctx, bool explain_wait,
                                                           const FolderRequest& req) const;
  base::Result<FolderRun> folderExecute(const base::Context& ctx, const FolderRequest& req) const;
  base::Result<FolderRun> queuedFolderRelease(const base::Context& ctx, const FolderRequest& req) const;
  base::Result<FolderAnswer> folderOutcome(const base::Context& ctx, const FolderRequest& req,
                                           const FolderRun& run) const;
  bool releaseQueueOffered() const;

  HeadBrowserDaemon* daemon_;
  HeadBrowserHost host_;
  // A leaf: guards the attached window and the focus; nothing is called
  // under it.
  mutable base::OrderedMutex mu_{35, "windows.head_browser"};
  HeadBrowserWindow window_;
  HeadBrowserContext focus_;
};

}  // namespace tavrel::windows
