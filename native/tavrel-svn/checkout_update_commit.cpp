// checkout_update_commit.cpp: checkout, update and commit.
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>
#include <svn_pools.h>
#include <svn_props.h>
#include <svn_string.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/file_state.hpp"
#include "native/tavrel-svn/projection.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wc_write_lock.hpp"
#include "native/tavrel-svn/writer_record.hpp"

extern "C" {
// The client library's update of one target, which svn_client_update4 runs
// for each of its targets with a session of its own; given a session, it
// reparents that one to the target's folder instead of opening another.
svn_error_t* svn_client__update_internal(svn_revnum_t* result_rev, svn_boolean_t* timestamp_sleep,
                                         const char* local_abspath, const svn_opt_revision_t* revision,
                                         svn_depth_t depth, svn_boolean_t depth_is_sticky,
                                         svn_boolean_t ignore_externals, svn_boolean_t allow_unver_obstructions,
                                         svn_boolean_t adds_as_modification, svn_boolean_t make_parents,
                                         svn_boolean_t innerupdate, svn_ra_session_t* ra_session, svn_client_ctx_t* ctx,
                                         apr_pool_t* pool);
}

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"update_changes", true},            // checkout and update receipts carry changes
    {"commit_targets_stdin_v1", true},   // commit with --targets-stdin
    {"sparse_checkout_v1", true},        // checkout with --depth
    {"sparse_update_parents_v1", true},  // update with --parents
    {"sparse_set_depth_v1", true},       // update with --set-depth
    {"sparse_adopt_v1", true},           // update with --adopt
    {"commit_progress_v1", true},        // commit with --progress
    {"commit_not_sent_v1", true},        // the commit-not-sent wrapper
    {"sparse_adopt_batch_v1", true},     // update with --adopt-batch
    {"pull_pause_v1", true},             // the pull-pause mailbox (checked by the frame's network session setup)
    {"update_keep_missing_v1", true},    // update with --keep-missing
};

constexpr char kCommitIdProp[] = "tavrel:commit-id";
constexpr size_t kMaxRevprops = 8;
constexpr size_t kMaxBatchTargets = 16;
// Bytes lines are thinned to steps of at least this many bytes.
constexpr apr_off_t kProgressStep = 262144;

// What checkout and update report of the library's notifications.
struct Collection {
  const char* root;
  apr_pool_t* pool;
  std::vector<const char*> conflicts;
  std::vector<std::pair<const char*, char>> changes;
  // What the library wrote again from its pristine bytes because it was
  // missing on disk (absolute path, as it stood then).
  std::vector<std::pair<const char*, struct stat>> restored;
  // With --keep-missing: the journal each restored file is noted in before
  // the update goes on (-1: none).
  int journal = -1;
  // What the update left out because the working copy cannot hold it (a
  // node named like the administrative folder, below the root).
  std::vector<const char*> left_out;
};

// The journal of the files a --keep-missing update restored, in the working
// copy's administrative folder beside the writer record. A process killed
// between a restore and the withdrawal of the restored file leaves it here,
// so that the next such update takes the file away again: a user's rename
// undone by the restore would otherwise stay a copy, whose two names may
// even differ only in letter case. One line per file:
// "<dev> <ino> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <path below the root>".
constexpr char kRestoredJournal[] = ".svn/tavrel-restored-v1";

