// time_machine.hpp: the time machine window. It lets the owner of a
// repository look at its saved history on the server (how many paths changed
// per time bucket, the state at a chosen moment, the commits of an interval
// with their changed paths, the folder tree as it was) and copy a past state
// into a new local folder. Nothing is rolled back and nothing is committed.
//
// The service is a thin bridge: each page call becomes at most one contract
// command, and the daemon decides which revision a moment means, what a page
// of results holds and what a copy contains. It keeps no history state of
// its own apart from the focus (the repository the window was last asked to
// show), which it sends to the page as its one event.
//
// Differences from the window session core: no sessions, no result slots and
// no refusal codes, since every call answers the daemon's record directly;
// the repositories offered are computed from the dashboard on every call;
// a close from the system only hides the window.
//
// Every daemon call and the folder dialog hold the host's display-call
// admission for their whole length and run under their own time limits from
// the background context, so that a hidden window or a reloaded page does
// not cancel work already sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kTimeMachineContextEvent = "tavrel:timemachine-context";
inline constexpr std::string_view kHistoryCapability = "repo.history";
// One daemon call's own limit, and the folder dialog's.
inline constexpr std::chrono::seconds kTimeMachineCallLimit{135};
inline constexpr std::chrono::minutes kTimeMachinePickLimit{30};
inline constexpr std::string_view kNotOfferedByTimeMachine = "repository is not offered by the time machine";

// The repository the window was last asked to show; an empty RepoID names
// none. Sequence grows by one with every open request.
struct TimeMachineContext {
  std::string ServerID;
  std::string RepoID;
  uint64_t Sequence = 0;
  base::json::Value ToJson() const;
};

// One row of the repository choice; local_path left out when empty.
struct TimeMachineRepository {
  std::string ServerID;
  std::string ServerName;
  std::string RepoID;
  std::string Name;
  std::string LocalPath;
  base::json::Value ToJson() const;
  bool operator==(const TimeMachineRepository&) const = default;
};

// What the window reads of the dashboard snapshot.
struct TimeMachineDashboard {
  struct Server {
    std::string ID;
    std::string DisplayName;
  };
  struct Repository {
    std::string ID;
    std::string ServerID;
    std::string DisplayName;
    std::string LocalPath;
    std::string Ownership;
    std::string Purpose;
    bool ServerDeleted = false;
  };
  bool Connected = false;
  bool Stale = false;
  std::vector<std::string> Capabilities;
  std::vector<Server> Servers;
  std::vector<Repository> Repositories;
};

// The rows the window offers: none unless the dashboard is connected, fresh
// and advertises the history; then the owned repositories without a purpose
// and not deleted on their server, by server name (bytes) and lower-cased
// name.
std::vector<TimeMachineRepository> OfferedHistoryRepositories(const TimeMachineDashboard& dashboard);

