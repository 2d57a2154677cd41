// update_conflicts.cpp: update conflicts settled with the server's version, local versions kept aside.
#include "pkg/commit/update_conflicts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/commit/intent_paths.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/update_poller.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

using internal::Slashes;

std::mutex& syncObserverMu() {
  static std::mutex mu;
  return mu;
}

testing::SyncObserver& syncObserver() {
  static testing::SyncObserver fn;
  return fn;
}

void observeSync(const std::string& path) {
  std::lock_guard lock(syncObserverMu());
  if (syncObserver()) syncObserver()(path);
}

base::Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Fail(base::ErrnoError("fsync", path, errno));
  observeSync(path);
  return base::Ok();
}

base::Status syncFolder(const fs::path& dir) {
  TAVREL_TRY(base::SyncDir(dir));
  observeSync(dir.string());
  return base::Ok();
}

// Copies src into dst and flushes it; the close error joins a copy error.
base::Status copyConflictContents(int dst, int src, const std::string& dst_path) {
  base::Status st = base::Ok();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = base::Fail(base::ErrnoError("read", dst_path, errno));
      break;
    }
    if (n == 0) break;
    if (st = base::WriteAll(dst, std::string_view(buf, static_cast<size_t>(n)), dst_path); !st) break;
  }
  if (st) st = syncFile(dst, dst_path);
  if (::close(dst) != 0 && st) st = base::Fail(base::ErrnoError("close", dst_path, errno));
  return st;
}

base::Result<int> CreateExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
}

// The working file may be a versioned link: its content is its target's.
bool sameFileContents(const std::string& a, const std::string& b) {
  auto x = base::ReadFileLimited(a, size_t{1} << 40, base::FileLinks::kFollow);
  auto y = base::ReadFileLimited(b, size_t{1} << 40, base::FileLinks::kFollow);
  return x && y && *x == *y;
}

void removeConflictCopy(const std::string& pass, const std::string& rel) {
  const fs::path copy = fs::path(pass) / rel;
  ::unlink(copy.c_str());
  ::unlink((copy.string() + ".meta").c_str());
  const std::string prefix = fs::path(pass).string();
  for (fs::path dir = copy.parent_path(); dir.string().rfind(prefix, 0) == 0; dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
    if (dir.string() == prefix) break;
  }
  ::rmdir(fs::path(pass).parent_path().c_str());
}

}  // namespace

std::string conflictStamp(int year, int month, int day, int hour, int minute) {
  return base::Sprintf("%04d.%02d.%02d@%02d.%02d", year, month, day, hour, minute);
}

namespace {

// Creates the missing folders of dir one level at a time (0755) and gives the
// levels it made, outermost first, so that each can be synced with its parent.
base::Result<std::vector<fs::path>> makeFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("mkdir", d.string(), ENOTDIR));
      break;
    }
    if (errno != ENOENT) return base::Fail(base::ErrnoError("stat", d.string(), errno));
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  std::vector<fs::path> made;
  for (const fs::path& d : missing) {
    if (::mkdir(d.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::Errorf("create conflict folder: %w", base::ErrnoError("mkdir", d.string(), errno)));
    }
    made.push_back(d);
  }
  return made;
}

// Writes one record file exclusively, flushed to disk.
base::Status writeRecord(const std::string& path, const base::json::Value& meta) {
  auto fd = CreateExclusive(path);
  if (!fd) return base::Fail(fd.error());
  base::Status st = base::WriteAll(*fd, base::json::Encode(meta, {.indent = 2}), path);
  if (st) st = syncFile(*fd, path);
  if (::close(*fd) != 0 && st) st = base::Fail(base::ErrnoError("close", path, errno));
  return st;
}

