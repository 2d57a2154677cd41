// repo.lock, repo.unlock and repo.publish: validate the request, call the
// hooks the read-write pipeline installed in the live state, and turn their
// failures into answers the desktop program can show.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/edit_hold.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/shout/shout.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// One budget made from this covers the Lock or Unlock call and, after a refusal, the lookup of the
// holder's label.
constexpr auto kLockBudget = std::chrono::seconds(30);
constexpr auto kPublishBudget = std::chrono::seconds(1800);

// A path with "." and ".." resolved, doubled separators collapsed and no
// trailing separator (the root stays "/"); "." for an empty path.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  // Works on the text alone, so the path need not exist. "/w/a/../b//c/" normalises to "/w/b/c/",
  // and the loop below then drops the final separator.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The last element of a path, trailing separators ignored.
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  // "/w/a/b.txt" gives "b.txt"; a name without a separator is returned whole.
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Compares text, so both arguments must already have gone through CleanPath. The separator added
// to the root keeps a sibling out: "/w/ab" starts with "/w/a" but not with "/w/a/". The root
// itself counts as inside.
bool InsideRoot(const std::string& cleaned, const std::string& root) {
  if (cleaned == root) return true;
  // The root "/" already ends in the separator.
  const std::string prefix = root == "/" ? root : root + "/";
  return cleaned.starts_with(prefix);
}

Response FaultAnswer(const Request& req, const errcat::Fault& f) {
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(f));
}

// The holder's display label, or "" when none can be resolved.
std::string resolveHolderLabel(Server& s, const base::Context& ctx, const std::string& server_id,
                               const std::string& holder) {
  // Every way of not finding a label ends in "", a failed lookup included, so the caller still
  // gives its answer about the hold and just leaves the holder out.
  if (server_id.empty() || holder.empty()) return "";
  auto resolver = s.ownerLabelResolver();
  if (!resolver) return "";
  auto labels = resolver->Resolve(ctx, server_id, {holder});
  if (!labels) return "";
  auto it = labels->find(holder);
  return it == labels->end() ? "" : it->second;
}

// Recognises the failure by codes in the message text, either one being enough, so it depends on
// the hook's error keeping them in its message.
bool notPublishedYet(const std::string& text) {
  return text.find("E155010") != std::string::npos || text.find("E200009") != std::string::npos;
}

}  // namespace

