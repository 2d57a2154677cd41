// errors.cpp: constructors of the helper's own errors.
#include "native/tavrel-svn/errors.hpp"

#include <cstdarg>

#include <apr_strings.h>

namespace tavrel::svnhelper {

svn_error_t* UsageError(const char* text) { return svn_error_create(kUsageErrorCode, nullptr, text); }

svn_error_t* UsageErrorf(const char* fmt, ...) {
  // svn_error_createf has no va_list form; format into a temporary pool first.
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return svn_error_create(kUsageErrorCode, nullptr, fmt);
  va_list ap;
  va_start(ap, fmt);
  const char* text = apr_pvsprintf(pool, fmt, ap);
  va_end(ap);
  svn_error_t* err = svn_error_create(kUsageErrorCode, nullptr, text);
  apr_pool_destroy(pool);
  return err;
}

svn_error_t* WrapApr(apr_status_t status, const char* text) { return svn_error_wrap_apr(status, "%s", text); }

svn_error_t* VerbNotAvailable(const char* verb) {
  return UsageErrorf("verb %s is not available in this helper build", verb);
}

}  // namespace tavrel::svnhelper
