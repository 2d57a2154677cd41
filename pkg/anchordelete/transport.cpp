// transport.cpp: the delete lines of one helper connection.
#include "pkg/anchordelete/transport.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorevidence/evidence.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::anchordelete {

namespace {

namespace json = base::json;
using steady = std::chrono::steady_clock;

// The limits here count bytes, not characters. A frame is measured before it is split, the
// identity and path afterwards.
constexpr size_t kMaxFrame = 8192;
constexpr size_t kMaxAcked = 128;
constexpr size_t kMaxIdentity = 2048;
constexpr size_t kMaxPath = 4096;

constexpr char kErrDeadline[] = "file deletion decision deadline passed";
constexpr char kErrQueueFull[] = "file deletion refused: too many deletes are waiting for their decision";
constexpr char kErrConnectionRefuses[] =
    "file deletion refused: an earlier delete may have left evidence; it is recovered when the helper connects again";

// Parses text as a decimal of T and accepts it only when formatting the
// value again gives the text back: no sign, no leading zero, no spaces.
template <typename T>
std::optional<T> Canonical(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  // from_chars reads "012" as 12 and stops at the first foreign character. The end check catches
  // the rest of "12x", and the comparison with to_string catches the zero. For a signed T, "-5"
  // passes and "-0" does not.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

// Tabs are allowed here because they separate the fields.
bool LineClean(std::string_view line) {
  return line.find('\0') == std::string_view::npos && line.find('\r') == std::string_view::npos &&
         line.find('\n') == std::string_view::npos;
}

bool CanonicalRemoteIdentity(std::string_view identity) {
  if (identity.size() > kMaxIdentity) return false;
  const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok || parsed.revision <= 0) return false;
  // Rebuilding the identity from its parts leaves one accepted spelling for each, so identities
  // can be compared as plain text elsewhere.
  base::Result<std::string> again = anchortree::AnchorRemoteIdentity(parsed.path, parsed.revision, parsed.size);
  return again && *again == identity;
}

std::string NewSession() { return base::Uuid::NewRandom().String(); }

bool LocalCompletion(std::string_view line) {
  const std::vector<std::string_view> f = base::SplitFields(line, '\t');
  // Looks only at the kind, the field count and the marker; the other fields stay unchecked
  // because the line is dropped anyway.
  return f.size() == 10 && f[0] == "delete-complete" && f[7] == anchorbridge::kLocalIdentity;
}

}  // namespace

// Joined to a refusal to say that no evidence was written. authorize looks for it to decide
// whether the connection can take the next delete at once.
const base::Error& ErrNotPrepared() {
  static const base::Error e = base::Error::New("file deletion refused before durable preparation");
  return e;
}

