// attachment_responder_test_support.hpp: the supervisor loop's side of the
// hand-over channel for tests of the lifecycle operations: every message is
// kept, and every quiesce is answered.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/statelane/attachment.hpp"

namespace tavrel::provisioner::testsupport {

class attachmentResponder {
 public:
  explicit attachmentResponder(std::shared_ptr<statelane::AttachmentQueue> queue) : queue_(std::move(queue)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      for (;;) {
        const base::Signal ready = queue_->Ready();
        if (!base::Wait(ctx, {&ready})) return;
        while (std::optional<statelane::ProvisionedAttachment> m = queue_->TryReceive()) {
          std::lock_guard lock(mu_);
          statelane::AnswerAttachment(*m, answer_);
          messages_.push_back(std::move(*m));
        }
      }
    });
  }
  ~attachmentResponder() {
    cancel_();
    thread_.join();
  }
  attachmentResponder(const attachmentResponder&) = delete;
  attachmentResponder& operator=(const attachmentResponder&) = delete;

  // The answer to every later quiesce (success until set).
  void Answer(base::Status st) {
    std::lock_guard lock(mu_);
    answer_ = std::move(st);
  }
  std::vector<statelane::ProvisionedAttachment> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::shared_ptr<statelane::AttachmentQueue> queue_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  base::Status answer_ = base::Ok();
  std::vector<statelane::ProvisionedAttachment> messages_;
  std::thread thread_;
};

}  // namespace tavrel::provisioner::testsupport
