// writer_record.cpp: the native writer record and commit recovery:
// recover-commit, writer-release, writer-inspect.
#include "native/tavrel-svn/writer_record.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_checksum.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>
#include <svn_path.h>
#include <svn_props.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"recover_plain_add_v1", true},  // recover-commit
    {"writer_lease_v1", true},       // the native writer record
    {"writer_release_v1", true},     // writer-release
    {"writer_inspect_v1", true},     // writer-inspect
};

constexpr char kRecordName[] = "tavrel-native-writer-v1";
constexpr char kHeader[] = "tavrel.native-writer/v1\n";
constexpr size_t kHeaderSize = sizeof(kHeader) - 1;
static_assert(kHeaderSize == 24);
constexpr size_t kMinRecordSize = 26;
constexpr size_t kMaxRecordSize = 511;
constexpr size_t kMaxIdentitySize = 128;
constexpr char kCommitIdProp[] = "tavrel:commit-id";

bool ValidIdentity(const char* id) {
  const size_t n = std::strlen(id);
  return n >= 1 && n <= kMaxIdentitySize && !std::strpbrk(id, "\r\n");
}

}  // namespace

std::span<const FeatureWord> WriterRecordFeatures() { return kFeatures; }

// The descriptor is never closed: the lock must last until the process ends,
// and O_CLOEXEC keeps it out of every child (the ssh tunnel included).
struct WriterRecord {
  const char* root_abspath;
  int fd;
  const char* commit_id;
};

namespace {

// One record per working copy and process: a second flock through a new
// descriptor of the same process would conflict with the first one.
WriterRecord* g_open_record = nullptr;

svn_error_t* ReadRecord(int fd, const char** commit_id, apr_pool_t* pool) {
  struct stat st;
  if (fstat(fd, &st) != 0) return WrapApr(APR_FROM_OS_ERROR(errno), "cannot size native writer record");
  if (st.st_size == 0) {
    *commit_id = "";
    return SVN_NO_ERROR;
  }
  if (st.st_size < static_cast<off_t>(kMinRecordSize) || st.st_size > static_cast<off_t>(kMaxRecordSize))
    return UsageError("invalid native writer record; retained for inspection");
  const size_t size = static_cast<size_t>(st.st_size);
  char* data = static_cast<char*>(apr_palloc(pool, size + 1));
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, data + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WrapApr(APR_FROM_OS_ERROR(errno), "cannot read native writer record");
    if (n == 0) return UsageError("invalid native writer record; retained for inspection");
    got += static_cast<size_t>(n);
  }
  data[size] = '\0';
  if (std::memcmp(data, kHeader, kHeaderSize) != 0 || data[size - 1] != '\n' || std::memchr(data, '\0', size))
    return UsageError("invalid native writer record; retained for inspection");
  data[size - 1] = '\0';
  const char* id = data + kHeaderSize;
  if (std::strpbrk(id, "\r\n")) return UsageError("invalid native writer identity");
  *commit_id = id;
  return SVN_NO_ERROR;
}

}  // namespace

svn_error_t* OpenWriterRecord(Invocation& inv, const char* root_abspath, WriterRecord** out) {
  apr_pool_t* pool = inv.pool();
  if (g_open_record && std::strcmp(g_open_record->root_abspath, root_abspath) == 0) {
    *out = g_open_record;
    return SVN_NO_ERROR;
  }
  const char* admin = svn_dirent_join(root_abspath, ".svn", pool);
  const char* path = svn_dirent_join(admin, kRecordName, pool);

  struct stat st;
  if (lstat(path, &st) == 0) {
    SVN_ERR(CheckPathChain(path, NodeKind::kFile, pool));
    if (st.st_nlink != 1) return UsageError("native writer record must not be hardlinked");
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return WrapApr(APR_FROM_OS_ERROR(errno), "cannot inspect native writer record");
  }
  SVN_ERR(CheckPathChain(admin, NodeKind::kDirectory, pool));

  // O_NOFOLLOW: a link planted after the check above is not followed.
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return WrapApr(APR_FROM_OS_ERROR(errno), "cannot open native writer record");
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || !(fd_flags & FD_CLOEXEC)) {
    const int e = fd_flags < 0 ? errno : 0;
    close(fd);
    return WrapApr(APR_FROM_OS_ERROR(e), "cannot isolate native writer handle");
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return svn_error_create(kWriterBusyCode, nullptr, "another Tavrel native writer is active");
  }
  // From here on the descriptor stays open (and locked) even on failure: a
  // verb that fails ends the process soon anyway.
  auto* record = static_cast<WriterRecord*>(apr_pcalloc(pool, sizeof(WriterRecord)));
  record->root_abspath = apr_pstrdup(pool, root_abspath);
  record->fd = fd;
  SVN_ERR(ReadRecord(fd, &record->commit_id, pool));
  g_open_record = record;
  *out = record;
  return SVN_NO_ERROR;
}

