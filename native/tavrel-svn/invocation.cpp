// invocation.cpp: the frame's services to verbs: client context, network
// session, working-copy opening, exact status and payload reading.
#include "native/tavrel-svn/invocation.hpp"

#include <cstring>

#include <svn_cmdline.h>
#include <svn_dirent_uri.h>
#include <svn_pools.h>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/pull_pause.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {

// Keeps one call's arguments, streams and pool, and offers a client context that is made on first
// use and then shared. ParseWcOption records which working copy was named and how; OpenWorkingCopy
// then has ExactRoot resolve and verify the path before it looks for the marker that the option
// kind requires. NetworkSession adds authentication to the same shared context. Root paths and
// statuses handed back live in the invocation's pool, so they must not be used after it is
// destroyed.
Invocation::Invocation(int argc, const char* const* argv, apr_pool_t* pool, FILE* out, FILE* err, int stdin_fd)
    : argc_(argc), argv_(argv), pool_(pool), out_(out), err_(err), stdin_fd_(stdin_fd) {}

svn_error_t* Invocation::Client(svn_client_ctx_t** ctx) {
  if (!ctx_) SVN_ERR(svn_client_create_context2(&ctx_, nullptr, pool_));
  *ctx = ctx_;
  return SVN_NO_ERROR;
}

svn_error_t* Invocation::NetworkSession(svn_client_ctx_t** ctx) {
  SVN_ERR(Client(ctx));
  // The flag is set only after both steps below succeed, so a failed setup is tried again on the
  // next call and a finished one is not repeated.
  if (session_ready_) return SVN_NO_ERROR;
  SVN_ERR(InstallPullPause(ctx_, pool_));
  // Nothing may prompt, since no one answers in a helper process, and credentials are not saved.
  // The unlabelled FALSE values are the certificate trust switches, so no kind of certificate
  // failure is accepted automatically.
  SVN_ERR(svn_cmdline_create_auth_baton2(&ctx_->auth_baton, /*non_interactive=*/TRUE, /*username=*/nullptr,
                                         /*password=*/nullptr, /*config_dir=*/nullptr, /*no_auth_cache=*/TRUE, FALSE,
                                         FALSE, FALSE, FALSE, FALSE, /*cfg=*/nullptr,
                                         /*cancel_func=*/nullptr, /*cancel_baton=*/nullptr, pool_));
  session_ready_ = true;
  return SVN_NO_ERROR;
}

svn_error_t* ParseWcOption(int argc, const char* const* argv, int* i, bool allow_inspect, bool* matched,
                           WcOption* out) {
  const char* word = argv[*i];
  WcOption::Kind kind;
  if (std::strcmp(word, "--wc") == 0) {
    kind = WcOption::Kind::kWc;
  } else if (std::strcmp(word, "--disposable-wc") == 0) {
    kind = WcOption::Kind::kDisposable;
  } else if (allow_inspect && std::strcmp(word, "--inspect-wc") == 0) {
    kind = WcOption::Kind::kInspect;
  } else {
    *matched = false;
    // Neither i nor out has been touched, so the caller can go on to test the word against its own
    // options.
    return SVN_NO_ERROR;
  }
  *matched = true;
  if (*i + 1 >= argc) return UsageError("missing working copy path");
  ++*i;
  out->kind = kind;
  out->path = argv[*i];
  return SVN_NO_ERROR;
}

svn_error_t* ExactRoot(Invocation& inv, const char* wc, const char** root_abspath) {
  apr_pool_t* pool = inv.pool();
  // This comes first because svn_dirent_get_absolute takes local paths only. A null or empty path
  // gets the same refusal.
  if (!wc || !*wc || std::strstr(wc, "://")) return UsageError("repository URLs are not accepted");
  const char* abspath = nullptr;
  SVN_ERR(svn_dirent_get_absolute(&abspath, svn_dirent_internal_style(wc, pool), pool));
  SVN_ERR(CheckPathChain(abspath, NodeKind::kDirectory, pool));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  const char* wc_root = nullptr;
  SVN_ERR(svn_client_get_wc_root(&wc_root, abspath, ctx, pool, pool));
  // The library searches upwards for the root: for /a/wc/sub it answers /a/wc, which differs from
  // the argument and is refused.
  if (std::strcmp(wc_root, abspath) != 0) return UsageError("working copy argument must name the exact WC root");
  *root_abspath = abspath;
  return SVN_NO_ERROR;
}

