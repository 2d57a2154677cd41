// notice.list, notice.ack, shout.draft, sync.pause, repo.pause and
// repo.resume: the user's view of announcements and of the two kinds of
// synchronisation pause. The pause state and the editor lease live in the
// daemon's SyncPause; these handlers validate, call it and report.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// Settled notices kept in a list; unsettled ones are always listed.
constexpr size_t kSettledNotices = 50;

// Acknowledged, and not a server alert that is still active.
bool Settled(const cv1::Notice& n) { return n.Acked && !(n.Source == "server" && n.Status == "active"); }

// Newest first: by creation time, then revision, then identifier.
bool NewerNotice(const cv1::Notice& a, const cv1::Notice& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  if (a.Revision != b.Revision) return a.Revision > b.Revision;
  return a.ID > b.ID;
}

}  // namespace

Response handleNoticeList(Server& s, const Request& req) {
  const auto server_notices = s.serverNoticeSource();
  const auto repos = s.allRepos();
  std::vector<cv1::Notice> all;
  if (server_notices) all = server_notices->Notices();
  for (const auto& rec : repos) {
    auto notices = rec->Notices();
    if (!notices) {
      return ErrorAnswer(req, "SHOUT-1004", "shout.list_failed", "ERROR", "RETRY_LOCAL",
                         {{"detail", notices.error().Message()}});
    }
    all.insert(all.end(), std::make_move_iterator(notices->begin()), std::make_move_iterator(notices->end()));
  }
  std::stable_sort(all.begin(), all.end(), NewerNotice);
  cv1::NoticeListResult result;
  result.Notices.emplace();
  size_t settled = 0;
  for (auto& n : all) {
    if (Settled(n) && settled++ >= kSettledNotices) continue;
    result.Notices->push_back(std::move(n));
  }
  return OkAnswer(req, result);
}

Response handleNoticeAck(Server& s, const Request& req) {
  auto payload = DecodePayload<cv1::NoticeAckPayload>(req);
  if (!payload || base::TrimSpace(payload->NoticeID).empty()) return InvalidPayload(req);
  const auto server_notices = s.serverNoticeSource();
  const auto repos = s.allRepos();
  // The client does not say where the notice came from: every holder is
  // told, and one that does not know the identifier ignores it.
  for (const auto& rec : repos) {
    if (auto st = rec->AckNotice(payload->NoticeID); !st) {
      return ErrorAnswer(req, "SHOUT-1005", "shout.ack_failed", "ERROR", "RETRY_LOCAL",
                         {{"detail", st.error().Message()}});
    }
  }
  if (server_notices) {
    if (auto st = server_notices->Ack(payload->NoticeID); !st) {
      return ErrorAnswer(req, "SHOUT-1005", "shout.ack_failed", "ERROR", "RETRY_LOCAL");
    }
  }
  return cv1::OkResponse(req.request_id, R"({"acked":true})");
}

Response handleShoutDraft(Server& s, const Request& req) {
  auto payload = DecodePayload<cv1::ShoutDraftPayload>(req);
  if (!payload || !base::Uuid::Parse(payload->Token) ||
      (payload->Action != "begin" && payload->Action != "renew" && payload->Action != "end")) {
    return InvalidPayload(req);
  }
  if (payload->Action != "end" && (req.repo_id.empty() || !s.repoByID(req.repo_id))) {
    return ErrorAnswer(req, "PROTO-0001", "proto.repo_not_found", "ERROR", "NONE");
  }
  auto ready = s.SyncPause().Draft(payload->Token, req.repo_id, payload->Action);
  if (!ready) return draftError(req, ready.error());
  return OkAnswer(req, cv1::ShoutDraftResult{.Ready = *ready});
}

Response handleSyncPause(Server& s, const Request& req) {
  auto payload = DecodePayload<cv1::SyncPausePayload>(req);
  if (!payload) return InvalidPayload(req);
  s.SyncPause().SetManual(payload->Paused);
  const auto st = s.SyncPause().Status();
  return OkAnswer(req, cv1::SyncPauseStatus{.Manual = st.manual, .Draft = st.draft, .Draining = st.draining});
}

Response handleRepoPause(Server& s, const Request& req) {
  const bool pause = req.command == "repo.pause";
  auto payload = DecodePayload<cv1::RepoPausePayload>(req);
  if (!payload || payload->ServerID.empty()) return InvalidPayload(req);
  auto rec = req.repo_id.empty() ? nullptr : s.RepoState(payload->ServerID, req.repo_id);
  bool eligible = false;
  if (rec) {
    const auto sum = rec->Summary();
    eligible = sum.Attached && !sum.LocalPath.empty() && !sum.ServerDeleted && sum.Purpose.empty();
  }
  if (!eligible) return ErrorAnswer(req, "PROTO-0001", "proto.repo_not_found", "ERROR", "NONE");
  if (auto st = s.SyncPause().SetRepo(req.repo_id, pause); !st) {
    return ErrorAnswer(req, "SYNC-1002", "sync.pause_persist_failed", "ERROR", "RETRY",
                       {{"detail", st.error().Message()}});
  }
  s.NewRepoEvent(req.repo_id, "projection.changed");
  const auto st = s.SyncPause().RepoStatus(req.repo_id);
  return OkAnswer(req, cv1::RepoPauseStatus{.Paused = st.paused, .Draining = st.draining});
}

}  // namespace tavrel::ipcserver::detail