// Saves source as pass/rel + suffix with its record (saved_as names the copy
// below the pass folder). Before it returns successfully, the copy, its record
// and every folder entry they needed are on disk: the copy's folder, each
// folder level made here and the folder holding it. The caller overwrites the
// working file next, and after a crash the copy must still be there.
base::Status saveCopyAs(const std::string& source, const std::string& rel, const std::string& saved_as,
                        const std::string& pass, const std::string& stamp, const char* type) {
  const std::string copy = (fs::path(pass) / saved_as).string();
  const fs::path folder = fs::path(copy).parent_path();
  auto made = makeFolders(folder);
  if (!made) return base::Fail(made.error());
  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return base::Fail(base::ErrnoError("open", source, errno));
  base::UniqueFd src_fd(src);
  int64_t size = 0;
  if (struct stat st; ::fstat(src, &st) == 0) size = st.st_size;
  auto dst = CreateExclusive(copy);
  if (!dst) return base::Fail(dst.error());
  if (auto st = copyConflictContents(*dst, src, copy); !st) {
    ::unlink(copy.c_str());
    return st;
  }
  base::json::Value meta = base::json::Value::object();
  meta["orig_rel"] = rel;
  meta["saved_as"] = saved_as;
  meta["timestamp"] = stamp;
  meta["size"] = size;
  meta["type"] = type;
  TAVREL_TRY(writeRecord(copy + ".meta", meta));
  std::set<fs::path> synced;
  auto once = [&](const fs::path& d) -> base::Status {
    if (!synced.insert(d).second) return base::Ok();
    return syncFolder(d);
  };
  TAVREL_TRY(once(folder));
  // Innermost first: a level is only reachable once its parent's entry is.
  for (auto it = made->rbegin(); it != made->rend(); ++it) {
    TAVREL_TRY(once(*it));
    TAVREL_TRY(once(it->parent_path()));
  }
  return base::Ok();
}

base::Status saveCopy(const std::string& source, const std::string& rel, const std::string& pass,
                      const std::string& stamp, const std::string& suffix, const char* type) {
  return saveCopyAs(source, rel, Slashes(rel) + suffix, pass, stamp, type);
}

// rel with " (n)" before the extension of its last segment: the name of the
// n-th copy of one file in one pass folder.
std::string numberedCopyName(const std::string& rel, int n) {
  const size_t slash = rel.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = rel.rfind('.');
  if (dot == std::string::npos || dot <= base) dot = rel.size();
  return rel.substr(0, dot) + base::Sprintf(" (%d)", n) + rel.substr(dot);
}

// Two passes within one minute share one folder, and a file that conflicts
// in both found its copy's name taken: the conflict was left standing, and
// every later commit was refused for it until a restart. A later copy takes
// the next free numbered name beside the first. Answers the name saved as,
// below the pass folder.
base::Result<std::string> saveCopyFree(const std::string& source, const std::string& rel, const std::string& pass,
                                       const std::string& stamp, const std::string& suffix, const char* type) {
  constexpr int kMaxCopies = 1000;
  base::Status last = base::Ok();
  for (int n = 1; n <= kMaxCopies; ++n) {
    const std::string saved_as = (n == 1 ? Slashes(rel) : numberedCopyName(Slashes(rel), n)) + suffix;
    const fs::path copy = fs::path(pass) / saved_as;
    struct stat st;
    if (::lstat(copy.c_str(), &st) == 0 || ::lstat((copy.string() + ".meta").c_str(), &st) == 0) continue;
    last = saveCopyAs(source, rel, saved_as, pass, stamp, type);
    if (last) return saved_as;
    if (!base::IsExist(last.error())) return base::Fail(last.error());
  }
  return base::Fail(last ? base::Error(base::ErrnoError("open", (fs::path(pass) / rel).string(), EEXIST))
                         : last.error());
}

}  // namespace

namespace testing {

void SetConflictSyncObserverForTesting(SyncObserver fn) {
  std::lock_guard lock(syncObserverMu());
  syncObserver() = std::move(fn);
}

}  // namespace testing

base::Status saveConflictCopy(const std::string& source, const std::string& rel, const std::string& pass,
                              const std::string& stamp) {
  return saveCopy(source, rel, pass, stamp, "", "lokalne");
}

