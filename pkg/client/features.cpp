// features.cpp: the feature cache and the helper command trace.
#include "pkg/client/features.hpp"

#include <sys/stat.h>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::client {
namespace {

// A longer token leaves the context untraced, while a verb longer than kMaxOperation is still
// traced, as "other".
constexpr size_t kMaxToken = 128;
constexpr size_t kMaxOperation = 32;

// The link a traced context carries.
struct TraceLink {
  std::string token;
  std::string operation;
  // Stays 0 until NativeTraceOperation assigns a number; assigned numbers start at 1.
  uint64_t command = 0;
  std::shared_ptr<TraceQueue> queue;
  // May be null, in which case lost events are not counted.
  std::shared_ptr<std::atomic<uint64_t>> dropped;
};
// Only the address serves as the context key; the value is not read.
const char kTraceKey = 0;

// Shared by the whole process, so commands traced under different tokens still get different
// numbers.
std::atomic<uint64_t> g_command_counter{0};

// Never waits for a reader: an event that meets a full or closed queue is lost and counted, so
// tracing cannot hold up a command.
void Send(const TraceLink& link, NativeCommandTrace ev) {
  if (!link.queue->TrySend(std::move(ev)) && link.dropped) link.dropped->fetch_add(1);
}

}  // namespace

base::Error ErrLacksFeature(std::string_view feature) {
  return base::Errorf("native SVN helper lacks %s; upgrade helper before mutation", feature);
}

// Uses lstat, so a symbolic link is itself examined and refused as not a regular file. The
// returned fields are the identity that Get compares to notice a replaced helper.
base::Result<FeatureCache::Image> FeatureCache::Inspect(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("inspect native SVN image: %w", base::ErrnoError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("native SVN image is not a regular file");
  Image im;
  im.dev = st.st_dev;
  im.ino = st.st_ino;
  im.size = st.st_size;
  im.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  im.mode = st.st_mode;
  return im;
}

size_t FeatureCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Returns cached features while the image is unchanged, otherwise probes. An entry whose ready is
// set is being probed; other callers for that path wait and then start the loop again, so at most
// one probe per path runs at a time. The mutex is not held during a probe or a wait.
base::Result<FeatureSet> FeatureCache::Get(const base::Context& ctx, std::string_view executable,
                                           const FeatureProbe& probe) {
  if (executable.empty() || executable.front() != '/') {
    return base::Fail("native SVN capability probe requires absolute executable");
  }
  const std::string path = base::CleanPath(executable);
  for (;;) {
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    auto info = Inspect(path);
    if (!info) return base::Fail(info.error());

    std::unique_lock lock(mu_);
    std::optional<base::Signal> wait_for;
    if (auto it = entries_.find(path); it != entries_.end()) {
      if (it->second->ready) {
        // Copied under the lock, because the prober resets the entry's own signal when it ends.
        wait_for = it->second->ready;
      } else if (it->second->info == *info) {
        return it->second->features;
      } else {
        // The image differs from the one probed, so its features no longer apply and a new probe
        // follows.
        entries_.erase(it);
      }
    }
    // Makes room by dropping the first finished entry in map order, whatever its age. Entries
    // still probing stay, since callers may be waiting on them.
    if (!wait_for && entries_.size() >= kMaxEntries) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second->ready) {
          entries_.erase(it);
          break;
        }
      }
    }
    if (!wait_for && entries_.size() >= kMaxEntries) {
      // Every entry is probing: wait for whichever ends first.
      std::vector<base::Signal> running;
      // The dereference is valid because a finished entry would have been evicted above, leaving
      // room.
      for (auto& [_, e] : entries_) running.push_back(*e->ready);
      lock.unlock();
      base::Signal any;
      std::vector<base::Subscription> subs;
      for (auto& s : running) subs.push_back(s.OnFire([any] { any.Fire(); }));
      auto r = base::Wait(ctx, {&any});
      if (!r) return base::Fail(r.error());
      // Another caller may have taken the freed place, so everything is checked again.
      continue;
    }
    if (wait_for) {
      lock.unlock();
      auto r = base::Wait(ctx, {&*wait_for});
      if (!r) return base::Fail(r.error());
      continue;
    }

    auto entry = std::make_shared<Entry>();
    entry->info = *info;
    entry->ready = base::Signal();
    // Stored before the lock is released, so that later callers find the running probe and wait
    // instead of starting their own.
    entries_[path] = entry;
    lock.unlock();

    // A lambda, so that every early return still reaches the code below that clears ready and
    // wakes the waiters.
    base::Result<FeatureSet> result = [&]() -> base::Result<FeatureSet> {
      auto receipt = probe(ctx);
      if (!receipt) return base::Fail(receipt.error());
      const base::json::Value& r = *receipt;
      if (!r.is_object()) return base::Fail("native SVN invalid capability receipt");
      auto schema = r.find("schema"), ok = r.find("ok"), features = r.find("features");
      if (schema == r.end() || !schema->is_string() || schema->get<std::string>() != kNativeSchema || ok == r.end() ||
          !ok->is_boolean() || !ok->get<bool>() || features == r.end() || !features->is_array()) {
        return base::Fail("native SVN invalid capability receipt");
      }
      FeatureSet set;
      for (const auto& f : *features) {
        if (!f.is_string() || f.get<std::string>().empty()) return base::Fail("native SVN invalid capability name");
        set.insert(f.get<std::string>());
      }
      // A helper replaced during the probe would otherwise have its features filed under the old
      // image's identity.
      auto after = Inspect(path);
      if (!after || !(*after == *info)) return base::Fail("native SVN image changed during capability probe");
      return set;
    }();

    // Kept aside because the reset below empties the entry. It fires after the unlock, so woken
    // callers do not run into a held mutex.
    base::Signal ready = *entry->ready;
    lock.lock();
    entry->ready.reset();
    if (!result) {
      // Failures are not cached: waiters loop and probe for themselves. The comparison makes sure
      // that only this call's own entry is removed.
      if (auto it = entries_.find(path); it != entries_.end() && it->second == entry) entries_.erase(it);
    } else {
      entry->features = *result;
    }
    lock.unlock();
    ready.Fire();
    return result;
  }
}

