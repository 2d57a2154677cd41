// operations.cpp: the typed operations of the contract client over Call,
// the rows of operations.def and the ones written by hand, and the lease on
// an announcement draft.
#include "pkg/ipcclient/operations.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::ipcclient {

namespace cv1 = contract::v1;

namespace {

// An answer may be as long as the client reads one; it is decoded the strict
// way, a member named twice refused.
constexpr base::json::DecodeOptions kResultDecoding{.max_bytes = kMaxAnswer, .reject_duplicate_keys = true};

// The result of an ok answer as JSON; none when it is empty or null (which
// reads as an empty record).
base::Result<std::optional<base::json::Value>> ResultValue(std::string_view command, const cv1::RawJSON& raw) {
  // These three texts are caught before any parse. An empty object written with a space inside,
  // such as { }, passes on to Decode and then to FromJSON as an object without members.
  if (raw.empty() || raw == "null" || raw == "{}") return std::optional<base::json::Value>();
  auto v = base::json::Decode(raw, kResultDecoding);
  if (!v) return base::Fail(base::Errorf("decode %s result: %w", std::string(command), v.error()));
  // A null with white space round it differs from the text compared above, so it is caught here
  // once decoded.
  if (v->is_null()) return std::optional<base::json::Value>();
  return std::optional<base::json::Value>(std::move(*v));
}

template <class R>
base::Result<R> DecodeResult(std::string_view command, const cv1::RawJSON& raw) {
  // Value-initialised, so an empty answer yields a record with its default members and counts as
  // success, not as a decoding error.
  R r{};
  auto v = TAVREL_TRY(ResultValue(command, raw));
  if (!v) return r;
  if (auto st = cv1::FromJSON(*v, r); !st) {
    return base::Fail(base::Errorf("decode %s result: %w", std::string(command), st.error()));
  }
  return r;
}

// Sends one command and reads its answer as R. A failure of Call goes back as it is, so the caller
// still gets the daemon's own error record; a failure to decode gets the command's name in front.
template <class R>
base::Result<R> TypedCall(const Client& c, const base::Context& ctx, std::string_view command, std::string_view repo_id,
                          cv1::RawJSON payload = {}) {
  auto raw = TAVREL_TRY(c.Call(ctx, command, repo_id, std::move(payload)));
  return DecodeResult<R>(command, raw);
}

// The key of the draft token among a context's values.
const char kDraftTokenKey = 0;

}  // namespace

std::optional<std::string> DraftToken(const base::Context& ctx) {
  // The key is the address of kDraftTokenKey, not its value 0. That constant is local to this
  // file, so other files reach the token through DraftToken.
  if (const auto* token = ctx.Value<std::string>(&kDraftTokenKey)) return *token;
  return std::nullopt;
}

// ---- the rows of the table ----

#define TAVREL_OP_PLAIN(Name, command, Res)                             \
  base::Result<cv1::Res> Client::Name(const base::Context& ctx) const { \
    return TypedCall<cv1::Res>(*this, ctx, command, "");                \
  }
#define TAVREL_OP_REPO(Name, command, Res)                                                        \
  base::Result<cv1::Res> Client::Name(const base::Context& ctx, std::string_view repo_id) const { \
    return TypedCall<cv1::Res>(*this, ctx, command, repo_id);                                     \
  }
#define TAVREL_OP_RECORD(Name, command, Pay, Res)                                                \
  base::Result<cv1::Res> Client::Name(const base::Context& ctx, const cv1::Pay& payload) const { \
    return TypedCall<cv1::Res>(*this, ctx, command, "", cv1::Marshal(payload));                  \
  }
// The repository the call names is read out of the payload, so the two cannot differ.
#define TAVREL_OP_RECORD_REPO(Name, command, Pay, Member, Res)                                   \
  base::Result<cv1::Res> Client::Name(const base::Context& ctx, const cv1::Pay& payload) const { \
    return TypedCall<cv1::Res>(*this, ctx, command, payload.Member, cv1::Marshal(payload));      \
  }
#define TAVREL_OP_REPO_RECORD(Name, command, Pay, Res)                                                             \
  base::Result<cv1::Res> Client::Name(const base::Context& ctx, std::string_view repo_id, const cv1::Pay& payload) \
      const {                                                                                                      \
    return TypedCall<cv1::Res>(*this, ctx, command, repo_id, cv1::Marshal(payload));                               \
  }
