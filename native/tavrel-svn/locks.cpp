// locks.cpp: locks: lock, unlock and the conditional unlock of one token.
//
// lock and unlock report one result per path; a server's refusal of one path
// is a result with ok false, not a failure of the verb. unlock --token-stdin
// gives up exactly one lock only while the working copy, the command and the
// repository still agree on it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_hash.h>
#include <svn_pools.h>
#include <svn_ra.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wc_write_lock.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"unlock_token_receipt_v1", true},  // unlock with --token-stdin
};

// The token payload holds at most this many bytes of token before its NUL.
constexpr size_t kMaxTokenBytes = 4095;

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

struct LockArgs {
  WcOption wc;
  const char* comment = nullptr;
  bool token_stdin = false;
  std::vector<const char*> targets;
};

svn_error_t* ParseLockArgs(Invocation& inv, bool lock, LockArgs* out) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const char* usage =
      lock ? "usage: tavrel-svn lock --wc WC [-m COMMENT] -- REL..." : "usage: tavrel-svn unlock --wc WC -- REL...";
  if (argc < 3) return UsageError("requires --wc|--disposable-wc");
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    bool matched = false;
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &out->wc));
    if (matched) continue;
    if (lock && Is(word, "-m") && i + 1 < argc) {
      out->comment = argv[++i];
    } else if (!lock && Is(word, "--token-stdin") && !out->token_stdin) {
      out->token_stdin = true;
    } else if (Is(word, "--")) {
      SVN_ERR(CollectArgumentTargets(argc, argv, i + 1, &out->targets));
      break;
    } else {
      return UsageError(usage);
    }
  }
  if (!out->wc.named()) return UsageError("requires --wc|--disposable-wc");
  return SVN_NO_ERROR;
}

struct LockResults {
  const char* root;
  std::vector<std::string> results;
};

void NotifyLock(void* baton, const svn_wc_notify_t* notify, apr_pool_t*) {
  auto* r = static_cast<LockResults*>(baton);
  bool ok;
  switch (notify->action) {
    case svn_wc_notify_locked:
    case svn_wc_notify_unlocked: ok = true; break;
    case svn_wc_notify_failed_lock:
    case svn_wc_notify_failed_unlock: ok = false; break;
    default: return;
  }
  const char* path = notify->path ? notify->path : "";
  // Only paths strictly below the root are made relative; the root itself
  // and paths outside keep the library's form.
  if (svn_dirent_is_absolute(path)) {
    const char* below = svn_dirent_skip_ancestor(r->root, path);
    if (below && *below) path = below;
  }
  Document d;
  d.BeginObject();
  d.Key("path").String(path);
  d.Key("ok").Bool(ok);
  d.Key("error");
  if (ok) {
    d.Null();
  } else if (notify->err) {
    char buf[512];
    d.String(svn_err_best_message(notify->err, buf, sizeof buf));
  } else {
    d.String("refused");
  }
  if (notify->action == svn_wc_notify_locked && notify->lock_state == svn_wc_notify_lock_state_locked && notify->lock) {
    d.Key("acquired_lock").BeginObject();
    d.Key("token").String(notify->lock->token);
    d.Key("owner").String(notify->lock->owner);
    d.Key("comment").String(notify->lock->comment);
    d.EndObject();
  }
  d.EndObject();
  r->results.push_back(d.bytes());
}

// The working copy, the network session and the canonical targets of a
// lock verb, in that order.
svn_error_t* OpenLockTargets(Invocation& inv, const LockArgs& args, const char** root, svn_client_ctx_t** ctx,
                             apr_array_header_t** targets) {
  SVN_ERR(OpenWorkingCopy(inv, args.wc, root));
  SVN_ERR(inv.NetworkSession(ctx));
  return CanonicalTargets(*root, args.targets, /*required=*/true, targets, inv.pool());
}

