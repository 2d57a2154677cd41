// admission.cpp: admission counting, drains and their resume handles.
#include "pkg/runtime/admission.hpp"

#include <mutex>

namespace tavrel::runtime {

namespace detail {

// Named, not private to this file: the admission state holds one.
struct Drain {
  base::Signal done;     // fires when no admitted operation is left
  base::Signal resumed;  // fires when the drain is lifted
};

}  // namespace detail

const base::Error& ErrQuiescing() {
  static const base::Error err = base::Error::New("operation admission is closed");
  return err;
}

// Handles keep the state alive, so a late release after the gate is gone is
// harmless.
struct Admission::State : std::enable_shared_from_this<Admission::State> {
  std::mutex mu;
  int64_t active = 0;
  std::shared_ptr<detail::Drain> drain;

  Release Admit() {
    // Called with mu held.
    ++active;
    return Release([self = shared_from_this()] { self->Leave(); });
  }

  void Leave() {
    std::lock_guard lock(mu);
    --active;
    if (active == 0 && drain) drain->done.Fire();
  }

  void Resume(const std::shared_ptr<detail::Drain>& d) {
    std::lock_guard lock(mu);
    if (drain == d) {
      drain.reset();
      d->resumed.Fire();
    }
  }
};

Admission::Admission() : state_(std::make_shared<State>()) {}

Admission::~Admission() = default;

base::Result<Release> Admission::Enter() {
  std::lock_guard lock(state_->mu);
  if (state_->drain) return base::Fail(ErrQuiescing());
  return state_->Admit();
}

base::Result<Release> Admission::EnterContext(const base::Context& ctx) {
  for (;;) {
    base::Signal resumed;
    {
      std::lock_guard lock(state_->mu);
      if (auto e = ctx.Err(); !e) return base::Fail(e.error());
      if (!state_->drain) return state_->Admit();
      resumed = state_->drain->resumed;
    }
    // A new drain begun after this one was lifted makes the next round wait
    // again.
    if (auto w = base::Wait(ctx, {&resumed}); !w) return base::Fail(w.error());
  }
}

base::Result<Resume> Admission::Quiesce(const base::Context& ctx) {
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  auto drain = std::make_shared<detail::Drain>();
  {
    std::lock_guard lock(state_->mu);
    if (state_->drain) return base::Fail(ErrQuiescing());
    state_->drain = drain;
    if (state_->active == 0) drain->done.Fire();
  }
  Resume resume([state = state_, drain] { state->Resume(drain); });
  // Wait reports the context's end in preference to a signal, so a drain
  // that emptied just as the context ended is lifted as well.
  if (auto w = base::Wait(ctx, {&drain->done}); !w) {
    resume();
    return base::Fail(w.error());
  }
  return resume;
}

base::Result<Release> EnterContext(Admission* gate, const base::Context& ctx) {
  if (gate) return gate->EnterContext(ctx);
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  return Release();
}

}  // namespace tavrel::runtime
