// moves.cpp: metadata move scheduling: record-move, unschedule-move, unschedule-add.
//
// All three change only the working copy's metadata, never a file on disk,
// and only when the working copy and the disk agree exactly with the
// request; every other shape is refused before anything changes.
#include <sys/stat.h>

#include <cstring>

#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>
#include <svn_props.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"unschedule_plain_add_v1", true},  // unschedule-add
};

constexpr const char* kMissingStatus = "SVN did not describe the exact requested path";

// The two paths of record-move and unschedule-move, joined to the opened root.
struct MovePaths {
  const char* root;
  bool live;        // named with --wc
  const char* src;  // S
  const char* dst;  // D
};

svn_error_t* PrepareMove(Invocation& inv, const char* usage, MovePaths* out) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  if (argc != 6) return UsageError(usage);
  WcOption wc;
  int i = 2;
  bool matched = false;
  SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &wc));
  if (!matched) return UsageError(usage);
  const char* old_rel = argv[4];
  const char* new_rel = argv[5];
  if (!IsRelativeDataPath(old_rel) || !IsRelativeDataPath(new_rel) || std::strcmp(old_rel, new_rel) == 0)
    return UsageError("expected two distinct canonical relative data paths");
  SVN_ERR(OpenWorkingCopy(inv, wc, &out->root));
  SVN_ERR(GuardWriter(inv, out->root));
  out->live = wc.live();
  out->src = svn_dirent_join(out->root, old_rel, inv.pool());
  out->dst = svn_dirent_join(out->root, new_rel, inv.pool());
  return SVN_NO_ERROR;
}

std::string StateReceipt(const char* state) {
  Document d = Document::Receipt();
  d.Key("state").String(state);
  return d.Finish();
}

apr_array_header_t* PathList(apr_pool_t* pool, std::initializer_list<const char*> paths) {
  apr_array_header_t* list = apr_array_make(pool, static_cast<int>(paths.size()), sizeof(const char*));
  for (const char* p : paths) APR_ARRAY_PUSH(list, const char*) = p;
  return list;
}

svn_error_t* RevertMetadata(Invocation& inv, const apr_array_header_t* paths) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  return svn_client_revert4(paths, svn_depth_empty, nullptr, /*clear_changelists=*/FALSE, /*metadata_only=*/TRUE,
                            /*added_keep_local=*/TRUE, ctx, inv.pool());
}

// A plain missing committed file: the only source a move is recorded from.
bool PlainMissingSource(const svn_client_status_t* s) {
  return s->versioned && s->kind == svn_node_file && s->node_status == svn_wc_status_missing &&
         SVN_IS_VALID_REVNUM(s->revision) && !s->copied && !s->conflicted && !s->switched && !s->file_external &&
         !s->wc_is_locked && !s->moved_from_abspath && !s->moved_to_abspath;
}

struct CopyOrigin {
  const char* url = nullptr;
  svn_revnum_t rev = SVN_INVALID_REVNUM;
};

svn_error_t* ReceiveOrigin(void* baton, const char*, const svn_client_info2_t* info, apr_pool_t* pool) {
  auto* o = static_cast<CopyOrigin*>(baton);
  if (info->wc_info && info->wc_info->copyfrom_url) {
    o->url = apr_pstrdup(pool, info->wc_info->copyfrom_url);
    o->rev = info->wc_info->copyfrom_rev;
  }
  return SVN_NO_ERROR;
}

