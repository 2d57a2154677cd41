#include "pkg/sshlink/link.hpp"

#include "pkg/base/format.hpp"

namespace tavrel::sshlink {

Target TargetOf(sshconv::Connection& connection) {
  return Target{[&connection] { return connection.KeepAlive(); }, [&connection] { connection.Close(); }};
}

Link::Link(base::Context ctx, Target target, base::Clock::Duration interval, int max_misses, std::string host)
    : ctx_(std::move(ctx)),
      target_(std::move(target)),
      interval_(interval),
      max_misses_(max_misses),
      host_(std::move(host)) {}

std::unique_ptr<Link> Link::Watch(const base::Context& ctx, Target target, base::Clock::Duration interval,
                                  int max_misses, std::string host) {
  std::unique_ptr<Link> link(new Link(ctx, std::move(target), interval, max_misses, std::move(host)));
  Link* l = link.get();
  // The context watch is a callback rather than a task of its own: it only
  // records and shuts the socket, neither of which blocks.
  l->watch_ = ctx.Done().OnFire([l] {
    if (!l->stop_.Fired()) l->closeWith(l->ctx_.Err().error());
  });
  if (interval > base::Clock::Duration::zero() && max_misses > 0) l->loop_ = std::thread([l] { l->keepAlive(); });
  return link;
}

Link::~Link() {
  Stop();
  if (loop_.joinable()) loop_.join();
  std::vector<Probe> probes;
  {
    std::lock_guard lock(probes_mu_);
    probes.swap(probes_);
  }
  for (auto& p : probes) p.thread.join();
}

void Link::Stop() {
  std::call_once(once_, [this] {
    stop_.Fire();
    watch_.Reset();
  });
}

base::Error Link::Cause(const base::Error& err) const {
  std::lock_guard lock(mu_);
  return cause_ ? *cause_ : err;
}

std::optional<base::Error> Link::RecordedCause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

void Link::closeWith(const base::Error& cause) {
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = cause;
  }
  target_.close();
}

size_t Link::WaitAny(std::initializer_list<const base::Signal*> signals) {
  std::vector<const base::Signal*> all(signals);
  all.push_back(&stop_);
  // One signal that any of them fires; Wait has no list form for a vector.
  base::Signal any;
  std::vector<base::Subscription> subs;
  subs.reserve(all.size());
  for (const base::Signal* s : all) subs.push_back(s->OnFire([any] { any.Fire(); }));
  any.WaitForever();
  // A stop wins over whatever fired with it: no probe starts after Stop.
  if (stop_.Fired()) return all.size() - 1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]->Fired()) return i;
  }
  return all.size() - 1;
}

void Link::keepAlive() {
  auto clock = ctx_.GetClock();
  const auto start = clock->Now();
  int64_t ticks = 0;  // ticks consumed, counted from start
  int misses = 0;
  while (true) {
    // Ticker: the next multiple of the interval after the last one taken; a
    // tick that fell due while a probe was waited for is taken at once, and
    // any further ones missed meanwhile are dropped.
    auto due = start + interval_ * (ticks + 1);
    base::Signal tick;
    base::Timer tick_timer = clock->AfterFunc(due, [tick] { tick.Fire(); });
    if (WaitAny({&tick}) != 0) return;
    tick_timer.Stop();
    auto now = clock->Now();
    ticks = std::max<int64_t>(ticks + 1, (now - start) / interval_);

    // Each probe has its own reply signal: a late answer to an earlier probe
    // does not count for this one.
    base::Signal reply;
    base::Signal expired;
    // Armed before the probe starts, so the probe's interval is measured
    // from the moment it was sent.
    base::Timer probe_timer = clock->AfterFunc(now + interval_, [expired] { expired.Fire(); });
    {
      std::lock_guard lock(probes_mu_);
      // Probes that have returned are joined here, so a tunnel that lives
      // for days does not pile up finished threads.
      std::erase_if(probes_, [](Probe& p) {
        if (!p.done->load()) return false;
        p.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      probes_.push_back(Probe{std::thread([keep_alive = target_.keep_alive, reply, done] {
                                if (keep_alive()) reply.Fire();
                                done->store(true);
                              }),
                              done});
    }
    size_t which = WaitAny({&reply, &expired});
    probe_timer.Stop();
    if (which == 0) {
      misses = 0;
      continue;
    }
    if (which == 2) return;
    if (++misses >= max_misses_) {
      closeWith(base::Errorf("Timeout, server %s not responding.", host_));
      return;
    }
  }
}

}  // namespace tavrel::sshlink
