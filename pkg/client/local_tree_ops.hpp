// local_tree_ops.hpp: the working-copy side of bound file deletions and tree moves, and a bounded subtree status.
//
// A file deletion or folder move is first made on the server as one bound
// commit (remote_mutations.hpp); the working copy's metadata then follows in
// phases, each proven by an exact receipt, so that after a crash the
// evidence shows how far the change got and a phase can be run again. The
// operations are members of Client (client.hpp); every command here is a
// local helper command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/remote_mutations.hpp"

namespace tavrel::client {

// What the working copy binds a file to before it is deleted. The lock
// token is a secret of the working copy: never write it into a document.
struct LocalFileDeleteProof {
  int64_t BaseRevision = 0;  // the revision of the file's base in the working copy
  std::string ChecksumSHA1;  // 40 lower-case hex digits; empty when only virtual
  std::string LockToken;     // empty when none
  friend bool operator==(const LocalFileDeleteProof&, const LocalFileDeleteProof&) = default;
};

// Phases of a file deletion: "inspect" (revision 0; answers "present" or
// "virtual"), "stage" ("scheduled" or "complete"), "ack" and "verify"
// ("complete"); the last three take the bound commit's revision.
// Phases of a tree move: "prepare" and "inspect" (revision 0; answer their
// own name), "stage" ("stage", "scheduled", "complete"), "ack" ("ack",
// "complete") and "verify" ("verify", "complete").

// More objects than this in one subtree status fail the read.
inline constexpr size_t kLocalSubtreeObjectBudget = 4097;

}  // namespace tavrel::client