void NoteInJournal(const Collection& c, const char* abspath, const struct stat& st) {
  const char* below = svn_dirent_skip_ancestor(c.root, abspath);
  if (c.journal < 0 || below == nullptr || *below == '\0' || std::strchr(below, '\n') != nullptr) return;
  char head[256];
  const int n = std::snprintf(head, sizeof head, "%ju %ju %jd %jd %ld %jd %ld ", static_cast<uintmax_t>(st.st_dev),
                              static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
                              static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                              static_cast<intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return;
  const std::string line = std::string(head, static_cast<size_t>(n)) + below + "\n";
  // One write of the whole line, synced before the update goes on; a torn
  // last line is not read back.
  if (::write(c.journal, line.data(), line.size()) == static_cast<ssize_t>(line.size())) (void)::fdatasync(c.journal);
}

void CollectNotification(void* baton, const svn_wc_notify_t* notify, apr_pool_t*) {
  auto* c = static_cast<Collection*>(baton);
  if (!notify->path) return;
  if (notify->action == svn_wc_notify_restore) {
    NoteRestoredFile(notify->path);
    struct stat st {};
    if (svn_dirent_is_absolute(notify->path) && ::lstat(notify->path, &st) == 0) {
      c->restored.emplace_back(apr_pstrdup(c->pool, notify->path), st);
      if (S_ISREG(st.st_mode)) NoteInJournal(*c, notify->path, st);
    }
  }
  if (notify->action == svn_wc_notify_skip && svn_dirent_is_absolute(notify->path) &&
      svn_wc_is_adm_dir(svn_dirent_basename(notify->path, nullptr), c->pool)) {
    const char* below = svn_dirent_skip_ancestor(c->root, notify->path);
    if (below && *below) c->left_out.push_back(apr_pstrdup(c->pool, below));
    return;
  }
  const bool conflict = notify->content_state == svn_wc_notify_state_conflicted ||
                        notify->prop_state == svn_wc_notify_state_conflicted ||
                        notify->action == svn_wc_notify_tree_conflict;
  const char* path = notify->path;
  if (svn_dirent_is_absolute(path)) {
    const char* below = svn_dirent_skip_ancestor(c->root, path);
    if (below && *below) path = below;
  }
  path = apr_pstrdup(c->pool, path);
  if (conflict) {
    c->conflicts.push_back(path);
    return;
  }
  if (!IsRelativeDataPath(path) || notify->content_state == svn_wc_notify_state_merged ||
      notify->prop_state == svn_wc_notify_state_merged)
    return;
  switch (notify->action) {
    case svn_wc_notify_update_add: c->changes.emplace_back(path, 'A'); break;
    case svn_wc_notify_update_delete: c->changes.emplace_back(path, 'D'); break;
    case svn_wc_notify_update_update:
      if (notify->content_state == svn_wc_notify_state_changed && notify->prop_state != svn_wc_notify_state_changed)
        c->changes.emplace_back(path, 'U');
      break;
    default: break;
  }
}

void InstallCollection(svn_client_ctx_t* ctx, Collection* c) {
  ctx->notify_func2 = CollectNotification;
  ctx->notify_baton2 = c;
}

// The library's update writes every versioned path that is missing on disk
// again before it asks for the changes. With --keep-missing (the daemon's
// published copies, which it updates only when it found nothing missing) a
// path missing then went missing during the update: the user deleted or
// renamed it a moment ago, and bringing it back would undo that (a rename
// would become a copy). So what was restored and is untouched since goes
// again: the files, then (except at empty depth, where a folder is restored
// on purpose, for its deletion) the folders left empty. A file the update
// itself changed stays, with the repository's change in it.
void WithdrawRestored(const Collection& c, bool folders) {
  std::unordered_set<std::string_view> changed;
  for (const auto& [path, action] : c.changes) changed.insert(path);
  for (const auto& [abspath, was] : c.restored) {
    if (!S_ISREG(was.st_mode)) continue;
    const char* below = svn_dirent_skip_ancestor(c.root, abspath);
    if (below == nullptr || changed.contains(below)) continue;
    struct stat now {};
    if (::lstat(abspath, &now) != 0 || !S_ISREG(now.st_mode) || now.st_nlink != 1 || !SameFileState(was, now)) continue;
    (void)::unlink(abspath);  // a file left in place is a copy of the repository's bytes, nothing lost
  }
  for (auto it = c.restored.rbegin(); folders && it != c.restored.rend(); ++it) {
    if (S_ISDIR(it->second.st_mode)) (void)::rmdir(it->first);  // only an empty folder goes
  }
}

// A file restored by an earlier update that ended before it withdrew it,
// still untouched since: it goes now. A file someone wrote, replaced or
// linked since is theirs and stays.
void WithdrawJournaled(const char* root, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // torn: the process ended while writing it
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    uintmax_t dev = 0, ino = 0;
    intmax_t size = 0, msec = 0, csec = 0;
    long mnsec = 0, cnsec = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%ju %ju %jd %jd %ld %jd %ld %n", &dev, &ino, &size, &msec, &mnsec, &csec, &cnsec,
                    &used) != 7 ||
        used <= 0 || static_cast<size_t>(used) >= line.size())
      continue;
    const char* rel = line.c_str() + used;
    if (!IsRelativeDataPath(rel)) continue;
    struct stat was {};
    was.st_dev = static_cast<dev_t>(dev);
    was.st_ino = static_cast<ino_t>(ino);
    was.st_size = static_cast<off_t>(size);
    was.st_mtim = {static_cast<time_t>(msec), mnsec};
    was.st_ctim = {static_cast<time_t>(csec), cnsec};
    const std::string abspath = std::string(root) + "/" + rel;
    struct stat now {};
    if (::lstat(abspath.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_nlink != 1 || !SameFileState(was, now))
      continue;
    (void)::unlink(abspath.c_str());  // the repository's bytes, nothing lost
  }
}

// Opens the journal for this update, first taking away what an update that
// ended early left restored. The caller closes the descriptor.
svn_error_t* OpenRestoredJournal(const char* root, apr_pool_t* pool, int* out) {
  const char* path = svn_dirent_join(root, kRestoredJournal, pool);
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return svn_error_wrap_apr(apr_get_os_error(), "open %s", path);
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (!text.empty()) {
    WithdrawJournaled(root, text);
    if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) {
      const apr_status_t err = apr_get_os_error();
      ::close(fd);
      return svn_error_wrap_apr(err, "reset %s", path);
    }
  }
  *out = fd;
  return SVN_NO_ERROR;
}

// The update withdrew what it restored: nothing is left for the next one.
void CloseRestoredJournal(int fd) {
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) (void)::fdatasync(fd);
  ::close(fd);
}