const char* WriterCommitId(const WriterRecord* record) { return record->commit_id; }

svn_error_t* WriteWriterCommitId(WriterRecord* record, const char* id, apr_pool_t* pool) {
  if (id && !ValidIdentity(id)) return UsageError("invalid native writer identity");
  std::string bytes;
  if (id) bytes = std::string(kHeader) + id + "\n";
  const auto fail = [](int e) { return WrapApr(APR_FROM_OS_ERROR(e), "cannot persist native writer identity"); };
  if (ftruncate(record->fd, 0) != 0) return fail(errno);
  if (lseek(record->fd, 0, SEEK_SET) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(record->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<size_t>(n);
  }
  if (fsync(record->fd) != 0) return fail(errno);
  record->commit_id = id ? apr_pstrdup(pool, id) : "";
  return SVN_NO_ERROR;
}

svn_error_t* GuardWriter(Invocation& inv, const char* root_abspath) {
  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root_abspath, &record));
  if (*WriterCommitId(record)) return UsageError("unfinished native commit requires receipt recovery before mutation");
  return SVN_NO_ERROR;
}

namespace {

// The one parser of writer-inspect and writer-release.
struct WriterArgs {
  WcOption wc;
  const char* commit_id = nullptr;
};

svn_error_t* ParseWriterArgs(Invocation& inv, WriterArgs* args) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  for (int i = 2; i < argc; ++i) {
    bool matched = false;
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &args->wc));
    if (matched) continue;
    if (std::strcmp(argv[i], "--commit-id") == 0 && i + 1 < argc) {
      args->commit_id = argv[++i];
      continue;
    }
    return UsageError("invalid writer-release arguments");
  }
  return SVN_NO_ERROR;
}

}  // namespace

svn_error_t* RunWriterInspect(Invocation& inv) {
  WriterArgs args;
  SVN_ERR(ParseWriterArgs(inv, &args));
  if (!args.wc.named() || args.commit_id) return UsageError("writer-inspect requires only WC");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, args.wc, &root));
  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root, &record));
  Document d = Document::Receipt();
  d.Key("commit_id").String(WriterCommitId(record));
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

svn_error_t* RunWriterRelease(Invocation& inv) {
  WriterArgs args;
  SVN_ERR(ParseWriterArgs(inv, &args));
  if (!args.wc.named() || !args.commit_id) return UsageError("writer-release requires WC and commit-id");
  if (!*args.commit_id) return UsageError("writer-release requires --commit-id");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, args.wc, &root));
  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root, &record));
  const bool named = *WriterCommitId(record) != '\0';
  if (named) {
    if (std::strcmp(WriterCommitId(record), args.commit_id) != 0)
      return UsageError("writer record belongs to another commit");
    SVN_ERR(WriteWriterCommitId(record, nullptr, inv.pool()));
  }
  Document d = Document::Receipt();
  d.Key("released").Bool(named);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