// Rows of these two kinds expand to nothing here, since their methods are written out below; the
// macros still have to exist because the included table uses them.
#define TAVREL_OP_CUSTOM(Name, command, Where, Pay, Res)
#define TAVREL_OP_SECOND_COMMAND(Name, command, Pay)
#include "pkg/ipcclient/operations.def"
#undef TAVREL_OP_PLAIN
#undef TAVREL_OP_REPO
#undef TAVREL_OP_RECORD
#undef TAVREL_OP_RECORD_REPO
#undef TAVREL_OP_REPO_RECORD
#undef TAVREL_OP_CUSTOM
#undef TAVREL_OP_SECOND_COMMAND

// ---- the rows written by hand ----

base::Status Client::SyncPause(const base::Context& ctx, bool paused) const {
  TAVREL_TRY(Call(ctx, "sync.pause", "", cv1::Marshal(cv1::SyncPausePayload{.Paused = paused})));
  return base::Ok();
}

// One method serves two commands: with write it sends realm.gui_blob_set, without it
// realm.gui_blob_get. Both answer a State, which must also pass guiblob::Validate before the
// caller sees it.
base::Result<guiblob::State> Client::GUIBlob(const base::Context& ctx, std::string_view server_id,
                                             const std::optional<guiblob::Write>& write) const {
  cv1::RawJSON raw;
  std::string_view command;
  if (write) {
    command = "realm.gui_blob_set";
    raw = TAVREL_TRY(Call(ctx, command, "",
                          cv1::Marshal(cv1::GUIBlobSetPayload{.ServerID = std::string(server_id), .Write = *write})));
  } else {
    command = "realm.gui_blob_get";
    raw = TAVREL_TRY(Call(ctx, command, "", cv1::Marshal(cv1::GUIBlobGetPayload{.ServerID = std::string(server_id)})));
  }
  auto state = TAVREL_TRY(DecodeResult<cv1::State>(command, raw));
  TAVREL_TRY(guiblob::Validate(state));
  return state;
}

base::Result<std::vector<cv1::RepoSummary>> Client::RepoList(const base::Context& ctx) const {
  auto r = TAVREL_TRY(TypedCall<cv1::RepoListResult>(*this, ctx, "repo.list", ""));
  // An answer without Repos becomes an empty list, so callers cannot tell the two apart.
  return r.Repos.value_or(std::vector<cv1::RepoSummary>{});
}

base::Result<std::vector<cv1::ErrorRecord>> Client::ErrorList(const base::Context& ctx, std::string_view repo_id,
                                                              int64_t limit) const {
  cv1::ErrorListPayload p{.RepoID = std::string(repo_id), .Limit = limit};
  auto r = TAVREL_TRY(TypedCall<cv1::ErrorListResult>(*this, ctx, "error.list", p.RepoID, cv1::Marshal(p)));
  return r.Errors.value_or(std::vector<cv1::ErrorRecord>{});
}

base::Result<cv1::RepoLifecycleResult> Client::RepoDetach(const base::Context& ctx, std::string_view server_id,
                                                          std::string_view repo_id) const {
  // DeleteLocal and DiscardUnpublished are not set and keep their defaults;
  // RepoDetachDeletingLocal sends the same command with them filled in.
  cv1::RepoDetachPayload p{.ServerID = std::string(server_id), .RepoID = std::string(repo_id)};
  return TypedCall<cv1::RepoLifecycleResult>(*this, ctx, "repo.detach", repo_id, cv1::Marshal(p));
}

base::Result<cv1::RepoLifecycleResult> Client::RepoDetachDeletingLocal(const base::Context& ctx,
                                                                       std::string_view server_id,
                                                                       std::string_view repo_id,
                                                                       bool discard_unpublished) const {
  cv1::RepoDetachPayload p{.ServerID = std::string(server_id),
                           .RepoID = std::string(repo_id),
                           .DeleteLocal = true,
                           .DiscardUnpublished = discard_unpublished};
  return TypedCall<cv1::RepoLifecycleResult>(*this, ctx, "repo.detach", repo_id, cv1::Marshal(p));
}

base::Result<cv1::RepoLifecycleResult> Client::RepoDelete(const base::Context& ctx, std::string_view server_id,
                                                          std::string_view repo_id) const {
  // The record is the same as for a detach; the command alone makes this a deletion.
  cv1::RepoDetachPayload p{.ServerID = std::string(server_id), .RepoID = std::string(repo_id)};
  return TypedCall<cv1::RepoLifecycleResult>(*this, ctx, "repo.delete", repo_id, cv1::Marshal(p));
}