FeatureCache& NativeFeatureCache() {
  static FeatureCache cache;
  return cache;
}

void to_json(base::json::Value& j, const NativeCommandTrace& t) {
  j = base::json::Value::object();
  j["at"] = base::FormatRFC3339Nano(t.At);
  j["token"] = t.Token;
  j["command"] = t.Command;
  j["operation"] = t.Operation;
  j["phase"] = t.Phase;
  j["remote"] = t.Remote;
  j["elapsed_ns"] = t.ElapsedNS;
  j["outcome"] = t.Outcome;
  if (!t.Admission.empty()) j["admission"] = t.Admission;
}

// Signals ready_ under the same lock as the push, to keep it in step with the queue; the receivers
// take it back when they remove the last event.
bool TraceQueue::TrySend(NativeCommandTrace ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(std::move(ev));
    ready_.Signal();
  }
  cv_.notify_one();
  return true;
}

size_t TraceQueue::Size() {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::optional<NativeCommandTrace> TraceQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  NativeCommandTrace ev = std::move(events_.front());
  events_.pop_front();
  if (events_.empty()) ready_.Take();
  return ev;
}

base::Result<NativeCommandTrace> TraceQueue::Receive(const base::Context& ctx) {
  // Registered before mu_ is taken, since the callback locks it too. That lock keeps a
  // cancellation from falling between the check of the condition and the sleep, where the wake-up
  // would be lost.
  auto sub = ctx.Done().OnFire([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty() || closed_ || ctx.IsDone(); });
  // Queued events come first, so they are still delivered after a close or a cancellation.
  if (!events_.empty()) {
    NativeCommandTrace ev = std::move(events_.front());
    events_.pop_front();
    if (events_.empty()) ready_.Take();
    return ev;
  }
  if (closed_) return base::Fail("trace queue closed");
  return base::Fail(ctx.Err().error());
}

void TraceQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // Refuses new events but keeps those already queued for the receivers.
    closed_ = true;
  }
  cv_.notify_all();
}

base::Context WithNativeCommandTrace(const base::Context& ctx, std::string token, std::shared_ptr<TraceQueue> queue,
                                     std::shared_ptr<std::atomic<uint64_t>> dropped) {
  if (!queue || token.empty() || token.size() > kMaxToken) return ctx;
  TraceLink link;
  link.token = std::move(token);
  link.queue = std::move(queue);
  link.dropped = std::move(dropped);
  return base::Context::WithValue(ctx, &kTraceKey, std::move(link));
}

base::Context NativeTraceOperation(const base::Context& ctx, std::string_view verb) {
  const TraceLink* link = ctx.Value<TraceLink>(&kTraceKey);
  if (link == nullptr) return ctx;
  bool plain = !verb.empty() && verb.size() <= kMaxOperation;
  // Only lower-case letters and hyphens pass: "commit" is kept, while "Commit" or an empty verb
  // becomes "other".
  for (char c : verb) plain = plain && ((c >= 'a' && c <= 'z') || c == '-');
  TraceLink next = *link;
  next.operation = plain ? std::string(verb) : "other";
  next.command = g_command_counter.fetch_add(1) + 1;
  return base::Context::WithValue(ctx, &kTraceKey, std::move(next));
}

// Sends the begin event at once and returns the function that sends the end event with outcome and
// elapsed time. Without a trace link that function does nothing, so callers need no check.
detail::TraceEnd NativeTraceSpan(const base::Context& ctx, std::string_view phase, bool remote) {
  const TraceLink* found = ctx.Value<TraceLink>(&kTraceKey);
  if (found == nullptr) return [](const base::Status&) {};
  auto link = std::make_shared<TraceLink>(*found);
  const auto& clock = ctx.GetClock();
  auto make = [link, ctx, phase = std::string(phase), remote, clock](std::string outcome, int64_t elapsed) {
    NativeCommandTrace ev;
    ev.At = clock->WallNow();
    ev.Token = link->token;
    ev.Command = link->command;
    ev.Operation = link->operation;
    ev.Phase = phase;
    ev.Remote = remote;
    ev.ElapsedNS = elapsed;
    ev.Outcome = std::move(outcome);
    ev.Admission = std::string(AdmissionClassName(AdmissionClassOf(ctx)));
    return ev;
  };
  // Elapsed time is measured with Now, while the events are stamped with WallNow.
  const auto start = clock->Now();
  Send(*link, make("begin", 0));
  return [link, make, start, clock](const base::Status& st) {
    std::string outcome = "ok";
    if (!st) {
      // Tested before cancellation, so an error that carries both is reported as "deadline".
      if (base::Is(st.error(), base::ErrDeadlineExceeded())) {
        outcome = "deadline";
      } else if (base::Is(st.error(), base::ErrCanceled())) {
        outcome = "canceled";
      } else {
        outcome = "error";
      }
    }
    Send(*link, make(outcome, std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now() - start).count()));
  };
}

}  // namespace tavrel::client
