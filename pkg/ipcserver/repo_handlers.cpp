// repo.list, repo.status, repo.activity and error.list: the read-only views
// of the repository inventory, the activity journal and the working copies'
// structured error logs.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/activity/entry.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// The largest group limit a repo.activity request may ask for. A larger value is not cut down to
// it but replaced by the default, so 101 gives the default and 100 gives 100.
constexpr int kActivityGroupLimit = 100;

// Empty in two cases that the caller cannot tell apart: no conversion service is set, or the
// service has no status for this pair.
std::optional<cv1::WCConversionStatus> ConversionOf(const std::shared_ptr<WCConversionService>& svc,
                                                    const std::string& server_id, const std::string& repo_id) {
  if (!svc) return std::nullopt;
  return svc->WCConversionStatus(server_id, repo_id);
}

cv1::ActivityRecord ActivityOf(const activity::Entry& e) {
  return cv1::ActivityRecord{.RepoID = e.RepoID,
                             .Path = e.Path,
                             .Kind = e.Kind,
                             .Stage = e.Stage,
                             .DetectedAt = base::FormatRFC3339Nano(e.DetectedAt),
                             .UpdatedAt = base::FormatRFC3339Nano(e.UpdatedAt),
                             .Revision = e.Revision,
                             .ErrorID = e.ErrorID,
                             .Size = e.Size};
}

// The payload of error.list is read leniently: text that is not JSON counts
// as empty, a member of the wrong type keeps its zero value.
cv1::ErrorListPayload LenientErrorListPayload(const Request& req) {
  cv1::ErrorListPayload p;
  auto v = base::json::Decode(req.payload);
  if (!v || !v->is_object()) return p;
  if (auto it = v->find("repo_id"); it != v->end() && it->is_string()) p.RepoID = it->get<std::string>();
  // A fraction such as 2.5 is not an integer, so the limit stays zero and later becomes the
  // default. An unsigned value above INT64_MAX is checked for first, because converting it
  // directly could make it negative and so select the default instead of the cap.
  if (auto it = v->find("limit"); it != v->end() && it->is_number_integer()) {
    // Values beyond int are clamped: the cap below applies to them anyway.
    const int64_t n = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                          ? INT64_MAX
                          : it->get<int64_t>();
    // The largest 64-bit limit becomes 2147483647 here, and errorListLimit then brings it down to
    // 1000.
    p.Limit = static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  }
  return p;
}

}  // namespace

size_t errorListLimit(int64_t requested) {
  // Negative values must leave here, before the cast to an unsigned type, where -1 would turn into
  // a huge number.
  if (requested <= 0) return kErrorListDefault;
  return static_cast<size_t>(std::min<int64_t>(requested, static_cast<int64_t>(kErrorListCap)));
}