base::Status Client::RepoPause(const base::Context& ctx, std::string_view server_id, std::string_view repo_id,
                               bool paused) const {
  // The direction lies in the command and not in the payload: paused false sends repo.resume.
  TAVREL_TRY(Call(ctx, paused ? "repo.pause" : "repo.resume", repo_id,
                  cv1::Marshal(cv1::RepoPausePayload{.ServerID = std::string(server_id)})));
  return base::Ok();
}

base::Status Client::RepoRenameUnportable(const base::Context& ctx,
                                          const cv1::RepoRenameUnportablePayload& payload) const {
  TAVREL_TRY(Call(ctx, "repo.rename_unportable", payload.RepoID, cv1::Marshal(payload)));
  return base::Ok();
}

base::Result<std::string> Client::Lock(const base::Context& ctx, std::string_view repo_id,
                                       std::vector<std::string> paths) const {
  cv1::RepoLockPayload p{.Paths = std::move(paths)};
  auto r = TAVREL_TRY(TypedCall<cv1::LockResult>(*this, ctx, "repo.lock", repo_id, cv1::Marshal(p)));
  return r.Output;
}

base::Result<std::string> Client::Unlock(const base::Context& ctx, std::string_view repo_id,
                                         std::vector<std::string> paths) const {
  cv1::RepoLockPayload p{.Paths = std::move(paths)};
  auto r = TAVREL_TRY(TypedCall<cv1::LockResult>(*this, ctx, "repo.unlock", repo_id, cv1::Marshal(p)));
  return r.Output;
}

base::Status Client::RepoReservationRelease(const base::Context& ctx,
                                            const cv1::RepoReservationReleasePayload& payload) const {
  // The output is dropped, but it is decoded first, so a malformed result fails the call here,
  // unlike in RepoPause.
  TAVREL_TRY(TypedCall<cv1::LockResult>(*this, ctx, "repo.reservation_release", payload.RepoID, cv1::Marshal(payload)));
  return base::Ok();
}

// Takes an empty result, or an object whose members are all booleans, as success. The values are
// not looked at: {"acked":false} passes, {"acked":1} fails.
base::Status Client::NoticeAck(const base::Context& ctx, std::string_view notice_id) const {
  constexpr std::string_view kCommand = "notice.ack";
  auto raw =
      TAVREL_TRY(Call(ctx, kCommand, "", cv1::Marshal(cv1::NoticeAckPayload{.NoticeID = std::string(notice_id)})));
  auto v = TAVREL_TRY(ResultValue(kCommand, raw));
  if (!v) return base::Ok();
  const auto shape = [&](std::string_view what) {
    return base::Fail(base::Errorf("decode %s result: %s", std::string(kCommand), std::string(what)));
  };
  if (!v->is_object()) return shape("the result must be an object");
  for (const auto& [key, value] : v->items()) {
    if (!value.is_boolean()) return shape("member \"" + key + "\" must be a boolean");
  }
  return base::Ok();
}

// One exchange about a draft and no more; the waiting, renewing and ending around it are done by
// BeginShoutDraft and ShoutDraftLease::State. False means the draft is not ready yet, which is not
// an error.
base::Result<bool> Client::ShoutDraft(const base::Context& ctx, std::string_view repo_id, std::string_view token,
                                      std::string_view action) const {
  cv1::ShoutDraftPayload p{.Token = std::string(token), .Action = std::string(action)};
  auto r = TAVREL_TRY(TypedCall<cv1::ShoutDraftResult>(*this, ctx, "shout.draft", repo_id, cv1::Marshal(p)));
  return r.Ready;
}

base::Result<cv1::RepoPublishResult> Client::RepoPublish(const base::Context& ctx, std::string_view repo_id,
                                                         std::string_view comment) const {
  // Outside a draft context the token goes out as an empty string.
  cv1::RepoPublishPayload p{.DraftToken = DraftToken(ctx).value_or(""), .Comment = std::string(comment)};
  return TypedCall<cv1::RepoPublishResult>(*this, ctx, "repo.publish", repo_id, cv1::Marshal(p));
}

// ---- the announcement draft's lease ----

struct ShoutDraftLease::State {
  // A copy, so the lease does not depend on the Client object that began it.
  Client client;
  std::string repo_id;
  std::string token;
  std::shared_ptr<base::Clock> clock;
  base::Context draft = base::Context::Background();
  base::CancelFunc cancel;
  // Runs Renew on a bare pointer to this State, so it must be joined before the members go; the
  // destructor does that through Stop.
  std::thread renewal;

