// entry_points.hpp: the product's extended working-copy entry points.
//
// Three are required and linked by name (svn_wc__tavrel_tree_check_v1,
// svn_wc__tavrel_tree_flatten_v1 and svn_wc__tavrel_held_folder_v1); they and the optional ones are defined by
// the working-copy extension library libtavrel_wcext.so (wcext/). The five
// optional ones are looked up by name in the already loaded process
// (dlsym(RTLD_DEFAULT), nothing is loaded) at each use; an absent one makes its
// verb refuse and its feature word disappear from the version document.
#pragma once

#include <vector>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <svn_error.h>
#include <svn_types.h>
#include <svn_wc.h>

extern "C" {

// Required: the check of a local tree move's "ack" phase.
svn_error_t* svn_wc__tavrel_tree_check_v1(svn_wc_adm_access_t* root_access, const char* src_abspath,
                                          const char* dst_abspath, svn_revnum_t base_revision, apr_pool_t* pool);
// Required: the flattening of a local tree move's "stage" phase.
svn_error_t* svn_wc__tavrel_tree_flatten_v1(svn_wc_context_t* wc_ctx, const char* src_abspath, const char* dst_abspath,
                                            svn_revnum_t base_revision, apr_pool_t* pool);
// Required: declares folder_abspath held by the kernel (null: none), so the
// working-copy library does not look for an administrative folder in it.
svn_error_t* svn_wc__tavrel_held_folder_v1(const char* folder_abspath);

}  // extern "C"

namespace tavrel::svnhelper {

using ExcludeRetainedFn = svn_error_t* (*)(svn_wc_context_t* wc_ctx, const char* file_abspath,
                                           const char* retained_abspath, apr_file_t* working_file,
                                           svn_cancel_func_t cancel_func, void* cancel_baton, apr_pool_t* pool);
using ExcludeBoundFn = svn_error_t* (*)(svn_wc_context_t* wc_ctx, const char* file_abspath,
                                        const char* retained_abspath, apr_file_t* working_file, svn_revnum_t revision,
                                        const char* repos_uuid, const char* file_url, svn_cancel_func_t cancel_func,
                                        void* cancel_baton, apr_pool_t* pool);
using ResumeBoundFn = svn_error_t* (*)(svn_wc_context_t* wc_ctx, const char* file_abspath, const char* retained_abspath,
                                       const char* source_binding, svn_revnum_t revision, const char* repos_uuid,
                                       const char* file_url, svn_cancel_func_t cancel_func, void* cancel_baton,
                                       apr_pool_t* pool);
// The work-item callback: kind 0 file, 1 directory, 2 directory with its
// contents; sets *handled to 1 when it dealt with the item.
using ProjectionCallback = svn_error_t* (*)(void* baton, const char* abspath, int kind, int* handled, apr_pool_t* pool);
using ProjectionFn = svn_error_t* (*)(ProjectionCallback callback, void* baton);

// Each answers the entry point found in the process, or nullptr.
ProjectionFn FindProjectionEntryPoint();
ExcludeRetainedFn FindExcludeRetainedEntryPoint();
// The idle form when present, else the plain bound form.
ExcludeBoundFn FindExcludeBoundEntryPoint();
ExcludeBoundFn FindExcludeIdleBoundEntryPoint();
ResumeBoundFn FindResumeBoundEntryPoint();

// The conditional feature words that the present entry points allow, in the
// order of the version document.
std::vector<const char*> ConditionalFeatureWords();

}  // namespace tavrel::svnhelper
