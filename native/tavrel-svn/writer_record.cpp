// writer_record.cpp: the native writer record and commit recovery:
// recover-commit, writer-release, writer-inspect.
#include "native/tavrel-svn/writer_record.hpp"

#include <cerrno>
#include <cstdio>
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
#include <svn_client.h>
#include <svn_delta.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>
#include <svn_path.h>
#include <svn_props.h>
#include <svn_ra.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wc_write_lock.hpp"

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

// What one committed target asks of the working copy.
enum class Committed {
  kText,     // a file whose text the revision holds (modified, added, copied, replaced)
  kFolder,   // an added, copied or replaced folder
  kDeleted,  // a deleted file or folder
};

struct Accepted {
  const char* abspath;
  Committed change;
  bool recurse;                      // a copied folder: its whole subtree was committed with it
  svn_checksum_t* local = nullptr;   // SHA-1 of the working text before recovery
  svn_checksum_t* server = nullptr;  // SHA-1 of the committed text
  bool present_on_disk = false;      // a deleted node: the user's file or folder now at its path
  bool missing = false;              // a committed node the user deleted or moved away since
};

// The committed text's SHA-1, read from the repository at the revision.
// The text is the stored one: a file with properties (keywords, line
// endings) is refused before its text is read.
svn_error_t* CommittedSha1(svn_ra_session_t* ra, const char* relpath, svn_revnum_t rev, svn_checksum_t** out,
                           apr_pool_t* pool) {
  svn_checksum_t* sum = nullptr;
  svn_stream_t* sink = svn_stream_checksummed2(svn_stream_empty(pool), nullptr, &sum, svn_checksum_sha1,
                                               /*read_all=*/FALSE, pool);
  SVN_ERR(svn_ra_get_file(ra, relpath, rev, sink, /*fetched_rev=*/nullptr, /*props=*/nullptr, pool));
  SVN_ERR(svn_stream_close(sink));
  *out = sum;
  return SVN_NO_ERROR;
}

// Whether the node at relpath carried properties of its own in the
// revision (the repository's entry properties are not the node's).
svn_error_t* HasCommittedProps(svn_ra_session_t* ra, const char* relpath, svn_node_kind_t kind, svn_revnum_t rev,
                               bool* out, apr_pool_t* pool) {
  apr_hash_t* props = nullptr;
  if (kind == svn_node_file) {
    SVN_ERR(svn_ra_get_file(ra, relpath, rev, /*stream=*/nullptr, /*fetched_rev=*/nullptr, &props, pool));
  } else {
    SVN_ERR(svn_ra_get_dir2(ra, /*dirents=*/nullptr, /*fetched_rev=*/nullptr, &props, relpath, rev,
                            /*dirent_fields=*/0, pool));
  }
  *out = false;
  for (apr_hash_index_t* hi = props ? apr_hash_first(pool, props) : nullptr; hi; hi = apr_hash_next(hi)) {
    const char* name = static_cast<const char*>(apr_hash_this_key(hi));
    if (svn_property_kind2(name) == svn_prop_regular_kind) {
      *out = true;
      break;
    }
  }
  return SVN_NO_ERROR;
}

