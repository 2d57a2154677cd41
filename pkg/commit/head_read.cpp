// head_read.cpp: the early HEAD read of a durable commit.
#include "pkg/commit/head_read.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "pkg/runtime/lifetime.hpp"

namespace tavrel::commit {

// Runs one CommitHead call on its own task and keeps the result for Take. The task and the object
// share State, so each holds it alive. Take waits for done before it reads answer, and the
// destructor cancels the read before waiting for that same signal.
struct HeadRead::State {
  std::mutex mu;
  std::optional<base::Result<int64_t>> answer;
  base::Signal done;
};

HeadRead::HeadRead(const base::Context& ctx, std::shared_ptr<client::Client> committer, std::string url)
    : url_(std::move(url)), state_(std::make_shared<State>()) {
  auto [read_ctx, cancel] = base::Context::WithCancel(ctx);
  cancel_ = cancel;
  runtime::Go(read_ctx, "the publication's HEAD read",
              [read_ctx, committer = std::move(committer), url = url_, state = state_] {
                base::Result<int64_t> head = committer->CommitHead(read_ctx, url);
                {
                  std::lock_guard lock(state->mu);
                  state->answer.emplace(std::move(head));
                }
                // Fired after answer is filled, since Take dereferences it unchecked once woken.
                state->done.Fire();
              });
}

HeadRead::~HeadRead() {
  cancel_();
  state_->done.WaitForever();
}

base::Result<int64_t> HeadRead::Take(const base::Context& ctx) {
  TAVREL_TRY(base::Wait(ctx, {&state_->done}));
  std::lock_guard lock(state_->mu);
  return *state_->answer;
}

}  // namespace tavrel::commit
