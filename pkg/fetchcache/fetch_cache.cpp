// fetch_cache.cpp: single-flight loads, pins, eviction and expiry.
#include "pkg/fetchcache/fetch_cache.hpp"

#include <utility>
#include <vector>

#include "pkg/fetchspans/fetch_spans.hpp"

namespace tavrel::fetchcache {

struct anchorFetchCache::state {
  std::shared_ptr<base::Clock> clock;
  std::mutex mu;
  std::map<anchorFetchKey, std::shared_ptr<anchorFetchEntry>> entries;  // guarded by mu
  bool closed = false;                                                  // guarded by mu

  // Removes key's slot only while it still holds entry; stops its timer and
  // closes its pin. Called with mu held.
  void drop(const anchorFetchKey& key, const std::shared_ptr<anchorFetchEntry>& entry) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second != entry) return;
    entries.erase(it);
    entry->timer.Stop();
    if (entry->pin) entry->pin->Close();
  }

  // Drops the least recently used completed entry other than spare.
  // Entries still loading have no pin and are never chosen. Called with mu
  // held.
  bool evictOldest(const anchorFetchEntry* spare) {
    const anchorFetchKey* oldest_key = nullptr;
    std::shared_ptr<anchorFetchEntry> oldest;
    for (const auto& [key, entry] : entries) {
      if (!entry->pin || entry.get() == spare) continue;
      if (!oldest || entry->used < oldest->used) {
        oldest_key = &key;
        oldest = entry;
      }
    }
    if (!oldest) return false;
    const anchorFetchKey key = *oldest_key;
    drop(key, oldest);
    return true;
  }

  // The present size of every pinned file; one that cannot be read counts
  // 0. Called with mu held.
  int64_t pinnedBytes() {
    int64_t sum = 0;
    for (const auto& [key, entry] : entries) {
      if (!entry->pin) continue;
      if (auto size = entry->pin->CurrentSize()) sum += *size;
    }
    return sum;
  }
};

namespace {

// One span of the trace, ended on every way out (with the context's error
// when no outcome was given).
class span {
 public:
  span(const base::Context& ctx, std::string_view name) : end_(fetchspans::fetchTraceSpan(ctx, name)) {}
  span(const span&) = delete;
  span& operator=(const span&) = delete;
  ~span() { End(base::Fail("abandoned")); }
  void End(const base::Status& outcome) {
    if (end_) end_(outcome);
    end_ = nullptr;
  }

 private:
  fetchspans::fetchSpanEnd end_;
};

base::Status StatusOf(const std::optional<base::Error>& err) {
  if (err) return base::Fail(*err);
  return base::Ok();
}

}  // namespace

anchorFetchCache::anchorFetchCache(std::shared_ptr<base::Clock> clock) : state_(std::make_shared<state>()) {
  state_->clock = clock ? std::move(clock) : base::Clock::Real();
}

anchorFetchCache::~anchorFetchCache() { close(); }

base::Result<std::string> anchorFetchCache::get(const base::Context& ctx, const anchorFetchKey& key,
                                                const loadFunction& load) {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  state& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed) return base::Fail(std::string(kErrHelperStopped));

  if (auto it = s.entries.find(key); it != s.entries.end()) {
    std::shared_ptr<anchorFetchEntry> entry = it->second;
    entry->used = s.clock->Now();
    lock.unlock();
    span wait(ctx, "cache_wait");
    auto woke = base::Wait(ctx, {&entry->done});
    if (!woke) {
      wait.End(base::Fail(woke.error()));
      return base::Fail(woke.error());
    }
    lock.lock();
    const std::string path = entry->path;
    const std::optional<base::Error> err = entry->err;
    lock.unlock();
    wait.End(StatusOf(err));
    if (err) return base::Fail(*err);
    return path;
  }

  if (s.entries.size() >= kFetchCacheEntries && !s.evictOldest(nullptr)) {
    return base::Fail(std::string(kErrTooManyDownloads));
  }
  auto entry = std::make_shared<anchorFetchEntry>();
  entry->used = s.clock->Now();
  s.entries.emplace(key, entry);
  lock.unlock();

  std::optional<base::Error> err;
  std::string path;
  {
    span loading(ctx, "cache_load");
    base::Result<std::string> loaded = load ? load() : base::Fail("missing Explorer materialization load");
    loading.End(loaded ? base::Ok() : base::Status(base::Fail(loaded.error())));
    if (loaded) {
      path = *loaded;
    } else {
      err = loaded.error();
    }
  }
  std::optional<anchorMaterializationPin> pin;
  if (!err) {
    auto opened = anchorOpenMaterialization(path);
    if (!opened) {
      err = opened.error();
    } else {
      // The pin's own metadata, read through the handle: a file found
      // irregular or of another size than a known one is not served.
      auto size = opened->CurrentSize();
      if (!size || (key.size >= 0 && *size != key.size)) {
        err = base::Error::New(std::string(kErrInvalidMaterialization));
      }
      pin = std::move(*opened);
    }
  }

  lock.lock();
  entry->path = path;
  entry->pin = std::move(pin);
  if (!err && s.closed) err = base::Error::New(std::string(kErrHelperStopped));
  entry->err = err;
  if (err) {
    s.drop(key, entry);
    if (entry->pin) entry->pin->Close();
  } else {
    std::weak_ptr<state> weak_state = state_;
    std::weak_ptr<anchorFetchEntry> weak_entry = entry;
    entry->timer = s.clock->AfterFunc(s.clock->Now() + kFetchCacheLife, [weak_state, weak_entry, key] {
      auto st = weak_state.lock();
      auto en = weak_entry.lock();
      if (!st || !en) return;
      std::lock_guard expiry(st->mu);
      st->drop(key, en);
    });
    while (s.pinnedBytes() > kFetchCacheBytes && s.evictOldest(entry.get())) {
    }
  }
  entry->done.Fire();
  lock.unlock();
  if (err) return base::Fail(*err);
  return path;
}

void anchorFetchCache::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  while (!state_->entries.empty()) {
    auto it = state_->entries.begin();
    const anchorFetchKey key = it->first;
    std::shared_ptr<anchorFetchEntry> entry = it->second;
    state_->drop(key, entry);
  }
}

base::Status anchorFetchCache::recheckPinned(const std::string& path) {
  std::lock_guard lock(state_->mu);
  for (const auto& [key, entry] : state_->entries) {
    if (entry->pin && entry->path == path) return entry->pin->Recheck();
  }
  return base::Fail(std::string(kErrInvalidMaterialization));
}

size_t anchorFetchCache::size() {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace tavrel::fetchcache
