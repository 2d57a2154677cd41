// tree.cpp: the two entry points of a local tree move: the check before the
// moved pair is queued as committed, and the flattening of an untracked pair.
#include <cstring>

#include <svn_dirent_uri.h>
#include <svn_path.h>

#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

// True when url is base or lies below it.
bool UrlWithin(const char* base, const char* url) {
  return url && base && (std::strcmp(base, url) == 0 || svn_uri__is_ancestor(base, url));
}

struct PairFacts {
  bool tracked = false;        // src records dst as moved-to and dst src as moved-from
  bool nested_layers = false;  // a copy below dst comes from inside src's URL on its own
};

// The moved pair as a local tree move leaves it: src a directory at BASE
// scheduled for deletion, dst a directory scheduled for addition as a copy of
// src at BASE, move tracking either complete or absent, nothing conflicted on
// either side.
svn_error_t* CheckPair(svn_wc_context_t* wc_ctx, const char* src, const char* dst, svn_revnum_t base, PairFacts* facts,
                       apr_pool_t* pool) {
  if (!src || !dst || !svn_dirent_is_absolute(src) || !svn_dirent_is_absolute(dst) || base < 0 ||
      svn_dirent_is_ancestor(src, dst) || svn_dirent_is_ancestor(dst, src))
    return StateError("tavrel wc: tree pair must be two separate absolute paths");
  Node s, d;
  SVN_ERR(ReadNode(wc_ctx, src, &s, pool));
  SVN_ERR(ReadNode(wc_ctx, dst, &d, pool));
  if (!s.has_wc_info || !d.has_wc_info || s.kind != svn_node_dir || d.kind != svn_node_dir ||
      s.schedule != svn_wc_schedule_delete || s.rev != base || d.schedule != svn_wc_schedule_add ||
      !SameText(d.copyfrom_url, s.url) || d.copyfrom_rev != base || !SameText(s.repos_root, d.repos_root) ||
      !SameText(s.repos_uuid, d.repos_uuid))
    return StateError("tavrel wc: tree pair is not a copy and deletion of the source at BASE");
  if (SameText(s.moved_to, dst) && SameText(d.moved_from, src)) {
    facts->tracked = true;
  } else if (s.moved_to || d.moved_from) {
    return StateError("tavrel wc: tree pair records another move");
  }
  std::vector<Node> below;
  SVN_ERR(ReadNodes(wc_ctx, src, svn_depth_infinity, &below, pool));
  for (const Node& n : below)
    if (n.conflicted) return StateError("tavrel wc: tree pair is conflicted");
  below.clear();
  SVN_ERR(ReadNodes(wc_ctx, dst, svn_depth_infinity, &below, pool));
  for (const Node& n : below) {
    if (n.conflicted) return StateError("tavrel wc: tree pair is conflicted");
    if (std::strcmp(n.abspath, dst) != 0 && n.copyfrom_url && UrlWithin(s.url, n.copyfrom_url))
      facts->nested_layers = true;
  }
  return SVN_NO_ERROR;
}

}  // namespace
}  // namespace tavrel::wcext

using tavrel::wcext::CheckPair;
using tavrel::wcext::PairFacts;
using tavrel::wcext::StateError;

extern "C" {

// The moved pair may be queued as committed, each root on its own, only when
// the destination is one copy layer of the source at BASE: the commit of a
// copied root carries the nodes of its own layer into BASE, but a nested
// layer copied from inside the source at another revision would stay behind
// as a local copy of content the repository no longer has there.
// The access baton of the caller's write lock belongs to the 1.6 interface,
// which the entry point's signature fixes; only its two queries are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
svn_error_t* svn_wc__tavrel_tree_check_v1(svn_wc_adm_access_t* root_access, const char* src_abspath,
                                          const char* dst_abspath, svn_revnum_t base_revision, apr_pool_t* pool) {
  if (!root_access || !svn_wc_adm_locked(root_access))
    return StateError("tavrel wc: tree check requires the write-locked working-copy root");
  apr_pool_t* scratch = svn_pool_create(pool);
  const char* root = nullptr;
  svn_error_t* err = svn_dirent_get_absolute(&root, svn_wc_adm_access_path(root_access), scratch);
  if (!err && (!src_abspath || !dst_abspath || !svn_dirent_is_child(root, src_abspath, scratch) ||
               !svn_dirent_is_child(root, dst_abspath, scratch)))
    err = StateError("tavrel wc: tree pair lies outside the locked working copy");
  svn_wc_context_t* wc_ctx = nullptr;
  if (!err) err = svn_wc_context_create(&wc_ctx, nullptr, scratch, scratch);
  PairFacts facts;
  if (!err) err = CheckPair(wc_ctx, src_abspath, dst_abspath, base_revision, &facts, scratch);
  if (!err && facts.nested_layers)
    err = StateError("tavrel wc: nested copy layers below the destination need flattening first");
  if (wc_ctx) err = svn_error_compose_create(err, svn_wc_context_destroy(wc_ctx));
  svn_pool_destroy(scratch);
  return err;
}
#pragma GCC diagnostic pop

// A pair without move tracking is accepted as it stands when it is already
// one copy layer. Nested layers (a mixed-revision source copied node by node)
// would have to be rewritten to the BASE revision, which needs the
// repository's BASE contents of those nodes; the public working-copy API
// offers no metadata-only way to do that, so such a pair is refused and the
// working copy is left as it is. The helper's prepare phase brings the
// source to one revision before anything is published, so a move it stages
// is one layer and carries move tracking.
svn_error_t* svn_wc__tavrel_tree_flatten_v1(svn_wc_context_t* wc_ctx, const char* src_abspath, const char* dst_abspath,
                                            svn_revnum_t base_revision, apr_pool_t* pool) {
  apr_pool_t* scratch = svn_pool_create(pool);
  PairFacts facts;
  svn_error_t* err = CheckPair(wc_ctx, src_abspath, dst_abspath, base_revision, &facts, scratch);
  if (!err && facts.nested_layers)
    err = StateError("tavrel wc: mixed-revision copy layers below the destination cannot be flattened");
  svn_pool_destroy(scratch);
  return err;
}

}  // extern "C"