std::optional<cv1::ErrorRecord> parseErrLine(const std::string& line, const std::string& repo_id) {
  base::json::DecodeOptions opts;
  // The decoder's size limit follows the line, so a long line is not refused for its length; how
  // long a line may be is decided where the log is read.
  opts.max_bytes = line.size() + 1;
  auto v = base::json::Decode(line, opts);
  if (!v || !v->is_object()) return std::nullopt;
  std::string ts, scope, code, key, severity, hint, msg, details;
  // All eight members are checked for their type, including scope, which the record does not
  // carry. One member of a wrong type drops the whole line, while an absent or null one stays
  // empty: {"ts":null,"code":"N"} gives the identifier ":N".
  const std::pair<const char*, std::string*> members[] = {
      {"ts", &ts},     {"scope", &scope}, {"code", &code},       {"key", &key}, {"severity", &severity},
      {"hint", &hint}, {"msg", &msg},     {"details", &details},
  };
  for (const auto& [name, out] : members) {
    auto it = v->find(name);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return cv1::ErrorRecord{.ID = ts + ":" + code,
                          .Ts = ts,
                          .RepoID = repo_id,
                          .Code = code,
                          .Severity = severity,
                          .Hint = hint,
                          .MessageKey = key,
                          .Msg = msg,
                          .Details = details};
}

void sortAndLimitErrors(std::vector<cv1::ErrorRecord>& records, size_t n) {
  struct Keyed {
    std::optional<base::WallTime> at;
    cv1::ErrorRecord rec;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) {
    // Each time is parsed once, ahead of the sort, and before the record is moved from.
    auto t = base::ParseRFC3339(r.Ts);
    keyed.push_back(Keyed{t ? std::optional(t->time) : std::nullopt, std::move(r)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at && b.at && *a.at != *b.at) return *a.at < *b.at;
    if (a.rec.Ts == b.rec.Ts) {
      if (a.rec.RepoID != b.rec.RepoID) return a.rec.RepoID < b.rec.RepoID;
      return a.rec.ID < b.rec.ID;
    }
    return a.rec.Ts < b.rec.Ts;
  });
  // The oldest records are at the front, so the surplus is dropped there: 30 records with n = 20
  // lose the first 10. With n or fewer nothing is dropped.
  const size_t drop = keyed.size() > n ? keyed.size() - n : 0;
  records.clear();
  records.reserve(keyed.size() - drop);
  for (size_t i = drop; i < keyed.size(); ++i) records.push_back(std::move(keyed[i].rec));
}

Response handleRepoList(Server& s, const Request& req) {
  std::vector<cv1::RepoSummary> summaries;
  for (const auto& rec : s.allRepos()) summaries.push_back(rec->Summary());
  // Shortcuts are filled in before the local rows are merged, so the service is asked about
  // attached records of the server's own table and not about those rows.
  if (auto shortcuts = s.explorerShortcutService()) {
    for (auto& sum : summaries) {
      if (!sum.Attached) continue;
      sum.ExplorerShortcut = shortcuts->ListedExplorerShortcut(sum.ServerID, sum.ID);
    }
  }
  auto merged = s.mergeLocalRepositories(std::move(summaries));
  const auto conversions = s.wcConversionService();
  // Runs after the merge, so that rows from the local source get their conversion status too.
  for (auto& sum : merged) sum.Conversion = ConversionOf(conversions, sum.ServerID, sum.ID);
  return OkAnswer(req, cv1::RepoListResult{.Repos = std::move(merged)});
}

Response handleRepoStatus(Server& s, const Request& req) {
  if (req.repo_id.empty()) return cv1::ErrorResponse(req.request_id, cv1::MissingRepoIDBody());
  std::optional<cv1::RepoStatus> status;
  // A record in the server's table wins; the local source is asked only when there is none. The
  // conversion look-up below uses the server named by the status found, since the request carries
  // just the repository identifier.
  if (auto rec = s.repoByID(req.repo_id)) {
    status = rec->Snapshot();
  } else {
    status = s.localRepositoryStatus(req.repo_id);
  }
  if (!status) return cv1::ErrorResponse(req.request_id, cv1::RepoNotFoundBody(req.repo_id));
  status->Conversion = ConversionOf(s.wcConversionService(), status->ServerID, status->RepoID);
  return OkAnswer(req, *status);
}

Response handleRepoActivity(Server& s, const Request& req) {
  auto source = s.activitySource();
  // Checked before the payload, so a request with a bad payload also gets this answer while no
  // source is set.
  if (!source) return ErrorAnswer(req, "REPO-3001", "repo.activity_unavailable", "ERROR", "NONE");
  auto payload = DecodePayload<cv1::RepoActivityPayload>(req);
  if (!payload) return InvalidPayload(req);
  const int limit =
      payload->Limit >= 1 && payload->Limit <= kActivityGroupLimit ? payload->Limit : activity::kDefaultGroupLimit;
  cv1::RepoActivityResult result;
  // Creates the list even when there are no entries, so that the answer holds [] and not null.
  result.Entries.emplace();
  for (const auto& e : activity::LimitGroups(source->List(), limit)) result.Entries->push_back(ActivityOf(e));
  // Sessions are optional: a source that does not implement the second interface simply yields
  // none. The raw pointer stays valid because source holds the object until the end of the call.
  if (auto* sessions = dynamic_cast<activity::SessionLister*>(source.get())) {
    for (const auto& ev : sessions->Sessions()) {
      result.Sessions.push_back(cv1::SessionRecord{
          .ID = ev.ID, .Phase = ev.Phase, .Version = ev.Version, .At = base::FormatRFC3339Nano(ev.At)});
    }
  }
  return OkAnswer(req, result);
}

Response handleErrorList(Server& s, const Request& req) {
  const auto payload = LenientErrorListPayload(req);
  std::vector<std::shared_ptr<RepoState>> sources;
  if (!payload.RepoID.empty()) {
    // The repository comes from the payload, not from the request's own repo_id. There is no
    // fall-back to local copies as in repo.status, so one known only there is answered as not
    // found.
    auto rec = s.repoByID(payload.RepoID);
    if (!rec) return cv1::ErrorResponse(req.request_id, cv1::RepoNotFoundBody(payload.RepoID));
    sources.push_back(std::move(rec));
  } else {
    sources = s.allRepos();
  }
  const size_t n = errorListLimit(payload.Limit);
  std::vector<cv1::ErrorRecord> records;
  for (const auto& rec : sources) {
    const std::string local_path = rec->Summary().LocalPath;
    // A record without a working copy yet has no log to read.
    if (local_path.empty()) continue;
    const auto log = std::filesystem::path(local_path) / ".tavrel" / "logs" / "errors.jsonl";
    // Each log is read for up to n lines, because the newest n overall may all come from a single
    // log. Two logs with n = 20 can thus give 40 records, which the sort below reduces to 20.
    for (const auto& line : readLastErrors(log, n)) {
      if (auto r = parseErrLine(line, rec->ID())) records.push_back(std::move(*r));
    }
  }
  sortAndLimitErrors(records, n);
  cv1::ErrorListResult result;
  // An empty result leaves Errors unset, which is encoded as null, in contrast to the empty list
  // of repo.activity.
  if (!records.empty()) result.Errors = std::move(records);
  return OkAnswer(req, result);
}

}  // namespace tavrel::ipcserver::detail
