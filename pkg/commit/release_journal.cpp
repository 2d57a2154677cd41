// release_journal.cpp: the one road of every Explorer file release and its recovery.
#include <algorithm>

#include "pkg/base/lexical_path.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

namespace {

bool FileReleasePath(const std::string& p) {
  if (p.empty() || p == "." || p == ".." || p.front() == '/') return false;
  if (p.find_first_of(std::string("\\:\0\r\n\t", 7)) != std::string::npos) return false;
  if (p.rfind("../", 0) == 0) return false;
  return internal::CleanSegments(p);
}

// a equals b or lies below or above it.
bool Related(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return internal::Below(a, b) || internal::Below(b, a);
}

}  // namespace

base::Status Service::WithFileRelease(const base::Context& ctx, const std::string& wc, const std::string& path,
                                      bool recovery, const std::function<base::Status()>& operation,
                                      const std::vector<std::function<base::Status()>>& completions) {
  if (!FileReleasePath(path) || !operation || completions.size() > 1) {
    return base::Fail("invalid file release operation");
  }
  auto leave = runtime::Enter(Pause, ctx, boundRepo(), false);
  if (!leave) return base::Fail(leave.error());
  struct LeaveExit {
    runtime::Leave l;
    ~LeaveExit() { l(); }
  } leave_exit{*leave};
  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return base::Fail(release.error());
  struct ReleaseExit {
    runtime::Release r;
    ~ReleaseExit() { r(); }
  } release_exit{*release};

  auto op = guards().lockOperation();
  TAVREL_TRY(ctx.Err());
  if (guards().remoteWriterBusyLocked(wc)) {
    return base::Fail(ErrLocalStatusBusy());
  }
  if (HasPendingRemoteFileDelete(wc) || HasPendingRemoteTree(wc) || HasPendingFileRelease(wc) != recovery) {
    base::Error refusal = LocalMutationPendingError(wc);
    // A recovery without its journal names the missing release, not a
    // writer of the moment.
    if (recovery && refusal.SameAs(ErrLocalStatusBusy())) refusal = ErrFileReleasePending();
    return base::Fail(refusal);
  }
  if (!recovery) {
    {
      auto lock = staging().lock();
      for (const auto& [rel, item] : staging().itemsLocked()) {
        if (Related(item->Rel, path) || Related(item->OldRel, path)) return base::Fail(ErrLocalStatusBusy());
      }
    }
    auto st = svn::Status(Cli.get(), ctx, wc, {path});
    if (!st) return base::Fail(st.error());
    bool clean = st->size() == 1;
    if (clean) {
      std::string p = st->front().Path;
      std::replace(p.begin(), p.end(), '\\', '/');
      const auto& e = st->front();
      clean = p == path && e.Item == "normal" && (e.Props == "normal" || e.Props == "none") && !e.Conflicted;
    }
    if (!clean) return base::Fail(ErrFileReleaseLocalWork());
  }
  TAVREL_TRY(ctx.Err());
  if (scanner()) {
    TAVREL_TRY(scanner()->FenceFileRelease(ctx, path, operation));
  } else {
    TAVREL_TRY(operation());
  }
  TAVREL_TRY(ctx.Err());
  if (!completions.empty() && completions.front()) TAVREL_TRY(completions.front()());
  // The released file is a placeholder again, so a verified receipt of it
  // proves nothing any more; kept, such receipts would fill the folder up to
  // its limit and then hold every publication and update of the anchor. An
  // unfinished release keeps it until its recovery passes here.
  if (auto st = RetireAnchorIntegrity(wc, {path}); !st) {
    Logger.Warnf("retire download-integrity receipts: %v", st.error());
  }
  return base::Ok();
}

}  // namespace tavrel::commit