std::string UpdateReceipt(svn_revnum_t revision, const Collection& c) {
  Document d = Document::Receipt();
  d.Key("revision").Revision(revision);
  d.Key("conflicts").BeginArray();
  for (const char* p : c.conflicts) d.String(p);
  d.EndArray();
  d.Key("changes").BeginArray();
  for (const auto& [path, action] : c.changes) {
    d.BeginObject();
    d.Key("path").String(path);
    d.Key("action").String(std::string_view(&action, 1));
    d.EndObject();
  }
  d.EndArray();
  if (!c.left_out.empty()) {
    d.Key("left_out").BeginArray();
    for (const char* p : c.left_out) d.String(p);
    d.EndArray();
  }
  return d.Finish();
}

svn_opt_revision_t RevisionOrHead(bool given, svn_revnum_t number) {
  svn_opt_revision_t r;
  if (given) {
    r.kind = svn_opt_revision_number;
    r.value.number = number;
  } else {
    r.kind = svn_opt_revision_head;
  }
  return r;
}

bool IsWord(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

}  // namespace

std::span<const FeatureWord> CheckoutUpdateCommitFeatures() { return kFeatures; }

svn_error_t* RunCheckout(Invocation& inv) {
  static constexpr char kUsage[] =
      "usage: tavrel-svn checkout --url URL --wc PATH [--revision N] [--force] [--depth empty|infinity]";
  apr_pool_t* pool = inv.pool();
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const char* url_arg = nullptr;
  const char* dest_arg = nullptr;
  bool force = false;
  svn_depth_t depth = svn_depth_infinity;
  bool revision_given = false;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const bool has_value = i + 1 < argc;
    if (IsWord(word, "--url") && has_value) {
      url_arg = argv[++i];
    } else if (IsWord(word, "--wc") && has_value) {
      dest_arg = argv[++i];
    } else if (IsWord(word, "--force")) {
      force = true;
    } else if (IsWord(word, "--depth") && has_value) {
      const char* value = argv[++i];
      if (IsWord(value, "empty")) depth = svn_depth_empty;
      else if (IsWord(value, "infinity")) depth = svn_depth_infinity;
      else return UsageError("checkout --depth must be empty or infinity");
    } else if (IsWord(word, "--revision")) {
      SVN_ERR(ParseRevisionArgument(argc, argv, &i, &revision));
      revision_given = true;
    } else {
      return UsageError(kUsage);
    }
  }
  if (!url_arg || !dest_arg) return UsageError("checkout requires --url and --wc");

  const char* url = nullptr;
  SVN_ERR(CanonicalUrl(url_arg, &url, pool));
  const char* dest = *dest_arg ? svn_dirent_internal_style(dest_arg, pool) : "";
  if (!*dest || !svn_dirent_is_absolute(dest)) return UsageError("--wc must be an absolute path");
  struct stat st;
  if (lstat(svn_dirent_join(dest, ".svn", pool), &st) == 0) return UsageError("destination is already a working copy");
  if (lstat(dest, &st) == 0) SVN_ERR(CheckPathChain(dest, NodeKind::kDirectory, pool));

  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  Collection collection{dest, pool, {}, {}};
  InstallCollection(ctx, &collection);
  if (depth != svn_depth_empty && depth != svn_depth_infinity)
    return UsageError("checkout depth must be empty or infinity");
  svn_opt_revision_t peg;
  peg.kind = svn_opt_revision_unspecified;
  const svn_opt_revision_t rev = RevisionOrHead(revision_given, revision);
  svn_revnum_t result_rev = SVN_INVALID_REVNUM;
  SVN_ERR(svn_client_checkout3(&result_rev, url, dest, &peg, &rev, depth, /*ignore_externals=*/TRUE,
                               /*allow_unver_obstructions=*/force, ctx, pool));
  inv.SetReceipt(UpdateReceipt(result_rev, collection));
  return SVN_NO_ERROR;
}

