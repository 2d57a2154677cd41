// held_names.cpp: a node the working copy cannot hold is left out of an
// update instead of failing it.
//
// The working-copy library refuses to add a node named like its
// administrative folder (".svn") anywhere below the root, and fails the
// whole edit on it: one such folder committed by anyone with write access
// stops every later update of every other copy for good. The library hands
// out the editor of every update and checkout through
// svn_wc__get_update_editor; this library defines that function too (the
// helper links it ahead of the working-copy library, as for flag_sync.cpp),
// takes the library's own editor (found with RTLD_NEXT) and puts a filter in
// front of it. A node of that name never reaches the library, nor anything
// below it; the filter tells of it as skipped (svn_wc_notify_skip, its kind
// and absolute path) through the update's own notification, so the helper
// names it in its receipt. The folder that holds it is recorded complete, so
// the server sends the node again only when it changes, and the filter then
// leaves it out again.
#include <dlfcn.h>

#include <apr_pools.h>
#include <apr_strings.h>
#include <svn_delta.h>
#include <svn_dirent_uri.h>
#include <svn_error.h>
#include <svn_types.h>
#include <svn_wc.h>

namespace {

struct Edit {
  const svn_delta_editor_t* inner;
  void* inner_baton;
  const char* anchor_abspath;
  svn_wc_notify_func2_t notify;
  void* notify_baton;
};

// One directory or file of the edit; inner is null for a node left out,
// and then for everything below it.
struct Node {
  Edit* edit;
  void* inner;
};

Node* MakeNode(Edit* edit, void* inner, apr_pool_t* pool) {
  auto* n = static_cast<Node*>(apr_pcalloc(pool, sizeof(Node)));
  n->edit = edit;
  n->inner = inner;
  return n;
}

bool Unholdable(const char* relpath, apr_pool_t* pool) {
  return svn_wc_is_adm_dir(svn_relpath_basename(relpath, nullptr), pool) != 0;
}

void TellLeftOut(const Edit* e, const char* relpath, svn_node_kind_t kind, apr_pool_t* pool) {
  if (!e->notify) return;
  svn_wc_notify_t* n =
      svn_wc_create_notify(svn_dirent_join(e->anchor_abspath, relpath, pool), svn_wc_notify_skip, pool);
  n->kind = kind;
  e->notify(e->notify_baton, n, pool);
}

svn_error_t* SetTargetRevision(void* edit_baton, svn_revnum_t rev, apr_pool_t* pool) {
  auto* e = static_cast<Edit*>(edit_baton);
  return e->inner->set_target_revision(e->inner_baton, rev, pool);
}

svn_error_t* OpenRoot(void* edit_baton, svn_revnum_t base, apr_pool_t* pool, void** root_baton) {
  auto* e = static_cast<Edit*>(edit_baton);
  void* inner = nullptr;
  SVN_ERR(e->inner->open_root(e->inner_baton, base, pool, &inner));
  *root_baton = MakeNode(e, inner, pool);
  return SVN_NO_ERROR;
}

svn_error_t* DeleteEntry(const char* path, svn_revnum_t rev, void* parent_baton, apr_pool_t* pool) {
  auto* p = static_cast<Node*>(parent_baton);
  // A node of that name was never in the working copy.
  if (!p->inner || Unholdable(path, pool)) return SVN_NO_ERROR;
  return p->edit->inner->delete_entry(path, rev, p->inner, pool);
}

// The opening of a child: left out below a node left out, and at a name the
// working copy cannot hold; otherwise the library's own.
template <class Open>
svn_error_t* OpenChild(const char* path, void* parent_baton, svn_node_kind_t kind, apr_pool_t* pool, void** child,
                       Open open) {
  auto* p = static_cast<Node*>(parent_baton);
  void* inner = nullptr;
  if (p->inner && Unholdable(path, pool)) {
    TellLeftOut(p->edit, path, kind, pool);
  } else if (p->inner) {
    SVN_ERR(open(p->edit->inner, p->inner, &inner));
  }
  *child = MakeNode(p->edit, inner, pool);
  return SVN_NO_ERROR;
}

svn_error_t* AddDirectory(const char* path, void* parent_baton, const char* copyfrom_path, svn_revnum_t copyfrom_rev,
                          apr_pool_t* pool, void** child) {
  return OpenChild(path, parent_baton, svn_node_dir, pool, child,
                   [&](const svn_delta_editor_t* ed, void* pb, void** out) {
                     return ed->add_directory(path, pb, copyfrom_path, copyfrom_rev, pool, out);
                   });
}

svn_error_t* OpenDirectory(const char* path, void* parent_baton, svn_revnum_t base, apr_pool_t* pool, void** child) {
  return OpenChild(path, parent_baton, svn_node_dir, pool, child,
                   [&](const svn_delta_editor_t* ed, void* pb, void** out) {
                     return ed->open_directory(path, pb, base, pool, out);
                   });
}

svn_error_t* AddFile(const char* path, void* parent_baton, const char* copyfrom_path, svn_revnum_t copyfrom_rev,
                     apr_pool_t* pool, void** child) {
  return OpenChild(path, parent_baton, svn_node_file, pool, child,
                   [&](const svn_delta_editor_t* ed, void* pb, void** out) {
                     return ed->add_file(path, pb, copyfrom_path, copyfrom_rev, pool, out);
                   });
}

svn_error_t* OpenFile(const char* path, void* parent_baton, svn_revnum_t base, apr_pool_t* pool, void** child) {
  return OpenChild(
      path, parent_baton, svn_node_file, pool, child,
      [&](const svn_delta_editor_t* ed, void* pb, void** out) { return ed->open_file(path, pb, base, pool, out); });
}

svn_error_t* ChangeDirProp(void* baton, const char* name, const svn_string_t* value, apr_pool_t* pool) {
  auto* n = static_cast<Node*>(baton);
  if (!n->inner) return SVN_NO_ERROR;
  return n->edit->inner->change_dir_prop(n->inner, name, value, pool);
}

svn_error_t* CloseDirectory(void* baton, apr_pool_t* pool) {
  auto* n = static_cast<Node*>(baton);
  if (!n->inner) return SVN_NO_ERROR;
  return n->edit->inner->close_directory(n->inner, pool);
}

svn_error_t* AbsentDirectory(const char* path, void* parent_baton, apr_pool_t* pool) {
  auto* p = static_cast<Node*>(parent_baton);
  if (!p->inner || Unholdable(path, pool)) return SVN_NO_ERROR;
  return p->edit->inner->absent_directory(path, p->inner, pool);
}

svn_error_t* ApplyTextDelta(void* baton, const char* base_checksum, apr_pool_t* pool,
                            svn_txdelta_window_handler_t* handler, void** handler_baton) {
  auto* n = static_cast<Node*>(baton);
  if (!n->inner) {
    *handler = svn_delta_noop_window_handler;
    *handler_baton = nullptr;
    return SVN_NO_ERROR;
  }
  return n->edit->inner->apply_textdelta(n->inner, base_checksum, pool, handler, handler_baton);
}

svn_error_t* ChangeFileProp(void* baton, const char* name, const svn_string_t* value, apr_pool_t* pool) {
  auto* n = static_cast<Node*>(baton);
  if (!n->inner) return SVN_NO_ERROR;
  return n->edit->inner->change_file_prop(n->inner, name, value, pool);
}

svn_error_t* CloseFile(void* baton, const char* text_checksum, apr_pool_t* pool) {
  auto* n = static_cast<Node*>(baton);
  if (!n->inner) return SVN_NO_ERROR;
  return n->edit->inner->close_file(n->inner, text_checksum, pool);
}

svn_error_t* AbsentFile(const char* path, void* parent_baton, apr_pool_t* pool) {
  auto* p = static_cast<Node*>(parent_baton);
  if (!p->inner || Unholdable(path, pool)) return SVN_NO_ERROR;
  return p->edit->inner->absent_file(path, p->inner, pool);
}

svn_error_t* CloseEdit(void* edit_baton, apr_pool_t* pool) {
  auto* e = static_cast<Edit*>(edit_baton);
  return e->inner->close_edit(e->inner_baton, pool);
}

svn_error_t* AbortEdit(void* edit_baton, apr_pool_t* pool) {
  auto* e = static_cast<Edit*>(edit_baton);
  return e->inner->abort_edit(e->inner_baton, pool);
}

// The filter over the library's editor, allocated in pool.
void Filter(const svn_delta_editor_t** editor, void** edit_baton, const char* anchor_abspath,
            svn_wc_notify_func2_t notify, void* notify_baton, apr_pool_t* pool) {
  auto* e = static_cast<Edit*>(apr_pcalloc(pool, sizeof(Edit)));
  e->inner = *editor;
  e->inner_baton = *edit_baton;
  e->anchor_abspath = apr_pstrdup(pool, anchor_abspath);
  e->notify = notify;
  e->notify_baton = notify_baton;
  // The default editor's streamed text delta goes through apply_textdelta
  // below.
  svn_delta_editor_t* f = svn_delta_default_editor(pool);
  f->set_target_revision = SetTargetRevision;
  f->open_root = OpenRoot;
  f->delete_entry = DeleteEntry;
  f->add_directory = AddDirectory;
  f->open_directory = OpenDirectory;
  f->change_dir_prop = ChangeDirProp;
  f->close_directory = CloseDirectory;
  f->absent_directory = AbsentDirectory;
  f->add_file = AddFile;
  f->open_file = OpenFile;
  f->apply_textdelta = ApplyTextDelta;
  f->change_file_prop = ChangeFileProp;
  f->close_file = CloseFile;
  f->absent_file = AbsentFile;
  f->close_edit = CloseEdit;
  f->abort_edit = AbortEdit;
  *editor = f;
  *edit_baton = e;
}

}  // namespace

