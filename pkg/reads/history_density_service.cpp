/*
 * Answers density questions from a local index and keeps that index fed by background runs.
 * HistoryDensity first lets ensureIndexing start a run if one is due, then aggregates what the
 * index holds and adds the repository's run record. A run obtains a source, has the index extend
 * itself from it, and writes the outcome back to that record. Questions and runs share one
 * mutex-guarded state block, held through a shared pointer.
 */
#include "pkg/reads/history_density_service.hpp"

#include <utility>

#include "pkg/clientprofile/folders.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::reads {

std::filesystem::path DefaultHistoryIndexPath() { return clientprofile::DefaultRoot().parent_path() / "history-index"; }

// ---- the source ----

HistoryIndexSource::HistoryIndexSource(std::shared_ptr<client::Client> reader, std::string url,
                                       std::function<base::WallTime()> now)
    : reader_(std::move(reader)), url_(std::move(url)), now_(std::move(now)) {}

base::Result<int64_t> HistoryIndexSource::Head(const base::Context& ctx) {
  client::HistoryRevision at = TAVREL_TRY(reader_->HistoryRevisionAt(ctx, url_, now_() + std::chrono::hours(1)));
  return at.Revision;
}

// Keeps of each message only whether shout::Parse accepts it; the text itself goes no further.
// Strings are moved out of the fetched log, which is dropped afterwards.
base::Result<std::vector<historyindex::Commit>> HistoryIndexSource::Log(const base::Context& ctx, int64_t newest,
                                                                        int64_t oldest, int64_t limit) {
  std::vector<client::HistoryCommit> log = TAVREL_TRY(reader_->HistoryLog(ctx, url_, newest, oldest, limit));
  std::vector<historyindex::Commit> out;
  out.reserve(log.size());
  for (client::HistoryCommit& c : log) {
    historyindex::Commit commit;
    commit.Revision = c.Revision;
    commit.Date = std::move(c.Date);
    commit.Shout = shout::Parse(c.Message).has_value();
    commit.Paths.reserve(c.Changes.size());
    for (client::HistoryChange& change : c.Changes) commit.Paths.push_back(std::move(change.Path));
    out.push_back(std::move(commit));
  }
  return out;
}

// ---- the service ----

HistoryDensityService::HistoryDensityService(std::shared_ptr<historyindex::Index> index, SourceFunc source,
                                             std::function<base::WallTime()> now, base::Context runs)
    : index_(std::move(index)),
      source_(std::move(source)),
      now_(std::move(now)),
      runs_(std::move(runs)),
      state_(std::make_shared<state>()) {}

// The source function may refer to things its owner destroys after this service, so no run may
// outlive the destructor.
HistoryDensityService::~HistoryDensityService() { Wait(); }

void HistoryDensityService::Wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

base::Result<ipcserver::HistoryDensity> HistoryDensityService::HistoryDensity(const ipcserver::Ctx&,
                                                                              const std::string& server_id,
                                                                              const std::string& repo_url,
                                                                              const std::string& repo_uuid,
                                                                              const historyindex::Query& query) {
  // Comes before the read, so the very first answer about a repository already reports Indexing as
  // true.
  ensureIndexing(server_id, repo_url, repo_uuid);
  // Only the local file is read: the caller's context has nothing to cut.
  ipcserver::HistoryDensity out;
  // Read without holding the state lock, so a slow aggregation holds up neither runs nor other
  // questions.
  out.Index = TAVREL_TRY(index_->Aggregate(repo_uuid, query));
  std::lock_guard lock(state_->mu);
  const detail::historyIndexRun& run = state_->runs[repo_uuid];
  out.Head = run.head;
  out.Indexing = run.running;
  out.Diagnostic = run.failure;
  return out;
}

void HistoryDensityService::ensureIndexing(const std::string& server_id, const std::string& repo_url,
                                           const std::string& repo_uuid) {
  {
    std::lock_guard lock(state_->mu);
    detail::historyIndexRun& run = state_->runs[repo_uuid];
    if (run.running) return;
    // A run that ended short of the head (its pages ran out) is followed at
    // once; one that reached it, or failed, only after a pause.
    if ((run.current || !run.failure.empty()) && run.ended && now_() - *run.ended < kRunPause) return;
    // Set under the same lock as the check above, so two simultaneous questions cannot both start
    // a run.
    run.running = true;
    ++state_->active;
  }
  runtime::Go(
      runs_, "the history index run of " + repo_uuid,
      [st = state_, index = index_, source = source_, now = now_, runs = runs_, server_id, repo_url, repo_uuid] {
        auto [ctx, cancel] = base::Context::WithTimeout(runs, kRunBudget);
        historyindex::Extension reached{.Err = base::Ok()};
        if (auto src = source(server_id, repo_url); !src) {
          reached.Err = base::Fail(src.error());
        } else {
          reached = index->Extend(ctx, repo_uuid, **src, kPagesPerRun);
        }
        cancel();
        std::lock_guard lock(st->mu);
        detail::historyIndexRun& run = st->runs[repo_uuid];
        run.running = false;
        run.ended = now();
        run.failure.clear();
        // A run that failed before learning the head reports 0, and the last known head then
        // stays.
        if (reached.Head > 0) run.head = reached.Head;
        // Err converts to true on success. With the head at 300 and 250 revisions indexed, current
        // stays false, so the next question starts another run without the pause.
        run.current = static_cast<bool>(reached.Err) && reached.Indexed == reached.Head;
        if (!reached.Err) run.failure = reached.Err.error().Message();
        // Comes after the record is complete and under the lock, so whoever Wait releases sees the
        // final result.
        --st->active;
        st->idle.notify_all();
      });
}

}  // namespace tavrel::reads
