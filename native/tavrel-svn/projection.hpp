// projection.hpp: the projection side channel of update and cleanup.
//
// On a working copy that is also an Explorer anchor, only the daemon may take
// placeholders off the disk. With a projection token the helper installs the
// work-queue projection hook; every file removal the working-copy library
// wants becomes a work-item line on standard output, and the helper waits for
// the daemon's acknowledgement on standard input before the library may count
// the item as handled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <apr_hash.h>
#include <apr_pools.h>
#include <svn_error.h>

#include "native/tavrel-svn/invocation.hpp"

namespace tavrel::svnhelper {

// What the work-item callback works with; one per process.
struct ProjectionBaton {
  const char* token = nullptr;  // the operation token
  const char* root = nullptr;   // the working-copy root, internal style
  uint32_t sequence = 0;        // announced file items so far
  FILE* out = nullptr;          // where work-item lines go (flushed per line)
  int in_fd = -1;               // where acknowledgements come from
  // Set once an item was refused or the verb's document is due: the library
  // may retry its work queue while unwinding, and nothing may follow the
  // document on standard output, so later items are refused without a line.
  bool closed = false;
  // Files the library restored from their pristine bytes during this
  // process (absolute path -> struct stat), see NoteRestoredFile.
  apr_hash_t* restored = nullptr;
};

// Installs the projection hook for the process with a new baton for root.
// Refusal: "projection runtime unavailable" when the hook is absent.
[[nodiscard]] svn_error_t* InstallProjection(Invocation& inv, const char* token, const char* root);

// The work-item callback (kind 0 file, 1 directory, 2 directory with its
// contents). Sets *handled to 1 for an item that is gone or was removed by
// the daemon and acknowledged; leaves 0 for paths outside the root, the root
// itself and paths below ".svn/". Refusals (helper usage errors): "anchor
// projection refuses recursive directory removal", "invalid projection work
// item path", "invalid projection UTF-8", "projection requires an absolute
// native path", "cannot inspect projection work item", "cannot bind
// projection work item", "projection directory object was replaced",
// "projection refuses a foreign directory alias", "projection refuses an
// ordinary, replaced or unverified public file (CFAPI 0x%08lx)",
// "unsupported projection object", "physical projection was not
// acknowledged" (also for every item after the channel closed).
svn_error_t* ProjectionWorkItem(void* baton, const char* abspath, int kind, int* handled, apr_pool_t* pool);

// Called for each file an update restores (a versioned file missing from
// disk is written again from its pristine bytes before the update runs):
// records the restored file as it stands. When the same update then removes
// it, the file is the library's own copy of a placeholder the user had
// deleted, not a public file; it may go without a work-item line. Does
// nothing without an installed projection.
void NoteRestoredFile(const char* abspath);

// The work-item line of one file, ending with a line feed.
std::string ProjectionLine(const ProjectionBaton& baton, const char* rel, uint32_t sequence, const char* file_id);

// The query result reported for a file that is not a placeholder: the
// Cloud Files "not a cloud file" status, HRESULT_FROM_WIN32(376).
inline constexpr unsigned long kNotACloudFile = 0x80070178UL;

}  // namespace tavrel::svnhelper
