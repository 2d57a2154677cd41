// wc_recovery.cpp: the working-copy recovery marker and the recovery that clears it.
#include "pkg/commit/wc_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/svn.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

// Keeps the on-disk marker of an unfinished update in step with the host's recovery flag and the
// status hook, and runs the steps that end that state. RecoverWorkingCopy takes the operation lock
// and hands over to RecoverWorkingCopyLocked, which first retries a stored decision, then records
// "running", cleans up, updates, completes the projection and finishes. A failure after "running"
// was recorded passes through exitWith, which rewrites the marker with the phase that fits the
// error. The readers treat a marker they cannot fully accept as no marker.
fs::path MarkerPath(const std::string& root) { return StateDir(root) / kWorkingCopyRecoveryMarker; }

// Keeps the recovery's own error first and adds a failure to record it, so neither hides the
// other.
base::Error JoinReport(const base::Error& err, const base::Status& report) {
  if (report) return err;
  return base::Join({err, report.error()});
}

// The first bytes of the marker, at most the cap; the file is not followed
// through a link.
base::Result<std::string> ReadMarkerHead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  base::UniqueFd owned(fd);
  std::string out;
  char buf[16 * 1024];
  while (out.size() < kMaxRecoveryMarkerBytes) {
    // Shrinks the last read so that the result never passes the cap: with 260000 of 262144 bytes
    // read, only 2144 more are asked for.
    const size_t want = std::min(sizeof buf, kMaxRecoveryMarkerBytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

base::json::Value ToJSON(const WorkingCopyRecoveryStatus& s) {
  base::json::Value v = base::json::Value::object();
  v["phase"] = s.Phase;
  if (!s.Detail.empty()) v["detail"] = s.Detail;
  // Zero and empty members can be left out because readRecoveryMarker takes a missing key as zero
  // or empty.
  if (s.Revision != 0) v["revision"] = s.Revision;
  if (s.RetainedTotal != 0) v["retained_total"] = s.RetainedTotal;
  if (!s.Retained.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const auto& f : s.Retained) {
      base::json::Value e = base::json::Value::object();
      e["path"] = f.Path;
      e["reason"] = f.Reason;
      list.push_back(std::move(e));
    }
    v["retained"] = std::move(list);
  }
  return v;
}

std::string EncodeRecoveryMarker(const std::string& root, const WorkingCopyRecoveryStatus& status) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = kWorkingCopyRecoverySchema;
  v["root"] = root;
  const base::json::Value fields = ToJSON(status);
  // Copied after schema and root so that those two stay in front; the tests compare the marker's
  // text.
  for (auto it = fields.begin(); it != fields.end(); ++it) v[it.key()] = it.value();
  return base::json::Encode(v);
}

bool IsWorkingCopyRecoveryWaiting(const base::Error& err) {
  return base::As<client::ProjectionConflictError>(err) != nullptr || base::Is(err, ErrWorkingCopyRecoveryPending()) ||
         base::Is(err, ErrLocalStatusBusy()) || base::Is(err, client::ErrPullPaused());
}

std::optional<WorkingCopyRecoveryStatus> readRetainedDecision(const std::string& root) {
  auto s = readRecoveryMarker(root);
  // Tests the total, not the list, which may be shorter: 300 retained files are stored with 256
  // entries.
  if (!s || s->Phase != "decision_required" || s->RetainedTotal <= 0) return std::nullopt;
  return s;
}

std::optional<WorkingCopyRecoveryStatus> readRecoveryMarker(const std::string& root) {
  // A marker longer than the cap arrives cut off. If the cut falls inside the JSON value, decoding
  // fails and the marker counts as none.
  auto head = ReadMarkerHead(MarkerPath(root));
  if (!head) return std::nullopt;
  // One value is read, as a streaming decoder would: what follows it within
  // the cap does not matter.
  auto decoded = base::json::Decode(*head, {.max_bytes = kMaxRecoveryMarkerBytes, .allow_trailing = true});
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const base::json::Value& v = *decoded;
  // Separates a missing key, which gives an empty string, from a value of the wrong type, which
  // gives nullopt and discards the whole marker.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<int64_t> {
    auto it = v.find(key);
    if (it == v.end()) return int64_t{0};
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto schema = text("schema");
  auto stored_root = text("root");
  auto phase = text("phase");
  auto detail = text("detail");
  auto revision = number("revision");
  auto total = number("retained_total");
  if (!schema || !stored_root || !phase || !detail || !revision || !total) return std::nullopt;
  // A missing schema got this far as an empty string and is refused here. The root check keeps a
  // marker from a moved or copied folder from being applied to this one.
  if (*schema != kWorkingCopyRecoverySchema || *stored_root != root) return std::nullopt;
  WorkingCopyRecoveryStatus s;
  s.Phase = *phase;
  s.Detail = *detail;
  s.Revision = *revision;
  s.RetainedTotal = *total;
  if (auto it = v.find("retained"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (!e.is_object()) return std::nullopt;
      client::ProjectionConflict f;
      auto p = e.find("path");
      auto r = e.find("reason");
      if (p != e.end()) {
        if (!p->is_string()) return std::nullopt;
        f.Path = p->get<std::string>();
      }
      if (r != e.end()) {
        if (!r->is_string()) return std::nullopt;
        f.Reason = r->get<std::string>();
      }
      s.Retained.push_back(std::move(f));
    }
  }
  return s;
}

