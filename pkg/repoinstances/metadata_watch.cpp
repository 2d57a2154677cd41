#include "pkg/repoinstances/metadata_watch.hpp"

#include <utility>
#include <vector>

#include "pkg/repoinstances/runtime.hpp"

namespace tavrel::repoinstances::detail {

metadataWatch& metadataWatch::Shared() {
  static metadataWatch* shared = new metadataWatch();  // its thread ends with the last watch
  return *shared;
}

metadataWatch::~metadataWatch() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    ++generation_;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

std::unique_ptr<metadataWatch::Watch> metadataWatch::Start(const std::string& wc, std::function<void()> lost) {
  std::unique_ptr<Watch> w;
  {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, entry{std::make_shared<const std::string>(workingCopyMetadataPath(wc)), std::move(lost)});
    w.reset(new Watch(*this, id));
    if (!thread_.joinable()) thread_ = std::thread([this, g = generation_] { loop(g); });
  }
  return w;
}

metadataWatch::Watch::~Watch() { owner_.end(id_); }

void metadataWatch::end(uint64_t id) {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    // A call of lost under way for this watch ends first, unless it is the
    // one ending it; then the thread cannot join itself and runs on until
    // the next last watch ends.
    const bool on_watch_thread = thread_.get_id() == std::this_thread::get_id();
    cv_.wait(lock, [&] { return calling_ != id || on_watch_thread; });
    entries_.erase(id);
    if (!entries_.empty() || on_watch_thread) return;
    ++generation_;
    last = std::move(thread_);
  }
  cv_.notify_all();
  if (last.joinable()) last.join();
}

void metadataWatch::loop(uint64_t generation) {
  std::unique_lock lock(mu_);
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> look;
  std::vector<uint64_t> gone;
  for (;;) {
    cv_.wait_for(lock, kEvery, [&] { return generation_ != generation; });
    if (generation_ != generation) return;
    // The looks are made without the lock (a folder on a mount that stopped
    // answering must not hold up a Start or an end), through shared paths
    // and lists kept from look to look: nothing is allocated four times a
    // second.
    look.clear();
    for (const auto& [id, e] : entries_) look.emplace_back(id, e.metadata);
    lock.unlock();
    gone.clear();
    for (const auto& [id, metadata] : look) {
      if (!metadataFolderPresent(*metadata)) gone.push_back(id);
    }
    look.clear();
    lock.lock();
    for (uint64_t id : gone) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;  // ended meanwhile
      std::function<void()> lost = std::move(it->second.lost);
      entries_.erase(it);
      calling_ = id;
      lock.unlock();
      if (lost) lost();
      lock.lock();
      calling_ = 0;
      cv_.notify_all();
    }
  }
}

}  // namespace tavrel::repoinstances::detail
