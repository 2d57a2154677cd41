// wc_write_lock.hpp: the working-copy library's write lock. Its public
// declaration lives in a header Subversion does not install, so the two
// exported functions are declared here with their 1.14 signatures.
#pragma once

#include <apr_pools.h>
#include <svn_types.h>
#include <svn_wc.h>

extern "C" {
svn_error_t* svn_wc__acquire_write_lock(const char** lock_root_abspath, svn_wc_context_t* wc_ctx,
                                        const char* local_abspath, svn_boolean_t lock_anchor, apr_pool_t* result_pool,
                                        apr_pool_t* scratch_pool);
svn_error_t* svn_wc__release_write_lock(svn_wc_context_t* wc_ctx, const char* local_abspath, apr_pool_t* scratch_pool);
}