extern "C" {

// The working-copy library's own declaration (svn_wc_private.h, not
// installed), with its 1.14 signature.
svn_error_t* svn_wc__get_update_editor(
    const svn_delta_editor_t** editor, void** edit_baton, svn_revnum_t* target_revision, svn_wc_context_t* wc_ctx,
    const char* anchor_abspath, const char* target_basename, apr_hash_t* wcroot_iprops, svn_boolean_t use_commit_times,
    svn_depth_t depth, svn_boolean_t depth_is_sticky, svn_boolean_t allow_unver_obstructions,
    svn_boolean_t adds_as_modification, svn_boolean_t server_performs_filtering, svn_boolean_t clean_checkout,
    const char* diff3_cmd, const apr_array_header_t* preserved_exts, svn_wc_dirents_func_t fetch_dirents_func,
    void* fetch_dirents_baton, svn_wc_conflict_resolver_func2_t conflict_func, void* conflict_baton,
    svn_wc_external_update_t external_func, void* external_baton, svn_cancel_func_t cancel_func, void* cancel_baton,
    svn_wc_notify_func2_t notify_func, void* notify_baton, apr_pool_t* result_pool, apr_pool_t* scratch_pool) {
  using Fn = decltype(&svn_wc__get_update_editor);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "svn_wc__get_update_editor"));
  if (!real) {
    return svn_error_create(SVN_ERR_ASSERTION_FAIL, nullptr,
                            "tavrel wc: svn_wc__get_update_editor not found in the working-copy library");
  }
  SVN_ERR(real(editor, edit_baton, target_revision, wc_ctx, anchor_abspath, target_basename, wcroot_iprops,
               use_commit_times, depth, depth_is_sticky, allow_unver_obstructions, adds_as_modification,
               server_performs_filtering, clean_checkout, diff3_cmd, preserved_exts, fetch_dirents_func,
               fetch_dirents_baton, conflict_func, conflict_baton, external_func, external_baton, cancel_func,
               cancel_baton, notify_func, notify_baton, result_pool, scratch_pool));
  Filter(editor, edit_baton, anchor_abspath, notify_func, notify_baton, result_pool);
  return SVN_NO_ERROR;
}

}  // extern "C"
