// attachment.hpp: the one message by which the rest of the daemon asks the
// supervisor loop to start, stop or detach a repository instance.
//
// The loop alone owns the map of repository runtimes. The provisioner hands
// over every repository it leaves attached, a lifecycle operation quiesces an
// instance before it touches the working copy, and the canonical recovery
// quiesces and re-attaches; all of them send a ProvisionedAttachment on the
// one channel of 16 that the daemon creates at start-up.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/statelane/server_monitor.hpp"

namespace tavrel::statelane {

// Room on the hand-over channel; senders wait beyond it.
inline constexpr size_t kAttachmentQueueCapacity = 16;

// A quiesce for a working-copy conversion: it may succeed with no instance
// running as long as the lifecycle store still shows that conversion.
struct ConversionQuiesceIntent {
  std::string AttachmentID;  // the lifecycle operation identifier
  std::string ConversionID;
  std::string SourcePath;  // the record's local path
  std::string URL;
};

namespace detail {

// The supervisor's one answer to a message. It has room for exactly one
// answer, so the loop never waits when it replies.
using attachmentReply = base::BoundedQueue<base::Status>;

}  // namespace detail

// A request to the supervisor loop about one repository's instance.
struct ProvisionedAttachment {
  config::Repo Repo;     // ServerID and ID form the supervisor's key
  bool Quiesce = false;  // false: start an instance; true: stop it
  bool Detach = false;   // with Quiesce: also detach the repository locally
  // Where the supervisor answers; absent means no answer is wanted. A
  // quiesce always carries one.
  std::shared_ptr<detail::attachmentReply> Result;
  std::optional<ConversionQuiesceIntent> Conversion;
  // A quiesce for a relocation that preserves recovery data: it may succeed
  // with no instance running while the store holds exactly this record.
  std::optional<localrepo::Record> RecoveryMove;
};

// The hand-over channel itself.
using AttachmentQueue = base::BoundedQueue<ProvisionedAttachment>;

// A reply channel for one exchange.
inline std::shared_ptr<detail::attachmentReply> NewAttachmentReply() {
  return std::make_shared<detail::attachmentReply>(1);
}

// Answers msg when it carries a reply channel. Never waits: a channel that
// already holds an answer keeps it.
inline void AnswerAttachment(const ProvisionedAttachment& msg, base::Status st) {
  if (!msg.Result) return;
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  msg.Result->Send(done, std::move(st));
}

}  // namespace tavrel::statelane