// The daemon's nine history commands.
class TimeMachineDaemon {
 public:
  virtual ~TimeMachineDaemon() = default;
  using Operation = contract::v1::RepoHistoryOperation;
  [[nodiscard]] virtual base::Result<contract::v1::RepoHistorySnapshot> Resolve(
      const base::Context& ctx, const contract::v1::RepoHistoryResolvePayload& p) = 0;
  [[nodiscard]] virtual base::Result<contract::v1::RepoHistoryCommitsResult> Commits(
      const base::Context& ctx, const contract::v1::RepoHistoryCommitsPayload& p) = 0;
  [[nodiscard]] virtual base::Result<contract::v1::RepoHistoryChangesResult> Changes(
      const base::Context& ctx, const contract::v1::RepoHistoryChangesPayload& p) = 0;
  [[nodiscard]] virtual base::Result<contract::v1::RepoHistoryListResult> List(
      const base::Context& ctx, const contract::v1::RepoHistoryListPayload& p) = 0;
  [[nodiscard]] virtual base::Result<contract::v1::RepoHistoryDensityResult> Density(
      const base::Context& ctx, const contract::v1::RepoHistoryDensityPayload& p) = 0;
  [[nodiscard]] virtual base::Result<Operation> Fetch(const base::Context& ctx,
                                                      const contract::v1::RepoHistoryFetchPayload& p) = 0;
  [[nodiscard]] virtual base::Result<Operation> OperationState(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Result<Operation> Confirm(const base::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual base::Result<Operation> Cancel(const base::Context& ctx, const std::string& id) = 0;
};

// Over the contract client, which outlives it.
class ContractTimeMachine : public TimeMachineDaemon {
 public:
  explicit ContractTimeMachine(const ipcclient::Client& client) : client_(client) {}
  base::Result<contract::v1::RepoHistorySnapshot> Resolve(const base::Context& ctx,
                                                          const contract::v1::RepoHistoryResolvePayload& p) override;
  base::Result<contract::v1::RepoHistoryCommitsResult> Commits(
      const base::Context& ctx, const contract::v1::RepoHistoryCommitsPayload& p) override;
  base::Result<contract::v1::RepoHistoryChangesResult> Changes(
      const base::Context& ctx, const contract::v1::RepoHistoryChangesPayload& p) override;
  base::Result<contract::v1::RepoHistoryListResult> List(const base::Context& ctx,
                                                         const contract::v1::RepoHistoryListPayload& p) override;
  base::Result<contract::v1::RepoHistoryDensityResult> Density(
      const base::Context& ctx, const contract::v1::RepoHistoryDensityPayload& p) override;
  base::Result<Operation> Fetch(const base::Context& ctx, const contract::v1::RepoHistoryFetchPayload& p) override;
  base::Result<Operation> OperationState(const base::Context& ctx, const std::string& id) override;
  base::Result<Operation> Confirm(const base::Context& ctx, const std::string& id) override;
  base::Result<Operation> Cancel(const base::Context& ctx, const std::string& id) override;

 private:
  const ipcclient::Client& client_;
};

// What the window asks of the desktop program's host.
class TimeMachineHost {
 public:
  virtual ~TimeMachineHost() = default;
  // Admission of a call on behalf of the display: an error (the host's
  // recovering text) while the display is being restored. Every admitted
  // call is ended with EndDisplayCall.
  [[nodiscard]] virtual base::Status BeginDisplayCall() = 0;
  virtual void EndDisplayCall() = 0;
  virtual TimeMachineDashboard Dashboard() const = 0;
  // The daemon's message of a code and key, without details.
  virtual std::string Render(std::string_view code, std::string_view key) const = 0;
  // A catalogue text in the language in use, else the Polish fallback.
  virtual std::string Text(std::string_view key, std::string_view fallback) const = 0;
  // The folder the destination dialog starts in; empty when unknown.
  virtual std::string HomeFolder() const = 0;
};

class TimeMachineService {
 public:
  // Both outlive the service.
  TimeMachineService(TimeMachineDaemon& daemon, TimeMachineHost& host) : daemon_(daemon), host_(host) {}

  void AttachEmitter(Emitter* emitter);
  void AttachPresentation(std::function<void()> show, std::function<void()> hide);
  // The destination folder dialog; the same picker serves the server browser.
  void AttachPicker(platform::FolderPicker* picker);

  // Shows the window focused on a repository (an empty repo_id: none in
  // particular). A repository that is not offered changes nothing and
  // answers kNotOfferedByTimeMachine.
  [[nodiscard]] base::Status Open(const std::string& server_id, const std::string& repo_id);

  // The page's operations. Errors carry the text the page shows.
  std::vector<TimeMachineRepository> Repositories() const;
  TimeMachineContext Context() const;
  base::Result<contract::v1::RepoHistorySnapshot> Resolve(const contract::v1::RepoHistoryResolvePayload& p);
  base::Result<contract::v1::RepoHistoryCommitsResult> Commits(const contract::v1::RepoHistoryCommitsPayload& p);
  base::Result<contract::v1::RepoHistoryChangesResult> Changes(const contract::v1::RepoHistoryChangesPayload& p);
  base::Result<contract::v1::RepoHistoryListResult> List(const contract::v1::RepoHistoryListPayload& p);
  base::Result<contract::v1::RepoHistoryDensityResult> Density(const contract::v1::RepoHistoryDensityPayload& p);
  // The chosen folder, or empty when the user cancelled.
  base::Result<std::string> ChooseDestination();
  base::Result<contract::v1::RepoHistoryOperation> Fetch(const contract::v1::RepoHistoryFetchPayload& p);
  base::Result<contract::v1::RepoHistoryOperation> Operation(const std::string& operation_id);
  base::Result<contract::v1::RepoHistoryOperation> Confirm(const std::string& operation_id);
  base::Result<contract::v1::RepoHistoryOperation> Cancel(const std::string& operation_id);
  void Close();

  std::vector<NamedPageMethod> PageMethods();

 private:
  // One daemon call under the admission and its own limit; failures become
  // the page's text.
  template <class R>
  base::Result<R> call(const std::function<base::Result<R>(const base::Context&)>& fn);
  base::Error failure(const base::Error& err) const;
  base::Error message(std::string_view code, std::string_view key) const;

  TimeMachineDaemon& daemon_;
  TimeMachineHost& host_;
  // Guards the five fields below; no callback runs under it.
  mutable base::OrderedSharedMutex mu_{30, "windows.time_machine"};
  Emitter* emitter_ = nullptr;
  std::function<void()> show_;
  std::function<void()> hide_;
  platform::FolderPicker* picker_ = nullptr;
  TimeMachineContext focus_;
};

// The history browser port of the action controller.
class TimeMachineBrowserAdapter : public platform::HistoryBrowser {
 public:
  explicit TimeMachineBrowserAdapter(TimeMachineService& service) : service_(service) {}
  base::Status OpenHistory(const base::Context&, const platform::HistoryOpenRequest& request) override {
    return service_.Open(request.server_id, request.repo_id);
  }

 private:
  TimeMachineService& service_;
};

}  // namespace tavrel::windows