// Whether the pristine store holds a text. The library offers no public
// lookup by checksum; its store has kept this layout since the format of 1.7.
bool PristineStored(const char* root, const svn_checksum_t* sha1, apr_pool_t* pool) {
  const char* hex = svn_checksum_to_cstring_display(sha1, pool);
  const char* name = apr_pstrcat(pool, hex, ".svn-base", SVN_VA_NULL);
  const char* path =
      svn_dirent_join_many(pool, root, ".svn", "pristine", apr_pstrndup(pool, hex, 2), name, SVN_VA_NULL);
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

const char* StatusUrlPath(const char* relpath, const char* rel, apr_pool_t* pool) {
  return apr_pstrcat(pool, "/", relpath, *relpath ? "/" : "", rel, SVN_VA_NULL);
}

// Whether the revision deleted repos_path or a folder holding it.
bool DeletedByRevision(apr_hash_t* changed_paths, const char* repos_path) {
  if (!changed_paths) return false;
  std::string p = repos_path;
  while (p.size() > 1) {
    const auto* change =
        static_cast<const svn_log_changed_path2_t*>(apr_hash_get(changed_paths, p.c_str(), APR_HASH_KEY_STRING));
    if (change) return change->action == 'D';
    p.erase(p.rfind('/'));
  }
  return false;
}

bool LocallyAdded(const svn_client_status_t* st) {
  return st->node_status == svn_wc_status_added || st->node_status == svn_wc_status_replaced;
}

struct Schedule {
  apr_pool_t* pool;
  svn_wc_schedule_t schedule = svn_wc_schedule_normal;
  bool copied = false;
  const char* url = nullptr;
};

svn_error_t* KeepSchedule(void* baton, const char*, const svn_client_info2_t* info, apr_pool_t*) {
  auto* out = static_cast<Schedule*>(baton);
  if (!info->wc_info) return SVN_NO_ERROR;
  out->schedule = info->wc_info->schedule;
  out->copied = info->wc_info->copyfrom_url != nullptr;
  out->url = info->URL ? apr_pstrdup(out->pool, info->URL) : nullptr;
  return SVN_NO_ERROR;
}

// The status a missing node would have if it were on disk: the status
// reports only its absence (neither that it is a copy nor that it is
// switched), while whether it is an addition, a copy, a replacement or a
// node of the base is what its committed change is matched with, and a
// switched node is refused. expected_url is the URL the node has unless it
// is switched; nullptr leaves that unasked.
svn_error_t* StatusAsPresent(svn_client_ctx_t* ctx, const svn_client_status_t* st, const char* expected_url,
                             svn_client_status_t** out, apr_pool_t* pool) {
  Schedule found{pool};
  svn_opt_revision_t unspecified;
  unspecified.kind = svn_opt_revision_unspecified;
  SVN_ERR(svn_client_info4(st->local_abspath, &unspecified, &unspecified, svn_depth_empty, /*fetch_excluded=*/FALSE,
                           /*fetch_actual_only=*/FALSE, /*include_externals=*/FALSE, /*changelists=*/nullptr,
                           KeepSchedule, &found, ctx, pool));
  auto* shown = static_cast<svn_client_status_t*>(apr_pmemdup(pool, st, sizeof(*st)));
  shown->copied = found.copied;
  if (expected_url && (!found.url || std::strcmp(found.url, expected_url) != 0)) shown->switched = TRUE;
  switch (found.schedule) {
    case svn_wc_schedule_add: shown->node_status = svn_wc_status_added; break;
    case svn_wc_schedule_replace: shown->node_status = svn_wc_status_replaced; break;
    case svn_wc_schedule_normal: shown->node_status = svn_wc_status_normal; break;
    default: break;  // a scheduled deletion is never missing: no committed change matches it
  }
  *out = shown;
  return SVN_NO_ERROR;
}

// Matches one changed path of the revision with the target's local
// schedule: only what a commit of exactly this schedule can have produced is
// reconciled. Fills the accepted entry, or refuses.
svn_error_t* AcceptTarget(svn_client_ctx_t* ctx, svn_ra_session_t* ra, const char* root, const char* rel,
                          svn_revnum_t rev, const svn_log_changed_path2_t* change, const svn_client_status_t* st,
                          Accepted* out, apr_pool_t* pool) {
  constexpr char kDiffers[] = "recovery target differs from the committed change";
  const bool committed_copy = change->copyfrom_path != nullptr;
  const svn_node_kind_t kind = change->node_kind;
  // A deletion is the same whatever the node was; everything else must
  // have the kind the working copy has.
  if (change->action != 'D' && ((kind != svn_node_file && kind != svn_node_dir) || st->kind != kind))
    return UsageError(kDiffers);
  switch (change->action) {
    case 'D':
      if (st->node_status != svn_wc_status_deleted || committed_copy || (kind != svn_node_unknown && kind != st->kind))
        return UsageError(kDiffers);
      out->change = Committed::kDeleted;
      {
        struct stat dst;
        out->present_on_disk = lstat(out->abspath, &dst) == 0;
      }
      return SVN_NO_ERROR;
    case 'M':
      // A folder's own modification is a property change, refused below
      // like every property.
      if (committed_copy || (st->node_status != svn_wc_status_modified && st->node_status != svn_wc_status_normal))
        return UsageError(kDiffers);
      break;
    case 'A':
      if (st->node_status != svn_wc_status_added || static_cast<bool>(st->copied) != committed_copy)
        return UsageError(kDiffers);
      break;
    case 'R':
      if (st->node_status != svn_wc_status_replaced || static_cast<bool>(st->copied) != committed_copy)
        return UsageError(kDiffers);
      break;
    default: return UsageError(kDiffers);
  }
  out->recurse = kind == svn_node_dir && committed_copy;
  out->change = kind == svn_node_file ? Committed::kText : Committed::kFolder;

  if (kind == svn_node_file && !out->missing) {
    svn_error_t* chain = CheckPathChain(out->abspath, NodeKind::kFile, pool);
    if (chain) {
      svn_error_clear(chain);
      return UsageError("recovery refuses missing or empty working text");
    }
  }
  apr_hash_t* local_props = nullptr;
  SVN_ERR(svn_wc_prop_list2(&local_props, ctx->wc_ctx, out->abspath, pool, pool));
  if ((local_props && apr_hash_count(local_props) > 0) ||
      (st->prop_status != svn_wc_status_none && st->prop_status != svn_wc_status_normal))
    return UsageError("recovery refuses property-bearing additions");
  const char* relpath = svn_relpath_canonicalize(rel, pool);
  bool committed_props = false;
  SVN_ERR(HasCommittedProps(ra, relpath, kind, rev, &committed_props, pool));
  if (committed_props) return UsageError("recovery refuses committed properties");
  if (kind != svn_node_file) return SVN_NO_ERROR;

  SVN_ERR(CommittedSha1(ra, relpath, rev, &out->server, pool));
  // A file gone from the disk has no text of its own to store: its BASE can
  // only be the committed text the commit left in the pristine store.
  if (out->missing) {
    if (!PristineStored(root, out->server, pool))
      return UsageError("recovery lacks the committed text in the working copy");
    return SVN_NO_ERROR;
  }
  SVN_ERR(Sha1Of(out->abspath, &out->local, pool));
  // An empty file where the revision holds text is no edit anyone can be
  // sure of (a stub, a truncation in progress): keeping it as the local
  // change would publish the loss.
  const svn_checksum_t* empty = svn_checksum_empty_checksum(svn_checksum_sha1, pool);
  if (svn_checksum_match(out->local, empty) && !svn_checksum_match(out->server, empty))
    return UsageError("recovery refuses missing or empty working text");
  // The commit stored every text it sent in the pristine store; a text
  // edited since then is kept as a local change over that stored one.
  if (!svn_checksum_match(out->local, out->server) && !PristineStored(root, out->server, pool))
    return UsageError("recovery lacks the committed text in the working copy");
  return SVN_NO_ERROR;
}

// Stores the working text in the pristine store through the library's own
// text transmission into an editor that discards it; answers its SHA-1.
svn_error_t* StoreWorkingText(svn_wc_context_t* wc_ctx, const char* abspath, const svn_checksum_t** sha1,
                              apr_pool_t* pool) {
  const svn_delta_editor_t* discard = svn_delta_default_editor(pool);
  const svn_checksum_t* md5 = nullptr;
  return svn_wc_transmit_text_deltas3(&md5, sha1, wc_ctx, abspath, /*fulltext=*/TRUE, discard,
                                      /*file_baton=*/nullptr, pool, pool);
}

// Finishes the commit in the working copy the way the commit itself would
// have after its receipt: the library's committed queue, under the
// working-copy write lock.
svn_error_t* FinishCommitted(svn_client_ctx_t* ctx, const char* root, const std::vector<Accepted>& accepted,
                             svn_revnum_t rev, const char* date, const char* author, apr_pool_t* pool) {
  const char* lock_root = nullptr;
  SVN_ERR(svn_wc__acquire_write_lock(&lock_root, ctx->wc_ctx, root, /*lock_anchor=*/FALSE, pool, pool));
  svn_error_t* err = SVN_NO_ERROR;
  svn_wc_committed_queue_t* queue = svn_wc_committed_queue_create(pool);
  for (const Accepted& a : accepted) {
    const svn_checksum_t* sha1 = nullptr;
    if (a.change == Committed::kText) {
      if (a.missing) {
        sha1 = a.server;
      } else if (svn_checksum_match(a.local, a.server)) {
        err = StoreWorkingText(ctx->wc_ctx, a.abspath, &sha1, pool);
        if (!err && !svn_checksum_match(sha1, a.server))
          err = UsageError("working text changed during recovery; intent must be retained");
      } else {
        sha1 = a.server;
      }
    }
    if (!err)
      err = svn_wc_queue_committed4(queue, ctx->wc_ctx, a.abspath, a.recurse, /*is_committed=*/TRUE,
                                    /*wcprop_changes=*/nullptr, /*remove_lock=*/FALSE, /*remove_changelist=*/TRUE, sha1,
                                    pool);
    if (err) break;
  }
  if (!err)
    err = svn_wc_process_committed_queue2(queue, ctx->wc_ctx, rev, date, author, ctx->cancel_func, ctx->cancel_baton,
                                          pool);
  return svn_error_compose_create(err, svn_wc__release_write_lock(ctx->wc_ctx, lock_root, pool));
}

const char* RevpropText(apr_hash_t* revprops, const char* name) {
  if (!revprops) return nullptr;
  const auto* v = static_cast<const svn_string_t*>(apr_hash_get(revprops, name, APR_HASH_KEY_STRING));
  return v ? v->data : nullptr;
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

  // The log entry of R is the proof that the commit landed, and whose; its
  // date and author are what the working copy records for the revision.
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
    apr_array_header_t* revprops = apr_array_make(pool, 3, sizeof(const char*));
    APR_ARRAY_PUSH(revprops, const char*) = kCommitIdProp;
    APR_ARRAY_PUSH(revprops, const char*) = SVN_PROP_REVISION_DATE;
    APR_ARRAY_PUSH(revprops, const char*) = SVN_PROP_REVISION_AUTHOR;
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

  // One connection serves every committed text and property read below: a
  // session of its own per read stayed open until the helper ended, so a
  // batch of N files held 2N tunnels, and as many server processes, at once.
  svn_ra_session_t* ra = nullptr;
  SVN_ERR(svn_client_open_ra_session2(&ra, url, /*wc_abspath=*/nullptr, ctx, pool, pool));

  const char* relpath = root_status->repos_relpath;
  std::vector<Accepted> accepted;
  apr_hash_t* accepted_set = apr_hash_make(pool);
  for (size_t k = 0; k < targets.size(); ++k) {
    const char* rel = targets[k];
    const char* abspath = APR_ARRAY_IDX(abspaths, static_cast<int>(k), const char*);

    svn_client_status_t* st = nullptr;
    // A helper that outlived its daemon finished the commit in the working
    // copy too: what the revision deleted is then no node at all (a file
    // the user put at that path since is a new one of theirs), and below a
    // deleted folder not even its folder is, which the status reports as a
    // path not found.
    const bool deleted = DeletedByRevision(log.changed_paths, StatusUrlPath(relpath, rel, pool));
    if (svn_error_t* err = ExactStatus(inv, abspath, "recovery requires an exact WC observation", &st)) {
      if (!deleted || err->apr_err != SVN_ERR_WC_PATH_NOT_FOUND) return err;
      svn_error_clear(err);
      continue;
    }
    if (!st->versioned && deleted) continue;
    // Finished by that helper and then moved or deleted by the user: the
    // metadata already holds the revision, and what left the disk since is
    // the user's next change.
    if (st->versioned && st->node_status == svn_wc_status_missing && SVN_IS_VALID_REVNUM(st->revision) &&
        st->revision >= rev)
      continue;
    // A committed node the user deleted or moved away while the commit was
    // unfinished gets its committed state all the same: the library's
    // committed queue records BASE from the metadata and the pristine store
    // alone (a missing folder is a database row; a missing file's queued
    // work skips the absent file), so the absence stays behind as the
    // user's next change, published like any other deletion. An update to
    // the revision instead would write a missing file back (undoing the
    // user's deletion), and a locally added node has no BASE it could move.
    const bool missing = st->versioned && st->node_status == svn_wc_status_missing;
    const svn_wc_status_kind seen = st->node_status;
    if (missing) SVN_ERR(StatusAsPresent(ctx, st, svn_path_url_add_component2(url, rel, pool), &st, pool));
    if (!st->versioned || st->conflicted || st->switched || st->file_external || (st->wc_is_locked && !owns)) {
      // Which target and why, for the log the daemon keeps of the refusal;
      // the refusal's own text names neither.
      std::fprintf(inv.err(),
                   "recovery target %s: versioned=%d conflicted=%d switched=%d external=%d status=%d locked=%d\n", rel,
                   st->versioned ? 1 : 0, st->conflicted ? 1 : 0, st->switched ? 1 : 0, st->file_external ? 1 : 0,
                   static_cast<int>(seen), st->wc_is_locked ? 1 : 0);
      return UsageError("recovery target conflicted, switched or busy");
    }
    if (SVN_IS_VALID_REVNUM(st->revision) && st->revision >= rev) continue;
    const char* repos_path = StatusUrlPath(relpath, rel, pool);
    const auto* change = log.changed_paths ? static_cast<const svn_log_changed_path2_t*>(
                                                 apr_hash_get(log.changed_paths, repos_path, APR_HASH_KEY_STRING))
                                           : nullptr;
    if (!change) continue;
    if (apr_hash_get(accepted_set, abspath, APR_HASH_KEY_STRING)) continue;
    Accepted a{abspath, Committed::kText, false};
    a.missing = missing;
    SVN_ERR(AcceptTarget(ctx, ra, root, rel, rev, change, st, &a, pool));
    accepted.push_back(a);
    apr_hash_set(accepted_set, abspath, APR_HASH_KEY_STRING, abspath);
  }
  // An addition can only become part of the revision together with the
  // folder holding it when that folder was added too.
  for (const Accepted& a : accepted) {
    if (a.change == Committed::kDeleted) continue;
    const char* parent = svn_dirent_dirname(a.abspath, pool);
    if (std::strcmp(parent, root) == 0 || apr_hash_get(accepted_set, parent, APR_HASH_KEY_STRING)) continue;
    svn_client_status_t* pst = nullptr;
    SVN_ERR(ExactStatus(inv, parent, "recovery requires an exact WC observation", &pst));
    if (pst->node_status == svn_wc_status_missing) SVN_ERR(StatusAsPresent(ctx, pst, nullptr, &pst, pool));
    if (LocallyAdded(pst) && !pst->copied)
      return UsageError("recovery requires the committed folder among the targets");
  }

  if (owns)
    SVN_ERR(svn_client_cleanup2(root, /*break_locks=*/TRUE, /*fix_recorded_timestamps=*/FALSE,
                                /*clear_dav_cache=*/FALSE, /*vacuum_pristines=*/FALSE,
                                /*include_externals=*/FALSE, ctx, pool));

  if (!accepted.empty())
    SVN_ERR(FinishCommitted(ctx, root, accepted, rev, RevpropText(log.revprops, SVN_PROP_REVISION_DATE),
                            RevpropText(log.revprops, SVN_PROP_REVISION_AUTHOR), pool));

  // The library records the size and time of every committed file as those
  // of its committed text, also when the file holds a later edit; a file
  // whose text is not the committed one gets a new time, so that the
  // working copy compares it again and keeps the edit as a local change.
  for (const Accepted& a : accepted) {
    if (a.change != Committed::kText || a.missing) continue;
    svn_checksum_t* now = nullptr;
    SVN_ERR(Sha1Of(a.abspath, &now, pool));
    if (svn_checksum_match(now, a.server)) continue;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (utimensat(AT_FDCWD, a.abspath, times, AT_SYMLINK_NOFOLLOW) != 0)
      return WrapApr(APR_FROM_OS_ERROR(errno), "cannot mark the edited working text");
  }

  for (const Accepted& a : accepted) {
    if (a.change == Committed::kDeleted) {
      svn_node_kind_t kind = svn_node_unknown;
      SVN_ERR(svn_wc_read_kind2(&kind, ctx->wc_ctx, a.abspath, /*show_deleted=*/TRUE, /*show_hidden=*/FALSE, pool));
      if (kind != svn_node_none) return UsageError("recovery metadata remains unresolved");
      struct stat dst;
      if (a.present_on_disk && lstat(a.abspath, &dst) != 0)
        return UsageError("working text changed during recovery; intent must be retained");
      continue;
    }
    svn_client_status_t* st = nullptr;
    SVN_ERR(ExactStatus(inv, a.abspath, "recovery requires an exact WC observation", &st));
    if (a.missing) {
      // Back on disk meanwhile: the library may have taken the new file's
      // size and time for those of the committed text.
      if (st->node_status != svn_wc_status_missing)
        return UsageError("working text changed during recovery; intent must be retained");
      if (st->conflicted || st->revision != rev) return UsageError("recovery metadata remains unresolved");
      continue;
    }
    if (st->conflicted || st->revision != rev ||
        (st->node_status != svn_wc_status_normal && st->node_status != svn_wc_status_modified))
      return UsageError("recovery metadata remains unresolved");
    if (a.change != Committed::kText) continue;
    svn_checksum_t* now = nullptr;
    SVN_ERR(Sha1Of(a.abspath, &now, pool));
    if (!svn_checksum_match(now, a.local))
      return UsageError("working text changed during recovery; intent must be retained");
    if (!svn_checksum_match(now, a.server) && st->node_status != svn_wc_status_modified)
      return UsageError("recovery metadata remains unresolved");
  }

  if (owns) SVN_ERR(WriteWriterCommitId(record, nullptr, pool));
  Document d = Document::Receipt();
  d.Key("revision").Int(rev);
  d.Key("reconciled").Int(static_cast<int64_t>(accepted.size()));
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