// Catches a path that belongs to a nested working copy: with root /a/wc, a separate checkout at
// /a/wc/ext answers its own root and gives the caller's message.
svn_error_t* RequireWcRoot(Invocation& inv, const char* root, const char* path, const char* message) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  const char* wc_root = nullptr;
  SVN_ERR(svn_client_get_wc_root(&wc_root, path, ctx, inv.pool(), inv.pool()));
  if (std::strcmp(wc_root, root) != 0) return UsageError(message);
  return SVN_NO_ERROR;
}

svn_error_t* OpenWorkingCopy(Invocation& inv, const WcOption& option, const char** root_abspath) {
  const char* root = nullptr;
  SVN_ERR(ExactRoot(inv, option.path, &root));
  switch (option.kind) {
    // --wc needs a .tavrel folder in the root and --disposable-wc a .tavrel-native-probe file, so
    // one option cannot open a root marked only for the other. Inspection needs no marker.
    case WcOption::Kind::kWc:
      SVN_ERR(CheckPathChain(svn_dirent_join(root, ".tavrel", inv.pool()), NodeKind::kDirectory, inv.pool()));
      break;
    case WcOption::Kind::kDisposable:
      SVN_ERR(CheckPathChain(svn_dirent_join(root, ".tavrel-native-probe", inv.pool()), NodeKind::kFile, inv.pool()));
      break;
    case WcOption::Kind::kInspect:
    case WcOption::Kind::kNone: break;
  }
  *root_abspath = root;
  return SVN_NO_ERROR;
}

namespace {

struct ExactStatusBaton {
  const char* abspath;
  apr_pool_t* pool;
  svn_client_status_t* found;
};

svn_error_t* KeepExact(void* baton, const char* path, const svn_client_status_t* status, apr_pool_t*) {
  auto* b = static_cast<ExactStatusBaton*>(baton);
  const char* local = status->local_abspath ? status->local_abspath : path;
  // The status passed to a callback lasts only for that call, so the match is copied into the
  // longer-lived pool.
  if (std::strcmp(local, b->abspath) == 0) b->found = svn_client_status_dup(status, b->pool);
  return SVN_NO_ERROR;
}

}  // namespace

svn_error_t* ExactStatus(Invocation& inv, const char* abspath, const char* missing_message, svn_client_status_t** out) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  ExactStatusBaton baton{abspath, inv.pool(), nullptr};
  svn_opt_revision_t working;
  working.kind = svn_opt_revision_working;
  apr_pool_t* scratch = svn_pool_create(inv.pool());
  svn_revnum_t result_rev = SVN_INVALID_REVNUM;
  // The error is held instead of returned at once, so that scratch is destroyed on failure too.
  // Depth empty limits the walk to the node itself, get_all reports it even when unmodified, and
  // without the out-of-date check the repository is not contacted.
  svn_error_t* err = svn_client_status6(&result_rev, ctx, abspath, &working, svn_depth_empty, /*get_all=*/TRUE,
                                        /*check_out_of_date=*/FALSE, /*check_working_copy=*/TRUE,
                                        /*no_ignore=*/TRUE, /*ignore_externals=*/TRUE,
                                        /*depth_as_sticky=*/FALSE, /*changelists=*/nullptr, KeepExact, &baton, scratch);
  svn_pool_destroy(scratch);
  SVN_ERR(err);
  if (!baton.found) return UsageError(missing_message);
  *out = baton.found;
  return SVN_NO_ERROR;
}

// The payload is read into the invocation's pool, so target pointers into its bytes stay valid
// after this function returns.
svn_error_t* ReadCommitTargets(Invocation& inv, std::vector<const char*>* targets) {
  char* data = nullptr;
  size_t size = 0;
  SVN_ERR(ReadPayload(inv.stdin_fd(), PayloadKind::kTargets, inv.pool(), &data, &size));
  return ParseCommitTargetPayload(data, size, targets);
}

svn_error_t* ReadManifest(Invocation& inv, std::vector<PathPair>* pairs) {
  char* data = nullptr;
  size_t size = 0;
  SVN_ERR(ReadPayload(inv.stdin_fd(), PayloadKind::kManifest, inv.pool(), &data, &size));
  return ParseManifestPayload(data, size, pairs);
}

}  // namespace tavrel::svnhelper