namespace {

// The update does not write a file it adopts, so the working copy holds no
// recorded size and time for it, and every later status (each scan, each
// release's admission) would read the file whole against its pristine. One
// comparison now, under the working copy's write lock, records them when
// the file holds the revision's bytes; a file that differs stays modified,
// as before. Files of one folder, as a batch's mostly are, share one hold
// of the folder's lock: each hold is two writes of the working copy's
// database.
svn_error_t* RecordAdoptedFiles(svn_client_ctx_t* ctx, const apr_array_header_t* paths, apr_pool_t* pool) {
  apr_pool_t* scratch = svn_pool_create(pool);
  for (int k = 0; k < paths->nelts;) {
    svn_pool_clear(scratch);
    const char* dir = svn_dirent_dirname(APR_ARRAY_IDX(paths, k, const char*), scratch);
    int end = k + 1;
    while (end < paths->nelts && strcmp(svn_dirent_dirname(APR_ARRAY_IDX(paths, end, const char*), scratch), dir) == 0)
      ++end;
    const char* lock_root = nullptr;
    SVN_ERR(svn_wc__acquire_write_lock(&lock_root, ctx->wc_ctx, dir, /*lock_anchor=*/FALSE, scratch, scratch));
    svn_error_t* err = SVN_NO_ERROR;
    for (; k < end && err == SVN_NO_ERROR; ++k) {
      const char* abspath = APR_ARRAY_IDX(paths, k, const char*);
      svn_node_kind_t kind = svn_node_unknown;
      err = svn_wc_read_kind2(&kind, ctx->wc_ctx, abspath, /*show_deleted=*/FALSE, /*show_hidden=*/FALSE, scratch);
      if (err || kind != svn_node_file) continue;
      svn_boolean_t modified = FALSE;
      err = svn_wc_text_modified_p2(&modified, ctx->wc_ctx, abspath, /*unused=*/FALSE, scratch);
    }
    SVN_ERR(svn_error_compose_create(err, svn_wc__release_write_lock(ctx->wc_ctx, lock_root, scratch)));
    k = end;
  }
  svn_pool_destroy(scratch);
  return SVN_NO_ERROR;
}

// The targets of a batch adoption updated over one session to the server.
// svn_client_update4 opens a session for every target, over svn+ssh one SSH
// connection and one svnserve for each file, and with several targets it
// waits for the next whole second before it returns; the wait here asks the
// working copy's file system, whose times are usually finer. Each target is
// updated as that call would, and a target outside any working copy is
// skipped with an invalid revision as it is there.
svn_error_t* UpdateOverOneSession(apr_array_header_t** result_revs, const char* root, const apr_array_header_t* paths,
                                  const svn_opt_revision_t* rev, svn_depth_t depth, bool parents, svn_client_ctx_t* ctx,
                                  apr_pool_t* pool) {
  const char* url = nullptr;
  SVN_ERR(svn_client_url_from_path2(&url, root, ctx, pool, pool));
  svn_ra_session_t* session = nullptr;
  SVN_ERR(svn_client_open_ra_session2(&session, url, root, ctx, pool, pool));
  *result_revs = apr_array_make(pool, paths->nelts, sizeof(svn_revnum_t));
  svn_boolean_t sleep = FALSE;
  svn_error_t* err = SVN_NO_ERROR;
  apr_pool_t* iter = svn_pool_create(pool);
  for (int k = 0; k < paths->nelts; ++k) {
    svn_pool_clear(iter);
    if (ctx->cancel_func && (err = ctx->cancel_func(ctx->cancel_baton)) != nullptr) break;
    const char* target = APR_ARRAY_IDX(paths, k, const char*);
    svn_revnum_t got = SVN_INVALID_REVNUM;
    err =
        svn_client__update_internal(&got, &sleep, target, rev, depth, /*depth_is_sticky=*/TRUE,
                                    /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/TRUE,
                                    /*adds_as_modification=*/TRUE, parents, /*innerupdate=*/FALSE, session, ctx, iter);
    if (err && err->apr_err == SVN_ERR_WC_NOT_WORKING_COPY) {
      svn_error_clear(err);
      err = SVN_NO_ERROR;
      got = SVN_INVALID_REVNUM;
    }
    if (err) break;
    APR_ARRAY_PUSH(*result_revs, svn_revnum_t) = got;
  }
  svn_pool_destroy(iter);
  if (sleep) svn_io_sleep_for_timestamps(root, pool);
  return err;
}

}  // namespace