std::vector<std::string> parseConflicts(const std::string& output) {
  if (auto [paths, ok] = client::UpdateConflicts(output); ok) return paths;
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line(output.data() + start, (end == std::string::npos ? output.size() : end) - start);
    start = end == std::string::npos ? output.size() + 1 : end + 1;
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    line.remove_prefix(b);
    if (line.size() < 2 || line[0] != 'C' || (line[1] != ' ' && line[1] != '\t')) continue;
    std::string name = internal::TrimSet(line.substr(1));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

namespace {

struct Pass {
  Service& s;
  const base::Context& ctx;
  const std::string& wc;
  std::string stamp;
  std::string pass;
  // Also keep the working file (standing conflicts).
  bool keepWorking = false;
  int saved = 0;
  int identical = 0;

  bool revertAddedOverAdded(const std::string& p) {
    auto* rv = client::Offering(s.Cli.get(), client::Operation::kRevert);
    if (!rv) return false;
    auto one = [&]() -> std::optional<client::StatusEntry> {
      auto st = s.Cli->Status(ctx, wc, {p});
      if (!st || st->size() != 1) return std::nullopt;
      return st->front();
    };
    auto before = one();
    if (!before || !before->Conflicted || before->Item != "replaced") return false;
    auto out = rv->Revert(ctx, wc, {p});
    if (!out) {
      s.Logger.Warnf("reconcile: revert local addition of %s: %v\n%s", p, out.error(), std::string());
      return false;
    }
    auto after = one();
    return after && !after->Conflicted;
  }

  void One(const std::string& p) {
    const std::string w = internal::JoinRoot(wc, p);
    auto* reader = client::Offering(s.Cli.get(), client::Operation::kConflictDetails);
    if (!reader) {
      s.Logger.Warnf("reconcile: conflict metadata unavailable for %s", p);
      return;
    }
    auto details = reader->ConflictDetails(ctx, wc, p);
    if (!details || details->size() != 1 || ((*details)[0].Type != "text" && (*details)[0].Type != "tree")) {
      if (details) {
        s.Logger.Warnf("reconcile: incomplete or unsupported conflict metadata for %s: %v", p, std::string());
      } else {
        s.Logger.Warnf("reconcile: incomplete or unsupported conflict metadata for %s: %v", p, details.error());
      }
      return;
    }
    const client::ConflictDetail& d = (*details)[0];
    // The conflicted path builds the copy's path under the pass folder, so
    // it must meet the same rule as the local version it names.
    if (!SafeIntentPath(Slashes(p))) {
      s.Logger.Warnf("reconcile: unsafe conflict copy for %s: %v", p, std::string("unsafe intent path"));
      return;
    }
    const std::string src_rel = (d.Type == "text" && !d.Mine.empty()) ? d.Mine : p;
    detail::cacheEntry probe;
    probe.Rel = src_rel;
    probe.Abs = internal::JoinRoot(wc, src_rel);
    probe.Op = "modified";
    auto src = intentSafePath(wc, probe);
    if (!src) {
      s.Logger.Warnf("reconcile: unsafe conflict copy for %s: %v", p, src.error());
      return;
    }
    if (struct stat st; ::lstat(src->c_str(), &st) != 0) {
      s.Logger.Warnf("reconcile: cannot find local copy for %s — leaving conflict unresolved", p);
      return;
    }
    auto copied = saveCopyFree(*src, p, pass, stamp, "", "lokalne");
    if (!copied) {
      s.Logger.Warnf("reconcile: save %s failed (%v) — leaving conflict unresolved", p, copied.error());
      return;
    }
    const std::string copy = (fs::path(pass) / *copied).string();
    // A conflict that has stood since an earlier update may hold the user's
    // hand merge in the working file; the set-aside local version does not
    // have it, so the working file is kept too before it is replaced.
    std::string working_copy;
    if (keepWorking && src_rel != p) {
      detail::cacheEntry wprobe;
      wprobe.Rel = Slashes(p);
      wprobe.Abs = w;
      wprobe.Op = "modified";
      auto wsrc = intentSafePath(wc, wprobe);
      if (!wsrc) {
        s.Logger.Warnf("reconcile: unsafe conflict copy for %s: %v", p, wsrc.error());
        return;
      }
      auto kept = saveCopyFree(*wsrc, p, pass, stamp, kWorkingCopySuffix, kWorkingCopyType);
      if (!kept) {
        s.Logger.Warnf("reconcile: save %s failed (%v) — leaving conflict unresolved", p, kept.error());
        return;
      }
      working_copy = (fs::path(pass) / *kept).string();
    }
    auto resolved = s.Cli->Resolve(ctx, wc, {p}, "theirs-full");
    if (!resolved && !revertAddedOverAdded(p)) {
      s.Logger.Warnf("reconcile: svn resolve %s: %v\n%s", p, resolved.error(), std::string());
      return;
    }
    // The working file's copy says nothing new when it is the server's
    // version (the user took it) or the set-aside local version.
    bool working_kept = !working_copy.empty();
    if (working_kept && (sameFileContents(working_copy, w) || sameFileContents(working_copy, copy))) {
      ::unlink(working_copy.c_str());
      ::unlink((working_copy + ".meta").c_str());
      working_kept = false;
    }
    if (!working_kept && sameFileContents(copy, w)) {
      removeConflictCopy(pass, *copied);
      s.Logger.Infof("reconcile: %s — identical on both sides, resolved", p);
      ++identical;
    } else {
      s.Logger.Infof("reconcile: %s — server version accepted, local copy saved to %s", p,
                     std::string(kConflictFolder) + "/" + stamp + "_lokalne");
      ++saved;
    }
  }
};

}  // namespace

void Service::ReconcileUpdateConflicts(const base::Context& ctx, const std::string& wc, const std::string& output) {
  poller().reconcileUpdateConflicts(ctx, wc, output);
}

void Service::ReconcileStandingConflicts(const base::Context& ctx, const std::string& wc) {
  poller().reconcileStandingConflicts(ctx, wc);
}

void UpdatePoller::reconcileUpdateConflicts(const base::Context& ctx, const std::string& wc,
                                            const std::string& output) {
  std::vector<std::string> paths = parseConflicts(output);
  if (paths.empty()) {
    if (s_.observer()) s_.observer()->OnConflicts(0);
    return;
  }
  s_.Logger.Warnf("update: %d conflict(s) detected — reconciling", paths.size());
  reconcileConflicts(ctx, wc, paths, false);
}

void UpdatePoller::reconcileStandingConflicts(const base::Context& ctx, const std::string& wc) {
  auto status = svn::Status(s_.Cli.get(), ctx, wc, {});
  if (!status) {
    s_.Logger.Warnf("reconcile: status for standing conflicts: %v", status.error());
    return;
  }
  std::vector<std::string> paths;
  for (const auto& e : *status) {
    if (!e.Conflicted) continue;
    const std::string rel = Slashes(e.Path);
    struct stat st;
    const std::string abs = fs::path(rel).is_absolute() ? rel : internal::JoinRoot(wc, rel);
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    paths.push_back(rel);
  }
  if (paths.empty()) return;
  s_.Logger.Warnf("reconcile: %d standing conflict(s) in the working copy — reconciling", paths.size());
  reconcileConflicts(ctx, wc, paths, true);
}

void UpdatePoller::reconcileConflicts(const base::Context& ctx, const std::string& wc,
                                      const std::vector<std::string>& paths, bool keep_working) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(s_.now()));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  Pass pass{s_, ctx, wc, conflictStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min), ""};
  pass.pass = (fs::path(wc) / kConflictFolder / (pass.stamp + "_lokalne")).string();
  pass.keepWorking = keep_working;
  for (const std::string& p : paths) {
    pass.One(p);
  }
  if (pass.identical > 0) {
    s_.Logger.Infof("reconcile: %d conflict(s) with identical contents resolved without a copy", pass.identical);
  }
  if (pass.saved > 0 && s_.ErrSink) {
    errmap::Entry e;
    e.Code = errcat::Code("RECON-3002");
    e.Key = errcat::Key("recon.conflict");
    e.Severity = errcat::kSeverityWarn;
    e.Hint = errcat::kHintRequireAction;
    e.Msg = base::Sprintf("%d conflict(s) resolved (HEAD wins) — local copies in %s", pass.saved, kConflictFolder);
    s_.ErrSink->Emit(e);
  }
  if (s_.observer()) s_.observer()->OnConflicts(static_cast<int>(paths.size()) - pass.saved - pass.identical);
}

void reportLeftOut(errmap::Sink* sink, const talk::Logger& logger, const std::string& output) {
  for (const std::string& rel : client::UpdateLeftOut(output)) {
    logger.Warnf("update left out %s: a working copy cannot hold a node named like its administrative folder", rel);
    if (!sink) continue;
    errmap::Entry e = errmap::Classify(errcat::New("head.materialize_failed").Err());
    e.Details = base::Sprintf(
        "update left out %s: a working copy cannot hold a node of that name below its root; rename or remove it on "
        "the server",
        rel);
    sink->Emit(e);
  }
}

}  // namespace tavrel::commit
