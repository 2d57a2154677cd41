// output_file.hpp: the new local files that history verbs write (cat and the
// remote reads).
//
// A verb checks that its target does not exist, writes the content into a
// partial file beside it (the target with ".part" appended, created
// exclusively, owner read and write only) and renames that onto the target
// only when the content is complete. A target that appears in the meantime
// is never replaced.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <svn_error.h>
#include <svn_io.h>

namespace tavrel::svnhelper {

// The output argument in internal style, which must be non-empty and
// absolute; otherwise a helper usage error with message.
[[nodiscard]] svn_error_t* AbsoluteOutputPath(const char* value, const char* message, const char** abspath,
                                              apr_pool_t* pool);

// Refuses an output path where anything exists, of any kind ("--out already
// exists; this verb never overwrites"), then runs the path chain check as
// absent (plain directories above it).
[[nodiscard]] svn_error_t* CheckOutputAbsent(const char* abspath, apr_pool_t* pool);

// The partial file of one target. Not finished, it is removed when the
// object ends (errors of the removal are ignored).
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { Discard(); }

  // Creates target".part" exclusively (never through a link) with mode 0600
  // and opens a buffered stream over it. Failure: the system status wrapped
  // as "cannot create %s" with the partial path.
  [[nodiscard]] svn_error_t* Create(const char* target, apr_pool_t* pool);
  // The stream over the partial file (valid after Create). Closing it does
  // not close the file.
  svn_stream_t* stream() const { return stream_; }
  const char* path() const { return part_; }
  // Flushes and measures the partial file ("cannot measure %s"), closes it
  // and renames it onto the target without replacing anything there. On
  // failure the partial file is still present; Discard removes it.
  [[nodiscard]] svn_error_t* Finish(apr_off_t* size);
  // Ends a partial file whose content was written with result err: when err
  // is null, closes the stream and finishes (see Finish). On any failure the
  // partial file is discarded and the first error returned.
  [[nodiscard]] svn_error_t* Complete(svn_error_t* err, apr_off_t* size);
  // Closes and removes the partial file if it is still ours, ignoring errors.
  void Discard();
  // Closes and removes the partial file; a failure of the removal is the
  // system status wrapped as "cannot remove %s".
  [[nodiscard]] svn_error_t* Remove();

 private:
  [[nodiscard]] svn_error_t* CloseFile();
  const char* target_ = nullptr;
  const char* part_ = nullptr;
  int fd_ = -1;
  apr_file_t* file_ = nullptr;
  svn_stream_t* stream_ = nullptr;
  bool present_ = false;  // the partial file exists and is ours
};

}  // namespace tavrel::svnhelper