svn_error_t* RunUpdate(Invocation& inv) {
  static constexpr char kUsage[] =
      "usage: tavrel-svn update --wc WC [--depth empty | --set-depth DEPTH] [--parents] [--adopt] [--revision N] "
      "[--keep-missing] [-- REL...]";
  apr_pool_t* pool = inv.pool();
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  WcOption wc;
  bool adopt = false;
  bool batch = false;
  bool revision_given = false;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  bool depth_given = false;
  bool set_depth = false;
  svn_depth_t depth = svn_depth_unknown;
  bool parents = false;
  bool keep_missing = false;
  const char* projection_token = nullptr;
  std::vector<const char*> targets;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const bool has_value = i + 1 < argc;
    bool matched = false;
    if (IsWord(word, "--projection-replay") && has_value) {
      const char* token = argv[++i];
      SVN_ERR(CheckProjectionToken(projection_token, token));
      projection_token = token;
      continue;
    }
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &wc));
    if (matched) continue;
    if (IsWord(word, "--adopt")) {
      adopt = true;
    } else if (IsWord(word, "--adopt-batch")) {
      adopt = true;
      batch = true;
    } else if (IsWord(word, "--revision")) {
      SVN_ERR(ParseRevisionArgument(argc, argv, &i, &revision));
      revision_given = true;
    } else if (IsWord(word, "--depth") && has_value) {
      const char* value = argv[++i];
      if (IsWord(value, "empty")) depth = svn_depth_empty;
      else if (IsWord(value, "infinity")) depth = svn_depth_infinity;
      else return UsageError("--depth must be empty or infinity");
      depth_given = true;
    } else if (IsWord(word, "--set-depth") && has_value) {
      const char* value = argv[++i];
      if (IsWord(value, "empty")) depth = svn_depth_empty;
      else if (IsWord(value, "files")) depth = svn_depth_files;
      else if (IsWord(value, "immediates")) depth = svn_depth_immediates;
      else if (IsWord(value, "infinity")) depth = svn_depth_infinity;
      else return UsageError("--set-depth must be empty, files, immediates or infinity");
      depth_given = true;
      set_depth = true;
    } else if (IsWord(word, "--parents")) {
      parents = true;
    } else if (IsWord(word, "--keep-missing")) {
      keep_missing = true;
    } else if (IsWord(word, "--")) {
      SVN_ERR(CollectArgumentTargets(argc, argv, i + 1, &targets));
      break;
    } else {
      return UsageError(kUsage);
    }
  }

  const size_t n = targets.size();
  const bool depth_empty_or_infinity = depth == svn_depth_empty || depth == svn_depth_infinity;
  if (!wc.named()) return UsageError("update requires --wc|--disposable-wc");
  if (batch && !(wc.live() && set_depth && n >= 1 && n <= kMaxBatchTargets && depth_empty_or_infinity &&
                 revision_given && revision >= 1))
    return UsageError("batch adoption requires 1..16 pinned live targets at empty or infinity depth");
  if ((set_depth || batch) && !(wc.live() && (n <= 1 || batch)))
    return UsageError("--set-depth changes one live working copy path at a time");
  if (parents && !((n == 1 || batch) && wc.live() && ((depth_given && depth == svn_depth_empty) || set_depth)))
    return UsageError("--parents requires one targeted live depth-empty or --set-depth update");
  if (adopt && !(set_depth && (n == 1 || batch) && wc.live() && revision_given))
    return UsageError("--adopt requires one live --set-depth path and --revision");
  if (keep_missing && (adopt || set_depth || projection_token))
    return UsageError("--keep-missing goes with neither adoption, --set-depth nor a projection");

  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, wc, &root));
  SVN_ERR(GuardWriter(inv, root));
  if (projection_token) SVN_ERR(InstallProjection(inv, projection_token, root));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  apr_array_header_t* paths = nullptr;
  if (targets.empty()) {
    paths = apr_array_make(pool, 1, sizeof(const char*));
    APR_ARRAY_PUSH(paths, const char*) = root;
  } else {
    SVN_ERR(CanonicalTargets(root, targets, /*required=*/true, &paths, pool));
  }
  Collection collection{root, pool, {}, {}, {}};
  if (keep_missing) SVN_ERR(OpenRestoredJournal(root, pool, &collection.journal));
  InstallCollection(ctx, &collection);
  const svn_opt_revision_t rev = RevisionOrHead(revision_given, revision);
  apr_array_header_t* result_revs = nullptr;
  svn_error_t* updated = batch ? UpdateOverOneSession(&result_revs, root, paths, &rev, depth, parents, ctx, pool)
                               : svn_client_update4(&result_revs, paths, &rev, depth, /*depth_is_sticky=*/set_depth,
                                                    /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/adopt,
                                                    /*adds_as_modification=*/TRUE, /*make_parents=*/parents, ctx, pool);
  if (updated) {
    // What it restored before it failed goes as after a whole update.
    if (keep_missing) {
      WithdrawRestored(collection, depth != svn_depth_empty);
      CloseRestoredJournal(collection.journal);
    }
    return updated;
  }
  if (adopt) {
    if (!result_revs || result_revs->nelts != paths->nelts)
      return UsageError("adoption returned an incomplete receipt");
    for (int k = 0; k < result_revs->nelts; ++k)
      if (APR_ARRAY_IDX(result_revs, k, svn_revnum_t) != revision)
        return UsageError("adoption returned a different revision");
    SVN_ERR(RecordAdoptedFiles(ctx, paths, pool));
  }
  if (keep_missing) {
    WithdrawRestored(collection, depth != svn_depth_empty);
    CloseRestoredJournal(collection.journal);
  }
  svn_revnum_t largest = SVN_INVALID_REVNUM;
  for (int k = 0; result_revs && k < result_revs->nelts; ++k) {
    const svn_revnum_t r = APR_ARRAY_IDX(result_revs, k, svn_revnum_t);
    if (r >= 0 && r > largest) largest = r;
  }
  inv.SetReceipt(UpdateReceipt(largest, collection));
  return SVN_NO_ERROR;
}