WorkingCopyRecovery::WorkingCopyRecovery(std::shared_ptr<RecoveryHost> host, StatusHook hook)
    : host_(std::move(host)), hook_(std::move(hook)) {}

void WorkingCopyRecovery::report(const std::optional<WorkingCopyRecoveryStatus>& status) {
  if (hook_) hook_(status);
}

void WorkingCopyRecovery::DeferWorkingCopyRecovery() {
  host_->SetRecoveryRequired(true);
  report(WorkingCopyRecoveryStatus{.Phase = "waiting"});
}

base::Status WorkingCopyRecovery::SetWorkingCopyRecovery(const std::string& root, const std::string& phase,
                                                         const std::optional<base::Error>& cause) {
  // Set before the write, so the recovery stays required even when the marker cannot be stored.
  host_->SetRecoveryRequired(true);
  WorkingCopyRecoveryStatus status{.Phase = phase};
  if (cause) status.Detail = cause->Message();
  // A projection conflict overrides the phase passed in: phaseFor answers "waiting" for it, yet
  // the marker says "decision_required".
  if (const auto* pc = cause ? base::As<client::ProjectionConflictError>(*cause) : nullptr) {
    status.Phase = "decision_required";
    status.Detail.clear();
    status.Revision = pc->Revision;
    status.RetainedTotal = static_cast<int64_t>(pc->Files.size());
    // Only the list is capped. For 300 files RetainedTotal stays 300 while Retained takes the
    // first 256.
    const size_t n = std::min(pc->Files.size(), kMaxRetainedListed);
    status.Retained.assign(pc->Files.begin(), pc->Files.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Written before it is reported, so the hook is not told of a phase that failed to reach the
  // disk.
  base::Status written = atomicWriteStringInExistingDir(MarkerPath(root), EncodeRecoveryMarker(root, status));
  if (!written) {
    report(WorkingCopyRecoveryStatus{.Phase = "blocked",
                                     .Detail = "persist local recovery: " + written.error().Message()});
    return written;
  }
  report(status);
  return base::Ok();
}

base::Status WorkingCopyRecovery::FinishWorkingCopyRecovery(const std::string& root) {
  const fs::path marker = MarkerPath(root);
  // A missing marker is an error as well. The flag is cleared only after the removal, so a failure
  // here leaves the recovery required.
  if (::unlink(marker.c_str()) != 0) return base::Fail(base::ErrnoError("remove", marker.string(), errno));
  host_->SetRecoveryRequired(false);
  report(std::nullopt);
  return base::Ok();
}

std::string WorkingCopyRecovery::phaseFor(const base::Context& ctx, const base::Error& err) {
  // An ended context gives "waiting" whatever the error says, since the step was cut short rather
  // than refused.
  if (ctx.IsDone() || IsWorkingCopyRecoveryWaiting(err) || client::IsNetworkError(err)) return "waiting";
  return "blocked";
}

base::Error WorkingCopyRecovery::exitWith(const base::Context& ctx, const std::string& root, const base::Error& err) {
  return JoinReport(err, SetWorkingCopyRecovery(root, phaseFor(ctx, err), err));
}

base::Result<std::string> WorkingCopyRecovery::RecoverWorkingCopy(const base::Context& ctx, const std::string& root) {
  std::string out;
  TAVREL_TRY(host_->WithOperationLock([&]() -> base::Status {
    // The lock's callback returns only a status, so the output leaves through the captured string.
    // The inner TAVREL_TRY returns from the lambda, the outer one from the method.
    out = TAVREL_TRY(RecoverWorkingCopyLocked(ctx, root));
    return base::Ok();
  }));
  return out;
}

base::Result<std::string> WorkingCopyRecovery::RecoverWorkingCopyLocked(const base::Context& ctx,
                                                                        const std::string& root) {
  // The commit transaction or the local journal is settled first: an update
  // now could pull over what they still have to prove.
  if (HasUnresolvedCommit(root) || HasPendingLocalTransaction(root)) {
    return base::Fail(ErrWorkingCopyRecoveryPending());
  }
  client::Client* cli = host_->Client();
  auto* completer = client::Offering(cli, client::Operation::kCompleteProjection);
  auto complete = [&]() -> base::Status {
    // A client without this operation has no projection to complete, which counts as success.
    if (!completer) return base::Ok();
    return completer->CompleteWorkingCopyProjection(ctx, root);
  };

  // Must come before "running" is written, because that rewrites the marker and would lose the
  // retained files. While the projection cannot be completed, the method leaves inside this block.
  if (auto stored = readRetainedDecision(root); stored && completer) {
    if (auto st = complete(); !st) {
      const base::Error err = st.error();
      if (base::As<client::ProjectionConflictError>(err)) {
        // The new conflict replaces the stored one, since the files waiting for a decision may
        // have changed.
        return base::Fail(JoinReport(err, SetWorkingCopyRecovery(root, "decision_required", err)));
      }
      // The marker keeps the decision; only the live state says why this
      // attempt did not get past it.
      WorkingCopyRecoveryStatus shown = *stored;
      shown.Phase = phaseFor(ctx, err);
      shown.Detail = err.Message();
      host_->SetRecoveryRequired(true);
      report(shown);
      return base::Fail(err);
    }
  }

  // From here a stop leaves "running" on disk for the next start, and FinishWorkingCopyRecovery
  // has a marker to remove. A failed write is returned directly, as SetWorkingCopyRecovery has
  // already reported it as "blocked".
  TAVREL_TRY(SetWorkingCopyRecovery(root, "running", std::nullopt));
  auto fail = [&](const base::Error& err) -> base::Result<std::string> { return base::Fail(exitWith(ctx, root, err)); };

  // Tested only now, so that a missing client is recorded in the marker like other failures.
  if (!cli) return fail(svn::ErrUnsupported());
  // Comes before the status and the update because an interrupted SVN operation can leave locks
  // that stop both.
  if (auto cleaned = cli->Cleanup(ctx, root); !cleaned) return fail(cleaned.error());
  auto status = svn::Status(cli, ctx, root, {});
  if (!status) return fail(status.error());

  if (BlocksUpdate(root, *status)) {
    // The removals are published first; updating now would bring the files
    // back. Nothing is left to recover until then.
    if (auto st = complete(); !st) return fail(st.error());
    if (auto st = FinishWorkingCopyRecovery(root); !st) return fail(st.error());
    // Returned without fail(), which would write the marker again right after it was removed.
    return base::Fail(ErrWorkingCopyRecoveryPending());
  }

  auto out = cli->Update(ctx, root);
  if (!out) return fail(out.error());
  host_->ReconcileUpdateConflicts(ctx, root, *out);
  if (auto st = complete(); !st) return fail(st.error());
  // The context may have ended during the steps above although they answered success. The marker
  // then stays, as "waiting", instead of being removed.
  if (auto st = ctx.Err(); !st) return fail(st.error());
  if (auto st = FinishWorkingCopyRecovery(root); !st) return fail(st.error());
  return *out;
}

base::Result<std::string> WorkingCopyRecovery::ReceiveWorkingCopy(const base::Context& ctx, const std::string& root) {
  // Both signs are needed: a deferred recovery has only the flag, and after a restart only the
  // marker is left.
  if (host_->RecoveryRequired() || HasPendingWorkingCopyRecovery(root)) return RecoverWorkingCopy(ctx, root);
  std::string out;
  TAVREL_TRY(host_->GuardedWrite(ctx, root, [&]() -> base::Status {
    client::Client* cli = host_->Client();
    if (!cli) return base::Fail(svn::ErrUnsupported());
    auto updated = cli->Update(ctx, root);
    if (updated) {
      out = std::move(*updated);
      return base::Ok();
    }
    if (base::Is(updated.error(), client::ErrPullPaused())) {
      // Only a pause leaves a marker here; other errors are just returned. No cause is passed, so
      // the marker holds the phase without a detail. If it cannot be written, that error is
      // returned in place of the pause.
      TAVREL_TRY(SetWorkingCopyRecovery(root, "waiting", std::nullopt));
    }
    return base::Fail(updated.error());
  }));
  return out;
}

}  // namespace tavrel::commit