namespace {

struct LogBaton {
  int entries = 0;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  apr_hash_t* revprops = nullptr;
  apr_hash_t* changed_paths = nullptr;
  apr_pool_t* pool;
};

svn_error_t* KeepLogEntry(void* baton, svn_log_entry_t* entry, apr_pool_t*) {
  auto* b = static_cast<LogBaton*>(baton);
  // The end-of-children marker of merged revisions carries no revision.
  if (!SVN_IS_VALID_REVNUM(entry->revision)) return SVN_NO_ERROR;
  if (++b->entries > 1) return SVN_NO_ERROR;
  b->revision = entry->revision;
  b->revprops = entry->revprops ? svn_prop_hash_dup(entry->revprops, b->pool) : nullptr;
  if (entry->changed_paths2) {
    b->changed_paths = apr_hash_make(b->pool);
    for (apr_hash_index_t* hi = apr_hash_first(b->pool, entry->changed_paths2); hi; hi = apr_hash_next(hi)) {
      const char* key = static_cast<const char*>(apr_hash_this_key(hi));
      auto* change = static_cast<svn_log_changed_path2_t*>(apr_hash_this_val(hi));
      apr_hash_set(b->changed_paths, apr_pstrdup(b->pool, key), APR_HASH_KEY_STRING,
                   svn_log_changed_path2_dup(change, b->pool));
    }
  }
  return SVN_NO_ERROR;
}

svn_error_t* CountProps(void* baton, const char*, apr_hash_t* prop_hash, apr_array_header_t*, apr_pool_t*) {
  if (prop_hash && apr_hash_count(prop_hash) > 0) *static_cast<bool*>(baton) = true;
  return SVN_NO_ERROR;
}

struct ResolverBaton {
  apr_hash_t* accepted;  // absolute paths whose text conflict keeps the local text
  svn_revnum_t revision;
};

svn_error_t* ResolveRecovery(svn_wc_conflict_result_t** result, const svn_wc_conflict_description2_t* desc, void* baton,
                             apr_pool_t* result_pool, apr_pool_t*) {
  auto* b = static_cast<ResolverBaton*>(baton);
  const bool expected = desc->kind == svn_wc_conflict_kind_text && desc->node_kind == svn_node_file &&
                        desc->local_abspath && apr_hash_get(b->accepted, desc->local_abspath, APR_HASH_KEY_STRING) &&
                        desc->src_right_version && desc->src_right_version->peg_rev == b->revision;
  if (!expected) return UsageError("recovery refuses an unexpected conflict");
  *result = svn_wc_create_conflict_result(svn_wc_conflict_choose_mine_full, nullptr, result_pool);
  return SVN_NO_ERROR;
}

struct RecoverArgs {
  WcOption wc;
  const char* url = nullptr;
  const char* commit_id = nullptr;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  bool targets_stdin = false;
};

svn_error_t* ParseRecoverArgs(Invocation& inv, RecoverArgs* args) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  for (int i = 2; i < argc; ++i) {
    bool matched = false;
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &args->wc));
    if (matched) continue;
    const char* word = argv[i];
    if (std::strcmp(word, "--url") == 0 && i + 1 < argc) {
      args->url = argv[++i];
    } else if (std::strcmp(word, "--commit-id") == 0 && i + 1 < argc) {
      args->commit_id = argv[++i];
    } else if (std::strcmp(word, "--revision") == 0) {
      SVN_ERR(ParseRevisionArgument(argc, argv, &i, &args->revision));
    } else if (std::strcmp(word, "--targets-stdin") == 0 && !args->targets_stdin) {
      args->targets_stdin = true;
    } else {
      return UsageError("invalid recover-commit arguments");
    }
  }
  if (!args->wc.named() || !args->url || !args->commit_id || !*args->commit_id ||
      !SVN_IS_VALID_REVNUM(args->revision) || args->revision < 1 || !args->targets_stdin)
    return UsageError("recover-commit requires WC, URL, commit-id, revision and targets-stdin");
  return SVN_NO_ERROR;
}

svn_error_t* Sha1Of(const char* abspath, svn_checksum_t** out, apr_pool_t* pool) {
  return svn_io_file_checksum2(out, abspath, svn_checksum_sha1, pool);
}

}  // namespace