namespace {

struct CommitBaton {
  const char* message;
  bool message_asked = false;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  const char* date = nullptr;
  const char* author = nullptr;
  apr_pool_t* pool;
};

svn_error_t* GiveLogMessage(const char** log_msg, const char** tmp_file, const apr_array_header_t*, void* baton,
                            apr_pool_t*) {
  auto* b = static_cast<CommitBaton*>(baton);
  b->message_asked = true;
  *log_msg = b->message;
  *tmp_file = nullptr;
  return SVN_NO_ERROR;
}

svn_error_t* KeepCommitInfo(const svn_commit_info_t* info, void* baton, apr_pool_t*) {
  auto* b = static_cast<CommitBaton*>(baton);
  b->revision = info->revision;
  b->date = info->date ? apr_pstrdup(b->pool, info->date) : nullptr;
  b->author = info->author ? apr_pstrdup(b->pool, info->author) : nullptr;
  return SVN_NO_ERROR;
}

struct ProgressBaton {
  FILE* err;
  bool bytes_written = false;
  apr_off_t last_bytes = 0;
};

void ProgressFile(void* baton, const svn_wc_notify_t* notify, apr_pool_t*) {
  auto* b = static_cast<ProgressBaton*>(baton);
  if (notify->action != svn_wc_notify_commit_postfix_txdelta) return;
  std::fputs("tavrel-progress\tfile\n", b->err);
  std::fflush(b->err);
}

void ProgressBytes(apr_off_t progress, apr_off_t, void* baton, apr_pool_t*) {
  auto* b = static_cast<ProgressBaton*>(baton);
  if (progress < 0) return;
  if (b->bytes_written && progress < b->last_bytes + kProgressStep) return;
  std::fprintf(b->err, "tavrel-progress\tbytes\t%" PRId64 "\n", static_cast<int64_t>(progress));
  std::fflush(b->err);
  b->bytes_written = true;
  b->last_bytes = progress;
}

// The files a commit sent, as its notifications name them (absolute, in
// pool), and the progress lines when they are asked for.
struct CommitNotes {
  ProgressBaton* progress = nullptr;
  apr_pool_t* pool = nullptr;
  std::vector<const char*> files;
};

void NoteCommitted(void* baton, const svn_wc_notify_t* notify, apr_pool_t* pool) {
  auto* b = static_cast<CommitNotes*>(baton);
  if (b->progress) ProgressFile(b->progress, notify, pool);
  switch (notify->action) {
    case svn_wc_notify_commit_modified:
    case svn_wc_notify_commit_added:
    case svn_wc_notify_commit_replaced:
    case svn_wc_notify_commit_copied:
    case svn_wc_notify_commit_copied_replaced:
      if (notify->kind == svn_node_file && notify->path) b->files.push_back(apr_pstrdup(b->pool, notify->path));
      break;
    default: break;
  }
}

struct ClosedWalk {
  const std::unordered_set<std::string_view>* named;
  bool closed = true;
};

svn_error_t* NoteUnnamed(void* baton, const char*, const svn_client_status_t* st, apr_pool_t*) {
  auto* w = static_cast<ClosedWalk*>(baton);
  switch (st->node_status) {
    case svn_wc_status_none:
    case svn_wc_status_unversioned:
    case svn_wc_status_ignored:
    case svn_wc_status_external: return SVN_NO_ERROR;
    default:
      if (!w->named->count(st->local_abspath)) w->closed = false;
      return SVN_NO_ERROR;
  }
}

// What the commit is given to do, surveyed before it starts.
struct CommitPlan {
  svn_depth_t depth = svn_depth_empty;
  // The targets handed to the library: with depth infinity, a target below
  // a folder target is harvested with that folder and left out.
  apr_array_header_t* paths = nullptr;
  // Each file target last changed more than a second before the survey
  // looked at it, as it was then (below).
  std::unordered_map<std::string_view, struct stat> settled;
};

// A change time at least this long before the look that read it belongs to
// a write no later write can share it with, however coarse the file
// system's clock.
constexpr int64_t kSettledNanos = 1'000'000'000;

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Whether a folder among folders holds path, looked up by each of its
// parents in turn: the cost follows the path's depth, not the folder count.
bool Below(std::string_view path, const std::unordered_set<std::string_view>& folders) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (folders.count(path.substr(0, slash))) return true;
  }
  return false;
}

