// batch_execute.cpp: a confirmed folder action, run file by file against
// the plan it was confirmed from.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <optional>

#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchors/batch.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/downloadguard/guard.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace at = anchortree;
using namespace std::chrono_literals;

namespace {

constexpr auto kBusyFileWait = 1s;
constexpr size_t kMaxFinalPath = 32768;
// A download goes a chunk of files at a time: their states in one helper
// run, their bytes read from the server in one Subversion run, one status
// run for the working copy at the end. A chunk stays well inside the fetch
// cache's 64 entries; larger files are read alone as any fetch is, and what
// one chunk stages stays bounded.
constexpr size_t kDownloadChunk = 32;
constexpr int64_t kStagedFileBytes = 16LL << 20;
constexpr int64_t kStagedChunkBytes = 64LL << 20;

bool SameState(const anchorbridge::cfapiAnswer& now, const anchorbridge::cfapiAnswer& was) {
  return now.ok == was.ok && now.placeholder == was.placeholder && now.local == was.local &&
         now.partial == was.partial && now.in_sync == was.in_sync && now.usn == was.usn &&
         now.identity == was.identity && now.size && was.size && *now.size == *was.size;
}

bool Stageable(const anchorBatchFile& f) {
  return f.state.ok && f.state.placeholder && f.state.partial && !f.state.local && f.state.size &&
         *f.state.size <= kStagedFileBytes;
}

// The end of the chunk that begins at from.
size_t ChunkEnd(const std::vector<anchorBatchFile>& files, size_t from) {
  int64_t bytes = 0;
  size_t end = from;
  while (end < files.size() && end - from < kDownloadChunk) {
    const int64_t size = Stageable(files[end]) ? *files[end].state.size : 0;
    if (end > from && bytes + size > kStagedChunkBytes) break;
    bytes += size;
    end++;
  }
  return end;
}

bool PreEffectOrMetadataBusy(const base::Error& err) {
  return base::Is(err, ErrAnchorReleasePreEffectBusy()) || base::Is(err, anchorrelease::ErrAnchorReleaseMetadataBusy());
}

// The "path" detail of the coded error in the chain, if any.
std::string FailurePath(const base::Error& err) {
  const errcat::Fault* fault = errcat::Find(err);
  if (fault == nullptr || !fault->Details) return "";
  auto it = fault->Details->find("path");
  return it == fault->Details->end() ? "" : it->second;
}

// The helper program as the kernel names the running image: the final
// path of the opened file, so that what passes the guard is the program
// that will ask for the file.
base::Result<std::string> HelperIdentity(const base::UniqueFd& fd) {
  std::string buf(kMaxFinalPath, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= kMaxFinalPath) {
    return base::Fail("cannot establish explicit download helper identity");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

base::Result<cv1::RepoAnchorBatchResult> anchorBatchAdapter::Execute(const base::Context& ctx,
                                                                     const cv1::RepoAnchorBatchPayload& p) {
  return executeSnapshot(ctx, p, -1, nullptr);
}

base::Result<cv1::RepoAnchorBatchResult> anchorBatchAdapter::executeSnapshot(const base::Context& ctx,
                                                                             const cv1::RepoAnchorBatchPayload& p,
                                                                             int64_t confirmed,
                                                                             const anchorqueue::Snapshot* snapshot) {
  const cv1::RepoAnchorPlanPayload& plan = p.RepoAnchorPlanPayload;
  const bool release = plan.Action == "release";
  std::optional<provisioner::LocalIntentRelease> intent;
  // A direct release holds the local-intent lock for the whole folder; a
  // queued one takes it file by file, so that other work interleaves.
  if (release && snapshot == nullptr) intent = TAVREL_TRY(deps_.manager->enterReleaseIntent());
  const localrepo::Record rec = TAVREL_TRY(record(plan));
  const anchorguard::AnchorReleaseGuards guards =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(deps_.manager->platform(), rec.LocalPath, rec.LocalPath));
  base::Result<anchorBatchSelection> planned = selectionSnapshot(ctx, plan, rec, snapshot);
  if (!planned) {
    if (snapshot != nullptr && base::Is(planned.error(), errAnchorReleaseLocalWork())) {
      return base::Fail(base::Errorf("%w: %w", commit::ErrLocalStatusBusy(), planned.error()));
    }
    return base::Fail(planned.error());
  }
  const anchorBatchSelection& sel = *planned;
  if (!sel.preview.Directory || (snapshot == nullptr && sel.preview.Fingerprint != p.Fingerprint) ||
      (confirmed >= 0 && confirmed != sel.preview.Files)) {
    return base::Fail(ipcserver::ErrAnchorSelectionChanged());
  }
  cv1::RepoAnchorBatchResult result{
      .LocalPath = rec.LocalPath, .Path = plan.Path, .State = "attached", .Total = sel.preview.Files};

  const int64_t total = static_cast<int64_t>(sel.files.size());
  int64_t done = 0;
  std::optional<base::Error> failure;
  if (!release) {
    if (base::Status st = downloadAll(ctx, rec, sel, done); !st) {
      failure = ctx.IsDone() ? ctx.Err().error()
                             : base::Errorf("folder action stopped after %d of %d files: %w", done, total, st.error());
    }
  }
  for (size_t at = 0; release && at < sel.files.size(); at++) {
    if (ctx.IsDone()) {
      failure = ctx.Err().error();
      break;
    }
    if (base::Status st = runFile(ctx, rec, sel.files[at], snapshot, done > 0); !st) {
      failure = base::Errorf("folder action stopped after %d of %d files: %w", done, total, st.error());
      break;
    }
    done++;
    runtime::KillPoint(runtime::kKillBatchFileDone);
  }
  result.Completed = done;
  if (!failure) return result;
  if (done == 0 && base::Is(*failure, ErrAnchorReleasePreEffectBusy())) {
    return base::Fail(base::Errorf("%w: %w", commit::ErrLocalStatusBusy(), *failure));
  }
  deps_.log.Warnf("Explorer folder action interrupted: %v", *failure);
  const ipcserver::AnchorBatchCode code = ipcserver::AnchorBatchFailure(*failure, plan.Action);
  result.State = "partial";
  result.FailureCode = code.code;
  result.FailureKey = code.key;
  result.FailureDetail = anchorqueue::Diagnostic(&*failure);
  result.FailurePath = FailurePath(*failure);
  return result;
}

base::Status anchorBatchAdapter::runFile(const base::Context& ctx, const localrepo::Record& rec,
                                         const anchorBatchFile& file, const anchorqueue::Snapshot* snapshot,
                                         bool waited) {
  TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
  if (snapshot != nullptr) return releaseSnapshotFile(ctx, rec, file.rel, waited);
  TAVREL_TRY(checkFile(ctx, rec, file));
  if (file.state.partial) return base::Ok();
  return deps_.manager->releaseFileHeld(ctx, file.rel, rec);
}

base::Status anchorBatchAdapter::checkFile(const base::Context& ctx, const localrepo::Record& rec,
                                           const anchorBatchFile& file) {
  const anchorbridge::cfapiAnswer now =
      TAVREL_TRY(deps_.manager->call(ctx, "", {"file-state", "--root", rec.LocalPath, "--rel", file.rel}));
  if (!SameState(now, file.state)) return base::Fail("selected file changed before folder action");
  return base::Ok();
}

base::Status anchorBatchAdapter::downloadAll(const base::Context& ctx, const localrepo::Record& rec,
                                             const anchorBatchSelection& sel, int64_t& done) {
  struct chunk {
    std::shared_ptr<void> claimed;
    std::vector<downloadedFile> settled;
    base::Status fetched = base::Ok();
  };
  auto fetch = [&](const base::Context& c, size_t from, size_t end) {
    chunk got;
    std::vector<std::string> paths;
    for (size_t i = from; i < end; i++) paths.push_back(sel.files[i].rel);
    // The chunk is proven and adopted together below, not by the session
    // file by file as each transfer ends.
    got.claimed = deps_.manager->claimAdoptions(rec, std::move(paths));
    got.fetched = downloadChunk(c, rec, std::span(sel.files).subspan(from, end - from), sel.revision, got.settled);
    if (got.fetched) runtime::KillPoint(runtime::kKillBatchChunkFetched);
    // Proven while the chunk before is adopted; adopted only after it.
    if (got.fetched) deps_.manager->proveAhead(c, got.settled, rec);
    return got;
  };
  if (sel.files.empty()) return base::Ok();
  size_t end = ChunkEnd(sel.files, 0);
  chunk current = fetch(ctx, 0, end);
  for (;;) {
    const size_t from = end;
    if (current.fetched && from < sel.files.size()) end = ChunkEnd(sel.files, from);
    // The next chunk's bytes come and are proven while this one is adopted;
    // it is adopted only after this one, so nothing is adopted past a
    // failure.
    auto [fetching, stopFetching] = base::Context::WithCancel(ctx);
    base::ScopeExit stopped([&] { stopFetching(); });
    std::optional<chunk> following;
    base::Status waited = base::Ok();
    runtime::ForEachSideBySide("anchor.download-chunk", end > from ? 2 : 1, 2, [&](size_t i) {
      if (i == 1) {
        following = fetch(fetching, from, end);
        return;
      }
      // The files adopted before a failure are waited for and counted.
      waited = deps_.manager->waitAllDownloaded(ctx, current.settled, rec);
      if (!waited) stopFetching();
    });
    if (waited) done += static_cast<int64_t>(current.settled.size());
    TAVREL_TRY(current.fetched);
    TAVREL_TRY(waited);
    if (!following) return base::Ok();
    current = std::move(*following);
  }
}

base::Status anchorBatchAdapter::downloadChunk(const base::Context& ctx, const localrepo::Record& rec,
                                               std::span<const anchorBatchFile> chunk, int64_t revision,
                                               std::vector<downloadedFile>& settled) {
  TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
  TAVREL_TRY(checkFiles(ctx, rec, chunk));
  std::vector<anchorManager::bulkFile> wanted;
  for (const anchorBatchFile& file : chunk) {
    if (Stageable(file))
      wanted.push_back({.path = file.rel, .revision = TAVREL_TRY(pinnedRevision(rec, file, revision))});
  }
  // Only a shortcut: what it could not read, each file's fetch reads.
  std::shared_ptr<void> staged;
  if (!wanted.empty()) {
    base::Result<std::shared_ptr<void>> got = deps_.manager->stageBulk(ctx, rec, wanted);
    if (got) {
      staged = std::move(*got);
    } else {
      deps_.log.Debugf("Explorer folder download reads file by file: %v", got.error());
    }
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
  std::vector<std::string> hydrated;
  base::Status st = download(ctx, rec, chunk, revision, hydrated);
  for (size_t i = 0; i < hydrated.size(); i++) runtime::KillPoint(runtime::kKillBatchFileDone);
  // What was hydrated before a failure is still settled and counted.
  TAVREL_TRY(deps_.manager->finishAllDownloaded(ctx, hydrated, rec, &settled));
  return st;
}

base::Status anchorBatchAdapter::checkFiles(const base::Context& ctx, const localrepo::Record& rec,
                                            std::span<const anchorBatchFile> chunk) {
  std::vector<std::string> paths;
  for (const anchorBatchFile& file : chunk) paths.push_back(file.rel);
  const std::vector<anchorbridge::cfapiAnswer> now =
      TAVREL_TRY(fileStates(ctx, rec.LocalPath, paths, "selected file changed before folder action"));
  if (now.size() != chunk.size()) return base::Fail("selected file changed before folder action");
  for (size_t i = 0; i < chunk.size(); i++) {
    if (!SameState(now[i], chunk[i].state)) return base::Fail("selected file changed before folder action");
  }
  return base::Ok();
}

base::Result<int64_t> anchorBatchAdapter::pinnedRevision(const localrepo::Record& rec, const anchorBatchFile& file,
                                                         int64_t revision) {
  // A placeholder is read at the revision it is bound to; for one seeded
  // with its plain path that is the anchor's seed revision.
  const at::ParsedAnchorIdentity parsed = at::ParseAnchorRemoteIdentity(file.state.identity);
  int64_t pinned = parsed.ok ? parsed.revision : 0;
  if (pinned <= 0) pinned = TAVREL_TRY(anchorseed::readAnchorSeedRevision(rec.LocalPath));
  if (pinned <= 0) pinned = revision;
  return pinned;
}

base::Status anchorBatchAdapter::download(const base::Context& ctx, const localrepo::Record& rec,
                                          std::span<const anchorBatchFile> chunk, int64_t revision,
                                          std::vector<std::string>& hydrated) {
  if (commit::HasPendingLocalMutation(rec.LocalPath))
    return base::Fail(commit::LocalMutationPendingError(rec.LocalPath));
  std::optional<anchorConnection> live = deps_.manager->connection(rec.ServerID, rec.RepoID);
  if (!live || !live->bridge || live->ctx.IsDone()) return base::Fail(ipcserver::ErrDepthUnavailable());
  // The download ends with the run or with the connection.
  auto [dctx, cancel] = base::Context::WithCancel(ctx);
  const base::Subscription ended = live->ctx.Done().OnFire([cancel] { cancel(); });
  base::ScopeExit stop([&] { cancel(); });

  const int fd = ::open(deps_.helper.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", deps_.helper.string(), errno));
  const base::UniqueFd helper(fd);
  const std::string process = TAVREL_TRY(HelperIdentity(helper));
  // Each file's fetch is let through for this helper at its own revision
  // and size, for as long as the chunk's hydration runs.
  std::vector<downloadguard::releaseFunc> approvals;
  base::ScopeExit withdrawn([&] {
    for (const downloadguard::releaseFunc& approval : approvals) {
      if (approval) approval();
    }
  });
  std::vector<std::string> paths;
  for (const anchorBatchFile& file : chunk) {
    const int64_t pinned = TAVREL_TRY(pinnedRevision(rec, file, revision));
    approvals.push_back(TAVREL_TRY(downloadguard::authorizePinned(live->bridge->guard.get(), process,
                                                                  file.state.identity, pinned, *file.state.size)));
    paths.push_back(file.rel);
  }
  const std::vector<anchorbridge::cfapiAnswer> answers = TAVREL_TRY(deps_.manager->hydrateFiles(dctx, paths, rec));
  // Each file fails alone; what came whole is settled whatever failed.
  std::optional<base::Error> failed;
  for (size_t i = 0; i < answers.size(); i++) {
    if (answers[i].ok) {
      hydrated.push_back(paths[i]);
    } else if (!failed) {
      failed =
          base::Error::New(base::Sprintf("Explorer download refused: %s (%s)", answers[i].error, answers[i].hresult));
    }
  }
  if (failed) return base::Fail(*failed);
  return base::Ok();
}

base::Status anchorBatchAdapter::releaseSnapshotFile(const base::Context& ctx, const localrepo::Record& rec,
                                                     const std::string& rel, bool wait) {
  for (;;) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
    base::Result<anchorbridge::cfapiAnswer> s =
        deps_.manager->call(ctx, "", {"file-state", "--root", rec.LocalPath, "--rel", rel});
    base::Status attempt = base::Ok();
    if (!s) {
      attempt = base::Fail(s.error());
    } else if (s->ok && s->placeholder && s->partial && !s->local &&
               at::ParseAnchorRemoteIdentity(s->identity).path == rel) {
      return base::Ok();
    } else if (s->ok && s->placeholder && s->local && !s->partial && !s->in_sync) {
      attempt = base::Fail(base::Errorf("%w: local changes await publication", ErrAnchorReleasePreEffectBusy()));
    } else {
      attempt = deps_.manager->releaseFile(ctx, rel, rec);
    }
    if (attempt || !PreEffectOrMetadataBusy(attempt.error())) return attempt;
    if (!wait) {
      return base::Fail(base::Errorf("%w: %v", ErrAnchorReleasePreEffectBusy(), attempt.error().Message()));
    }
    TAVREL_TRY(ctx.Sleep(kBusyFileWait));
  }
}

}  // namespace tavrel::anchors