svn_error_t* RunRecoverCommit(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  RecoverArgs args;
  SVN_ERR(ParseRecoverArgs(inv, &args));
  std::vector<const char*> targets;
  SVN_ERR(ReadCommitTargets(inv, &targets));
  const svn_revnum_t rev = args.revision;
  if (rev < 1 || !*args.commit_id || targets.empty()) return UsageError("invalid recovery identity");

  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, args.wc, &root));
  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root, &record));
  const char* named = WriterCommitId(record);
  if (*named && std::strcmp(named, args.commit_id) != 0)
    return UsageError("recovery does not own the native writer record");
  const bool owns = *named != '\0';

  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  svn_boolean_t locked_here = FALSE;
  svn_boolean_t locked = FALSE;
  SVN_ERR(svn_wc_locked2(&locked_here, &locked, ctx->wc_ctx, root, pool));
  if (locked && !owns) return UsageError("unowned SVN write lock requires explicit inspection");

  SVN_ERR(inv.NetworkSession(&ctx));
  const char* url = nullptr;
  SVN_ERR(CanonicalUrl(args.url, &url, pool));
  apr_array_header_t* abspaths = nullptr;
  SVN_ERR(CanonicalTargets(root, targets, /*required=*/true, &abspaths, pool));

  svn_client_status_t* root_status = nullptr;
  SVN_ERR(ExactStatus(inv, root, "recovery requires an exact WC observation", &root_status));
  if (!root_status->repos_root_url || !root_status->repos_relpath || root_status->switched || root_status->conflicted)
    return UsageError("recovery WC identity unavailable");
  const char* wc_url = svn_path_url_add_component2(root_status->repos_root_url, root_status->repos_relpath, pool);
  if (std::strcmp(wc_url, url) != 0) return UsageError("recovery URL differs from WC identity");
  const char* repos_root = nullptr;
  const char* uuid = nullptr;
  SVN_ERR(svn_client_get_repos_root(&repos_root, &uuid, url, ctx, pool, pool));
  if (!uuid || !root_status->repos_uuid || std::strcmp(uuid, root_status->repos_uuid) != 0)
    return UsageError("recovery repository UUID differs from WC identity");

  // The log entry of R is the proof that the commit landed, and whose.
  LogBaton log;
  log.pool = pool;
  {
    apr_array_header_t* log_targets = apr_array_make(pool, 1, sizeof(const char*));
    APR_ARRAY_PUSH(log_targets, const char*) = url;
    svn_opt_revision_t peg;
    peg.kind = svn_opt_revision_number;
    peg.value.number = rev;
    svn_opt_revision_range_t* range =
        static_cast<svn_opt_revision_range_t*>(apr_pcalloc(pool, sizeof(svn_opt_revision_range_t)));
    range->start = peg;
    range->end = peg;
    apr_array_header_t* ranges = apr_array_make(pool, 1, sizeof(svn_opt_revision_range_t*));
    APR_ARRAY_PUSH(ranges, svn_opt_revision_range_t*) = range;
    apr_array_header_t* revprops = apr_array_make(pool, 1, sizeof(const char*));
    APR_ARRAY_PUSH(revprops, const char*) = kCommitIdProp;
    SVN_ERR(svn_client_log5(log_targets, &peg, ranges, /*limit=*/1, /*discover_changed_paths=*/TRUE,
                            /*strict_node_history=*/TRUE, /*include_merged_revisions=*/FALSE, revprops, KeepLogEntry,
                            &log, ctx, pool));
  }
  if (log.entries != 1) return UsageError("recovery revision unavailable");
  const svn_string_t* proven =
      log.revprops ? static_cast<const svn_string_t*>(apr_hash_get(log.revprops, kCommitIdProp, APR_HASH_KEY_STRING))
                   : nullptr;
  if (log.revision != rev || !proven || proven->len != std::strlen(args.commit_id) ||
      std::memcmp(proven->data, args.commit_id, proven->len) != 0)
    return UsageError("recovery receipt mismatch");

  const char* relpath = root_status->repos_relpath;
  apr_array_header_t* reconcile = apr_array_make(pool, 4, sizeof(const char*));
  std::vector<svn_checksum_t*> checksums;
  apr_hash_t* accepted = apr_hash_make(pool);
  for (size_t k = 0; k < targets.size(); ++k) {
    const char* rel = targets[k];
    const char* abspath = APR_ARRAY_IDX(abspaths, static_cast<int>(k), const char*);
    const char* repos_path = apr_pstrcat(pool, "/", relpath, *relpath ? "/" : "", rel, SVN_VA_NULL);

    svn_client_status_t* st = nullptr;
    SVN_ERR(ExactStatus(inv, abspath, "recovery requires an exact WC observation", &st));
    if (!st->versioned || st->conflicted || st->switched || st->file_external ||
        st->node_status == svn_wc_status_missing || (st->wc_is_locked && !owns))
      return UsageError("recovery target conflicted, switched or busy");
    if (SVN_IS_VALID_REVNUM(st->revision) && st->revision >= rev) continue;
    const auto* change = log.changed_paths ? static_cast<const svn_log_changed_path2_t*>(
                                                 apr_hash_get(log.changed_paths, repos_path, APR_HASH_KEY_STRING))
                                           : nullptr;
    if (!change) continue;
    if (change->action != 'A' || change->copyfrom_path || change->node_kind != svn_node_file ||
        st->kind != svn_node_file || st->node_status != svn_wc_status_added || st->copied)
      return UsageError("recovery currently requires a plain committed addition");
    struct stat fst;
    svn_error_t* chain = CheckPathChain(abspath, NodeKind::kFile, pool);
    if (chain || lstat(abspath, &fst) != 0 || fst.st_size <= 0) {
      svn_error_clear(chain);
      return UsageError("recovery refuses missing or empty working text");
    }
    apr_hash_t* local_props = nullptr;
    SVN_ERR(svn_wc_prop_list2(&local_props, ctx->wc_ctx, abspath, pool, pool));
    if (local_props && apr_hash_count(local_props) > 0)
      return UsageError("recovery refuses property-bearing additions");
    bool committed_props = false;
    {
      svn_opt_revision_t at;
      at.kind = svn_opt_revision_number;
      at.value.number = rev;
      const char* file_url = svn_path_url_add_component2(url, rel, pool);
      SVN_ERR(svn_client_proplist4(file_url, &at, &at, svn_depth_empty, /*changelists=*/nullptr,
                                   /*get_target_inherited_props=*/FALSE, CountProps, &committed_props, ctx, pool));
    }
    if (committed_props) return UsageError("recovery refuses committed properties");
    svn_checksum_t* sum = nullptr;
    SVN_ERR(Sha1Of(abspath, &sum, pool));
    checksums.push_back(sum);
    APR_ARRAY_PUSH(reconcile, const char*) = abspath;
    apr_hash_set(accepted, abspath, APR_HASH_KEY_STRING, abspath);
  }

  if (owns)
    SVN_ERR(svn_client_cleanup2(root, /*break_locks=*/TRUE, /*fix_recorded_timestamps=*/FALSE,
                                /*clear_dav_cache=*/FALSE, /*vacuum_pristines=*/FALSE,
                                /*include_externals=*/FALSE, ctx, pool));

  ResolverBaton resolver{accepted, rev};
  ctx->conflict_func2 = ResolveRecovery;
  ctx->conflict_baton2 = &resolver;
  if (reconcile->nelts > 0) {
    svn_opt_revision_t at;
    at.kind = svn_opt_revision_number;
    at.value.number = rev;
    apr_array_header_t* result_revs = nullptr;
    SVN_ERR(svn_client_update4(&result_revs, reconcile, &at, svn_depth_empty, /*depth_is_sticky=*/FALSE,
                               /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/FALSE,
                               /*adds_as_modification=*/TRUE, /*make_parents=*/FALSE, ctx, pool));
  }
  for (int k = 0; k < reconcile->nelts; ++k) {
    const char* abspath = APR_ARRAY_IDX(reconcile, k, const char*);
    svn_client_status_t* st = nullptr;
    SVN_ERR(ExactStatus(inv, abspath, "recovery requires an exact WC observation", &st));
    if (st->conflicted || st->revision != rev ||
        (st->node_status != svn_wc_status_normal && st->node_status != svn_wc_status_modified))
      return UsageError("recovery metadata remains unresolved");
    svn_checksum_t* now = nullptr;
    SVN_ERR(Sha1Of(abspath, &now, pool));
    if (!svn_checksum_match(now, checksums[static_cast<size_t>(k)]))
      return UsageError("working text changed during recovery; intent must be retained");
  }

  if (owns) SVN_ERR(WriteWriterCommitId(record, nullptr, pool));
  Document d = Document::Receipt();
  d.Key("revision").Int(rev);
  d.Key("reconciled").Int(reconcile->nelts);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