// With depth empty the library harvests every target on its own, which makes
// a new folder and the hundred files in it cost a hundred harvests. When
// every folder among the targets is a plain addition (no copy, no move) whose
// every node the status reports is itself a target, depth infinity on the
// folders harvests exactly the same nodes in one walk; anything else, or any
// doubt, keeps depth empty and every target. A target the working copy
// records as a file needs no status for that; a status of its own would cost
// each named file a read of the metadata.
CommitPlan PlanCommit(const apr_array_header_t* paths, svn_client_ctx_t* ctx, apr_pool_t* pool) {
  CommitPlan plan;
  plan.paths = apr_array_copy(pool, paths);
  std::unordered_set<std::string_view> named;
  for (int i = 0; i < paths->nelts; ++i) named.insert(APR_ARRAY_IDX(paths, i, const char*));
  apr_pool_t* scratch = svn_pool_create(pool);
  struct timespec looked {};
  clock_gettime(CLOCK_REALTIME, &looked);
  std::unordered_set<std::string_view> folders;
  bool closed = true;
  for (int i = 0; i < paths->nelts; ++i) {
    const char* path = APR_ARRAY_IDX(paths, i, const char*);
    svn_node_kind_t kind = svn_node_unknown;
    if (svn_error_t* err =
            svn_wc_read_kind2(&kind, ctx->wc_ctx, path, /*show_deleted=*/TRUE, /*show_hidden=*/FALSE, scratch)) {
      svn_error_clear(err);
      closed = false;
      continue;
    }
    if (kind == svn_node_file || kind == svn_node_symlink) {
      struct stat st {};
      if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && Nanos(st.st_ctim) + kSettledNanos < Nanos(looked))
        plan.settled.emplace(path, st);
      continue;
    }
    svn_wc_status3_t* st = nullptr;
    if (svn_error_t* err = svn_wc_status3(&st, ctx->wc_ctx, path, scratch, scratch)) {
      svn_error_clear(err);
      closed = false;
      continue;
    }
    if (st->kind != svn_node_dir) continue;
    folders.insert(path);
    if (!closed) continue;
    if (st->node_status != svn_wc_status_added || st->copied || st->moved_from_abspath || st->switched) {
      closed = false;
      continue;
    }
    ClosedWalk walk{&named};
    svn_opt_revision_t working;
    working.kind = svn_opt_revision_working;
    if (svn_error_t* err = svn_client_status6(nullptr, ctx, path, &working, svn_depth_infinity, /*get_all=*/FALSE,
                                              /*check_out_of_date=*/FALSE, /*check_working_copy=*/TRUE,
                                              /*no_ignore=*/FALSE, /*ignore_externals=*/TRUE,
                                              /*depth_as_sticky=*/FALSE, nullptr, NoteUnnamed, &walk, scratch)) {
      svn_error_clear(err);
      closed = false;
      continue;
    }
    closed = walk.closed;
  }
  svn_pool_destroy(scratch);
  if (folders.empty() || !closed) return plan;
  plan.depth = svn_depth_infinity;
  plan.paths = apr_array_make(pool, paths->nelts, sizeof(const char*));
  for (int i = 0; i < paths->nelts; ++i) {
    const char* path = APR_ARRAY_IDX(paths, i, const char*);
    if (!Below(path, folders)) APR_ARRAY_PUSH(plan.paths, const char*) = path;
  }
  return plan;
}

// After a commit the library records each committed file's size and time
// as those of the committed text, taken from the file as it is then: bytes
// the user wrote after the commit read the file pass as unmodified from then
// on, no status ever shows them, and the edit is never published. A regular
// file whose bytes are not the committed text has its time moved on by a
// microsecond, so that the record no longer matches and the next look
// compares the bytes. A file the survey found settled and that is still
// exactly as it was was not written since, and needs no read. A text the
// working copy translates (keywords, line endings) may differ from the
// stored one without any edit: it is then compared once more, which costs a
// read and changes nothing.
svn_error_t* UnrecordFilesWrittenDuringCommit(svn_client_ctx_t* ctx, const CommitPlan& plan,
                                              const std::vector<const char*>& notified, svn_revnum_t revision,
                                              apr_pool_t* pool) {
  if (!SVN_IS_VALID_REVNUM(revision)) return SVN_NO_ERROR;
  std::unordered_set<std::string_view> seen;
  apr_pool_t* iter = svn_pool_create(pool);
  for (const char* file : notified) {
    if (!seen.insert(file).second) continue;
    svn_pool_clear(iter);
    struct stat before {};
    if (::lstat(file, &before) != 0 || !S_ISREG(before.st_mode)) continue;
    if (auto settled = plan.settled.find(file); settled != plan.settled.end() && SameFileState(settled->second, before))
      continue;
    svn_stream_t* pristine = nullptr;
    SVN_ERR(svn_wc_get_pristine_contents2(&pristine, ctx->wc_ctx, file, iter, iter));
    if (!pristine) continue;
    svn_stream_t* working = nullptr;
    if (svn_error_t* err = svn_stream_open_readonly(&working, file, iter, iter)) {
      // Gone since the look: the working copy sees that on its own.
      if (!APR_STATUS_IS_ENOENT(err->apr_err)) return err;
      svn_error_clear(err);
      continue;
    }
    svn_boolean_t same = FALSE;
    SVN_ERR(svn_stream_contents_same2(&same, pristine, working, iter));
    if (same) continue;
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_nsec += 1000;
    if (times[1].tv_nsec >= 1000000000L) {
      times[1].tv_nsec -= 1000000000L;
      ++times[1].tv_sec;
    }
    // A write since the look moved the time already.
    struct stat now {};
    if (::lstat(file, &now) != 0 || !SameFileState(before, now)) continue;
    if (::utimensat(AT_FDCWD, file, times, AT_SYMLINK_NOFOLLOW) != 0)
      return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot mark a file written during the commit");
  }
  svn_pool_destroy(iter);
  return SVN_NO_ERROR;
}

}  // namespace