// Accepts 1 to 2147483647. "2147483648" fits the parsed type but is refused, and "0" is left to
// completions.
bool ValidToken(std::string_view text) {
  std::optional<uint32_t> v = Canonical<uint32_t>(text);
  return v && *v >= 1 && *v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

// Returns ok only when every field passes. The token is stored as soon as it is valid, so a
// request that fails on a later field can still be denied by name.
Frame ParseFrame(std::string_view line) {
  Frame out;
  if (line.size() > kMaxFrame || !base::ValidUTF8(line) || !LineClean(line)) return out;
  const std::vector<std::string_view> f = base::SplitFields(line, '\t');
  if (f.size() != 10) return out;
  const bool request = f[0] == "delete-request";
  if (!request && f[0] != "delete-complete") return out;
  // A request needs a token to be answered under; a completion answers nothing and must carry "0".
  if (request ? !ValidToken(f[1]) : f[1] != "0") return out;
  out.token = std::string(f[1]);

  const auto volume = Canonical<uint32_t>(f[2]);
  const auto root = Canonical<uint64_t>(f[3]);
  const auto file = Canonical<uint64_t>(f[4]);
  const auto key = Canonical<int64_t>(f[5]);
  const auto flags = Canonical<uint32_t>(f[6]);
  const auto pid = Canonical<uint32_t>(f[9]);
  // The root may not be named as the file to delete.
  if (!volume || !root || *root == 0 || !file || *file == 0 || *file == *root) return out;
  // A zero request key is refused for a request but allowed for a completion.
  if (!key || (request && *key == 0) || !flags || *flags != 0 || !pid || *pid == 0) return out;
  if (!CanonicalRemoteIdentity(f[7])) return out;
  if (f[8].empty() || f[8].size() > kMaxPath || f[8].front() != '/') return out;
  // Session stays empty, as the line does not carry it. The transport fills it in before the
  // callback is used or compared.
  out.cb = Callback{.Volume = *volume,
                    .RootFileID = *root,
                    .FileID = *file,
                    .RequestKey = *key,
                    .Flags = 0,
                    .ProcessID = *pid,
                    .Identity = std::string(f[7]),
                    .NormalizedPath = std::string(f[8])};
  out.ok = true;
  return out;
}

// Leaves out RequestKey and Flags: a completion with key 0 still matches a request that had key 7.
bool SameObject(const Callback& a, const Callback& b) {
  return a.Session == b.Session && a.Volume == b.Volume && a.RootFileID == b.RootFileID && a.FileID == b.FileID &&
         a.ProcessID == b.ProcessID && a.Identity == b.Identity && a.NormalizedPath == b.NormalizedPath;
}

// The member names must stay the same as those CallbackFromJSON lists, or stored records can no
// longer be read back.
json::Value CallbackJSON(const Callback& cb) {
  json::Value v = json::Value::object();
  v["Session"] = cb.Session;
  v["Volume"] = cb.Volume;
  v["RootFileID"] = cb.RootFileID;
  v["FileID"] = cb.FileID;
  v["RequestKey"] = cb.RequestKey;
  v["Flags"] = cb.Flags;
  v["ProcessID"] = cb.ProcessID;
  v["Identity"] = cb.Identity;
  v["NormalizedPath"] = cb.NormalizedPath;
  return v;
}

base::Result<Callback> CallbackFromJSON(const json::Value& v) {
  namespace ev = anchorevidence;
  TAVREL_TRY(ev::ExactMembers(v, {"Session", "Volume", "RootFileID", "FileID", "RequestKey", "Flags", "ProcessID",
                                  "Identity", "NormalizedPath"}));
  Callback cb;
  cb.Session = TAVREL_TRY(ev::Text(v, "Session"));
  cb.Volume = TAVREL_TRY(ev::Unsigned<uint32_t>(v, "Volume"));
  cb.RootFileID = TAVREL_TRY(ev::Unsigned<uint64_t>(v, "RootFileID"));
  cb.FileID = TAVREL_TRY(ev::Unsigned<uint64_t>(v, "FileID"));
  cb.RequestKey = TAVREL_TRY(ev::Signed(v, "RequestKey"));
  cb.Flags = TAVREL_TRY(ev::Unsigned<uint32_t>(v, "Flags"));
  cb.ProcessID = TAVREL_TRY(ev::Unsigned<uint32_t>(v, "ProcessID"));
  cb.Identity = TAVREL_TRY(ev::Text(v, "Identity"));
  cb.NormalizedPath = TAVREL_TRY(ev::Text(v, "NormalizedPath"));
  return cb;
}

// ---- the transport ----

Transport::Transport(base::Context ctx, Prepare prepare, Complete complete, Refuse refuse,
                     std::chrono::nanoseconds timeout, Work work, Send send, bool rearm, talk::Logger log,
                     Settle settle)
    : ctx_(std::move(ctx)),
      prepare_(std::move(prepare)),
      complete_(std::move(complete)),
      refuse_(std::move(refuse)),
      timeout_(timeout > std::chrono::nanoseconds::zero() && timeout <= kDecisionLimit
                   ? timeout
                   : std::chrono::nanoseconds(kDecisionLimit)),
      work_(std::move(work)),
      send_(std::move(send)),
      rearm_(rearm),
      log_(std::move(log)),
      settle_(std::move(settle)),
      session_(NewSession()) {}

bool Transport::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// Lines of any other kind are dropped without an answer. The tab is part of the match, so a longer
// word with the same beginning does not pass.
void Transport::Receive(std::string_view line) {
  if (line.starts_with("delete-request\t")) {
    request(line);
  } else if (line.starts_with("delete-acked\t")) {
    acked(line);
  } else if (line.starts_with("delete-complete\t")) {
    completed(line);
  }
}

// Changes no state. Its callers hold mu_, so answers go out in the order in which the decisions
// were made.
void Transport::deny(const std::string& token) { send_("delete-deny\t" + token + "\t1"); }

// Outside mu_: the refusal is written to the user's error log.
void Transport::tell(const Callback& cb, const base::Error& err) const {
  if (refuse_) refuse_(cb, err);
}

// Waiters hold a copy of the signal being fired. The new one is for those who look at the state
// after this change.
void Transport::signalLocked() {
  changed_.Fire();
  changed_ = base::Signal();
}

// The failed request's evidence is recovered beside the connection; once
// none is left, nothing stands against the next delete.
void Transport::settleLocked(const std::string& token) {
  if (!rearm_ || !settle_ || ctx_.IsDone()) return;
  work_([this, token] {
    // Runs without mu_, so lines are still received while evidence is being recovered.
    const bool settled = settle_(ctx_);
    std::lock_guard lock(mu_);
    // Re-arms only if the same request is still the failed one.
    if (settled && token == token_ && failed_ && !ctx_.IsDone()) rearmLocked();
  });
}

// Empties the slot for the next delete. Work still running for the old request finds another token
// and stops, and the signal wakes drain to start the oldest waiting request.
void Transport::rearmLocked() {
  session_ = NewSession();
  token_.clear();
  cb_ = Callback{};
  approved_ = acked_ = ackFailed_ = failed_ = finished_ = false;
  completion_.reset();
  signalLocked();
}

// Denies the request, starts it when the slot and the queue are both empty, or queues it. Without
// rearm_ the connection takes one delete only and denies the rest.
void Transport::request(std::string_view line) {
  Frame frame = ParseFrame(line);
  std::unique_lock lock(mu_);
  if (!frame.ok || !prepare_ || !complete_ || ctx_.IsDone()) {
    // A line with file ID 0 but token 7 is denied under 7, so the helper need not wait for its
    // time to run out. Without a valid token there is nothing to answer.
    if (ValidToken(frame.token)) deny(frame.token);
    return;
  }
  // Counted from the arrival of the line, so time spent in the queue uses up the same limit.
  const steady::time_point deadline = steady::now() + timeout_;
  // A non-empty queue also counts when the slot is free, so a new request cannot overtake those
  // already waiting.
  if (!token_.empty() || !queued_.empty()) {
    bool duplicate = frame.token == token_;
    for (const queued& q : queued_) duplicate = duplicate || q.token == frame.token;
    if (!rearm_ || failed_ || duplicate || queued_.size() >= kQueueLimit) {
      deny(frame.token);
      // A repeated token is the helper's own fault; the user's file is
      // already waiting for its decision under it.
      if (!rearm_ || duplicate) return;
      // Read before the lock is released, since failed_ may change as soon as it is.
      const bool broken = failed_;
      lock.unlock();
      tell(frame.cb, base::Error::New(broken ? kErrConnectionRefuses : kErrQueueFull));
      return;
    }
    queued_.push_back({frame.token, std::move(frame.cb), deadline});
    signalLocked();
    // At most one drain runs. It clears the flag under the same lock under which it finds the
    // queue empty, so a request added just then starts a new one.
    if (!queueRunning_) {
      queueRunning_ = true;
      work_([this] { drain(); });
    }
    return;
  }
  // Gives the callback the session that its completion will be compared under.
  frame.cb.Session = session_;
  token_ = frame.token;
  cb_ = frame.cb;
  // work_ is called with mu_ held and authorize takes mu_ itself, so the work has to run outside
  // this call.
  work_([this, token = frame.token, cb = std::move(frame.cb), deadline] { authorize(token, cb, deadline); });
}

// Runs the preparation within what is left of the deadline, then turns its result into one allow
// or deny, unless the slot has moved on to another token.
void Transport::authorize(std::string token, Callback cb, steady::time_point deadline) {
  const auto left = deadline - steady::now();
  auto [scope, cancel] = base::Context::WithTimeout(ctx_, std::chrono::duration_cast<base::Clock::Duration>(left));
  base::Status decided;
  // The preparation tells the user of its own refusals; these the
  // transport makes without it.
  bool ours = false;
  if (left <= steady::duration::zero() || scope.IsDone()) {
    // The preparation was not called, so nothing was written. Joining ErrNotPrepared lets the
    // connection re-arm at once.
    decided = base::Fail(base::Join({base::Error::New(kErrDeadline), ErrNotPrepared()}));
    ours = true;
  } else {
    // Called without mu_, so further requests can be queued or denied meanwhile.
    decided = prepare_(scope, cb);
  }
  std::unique_lock lock(mu_);
  if (decided && (scope.IsDone() || steady::now() >= deadline)) {
    // A preparation that finished late wrote its evidence: it stays for
    // recovery, and the connection refuses the rest.
    decided = base::Fail(base::Error::New("file deletion prepared after its decision deadline"));
    ours = true;
  }
  cancel();
  if (token != token_) return;  // re-armed meanwhile: nothing of it is live
  if (!decided) {
    // Set for both kinds of failure. The re-arm below clears it again when no evidence was
    // written; otherwise it stays until settle_ succeeds.
    failed_ = true;
    signalLocked();
    deny(token);
    if (rearm_ && base::Is(decided.error(), ErrNotPrepared())) {
      rearmLocked();
    } else {
      settleLocked(token);
    }
    lock.unlock();
    if (ours) tell(cb, decided.error());
    return;
  }
  // Set before the answer is sent and under the same lock, so an acknowledgement that comes back
  // quickly finds the request approved.
  approved_ = true;
  send_("delete-allow\t" + token + "\t1");
}

// Takes a line such as "delete-acked", "7", "0x00000000" for the request now in the slot. Those
// for another token, or before the approval, are dropped.
void Transport::acked(std::string_view line) {
  if (line.size() > kMaxAcked || !LineClean(line)) return;
  const std::vector<std::string_view> f = base::SplitFields(line, '\t');
  if (f.size() != 3 || !ValidToken(f[1])) return;
  std::lock_guard lock(mu_);
  if (f[1] != token_ || !approved_ || failed_ || finished_) return;
  // Compared as text: only this exact spelling is success, and "0x0" would be taken as a failure.
  if (f[2] == "0x00000000") {
    acked_ = true;
    // The completion may have come first, in which case this call starts the finish.
    finishLocked();
  } else {
    log_.Warnf("file deletion acknowledgement failed: %s", std::string(f[2]));
    // The call may have failed only on the helper's side (a reply past its
    // limit) while the filter carried the delete out: its completion is
    // still taken, and proven against the object pinned at the decision.
    ackFailed_ = true;
    // Both flags are set: failed_ refuses further requests, while ackFailed_ still lets the
    // completion through.
    failed_ = true;
    signalLocked();
    finishLocked();
  }
}

void Transport::completed(std::string_view line) {
  Frame frame = ParseFrame(line);
  // The helper removes a file with the local marker on its own and reports
  // it all the same; the working copy's scan publishes that delete.
  if (!frame.ok && LocalCompletion(line)) return;
  // Nothing is answered here, because a completion only reports what has already happened.
  if (!frame.ok || frame.token != "0") {
    log_.Warnf("file deletion completion ignored: the line is malformed: %q", line.substr(0, 512));
    return;
  }
  std::lock_guard lock(mu_);
  // The helper decides the delete of a file whose bytes are all here on its
  // own; only its completion comes.
  if (token_.empty()) return;
  // An ordinary failure shuts the completion out, but a failed acknowledgement does not. A
  // completion that comes after the finish has begun is turned away too.
  if (!approved_ || finished_ || (failed_ && !ackFailed_)) {
    log_.Warnf("file deletion completion ignored for %s: no allowed delete awaits it", frame.cb.NormalizedPath);
    return;
  }
  // The line has no session of its own, so the current one is filled in before the comparison with
  // the allowed callback.
  frame.cb.Session = session_;
  if (!SameObject(frame.cb, cb_)) {
    log_.Warnf("file deletion completion ignored for %s: another item than the allowed %s", frame.cb.NormalizedPath,
               cb_.NormalizedPath);
    return;
  }
  // The first matching completion is kept; a repeat does not replace it.
  if (!completion_) completion_ = std::move(frame.cb);
  finishLocked();
}

// Called from both acked and completed, since the two lines may come in either order. It goes on
// only when both are in.
void Transport::finishLocked() {
  if (!(acked_ || ackFailed_) || !completion_ || finished_ || (failed_ && !ackFailed_) || ctx_.IsDone()) return;
  // Set before the work starts, so a second line cannot start it twice.
  finished_ = true;
  work_([this, done = *completion_, token = token_] {
    base::Status st = complete_(ctx_, done);
    std::lock_guard lock(mu_);
    if (token != token_) return;
    // The slot stays failed until settle_ has dealt with the evidence.
    if (!st) {
      failed_ = true;
      signalLocked();
      settleLocked(token);
    } else if (rearm_ && !ctx_.IsDone()) {
      rearmLocked();
    }
  });
}

// Serves the queue oldest first, until it is empty. Each round refuses the front request, moves it
// into the free slot, or waits for a change.
void Transport::drain() {
  for (;;) {
    base::Signal changed;
    steady::time_point deadline;
    {
      std::unique_lock lock(mu_);
      if (queued_.empty()) {
        queueRunning_ = false;
        return;
      }
      queued& oldest = queued_.front();
      // Looking at the front is enough: deadlines are set under mu_ with one fixed timeout, so no
      // later entry expires before it.
      if (ctx_.IsDone() || failed_ || steady::now() >= oldest.deadline) {
        deny(oldest.token);
        // oldest refers into the queue, so the callback is taken out before the entry is removed.
        const Callback cb = std::move(oldest.cb);
        const bool ended = ctx_.IsDone();
        const bool broken = failed_;
        queued_.pop_front();
        lock.unlock();
        // A connection that ended has nobody waiting on the answer.
        if (!ended) tell(cb, base::Error::New(broken ? kErrConnectionRefuses : kErrDeadline));
        continue;
      }
      if (token_.empty()) {
        queued next = std::move(oldest);
        queued_.pop_front();
        next.cb.Session = session_;
        token_ = next.token;
        cb_ = next.cb;
        // Handed to separate work, so this loop can go on refusing requests whose time runs out
        // during a slow preparation.
        work_([this, next = std::move(next)] { authorize(next.token, next.cb, next.deadline); });
        continue;
      }
      // Copied under the same lock as the check above. A change made between the unlock and the
      // wait fires this very signal, so it is not missed.
      changed = changed_;
      deadline = oldest.deadline;
    }
    const auto left = deadline - steady::now();
    // Wakes at the oldest deadline even if nothing changes, so that request still gets its denial.
    auto [until, cancel] = base::Context::WithTimeout(ctx_, std::chrono::duration_cast<base::Clock::Duration>(left));
    base::IgnoreError(base::Wait(until, {&changed}), "the loop looks at the state again either way");
    cancel();
  }
}

}  // namespace tavrel::anchordelete
