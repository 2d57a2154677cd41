// restore.cpp: start-up restore, depth changes and adoption of downloaded files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

std::string CachePathOf(const std::string& wc) {
  return (fs::path(wc) / ".tavrel" / "commit_cache" / "cache.json").string();
}

base::Status QueryDir(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Sprintf("%s is not a directory", dir.string()));
  return base::Ok();
}

}  // namespace

bool Service::restoreStartup(const base::Context& ctx, const std::string& wc) {
  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return false;
  setCachePath(CachePathOf(wc));
  const fs::path dir = fs::path(cachePath()).parent_path();
  base::Status usable = QueryDir(dir);
  if (!RequireSVNMetadata && !usable) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    usable = ec ? base::Status(base::Fail(base::ErrnoError("mkdir", dir.string(), ec.value()))) : base::Ok();
  }
  if (!usable) {
    Logger.Warnf("commit cache dir: %v — cache disabled", usable.error());
    setCachePath("");
  } else {
    staging().loadCache();
  }
  base::IgnoreError(recoverCommit(ctx, wc), "an unsettled commit record keeps publication held until it settles");
  {
    auto op = guards().lockOperation();
    if (auto st = RemoveRestoredForDeletion(wc, Logger); !st) {
      Logger.Warnf("folders restored for their deletion not removed: %v", st.error());
    }
    if (auto st = staging().stageMissingVersioned(ctx, wc); !st) {
      Logger.Warnf("missing versioned paths not staged: %v", st.error());
    }
    commitRecoveryRequiredLocked();
  }
  // A working copy seen for the first time records its shout baseline
  // before any update, so a shout the first update brings is announced.
  if (tasks()) {
    tasks()->ReconcileShouts(ctx, wc);
  } else {
    catchUpShouts(ctx, wc);
  }
  (*release)();
  return true;
}

void Service::collectOnly(const base::Context& ctx, const std::string& wc, watcher::EventQueue& events) {
  setCachePath(CachePathOf(wc));
  if (auto st = QueryDir(fs::path(cachePath()).parent_path()); !st) {
    setCachePath("");
    runtime::FinalizationError(ctx, st.error());
  } else {
    staging().loadCache();
  }
  const base::Context never = base::Context::Background(clock());
  for (;;) {
    auto got = events.Receive(never);
    if (!got || !*got) break;
    staging().acceptEvents(never, {std::move(**got)}, events.Size() > 0);
  }
  staging().flushIntake();
  runtime::FinalizationError(ctx, staging().saveCacheChecked());
}

base::Status Service::SetDepth(const base::Context& ctx, const std::string& wc, const std::string& rel,
                               const std::string& depth) {
  if (!svn::CanSetDepth(Cli.get())) return base::Fail("SVN client cannot change working copy depth");
  return WithWorkingCopyWrite(ctx, wc, [&] { return svn::UpdateSetDepth(Cli.get(), ctx, wc, rel, depth); });
}

base::Status Service::AdoptPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                int64_t revision) {
  if (!SafeIntentPath(rel) || revision <= 0) return base::Fail("invalid anchor adoption path or revision");
  if (!svn::CanAdoptPath(Cli.get())) return base::Fail("SVN client cannot adopt a path into the working copy");
  return WithWorkingCopyWrite(ctx, wc, [&]() -> base::Status {
    const std::string abs = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", abs, errno));
    if (!S_ISREG(st.st_mode) || winlayer::RecallsOnRead(abs)) {
      return base::Fail("anchor adoption requires a fully resident regular file");
    }
    if (Anchor) {
      // Only bytes proven to be the repository's at this revision join the
      // working copy.
      base::Result<AnchorIntegrityRecord> receipt = ReadAnchorIntegrity(wc, rel);
      if (!receipt || receipt->phase != kIntegrityPhaseVerified || receipt->url != RepoURL ||
          receipt->revision != revision) {
        return base::Fail(AnchorIntegrityError(rel, base::Error::New("initial delivery has no verified receipt")));
      }
    }
    auto entries = svn::Status(Cli.get(), ctx, wc, {rel});
    if (!entries) return base::Fail(entries.error());
    bool unversioned = false;
    for (const svn::StatusEntry& e : *entries) {
      std::string p = e.Path;
      std::replace(p.begin(), p.end(), '\\', '/');
      if (!p.empty() && p.front() == '/') {
        const std::string prefix = wc + "/";
        if (p.starts_with(prefix)) p = p.substr(prefix.size());
      }
      if (p != rel) continue;
      const std::string& item = e.Item;
      if (item == "normal" || item == "modified" || item == "replaced" || item == "conflicted") return base::Ok();
      if (item == "added" || item == "deleted" || item == "missing" || item == "incomplete" || item == "obstructed") {
        return base::Fail("anchor adoption cannot replace scheduled or obstructed local work");
      }
      if (item == "unversioned") unversioned = true;
    }
    if (unversioned) return svn::UpdateAdoptPath(Cli.get(), ctx, wc, rel, revision);
    return base::Fail("anchor adoption requires an unversioned file or a confirmed tracked path");
  });
}

}  // namespace tavrel::commit
