// needs_lock.hpp: edit passports, package passport: the svn:needs-lock
// marking of a working copy that follows its editing policy.
//
// An edit passport is a time-limited lease on one file of a read-write
// working copy whose repository requires locks; Subversion keeps a file that
// carries svn:needs-lock read-only until such a lock is taken. When the
// policy turns lock-required editing on, EnsureNeedsLock gives every
// versioned file the property; when it turns it off, ClearNeedsLock takes it
// away again. Both commit their changes in batches and leave locked files for
// a later run, reporting how many they left.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::passport {

// "working copy must be clean before edit-passport migration": a migration
// met an unpublished local change (the path and its status follow the
// colon of the error that wraps it).
const base::Error& ErrWorkingCopyDirty();

// The Subversion property the migration sets and removes.
inline constexpr const char* kNeedsLockProperty = "svn:needs-lock";
// Files carrying it keep svn:needs-lock when the marking is removed.
inline constexpr const char* kAppendOnlyProperty = "tavrel:append-only";
// Paths per commit when the caller gives zero or less.
inline constexpr int64_t kDefaultNeedsLockBatch = 100;

// What a migration did: the number of locked files it left alone, and its
// failure. A failure part way keeps the count found so far (the batches
// before it stay committed).
struct [[nodiscard]] NeedsLockOutcome {
  int64_t Skipped = 0;
  base::Status Err;
};

// Gives every clean, versioned, unlocked regular file of wc svn:needs-lock
// ("*") and commits the changes batch_size paths at a time with the message
// "Tavrel edit-passport migration by client <instance_id>: <n> paths". A file
// that already carries the property is committed only while that property
// change is still local. Unversioned files are ignored; a file whose item is
// neither "normal" nor "unversioned", or a missing or deleted one, fails the
// run with ErrWorkingCopyDirty before anything changes. A failing lock
// listing counts as no locks.
NeedsLockOutcome EnsureNeedsLock(const base::Context& ctx, client::Client* client, const std::string& wc,
                                 const std::string& instance_id, int64_t batch_size);

// Takes svn:needs-lock off every clean, unlocked file of wc that does not
// carry tavrel:append-only, committing batch_size paths at a time with the
// message "Tavrel edit-passport rollback by client <instance_id>: <n>
// paths". Without any svn:needs-lock it answers 0 at once. Any pending
// property change, and any item neither "normal" nor "unversioned", fails
// the run with ErrWorkingCopyDirty; so does a failing lock listing (with its
// own text).
NeedsLockOutcome ClearNeedsLock(const base::Context& ctx, client::Client* client, const std::string& wc,
                                const std::string& instance_id, int64_t batch_size);

namespace detail {

// The cleaned relative paths of wc whose lock has a token that is not blank;
// empty when the client cannot list locks or the listing fails.
std::set<std::string> lockedElsewhere(const base::Context& ctx, client::Client& client, const std::string& wc);

// paths without duplicates, in ascending byte order.
std::vector<std::string> uniqueSorted(std::vector<std::string> paths);

}  // namespace detail

}  // namespace tavrel::passport