// Serves both modes. All checks come before the hook is called, so one bad path refuses the whole
// request and none of its paths is locked or unlocked.
Response handleRepoLockUnlock(Server& s, const Request& req, LockMode mode) {
  if (req.repo_id.empty()) return ErrorAnswer(req, "PROTO-0001", "proto.missing_repo_id", "ERROR", "NONE");
  auto rec = s.repoByID(req.repo_id);
  if (!rec) {
    return ErrorAnswer(req, "PROTO-0001", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", req.repo_id}});
  }
  if (mode == LockMode::kLock) {
    // Asked for locking only; an unlock goes through without an alias. A server with no activation
    // is not held up here either.
    auto activation = s.activationOf(rec->ServerID());
    if (activation && activation->RealmAlias.empty()) {
      return ErrorAnswer(req, "REALM-2001", "realm.alias_required", "ERROR", "REQUIRE_ACTION");
    }
  }
  auto payload = DecodePayload<cv1::RepoLockPayload>(req);
  // The order matters: each test makes the next dereference valid. A missing array and an empty
  // one get the same answer.
  if (!payload || !payload->Paths || payload->Paths->empty()) {
    return InvalidPayload(req, {{"detail", "paths must be a non-empty array"}});
  }
  const std::vector<std::string>& paths = *payload->Paths;
  // An empty LocalPath becomes ".", which no absolute path lies under, so every path is then
  // refused as outside.
  const std::string root = CleanPath(rec->Summary().LocalPath);
  for (const auto& p : paths) {
    if (!std::filesystem::path(p).is_absolute()) {
      return ErrorAnswer(req, "LOCK-2002", "lock.invalid_path", "ERROR", "REQUIRE_ACTION",
                         {{"detail", "path must be absolute"}, {"path", p}});
    }
    // Cleaning first makes ".." count: under the root "/w/repo", "/w/repo/../x" becomes "/w/x" and
    // is refused. The cleaned form serves only this test; the hook and the answer get the path as
    // sent.
    if (!InsideRoot(CleanPath(p), root)) {
      return ErrorAnswer(req, "LOCK-2002", "lock.invalid_path", "ERROR", "REQUIRE_ACTION",
                         {{"detail", "path is outside repository working copy"}, {"path", p}});
    }
  }
  const std::shared_ptr<base::Clock> clock = base::Clock::Real();
  const base::Clock::TimePoint start = clock->Now();
  CallBudget budget(s, kLockBudget);
  auto out = mode == LockMode::kLock ? rec->Lock(budget.ctx(), paths) : rec->Unlock(budget.ctx(), paths);
  if (out) return OkAnswer(req, cv1::LockResult{.Output = *out});
  const base::Error& err = out.error();
  // The answer names only the last cause; the log keeps the whole chain and
  // how long the attempt took, which tells a slow server from a refusal.
  talk::With("ipc").Warnf("%s failed after %s (repo=%s, %d paths): %v", mode == LockMode::kLock ? "lock" : "unlock",
                          Elapsed(*clock, start), req.repo_id, static_cast<int64_t>(paths.size()), err);
  // A catalogued fault carries its own answer, so it goes ahead of the hold and the message
  // matching below.
  if (const auto* f = errcat::Find(err)) return FaultAnswer(req, *f);
  if (const auto* hold = base::As<client::EditHold>(err)) {
    std::map<std::string, std::string> details{{"path", LastElement(hold->Path)}};
    // A default time means the hold names no end, and the detail is left out.
    if (hold->Until != base::WallTime{}) details["until"] = base::FormatRFC3339(hold->Until);
    const std::string label = resolveHolderLabel(s, budget.ctx(), rec->ServerID(), hold->OwnerID);
    if (!label.empty()) details["holder"] = label;
    return ErrorAnswer(req, "LOCK-2001", "lock.held_by_other", "ERROR", "REQUIRE_ACTION", std::move(details));
  }
  // An unlock failing with the same codes falls through to the general answer.
  if (mode == LockMode::kLock && notPublishedYet(err.Message())) {
    std::map<std::string, std::string> details;
    // With several paths the one that failed is not worked out here, so none is named.
    if (paths.size() == 1) details["path"] = LastElement(paths.front());
    return ErrorAnswer(req, "LOCK-2003", "lock.not_published", "WARN", "RETRY_LOCAL", std::move(details));
  }
  return ErrorAnswer(req, "LOCK-2001", "lock.operation_failed", "ERROR", "REQUIRE_ACTION", {{"detail", err.Message()}});
}

Response handleRepoPublish(Server& s, const Request& req) {
  if (req.repo_id.empty()) return ErrorAnswer(req, "PROTO-0001", "proto.missing_repo_id", "ERROR", "NONE");
  auto rec = s.repoByID(req.repo_id);
  if (!rec) {
    return ErrorAnswer(req, "PROTO-0001", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", req.repo_id}});
  }
  auto payload = DecodePayload<cv1::RepoPublishPayload>(req);
  // Only decoding is checked here; a bad comment comes back as an error from Publish and is mapped
  // below.
  if (!payload) return InvalidPayload(req);
  CallBudget budget(s, kPublishBudget);
  // The pause admits a publication during an editor lease only with that
  // lease's token.
  const base::Context ctx = runtime::WithDraft(budget.ctx(), payload->DraftToken);
  auto rev = rec->Publish(ctx, payload->Comment);
  if (rev) return OkAnswer(req, cv1::RepoPublishResult{.Revision = *rev});
  const base::Error& err = rev.error();
  if (const auto* f = errcat::Find(err)) return FaultAnswer(req, *f);
  // Both errors go to the shared draftError, which gets the error itself to build its answer from.
  if (base::Is(err, runtime::ErrSyncPaused()) || base::Is(err, runtime::ErrDraftExpired())) {
    return draftError(req, err);
  }
  if (base::Is(err, shout::ErrNothingToPublish())) {
    return ErrorAnswer(req, "SHOUT-1001", "shout.nothing_to_publish", "ERROR", "REQUIRE_ACTION");
  }
  // Shares its code with the empty publication above; only the message key tells the two apart.
  if (base::Is(err, shout::ErrEmptyComment()) || base::Is(err, shout::ErrCommentHasControl()) ||
      base::Is(err, shout::ErrCommentTooLong())) {
    return ErrorAnswer(req, "SHOUT-1001", "shout.invalid_comment", "ERROR", "REQUIRE_ACTION");
  }
  // A read-only refusal is known only by this marker in the message. Any failure without it gets
  // the general answer with its text, and what remains is read-only.
  if (err.Message().find("REPO_READ_ONLY") == std::string::npos) {
    return ErrorAnswer(req, "SHOUT-1003", "shout.publish_failed", "ERROR", "REQUIRE_ACTION",
                       {{"detail", err.Message()}});
  }
  return ErrorAnswer(req, "SHOUT-1002", "shout.read_only", "ERROR", "NONE");
}

}  // namespace tavrel::ipcserver::detail