svn_error_t* RunLockOrUnlock(Invocation& inv, bool lock, const LockArgs& args) {
  if (args.targets.empty())
    return UsageError(lock ? "lock requires at least one path" : "unlock requires at least one path");
  const char* root = nullptr;
  svn_client_ctx_t* ctx = nullptr;
  apr_array_header_t* targets = nullptr;
  SVN_ERR(OpenLockTargets(inv, args, &root, &ctx, &targets));
  SVN_ERR(GuardWriter(inv, root));
  LockResults results{root, {}};
  ctx->notify_func2 = NotifyLock;
  ctx->notify_baton2 = &results;
  if (lock) {
    SVN_ERR(svn_client_lock(targets, args.comment, /*steal_lock=*/FALSE, ctx, inv.pool()));
  } else {
    SVN_ERR(svn_client_unlock(targets, /*break_lock=*/FALSE, ctx, inv.pool()));
  }
  ctx->notify_func2 = nullptr;
  ctx->notify_baton2 = nullptr;
  Document d = Document::Receipt();
  d.Key(lock ? "locked" : "unlocked").BeginArray();
  for (const std::string& r : results.results) d.RawValue(r);
  d.EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// Reads the token payload: the token, one NUL, nothing else.
svn_error_t* ReadToken(Invocation& inv, const LockArgs& args, const char** token) {
  constexpr size_t kLimit = kMaxTokenBytes + 2;
  char* buf = static_cast<char*>(apr_palloc(inv.pool(), kLimit + 1));
  size_t got = 0;
  bool failed = false;
  while (got < kLimit) {
    ssize_t n = read(inv.stdin_fd(), buf + got, kLimit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const bool shaped = !failed && args.targets.size() == 1 && got >= 2 && got <= kMaxTokenBytes + 1 &&
                      buf[got - 1] == '\0' && std::memchr(buf, '\0', got - 1) == nullptr;
  if (!shaped || !IsStrictUtf8(std::string_view(buf, got - 1))) return UsageError("invalid conditional unlock request");
  *token = buf;
  return SVN_NO_ERROR;
}

struct BindingBaton {
  apr_pool_t* pool;
  int reports = 0;
  const char* url = nullptr;
  const char* root_url = nullptr;
  const char* uuid = nullptr;
  const char* local_token = nullptr;
};

svn_error_t* RecordBinding(void* baton, const char*, const svn_client_info2_t* info, apr_pool_t*) {
  auto* b = static_cast<BindingBaton*>(baton);
  ++b->reports;
  b->url = info->URL ? apr_pstrdup(b->pool, info->URL) : nullptr;
  b->root_url = info->repos_root_URL ? apr_pstrdup(b->pool, info->repos_root_URL) : nullptr;
  b->uuid = info->repos_UUID ? apr_pstrdup(b->pool, info->repos_UUID) : nullptr;
  b->local_token = info->lock && info->lock->token ? apr_pstrdup(b->pool, info->lock->token) : nullptr;
  return SVN_NO_ERROR;
}

struct UnlockBaton {
  const char* relpath;
  apr_pool_t* pool;
  int calls = 0;
  svn_error_t* path_err = nullptr;
};

svn_error_t* OnUnlock(void* baton, const char* path, svn_boolean_t do_lock, const svn_lock_t*, svn_error_t* ra_err,
                      apr_pool_t*) {
  auto* b = static_cast<UnlockBaton*>(baton);
  ++b->calls;
  if (b->calls != 1 || do_lock || !path || std::strcmp(path, b->relpath) != 0)
    return UsageError("invalid unlock notification");
  if (ra_err) b->path_err = svn_error_dup(ra_err);
  return SVN_NO_ERROR;
}

// The conditional unlock, run while the working copy's write lock is held.
svn_error_t* ConditionalUnlock(Invocation& inv, svn_client_ctx_t* ctx, const char* abspath, const char* token,
                               const char** state) {
  apr_pool_t* pool = inv.pool();
  BindingBaton binding{pool};
  svn_opt_revision_t none;
  none.kind = svn_opt_revision_unspecified;
  SVN_ERR(svn_client_info4(abspath, &none, &none, svn_depth_empty, /*fetch_excluded=*/FALSE,
                           /*fetch_actual_only=*/TRUE, /*include_externals=*/FALSE, nullptr, RecordBinding, &binding,
                           ctx, pool));
  if (binding.reports != 1 || !binding.url || !binding.root_url || !binding.uuid ||
      (binding.local_token && !Is(binding.local_token, token)))
    return UsageError("local unlock binding changed");
  const char* root_url = nullptr;
  SVN_ERR(CanonicalUrl(binding.root_url, &root_url, pool));
  const char* relpath = svn_uri_skip_ancestor(root_url, binding.url, pool);
  if (!relpath || !*relpath) return UsageError("unlock target outside repository");

  svn_ra_session_t* session = nullptr;
  SVN_ERR(svn_client_open_ra_session2(&session, root_url, nullptr, ctx, pool, pool));
  const char* uuid = nullptr;
  SVN_ERR(svn_ra_get_uuid2(session, &uuid, pool));
  if (!Is(uuid, binding.uuid)) return UsageError("unlock repository incarnation changed");

  apr_hash_t* path_tokens = apr_hash_make(pool);
  svn_hash_sets(path_tokens, relpath, token);
  UnlockBaton unlock{relpath, pool};
  svn_error_t* err = svn_ra_unlock(session, path_tokens, /*break_lock=*/FALSE, OnUnlock, &unlock, pool);
  err = svn_error_compose_create(err, unlock.path_err);
  if (err) {
    svn_lock_t* current = nullptr;
    svn_error_t* query = svn_ra_get_lock(session, &current, relpath, pool);
    if (query) return svn_error_compose_create(err, query);
    if (current && current->token && Is(current->token, token)) return err;
    // The server no longer holds this lock: nothing is left to give up.
    svn_error_clear(err);
    *state = "not-held";
  } else {
    if (unlock.calls != 1) return UsageError("missing unlock acknowledgement");
    *state = "released";
  }
  return svn_wc_remove_lock2(ctx->wc_ctx, abspath, pool);
}

svn_error_t* RunTokenUnlock(Invocation& inv, const LockArgs& args) {
  const char* token = nullptr;
  SVN_ERR(ReadToken(inv, args, &token));
  const char* root = nullptr;
  svn_client_ctx_t* ctx = nullptr;
  apr_array_header_t* targets = nullptr;
  SVN_ERR(OpenLockTargets(inv, args, &root, &ctx, &targets));
  const char* abspath = APR_ARRAY_IDX(targets, 0, const char*);
  SVN_ERR(GuardWriter(inv, root));

  // No other Subversion client may change the working copy between the
  // check of the local token, the server's answer and the token's removal.
  const char* lock_root = nullptr;
  SVN_ERR(svn_wc__acquire_write_lock(&lock_root, ctx->wc_ctx, root, /*lock_anchor=*/FALSE, inv.pool(), inv.pool()));
  const char* state = nullptr;
  svn_error_t* err = ConditionalUnlock(inv, ctx, abspath, token, &state);
  err = svn_error_compose_create(err, svn_wc__release_write_lock(ctx->wc_ctx, lock_root, inv.pool()));
  SVN_ERR(err);

  Document d = Document::Receipt();
  d.Key("released_lock").BeginObject();
  d.Key("path").String(args.targets.front());
  d.Key("token").String(token);
  d.Key("state").String(state);
  d.EndObject();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> LocksFeatures() { return kFeatures; }

svn_error_t* RunLock(Invocation& inv) {
  LockArgs args;
  SVN_ERR(ParseLockArgs(inv, /*lock=*/true, &args));
  return RunLockOrUnlock(inv, /*lock=*/true, args);
}

svn_error_t* RunUnlock(Invocation& inv) {
  LockArgs args;
  SVN_ERR(ParseLockArgs(inv, /*lock=*/false, &args));
  if (args.token_stdin) return RunTokenUnlock(inv, args);
  return RunLockOrUnlock(inv, /*lock=*/false, args);
}

}  // namespace tavrel::svnhelper
