// foreign_wait.cpp: the one-time report of a new file that another cloud provider keeps off this disk.
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {

// Reports a wait once: markPlaceholderWait updates a flag on the staged item under the staging
// lock and answers whether a report is due, and reportForeignPlaceholderWait logs and emits only
// then, after that lock is released.
bool PublicationAttempter::markPlaceholderWait(const std::string& rel, const std::vector<detail::pendingEntry>& batch,
                                               bool waiting) {
  auto lock = s_.staging().lock();
  for (const detail::pendingEntry& pe : batch) {
    if (!pe.item || pe.item->Rel != rel) continue;
    auto it = s_.staging().itemsLocked().find(rel);
    // Both pointer and version must match the queue; otherwise the batch is stale and the mark
    // stays as it was.
    if (it == s_.staging().itemsLocked().end() || it->second != pe.item || it->second->ver != pe.ver) return false;
    // Due only when the mark was clear; passing false clears it, so a later wait reports again.
    const bool due = waiting && !pe.item->placeholderWaitReported;
    pe.item->placeholderWaitReported = waiting;
    return due;
  }
  return false;
}

void PublicationAttempter::reportForeignPlaceholderWait(const std::string& rel,
                                                        const std::vector<detail::pendingEntry>& batch) {
  if (!markPlaceholderWait(rel, batch, true)) return;
  s_.Logger.Warnf("defer add %s (another cloud provider keeps it off this disk)", rel);
  if (!s_.ErrSink) return;
  errmap::Entry entry = errmap::Classify(errcat::New("commit.foreign_placeholder_wait").Err());
  entry.Details = rel;
  s_.ErrSink->Emit(entry);
}

}  // namespace tavrel::commit
