// once.cpp: once-only handles.
#include "pkg/runtime/once.hpp"

namespace tavrel::runtime {

OnceFunc::OnceFunc(std::function<void()> fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

void OnceFunc::operator()() const {
  // exchange lets one of several racing callers through; the others return at once, perhaps before
  // fn finishes.
  if (!state_ || state_->used.exchange(true)) return;
  if (state_->fn) state_->fn();
}

}  // namespace tavrel::runtime
