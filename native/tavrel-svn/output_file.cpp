// output_file.cpp: partial files renamed onto new targets.
#include "native/tavrel-svn/output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <apr_portable.h>
#include <apr_strings.h>
#include <svn_dirent_uri.h>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {

// Null, empty and relative values all fail with the caller's message, and *abspath is written only
// on success. The path is canonicalized first, so "/tmp//out/" comes back as "/tmp/out".
svn_error_t* AbsoluteOutputPath(const char* value, const char* message, const char** abspath, apr_pool_t* pool) {
  if (!value || !*value) return UsageError(message);
  const char* internal = svn_dirent_internal_style(value, pool);
  if (!svn_dirent_is_absolute(internal)) return UsageError(message);
  *abspath = internal;
  return SVN_NO_ERROR;
}

// lstat does not follow links, so even a dangling symlink at the target counts as existing.
svn_error_t* CheckOutputAbsent(const char* abspath, apr_pool_t* pool) {
  struct stat st;
  if (lstat(abspath, &st) == 0) return UsageError("--out already exists; this verb never overwrites");
  return CheckPathChain(abspath, NodeKind::kAbsent, pool);
}

// The partial file sits beside its target ("x" is written as "x.part"), which lets Finish rename
// it without crossing directories.
svn_error_t* PartialFile::Create(const char* target, apr_pool_t* pool) {
  target_ = apr_pstrdup(pool, target);
  part_ = apr_pstrcat(pool, target, ".part", SVN_VA_NULL);
  // O_EXCL also refuses a link left at the partial path; nothing is followed.
  fd_ = open(part_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return WrapApr(APR_FROM_OS_ERROR(errno), apr_psprintf(pool, "cannot create %s", part_));
  // Set only once the exclusive open has succeeded: if "x.part" was already there, Discard and
  // Remove must not delete a file this object did not create.
  present_ = true;
  apr_os_file_t os = fd_;
  apr_status_t status = apr_os_file_put(&file_, &os, APR_FOPEN_WRITE | APR_FOPEN_BINARY | APR_FOPEN_BUFFERED, pool);
  if (status != APR_SUCCESS) return WrapApr(status, apr_psprintf(pool, "cannot create %s", part_));
  // Disowned, so closing the stream in Complete leaves file_ open for the flush and fstat in
  // Finish.
  stream_ = svn_stream_from_aprfile2(file_, /*disown=*/TRUE, pool);
  return SVN_NO_ERROR;
}

// Safe to repeat, since fd_ is cleared before close and a later call returns at once. The first
// error wins: a failed flush is reported even if close fails too.
svn_error_t* PartialFile::CloseFile() {
  if (fd_ < 0) return SVN_NO_ERROR;
  apr_status_t status = file_ ? apr_file_flush(file_) : APR_SUCCESS;
  const int fd = fd_;
  fd_ = -1;
  file_ = nullptr;
  if (close(fd) != 0 && status == APR_SUCCESS) status = APR_FROM_OS_ERROR(errno);
  if (status != APR_SUCCESS) return svn_error_wrap_apr(status, "Can't write to file '%s'", part_);
  return SVN_NO_ERROR;
}

svn_error_t* PartialFile::Finish(apr_off_t* size) {
  if (file_) {
    if (apr_status_t status = apr_file_flush(file_); status != APR_SUCCESS)
      return svn_error_wrap_apr(status, "Can't write to file '%s'", part_);
  }
  struct stat st;
  // Measured after the flush, because bytes still in the APR buffer would not be counted in
  // st_size.
  if (fstat(fd_, &st) != 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot measure %s", part_);
  SVN_ERR(CloseFile());
  // The target was checked to be absent; one that appeared since stays as it is.
  if (renameat2(AT_FDCWD, part_, AT_FDCWD, target_, RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without no-replace renames: a hard link refuses an
      // existing target just the same.
      if (link(part_, target_) == 0) {
        unlink(part_);
        present_ = false;
        *size = st.st_size;
        return SVN_NO_ERROR;
      }
      // Reports why the link failed, such as EEXIST for a target that appeared meanwhile, instead
      // of the unsupported rename.
      e = errno;
    }
    return svn_error_wrap_apr(APR_FROM_OS_ERROR(e), "Can't move '%s' to '%s'", part_, target_);
  }
  present_ = false;
  *size = st.st_size;
  return SVN_NO_ERROR;
}

// Unlike Discard, reports a failed unlink; errors from closing are dropped in both.
svn_error_t* PartialFile::Remove() {
  svn_error_clear(CloseFile());
  if (!present_) return SVN_NO_ERROR;
  present_ = false;
  if (unlink(part_) != 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot remove %s", part_);
  return SVN_NO_ERROR;
}

// Takes over err and returns the first failure; each step runs only if those before it succeeded,
// and *size is set only on success.
svn_error_t* PartialFile::Complete(svn_error_t* err, apr_off_t* size) {
  if (!err) err = svn_stream_close(stream_);
  if (!err) err = Finish(size);
  if (err) Discard();
  return err;
}

void PartialFile::Discard() {
  svn_error_clear(CloseFile());
  if (present_) {
    unlink(part_);
    present_ = false;
  }
}

}  // namespace tavrel::svnhelper