  // Held for the whole stop sequence, so a second caller returns only once
  // the first one's "end" is done.
  std::mutex stop_mu;
  bool stopped = false;

  ~State() { Stop(); }

  void Renew() {
    for (;;) {
      // The sleep fails as soon as draft is cancelled, so a stop does not wait out the ten
      // seconds.
      if (!draft.Sleep(kDraftRenewal)) return;
      auto [bounded, done] = base::Context::WithTimeout(draft, kDraftRenewalBound);
      // bounded is a child of draft, so a stop also cuts short a renewal under way. Ready being
      // false is not a failure and leaves the loop running.
      auto ready = client.ShoutDraft(bounded, repo_id, token, "renew");
      done();
      if (!ready) {
        // The daemon no longer holds the draft for us: whatever runs under
        // it (the publication) must stop too.
        cancel(ready.error());
        return;
      }
    }
  }

  void Stop() {
    // Renew does not take this mutex, so joining its thread below while holding it cannot
    // deadlock.
    std::lock_guard lock(stop_mu);
    if (stopped) return;
    stopped = true;
    // Cancel comes before join: Renew leaves its loop when draft ends, and a join without it could
    // wait without end. cancel is still empty if the State goes before BeginShoutDraft has set it.
    if (cancel) cancel();
    if (renewal.joinable()) renewal.join();
    // The caller's context may be the very thing that ended: the "end" has
    // a time of its own.
    auto [bounded, done] = base::Context::WithTimeout(base::Context::Background(clock), kDraftEndBound);
    base::IgnoreError(client.ShoutDraft(bounded, repo_id, token, "end"),
                      "the daemon lets an unrenewed draft go by itself");
    done();
  }
};

ShoutDraftLease::ShoutDraftLease(std::shared_ptr<State> s) : state_(std::move(s)) {}
// The moved-from lease is left with a null state_, which makes its Stop and its destructor do
// nothing.
ShoutDraftLease::ShoutDraftLease(ShoutDraftLease&&) noexcept = default;

// The lease held so far is stopped first, with its "end" sent, before the other one is taken over.
// The self check keeps a lease moved onto itself from being stopped.
ShoutDraftLease& ShoutDraftLease::operator=(ShoutDraftLease&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

ShoutDraftLease::~ShoutDraftLease() { Stop(); }

// Like Token, this needs a lease that still has its state, so not one that was moved from.
const base::Context& ShoutDraftLease::Context() const { return state_->draft; }
const std::string& ShoutDraftLease::Token() const { return state_->token; }

void ShoutDraftLease::Stop() const {
  if (state_) state_->Stop();
}

base::Result<ShoutDraftLease> Client::BeginShoutDraft(const base::Context& ctx, std::string_view repo_id) const {
  auto st = std::make_shared<ShoutDraftLease::State>();
  st->client = *this;
  st->repo_id = std::string(repo_id);
  st->token = base::Uuid::NewRandom().String();
  st->clock = ctx.GetClock();
  // The token lies beneath the cancel, so one context carries both, and work run under it ends
  // with the lease.
  auto [draft, cancel] = base::Context::WithCancel(base::Context::WithValue(ctx, &kDraftTokenKey, st->token));
  st->draft = std::move(draft);
  st->cancel = std::move(cancel);
  // From here every way out runs the stop sequence: st's destructor.

  auto [window, window_done] = base::Context::WithTimeout(st->draft, kDraftWindow);
  // The first ask says "begin" and every later one "renew". At 200 ms between asks, a window of 30
  // s leaves room for about 150.
  std::string_view action = "begin";
  for (;;) {
    auto ready = ShoutDraft(window, repo_id, st->token, action);
    if (!ready) {
      window_done();
      return base::Fail(ready.error());
    }
    if (*ready) break;
    action = "renew";
    auto slept = window.Sleep(kDraftRetry);
    // A sleep that ended well may have ended together with the window, so the window is asked too
    // before another call goes out.
    if (slept) slept = window.Err();
    if (!slept) {
      window_done();
      return base::Fail(slept.error());
    }
  }
  window_done();
  // The bare pointer is enough: the lease's destructor and State's own both run Stop, which joins
  // this thread before the State is gone.
  st->renewal = std::thread([s = st.get()] { s->Renew(); });
  return ShoutDraftLease(std::move(st));
}

}  // namespace tavrel::ipcclient
