// history_density.cpp: repo.history_density, how a repository's commits are
// spread over time, answered from the daemon's local history index.
#include <time.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/format.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/history.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {
namespace cv1 = contract::v1;

namespace detail {
namespace {

constexpr std::chrono::seconds kDensityBudget{120};
// The most buckets one answer carries; the cursor gives the rest.
constexpr int64_t kDensityBucketLimit = 5000;

bool validBucketHours(int hours) {
  return hours == 1 || hours == 2 || hours == 4 || hours == 6 || hours == 12 || hours == 24;
}

// "b" and the non-zero start, in Unix seconds, of the last bucket delivered.
std::optional<int64_t> parseDensityCursor(std::string_view cursor) {
  if (cursor.size() < 2 || cursor.front() != 'b') return std::nullopt;
  const std::string_view digits = cursor.substr(1);
  int64_t after = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), after);
  if (ec != std::errc() || end != digits.data() + digits.size() || after == 0) return std::nullopt;
  return after;
}

}  // namespace

std::string historyUnix(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  char out[32];
  if (gmtime_r(&t, &tm) == nullptr || strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return out;
}

Response handleHistoryDensity(Server& s, const Request& req) {
  const std::shared_ptr<HistoryDensityService> density = s.historyDensityService();
  if (!density) return historyUnavailable(req);
  auto p = DecodePayload<cv1::RepoHistoryDensityPayload>(req);
  if (!p || p->SnapshotID.empty()) return InvalidPayload(req);
  auto view = historyContext(s, p->SnapshotID, req);
  if (!view) return std::move(view.error());

  if (!validBucketHours(p->BucketHours) || p->UTCOffsetMinutes < -720 || p->UTCOffsetMinutes > 840) {
    return historyInvalidRequest(req);
  }
  historyindex::Query q;
  q.BucketSeconds = int64_t{p->BucketHours} * 3600;
  q.OffsetSeconds = int64_t{p->UTCOffsetMinutes} * 60;
  q.Limit = kDensityBucketLimit;
  if (!p->From.empty()) {
    q.From = historyMoment(p->From);
    if (!q.From) return historyInvalidRequest(req);
  }
  if (!p->To.empty()) {
    q.To = historyMoment(p->To);
    if (!q.To) return historyInvalidRequest(req);
  }
  if (q.From && q.To && *q.From > *q.To) return historyInvalidRequest(req);
  if (!p->Cursor.empty()) {
    const std::optional<int64_t> after = parseDensityCursor(p->Cursor);
    if (!after) return historyInvalidRequest(req);
    q.After = *after;
  }

  // The snapshot's revision plays no part: the density covers the whole
  // index, cut only by the bounds and the cursor.
  CallBudget budget(s, kDensityBudget);
  const cv1::RepoHistorySnapshot& snap = view->snapshot.Record;
  auto got = density->HistoryDensity(budget.ctx(), snap.ServerID, view->snapshot.url, snap.RepositoryUUID, q);
  if (!got) return historyReadFailed(got.error(), req);
  const historyindex::Result& index = got->Index;

  cv1::RepoHistoryDensityResult result;
  // A run that has not reported a head yet must not show less than the
  // index already holds.
  result.HeadRevision = std::max(got->Head, index.Indexed);
  result.IndexedRevision = index.Indexed;
  result.Indexing = got->Indexing;
  result.IndexDiagnostic = got->Diagnostic;
  if (index.FirstUnix != 0) {
    result.FirstDate = historyUnix(index.FirstUnix);
    result.LastIndexedDate = historyUnix(index.LastUnix);
  }
  result.Buckets.emplace();
  result.Buckets->reserve(index.Buckets.size());
  for (const historyindex::Bucket& b : index.Buckets) {
    result.Buckets->push_back(cv1::RepoHistoryDensityBucket{.Start = historyUnix(b.Start),
                                                            .End = historyUnix(b.End),
                                                            .ChangedPaths = b.ChangedPaths,
                                                            .UniquePaths = b.UniquePaths,
                                                            .UniqueExact = b.UniqueExact,
                                                            .Commits = b.Commits,
                                                            .Shouts = b.Shouts});
  }
  if (index.More && !index.Buckets.empty()) result.NextCursor = base::Sprintf("b%d", index.Buckets.back().Start);
  return OkAnswer(req, result);
}

}  // namespace detail
}  // namespace tavrel::ipcserver
