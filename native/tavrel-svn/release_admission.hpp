// release_admission.hpp: admission of a file before its bytes leave the disk.
//
// Before the working-copy library may take a file off the disk, or a retained
// copy of it is trusted, the file is admitted: an ordinary regular file whose
// bytes are on the local disk (no link, no folder, no cloud placeholder),
// nobody holding it open for writing, and the same file through the whole
// check. The admitted descriptor holds a read lease that keeps writers out
// (see release_admission.cpp for how far that goes on Linux).
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <svn_error.h>

namespace tavrel::svnhelper {

// The product's user extended attribute that marks a cloud placeholder (see
// internal/winlayer/placeholder_state.hpp); any value makes a placeholder.
inline constexpr char kPlaceholderAttribute[] = "user.tavrel.placeholder";

// Admits path (UTF-8, absolute). exclusive: the caller wants the file kept
// for reading only (on Linux the lease keeps writers out in both modes; a
// rename or removal cannot be kept out). With handle non-null the admitted
// file is handed over (the caller closes it, closing ends the lease);
// otherwise it stays open in pool until the pool ends. Refusals (helper usage
// errors): "invalid UTF-8 release path", "release file is busy or
// unavailable", "release requires an ordinary locally materialized file",
// "release file is open for writing or unavailable", "release file identity
// changed during admission". Nothing on disk is changed.
[[nodiscard]] svn_error_t* AdmitRelease(const char* path, bool exclusive, apr_file_t** handle, apr_pool_t* pool);

// The placeholder test of an open descriptor: true only when the file
// certainly is no placeholder (the attribute is absent, or the file system
// has no extended attributes at all).
bool CertainlyNotPlaceholder(int fd);

}  // namespace tavrel::svnhelper