// The library records a move in two steps: the copy of the source at the
// destination, then the source's deletion that names the destination. A
// process stopped between them leaves the destination added as a copy of the
// source, with the source still a plain missing file (or, once completed
// below, deleted without naming the destination). Only that exact shape, a
// copy of this very source at its base revision, is this request's own.
svn_error_t* HalfRecordedMove(Invocation& inv, const svn_client_status_t* s, const svn_client_status_t* d,
                              const char* dst, bool* half) {
  *half = false;
  const bool deleted = s->versioned && s->kind == svn_node_file && s->node_status == svn_wc_status_deleted &&
                       !s->copied && !s->conflicted && !s->switched && !s->file_external && !s->wc_is_locked &&
                       !s->moved_from_abspath && !s->moved_to_abspath;
  if (!(PlainMissingSource(s) || deleted) || !s->repos_root_url || !s->repos_relpath) return SVN_NO_ERROR;
  if (!d->versioned || d->kind != svn_node_file || d->node_status != svn_wc_status_added || !d->copied ||
      d->conflicted || d->wc_is_locked || d->switched || d->file_external || d->moved_from_abspath ||
      d->moved_to_abspath)
    return SVN_NO_ERROR;
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  svn_opt_revision_t unspecified{};
  unspecified.kind = svn_opt_revision_unspecified;
  CopyOrigin origin;
  SVN_ERR(svn_client_info4(dst, &unspecified, &unspecified, svn_depth_empty, /*fetch_excluded=*/FALSE,
                           /*fetch_actual_only=*/FALSE, /*include_externals=*/FALSE, nullptr, ReceiveOrigin, &origin,
                           ctx, inv.pool()));
  const char* source_url = svn_path_url_add_component2(s->repos_root_url, s->repos_relpath, inv.pool());
  // A deleted node has no base revision of its own to compare with.
  const bool rev_matches = deleted ? SVN_IS_VALID_REVNUM(origin.rev) : origin.rev == s->revision;
  *half = origin.url && rev_matches && std::strcmp(origin.url, source_url) == 0;
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> MovesFeatures() { return kFeatures; }

svn_error_t* RunRecordMove(Invocation& inv) {
  MovePaths m;
  SVN_ERR(PrepareMove(inv, "usage: tavrel-svn record-move --wc|--disposable-wc WC OLD_REL NEW_REL", &m));
  apr_pool_t* pool = inv.pool();
  const char* parent = svn_dirent_dirname(m.dst, pool);
  SVN_ERR(CheckPathChain(m.src, NodeKind::kAbsent, pool));
  SVN_ERR(CheckPathChain(m.dst, NodeKind::kFile, pool));
  SVN_ERR(RequireWcRoot(inv, m.root, m.src, "source belongs to another WC"));
  SVN_ERR(RequireWcRoot(inv, m.root, parent, "destination belongs to another WC"));
  svn_client_status_t *s = nullptr, *d = nullptr, *p = nullptr;
  SVN_ERR(ExactStatus(inv, m.src, kMissingStatus, &s));
  SVN_ERR(ExactStatus(inv, m.dst, kMissingStatus, &d));
  SVN_ERR(ExactStatus(inv, parent, kMissingStatus, &p));

  // A disposable working copy never answers a repeat as done: there the
  // request is refused below like any other unexpected shape.
  if (m.live && s->node_status == svn_wc_status_deleted && d->node_status == svn_wc_status_added && !s->conflicted &&
      !d->conflicted && !s->wc_is_locked && !d->wc_is_locked && SameText(s->moved_to_abspath, m.dst) &&
      SameText(d->moved_from_abspath, m.src)) {
    inv.SetReceipt(StateReceipt("already_scheduled"));
    return SVN_NO_ERROR;
  }
  // An earlier request of this same move stopped halfway left the copy;
  // the library cannot take such a copy back on its own, so the move is
  // completed as a copy and the source's deletion, which the commit
  // publishes with the same history. A repeat finds that pair done.
  bool half = false;
  SVN_ERR(HalfRecordedMove(inv, s, d, m.dst, &half));
  if (half && s->node_status == svn_wc_status_missing) {
    svn_client_ctx_t* ctx = nullptr;
    SVN_ERR(inv.Client(&ctx));
    SVN_ERR(svn_client_delete4(PathList(pool, {m.src}), /*force=*/FALSE, /*keep_local=*/TRUE, nullptr, nullptr, nullptr,
                               ctx, pool));
    inv.SetReceipt(StateReceipt("scheduled"));
    return SVN_NO_ERROR;
  }
  if (half && m.live) {
    inv.SetReceipt(StateReceipt("already_scheduled"));
    return SVN_NO_ERROR;
  }
  if (!PlainMissingSource(s)) return UsageError("source is not a plain missing committed file");
  if (d->node_status != svn_wc_status_unversioned || d->conflicted)
    return UsageError("destination is not an unversioned regular file");
  // A folder that took the place of a file is replaced: added like any
  // other new folder.
  const bool parent_state = p->node_status == svn_wc_status_normal || p->node_status == svn_wc_status_added ||
                            p->node_status == svn_wc_status_modified || p->node_status == svn_wc_status_replaced;
  if (!p->versioned || p->kind != svn_node_dir || p->copied || p->switched || p->conflicted || p->wc_is_locked ||
      !parent_state)
    return UsageError("destination parent is not a plain versioned directory");
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  const svn_string_t* special = nullptr;
  SVN_ERR(svn_wc_prop_get2(&special, ctx->wc_ctx, m.src, SVN_PROP_SPECIAL, pool, pool));
  if (special) return UsageError("source metadata describes a special file, not a regular file");

  SVN_ERR(svn_client_move7(PathList(pool, {m.src}), m.dst, /*move_as_child=*/FALSE, /*make_parents=*/FALSE,
                           /*allow_mixed_revisions=*/FALSE, /*metadata_only=*/TRUE, nullptr, nullptr, nullptr, ctx,
                           pool));
  inv.SetReceipt(StateReceipt("scheduled"));
  return SVN_NO_ERROR;
}

svn_error_t* RunUnscheduleMove(Invocation& inv) {
  MovePaths m;
  SVN_ERR(PrepareMove(inv, "usage: tavrel-svn unschedule-move --wc|--disposable-wc WC OLD_REL NEW_REL", &m));
  struct stat st;
  // Anything that cannot be examined counts as gone.
  if (lstat(m.src, &st) == 0 || lstat(m.dst, &st) == 0)
    return UsageError("a path of the scheduled move still exists on disk");
  SVN_ERR(RequireWcRoot(inv, m.root, m.src, "source belongs to another WC"));
  svn_client_status_t *s = nullptr, *d = nullptr;
  SVN_ERR(ExactStatus(inv, m.src, kMissingStatus, &s));
  if (s->versioned && s->kind == svn_node_file && s->node_status == svn_wc_status_missing &&
      SVN_IS_VALID_REVNUM(s->revision) && !s->copied && !s->conflicted && !s->moved_from_abspath &&
      !s->moved_to_abspath) {
    inv.SetReceipt(StateReceipt("already_unscheduled"));
    return SVN_NO_ERROR;
  }
  SVN_ERR(ExactStatus(inv, m.dst, kMissingStatus, &d));
  if (!s->versioned || s->kind != svn_node_file || s->node_status != svn_wc_status_deleted || s->conflicted ||
      s->wc_is_locked || !SameText(s->moved_to_abspath, m.dst))
    return UsageError("source is not deleted and moved to the destination");
  if (!d->versioned || d->node_status != svn_wc_status_missing || d->conflicted || d->wc_is_locked ||
      (d->moved_from_abspath && !SameText(d->moved_from_abspath, m.src)))
    return UsageError("destination is not a missing node moved here from the source");
  SVN_ERR(RevertMetadata(inv, PathList(inv.pool(), {m.dst, m.src})));
  inv.SetReceipt(StateReceipt("unscheduled"));
  return SVN_NO_ERROR;
}

svn_error_t* RunUnscheduleAdd(Invocation& inv) {
  const GenericArgs& g = *inv.generic();
  if (g.depth_given || g.recursive || g.accept) return UsageError("unschedule-add takes only selected plain paths");
  if (g.targets.empty()) return UsageError("unschedule-add requires selected plain adds");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, g.wc, &root));
  SVN_ERR(GuardWriter(inv, root));
  apr_array_header_t* targets = nullptr;
  SVN_ERR(CanonicalTargets(root, g.targets, /*required=*/true, &targets, inv.pool()));
  for (int i = 0; i < targets->nelts; ++i) {
    const char* abspath = APR_ARRAY_IDX(targets, i, const char*);
    SVN_ERR(RequireWcRoot(inv, root, abspath, "add belongs to another WC"));
    svn_client_status_t* a = nullptr;
    SVN_ERR(ExactStatus(inv, abspath, kMissingStatus, &a));
    // A file added and then moved away on disk before its addition was
    // committed is missing, yet still nothing but a scheduled addition: it
    // has no history a move could carry, and until it leaves the schedule
    // no commit of its folder can succeed.
    const bool missing = a->node_status == svn_wc_status_missing && a->kind == svn_node_file;
    if (!a->versioned || (a->node_status != svn_wc_status_added && !missing) || SVN_IS_VALID_REVNUM(a->revision) ||
        a->copied || a->conflicted || a->moved_from_abspath || a->moved_to_abspath ||
        (a->kind != svn_node_file && a->kind != svn_node_dir))
      return UsageError("not a plain addition without BASE or ancestry");
    const NodeKind on_disk =
        missing ? NodeKind::kAbsent : (a->kind == svn_node_file ? NodeKind::kFile : NodeKind::kDirectory);
    SVN_ERR(CheckPathChain(abspath, on_disk, inv.pool()));
  }
  SVN_ERR(RevertMetadata(inv, targets));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
