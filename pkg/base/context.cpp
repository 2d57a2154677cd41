// context.cpp: the context tree, its cancellation and its deadlines.
#include "pkg/base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tavrel::base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::shared_ptr<Clock> clock;
  // Value nodes share the done signal and error of their nearest cancellable
  // ancestor; only cancellable nodes own them.
  std::shared_ptr<ContextState> owner;  // null for cancellable nodes and the root
  Signal done = Signal::Never();
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::TimePoint> deadline;
  const void* key = nullptr;
  std::any value;
  Subscription parent_sub;
  Timer timer;

  ContextState* Owner() { return owner ? owner.get() : this; }

  void Cancel(const Error& cause) {
    ContextState* o = Owner();
    Timer timer;
    {
      std::lock_guard lock(o->mu);
      if (o->err) return;
      o->err = cause;
      timer = std::move(o->timer);
    }
    timer.Stop();
    o->done.Fire();
  }
};

namespace {

std::shared_ptr<ContextState> NewCancelNode(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent;
  s->clock = parent->clock;
  s->done = Signal();
  s->deadline = parent->Owner()->deadline;
  ContextState* po = parent->Owner();
  std::weak_ptr<ContextState> weak = s;
  // The parent's error is read when it ends, so a child reports the same
  // cause (cancelled or deadline exceeded) as the ancestor that ended it.
  s->parent_sub = po->done.OnFire([weak, po] {
    if (auto child = weak.lock()) {
      Error cause = ErrCanceled();
      {
        std::lock_guard lock(po->mu);
        if (po->err) cause = *po->err;
      }
      child->Cancel(cause);
    }
  });
  return s;
}

}  // namespace

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

Context Context::Background(std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<ContextState>();
  s->clock = clock ? std::move(clock) : Clock::Real();
  return Context(std::move(s));
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewCancelNode(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::TimePoint deadline) {
  auto current = parent.Deadline();
  if (current && *current <= deadline) return WithCancel(parent);
  auto s = NewCancelNode(parent.state_);
  s->deadline = deadline;
  if (deadline <= s->clock->Now()) {
    s->Cancel(ErrDeadlineExceeded());
  } else if (!s->done.Fired()) {
    std::weak_ptr<ContextState> weak = s;
    Timer t = s->clock->AfterFunc(deadline, [weak] {
      if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded());
    });
    std::lock_guard lock(s->mu);
    if (!s->err) s->timer = std::move(t);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::Duration timeout) {
  return WithDeadline(parent, parent.GetClock()->Now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->clock = parent.state_->clock;
  s->owner = parent.state_->owner ? parent.state_->owner : parent.state_;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

const std::any* Context::FindValue(const void* key) const {
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->key != nullptr) return &s->value;
  }
  return nullptr;
}

const Signal& Context::Done() const { return state_->Owner()->done; }

Status Context::Err() const {
  ContextState* o = state_->Owner();
  // The error is set just before the done signal fires; it counts only from
  // the firing, so that whoever sees an error also sees IsDone().
  if (!o->done.Fired()) return Ok();
  std::lock_guard lock(o->mu);
  if (o->err) return Fail(*o->err);
  return Ok();
}

std::optional<Clock::TimePoint> Context::Deadline() const { return state_->Owner()->deadline; }

const std::shared_ptr<Clock>& Context::GetClock() const { return state_->clock; }

namespace {

// What a waiting thread sleeps on: any signal it waits for wakes it.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

}  // namespace

Status Context::Sleep(Clock::Duration d) const {
  if (auto e = Err(); !e) return e;
  if (d <= Clock::Duration::zero()) return Ok();
  const std::shared_ptr<Clock>& clock = GetClock();
  if (clock.get() == Clock::Real().get()) {
    // On the real clock the sleeper times its own wait: a timer would wake
    // the clock's thread first, and the many tasks that look at something
    // every few hundred milliseconds would pay two wake-ups a look.
    auto waker = std::make_shared<Waker>();
    Subscription ended = Done().OnFire([waker] { waker->Wake(); });
    const Clock::TimePoint due = clock->Now() + d;
    {
      std::unique_lock lock(waker->mu);
      waker->cv.wait_until(lock, due, [&] { return waker->woken; });
    }
    if (auto e = Err(); !e) return e;
    return Ok();
  }
  Signal elapsed;
  Timer t = clock->AfterFunc(clock->Now() + d, [elapsed] { elapsed.Fire(); });
  auto r = Wait(*this, {&elapsed});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<size_t> Wait(const Context& ctx, std::initializer_list<const Signal*> signals) {
  auto waker = std::make_shared<Waker>();
  std::vector<Subscription> subs;
  subs.reserve(signals.size() + 1);
  subs.push_back(ctx.Done().OnFire([waker] { waker->Wake(); }));
  for (const Signal* s : signals) subs.push_back(s->OnFire([waker] { waker->Wake(); }));
  for (;;) {
    if (auto e = ctx.Err(); !e) return Fail(e.error());
    size_t i = 0;
    for (const Signal* s : signals) {
      if (s->Fired()) return i;
      ++i;
    }
    std::unique_lock lock(waker->mu);
    waker->cv.wait(lock, [&] { return waker->woken; });
    waker->woken = false;
  }
}

}  // namespace tavrel::base
