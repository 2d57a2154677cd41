// errors.cpp: refusal values, the journal tests and the transaction-record test.
#include "pkg/commit/errors.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

// Builds the refusal values and answers, from the file system alone, whether a working copy has
// unfinished local work. The journal tests share one lstat helper under StateDir and are combined
// into wider questions, and LocalMutationPendingError turns the same tests into a refusal.
// HasUnresolvedCommit goes further and reads the transaction record's content, counting doubt as
// unresolved. SafeIntentPath judges a path by its text and touches no disk.
#define TAVREL_SENTINEL(name, text)                      \
  const base::Error& name() {                            \
    static const base::Error e = base::Error::New(text); \
    return e;                                            \
  }

// Each expansion keeps one function-local static, so repeated calls return the same object, built
// on first use. Identity comparison depends on that: a new Error with equal text does not match.
TAVREL_SENTINEL(ErrLocalStatusBusy, "working copy writer is busy")
TAVREL_SENTINEL(ErrFileReleaseLocalWork, "file release awaits publication of local changes")
TAVREL_SENTINEL(ErrFileReleasePending, "local file release recovery is pending")
TAVREL_SENTINEL(ErrRemoteTreePending, "local tree move recovery is pending")
TAVREL_SENTINEL(ErrRemoteFileDeletePending, "local file deletion recovery is pending")
TAVREL_SENTINEL(ErrWorkingCopyRecoveryPending, "unfinished local SVN operation is awaiting recovery")
#undef TAVREL_SENTINEL

fs::path StateDir(const fs::path& wc) { return wc / ".tavrel" / "state"; }

namespace {

// Pending unless lstat says the path does not exist.
bool Pending(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent is not a folder, so no entry can exist below it. Other failures, such
  // as EACCES, prove nothing and count as pending.
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

bool HasPendingRemoteFileDelete(const fs::path& wc) { return Pending(StateDir(wc) / kRemoteFileDeleteJournal); }
bool HasPendingRemoteTree(const fs::path& wc) { return Pending(StateDir(wc) / kRemoteTreeJournal); }
bool HasPendingFileRelease(const fs::path& wc) { return Pending(StateDir(wc) / kFileReleaseJournal); }
bool HasPendingWorkingCopyRecovery(const fs::path& wc) { return Pending(StateDir(wc) / kWorkingCopyRecoveryMarker); }

bool HasPendingLocalTransaction(const fs::path& wc) {
  return HasPendingFileRelease(wc) || HasPendingRemoteTree(wc) || HasPendingRemoteFileDelete(wc);
}

bool HasPendingLocalMutation(const fs::path& wc) {
  return HasPendingLocalTransaction(wc) || HasPendingWorkingCopyRecovery(wc);
}

base::Error LocalMutationPendingError(const fs::path& wc) {
  if (HasPendingRemoteFileDelete(wc)) return ErrRemoteFileDeletePending();
  if (HasPendingRemoteTree(wc)) return ErrRemoteTreePending();
  if (HasPendingFileRelease(wc)) return ErrFileReleasePending();
  if (HasPendingWorkingCopyRecovery(wc)) return ErrWorkingCopyRecoveryPending();
  return ErrLocalStatusBusy();
}

bool IsLocalMutationPending(const base::Error& err) {
  return base::Is(err, ErrFileReleasePending()) || base::Is(err, ErrRemoteTreePending()) ||
         base::Is(err, ErrRemoteFileDeletePending()) || base::Is(err, ErrWorkingCopyRecoveryPending());
}

fs::path TransactionPath(const fs::path& wc) { return wc / ".tavrel" / "commit_cache" / "transaction.json"; }

bool HasUnresolvedCommit(const fs::path& wc) {
  const fs::path p = TransactionPath(wc);
  struct stat st;
  // No record means no commit to resolve; any other lstat failure counts as unresolved.
  if (::lstat(p.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISREG(st.st_mode)) return true;
  constexpr size_t kMax = 64u << 20;
  // Asks for one byte beyond the limit, so an oversized file shows as kMax + 1 bytes instead of
  // passing for one of exactly kMax.
  auto bytes = base::ReadFilePrefix(p, kMax + 1, base::FileLinks::kRefuse);
  if (!bytes || bytes->size() > kMax) return true;
  base::json::DecodeOptions opts;
  opts.max_bytes = kMax;
  auto v = base::json::Decode(*bytes, opts);
  if (!v || !v->is_object()) return true;
  auto schema = v->find("schema");
  auto phase = v->find("phase");
  // The end test must come first, since a missing key leaves nothing to dereference.
  if (schema == v->end() || !schema->is_string() || *schema != "tavrel.commit-intent/v1") return true;
  if (phase == v->end() || !phase->is_string() || *phase != "done") return true;
  return false;
}

bool SafeIntentPath(const std::string& path) {
  if (path.empty() || path == "." || path == ".." || path.starts_with("../") || path.starts_with("/")) return false;
  for (char c : path) {
    if (c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  // Cleaning would change "a//b", "a/./b" or "a/b/", so the comparison rejects them.
  if (base::CleanPath(path) != path) return false;
  size_t start = 0;
  // For "a/.SVN/b" the parts are [0,1) "a" and [2,6) ".SVN", which lowercases to ".svn" and is
  // refused. After the last part, start becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = base::ToLower(path.substr(start, end - start));
    if (part == ".svn" || part == ".tavrel") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tavrel::commit