svn_error_t* RunCommit(Invocation& inv) {
  static constexpr char kUsage[] =
      "usage: tavrel-svn commit --wc WC -m MESSAGE [--keep-locks] [--progress] [--revprop NAME=VALUE] -- REL...";
  apr_pool_t* pool = inv.pool();
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  WcOption wc;
  const char* message = nullptr;
  bool keep_locks = false;
  bool progress = false;
  bool targets_stdin = false;
  std::vector<const char*> revprop_words;
  std::vector<const char*> targets;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const bool has_value = i + 1 < argc;
    bool matched = false;
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &wc));
    if (matched) continue;
    if (IsWord(word, "-m") && has_value) {
      message = argv[++i];
    } else if (IsWord(word, "--keep-locks")) {
      keep_locks = true;
    } else if (IsWord(word, "--progress")) {
      progress = true;
    } else if (IsWord(word, "--targets-stdin")) {
      if (targets_stdin) return UsageError("duplicate --targets-stdin");
      targets_stdin = true;
    } else if (IsWord(word, "--revprop") && has_value) {
      if (revprop_words.size() >= kMaxRevprops) return UsageError("too many --revprop");
      revprop_words.push_back(argv[++i]);
    } else if (IsWord(word, "--")) {
      if (targets_stdin) return UsageError("stdin and argv targets are mutually exclusive");
      SVN_ERR(CollectArgumentTargets(argc, argv, i + 1, &targets));
      break;
    } else {
      return UsageError(kUsage);
    }
  }
  if (!wc.named()) return UsageError("commit requires --wc|--disposable-wc");
  if (targets_stdin) SVN_ERR(ReadCommitTargets(inv, &targets));

  if (targets.empty()) return UsageError("commit requires at least one path");
  if (!message) return UsageError("commit requires -m");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, wc, &root));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  apr_array_header_t* paths = nullptr;
  SVN_ERR(CanonicalTargets(root, targets, /*required=*/true, &paths, pool));

  apr_hash_t* revprops = apr_hash_make(pool);
  for (const char* word : revprop_words) {
    const char* eq = std::strchr(word, '=');
    if (!eq || eq == word) return UsageError("--revprop expects NAME=VALUE");
    if (std::strncmp(word, "svn:log=", 8) == 0) return UsageError("the message is -m; --revprop must not set svn:log");
    const char* name = apr_pstrndup(pool, word, static_cast<apr_size_t>(eq - word));
    apr_hash_set(revprops, name, APR_HASH_KEY_STRING, svn_string_create(eq + 1, pool));
  }

  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root, &record));
  if (*WriterCommitId(record)) return UsageError("unfinished native commit requires receipt recovery before commit");
  const auto* commit_id = static_cast<const svn_string_t*>(apr_hash_get(revprops, kCommitIdProp, APR_HASH_KEY_STRING));
  if (commit_id) SVN_ERR(WriteWriterCommitId(record, commit_id->data, pool));

  CommitBaton baton{message, false, SVN_INVALID_REVNUM, nullptr, nullptr, pool};
  ctx->log_msg_func3 = GiveLogMessage;
  ctx->log_msg_baton3 = &baton;
  ProgressBaton progress_baton{inv.err()};
  CommitNotes notes{.progress = progress ? &progress_baton : nullptr, .pool = pool, .files = {}};
  ctx->notify_func2 = NoteCommitted;
  ctx->notify_baton2 = &notes;
  if (progress) {
    ctx->progress_func = ProgressBytes;
    ctx->progress_baton = &progress_baton;
  }
  const CommitPlan plan = PlanCommit(paths, ctx, pool);
  svn_error_t* err = svn_client_commit6(plan.paths, plan.depth, keep_locks, /*keep_changelists=*/FALSE,
                                        /*commit_as_operations=*/TRUE, /*include_file_externals=*/FALSE,
                                        /*include_dir_externals=*/FALSE, /*changelists=*/nullptr, revprops,
                                        KeepCommitInfo, &baton, ctx, pool);
  if (err) {
    // Once the message was asked for, the commit may have reached the
    // repository: the record keeps its identifier for recovery. The one
    // refusal known to come after the message and before the library opens
    // its commit editor is a revision property table holding a standard
    // ("svn:") property; that commit sent nothing either.
    const bool table_refused =
        svn_prop_has_svn_prop(revprops, pool) && svn_error_find_cause(err, SVN_ERR_CLIENT_PROPERTY_NAME) != nullptr;
    if (baton.message_asked && !table_refused) return err;
    if (commit_id) {
      svn_error_t* clear = WriteWriterCommitId(record, nullptr, pool);
      if (clear) return svn_error_compose_create(err, clear);
    }
    return svn_error_create(err->apr_err, err, "tavrel.commit-not-sent");
  }
  // Before the identifier goes: a failure here leaves the commit to the
  // receipt's recovery, which marks such files too.
  SVN_ERR(UnrecordFilesWrittenDuringCommit(ctx, plan, notes.files, baton.revision, pool));
  if (commit_id) SVN_ERR(WriteWriterCommitId(record, nullptr, pool));
  Document d = Document::Receipt();
  d.Key("revision").Revision(baton.revision);
  d.Key("date").StringOrNull(baton.date);
  d.Key("author").StringOrNull(baton.author);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
