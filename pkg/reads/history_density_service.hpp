// history_density_service.hpp: the daemon's answers to density questions
// about a repository's history, from the local history index, and the
// background runs that keep that index up to date.
//
// A question never waits for the server: it starts a run when one is due
// (at most one per repository at a time) and answers with what the index
// holds now, with whether a run is going on and why the last one failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/history.hpp"
#include "pkg/historyindex/index.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::reads {

// The folder of the history index: "history-index" beside the client-profile
// root.
std::filesystem::path DefaultHistoryIndexPath();

// The server's log as the index reads it, through a history-capable client.
class HistoryIndexSource final : public historyindex::Source {
 public:
  HistoryIndexSource(std::shared_ptr<client::Client> reader, std::string url, std::function<base::WallTime()> now);

  // The newest revision dated up to an hour from now, so that a server clock
  // a little ahead of ours still gives the head.
  [[nodiscard]] base::Result<int64_t> Head(const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::vector<historyindex::Commit>> Log(const base::Context& ctx, int64_t newest,
                                                                    int64_t oldest, int64_t limit) override;

 private:
  std::shared_ptr<client::Client> reader_;
  std::string url_;
  std::function<base::WallTime()> now_;
};

namespace detail {

// One repository's indexing, by UUID.
struct historyIndexRun {
  bool running = false;
  // The last run ended without error with the index at the head.
  bool current = false;
  std::optional<base::WallTime> ended;
  // The last head above 0 that a run reported.
  int64_t head = 0;
  // Error text of the last run; empty when it ended without error.
  std::string failure;
};

}  // namespace detail

class HistoryDensityService final : public ipcserver::HistoryDensityService {
 public:
  // A fresh source for one run of a server's repository.
  using SourceFunc = std::function<base::Result<std::shared_ptr<historyindex::Source>>(const std::string& server_id,
                                                                                       const std::string& repo_url)>;

  // Runs are tasks of runs (the daemon's context): its end cancels them, and
  // a run cut short leaves the index consistent.
  HistoryDensityService(std::shared_ptr<historyindex::Index> index, SourceFunc source,
                        std::function<base::WallTime()> now, base::Context runs);
  HistoryDensityService(const HistoryDensityService&) = delete;
  HistoryDensityService& operator=(const HistoryDensityService&) = delete;
  // Waits for the runs that are still going on.
  ~HistoryDensityService() override;

  [[nodiscard]] base::Result<ipcserver::HistoryDensity> HistoryDensity(const ipcserver::Ctx& ctx,
                                                                       const std::string& server_id,
                                                                       const std::string& repo_url,
                                                                       const std::string& repo_uuid,
                                                                       const historyindex::Query& query) override;

  // Blocks until no run is going on.
  void Wait();

  // A run reads at most this many pages of this many revisions, for at most
  // this long; the next question goes on where it stopped.
  static constexpr int kPagesPerRun = 250;
  static constexpr int kPageRevisions = 100;
  static constexpr std::chrono::minutes kRunBudget{15};
  // A run that ended current or failed is not repeated sooner than this.
  static constexpr std::chrono::seconds kRunPause{30};

 private:
  struct state {
    std::mutex mu;
    std::map<std::string, detail::historyIndexRun> runs;
    size_t active = 0;
    std::condition_variable idle;
  };
  void ensureIndexing(const std::string& server_id, const std::string& repo_url, const std::string& repo_uuid);

  std::shared_ptr<historyindex::Index> index_;
  SourceFunc source_;
  std::function<base::WallTime()> now_;
  base::Context runs_;
  std::shared_ptr<state> state_;
};

}  // namespace tavrel::reads
