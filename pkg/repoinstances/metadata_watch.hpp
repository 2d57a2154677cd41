// metadata_watch.hpp: one watch over the metadata folders of every running
// read-write pipeline.
//
// A pipeline must notice within a quarter of a second that its working copy's
// .svn is gone. One task per pipeline looking four times a second wakes as
// many threads as there are repositories; this watch looks at all of them
// from one thread, which runs while anything is watched and is joined when
// the last watch ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::repoinstances::detail {

class metadataWatch {
 public:
  static constexpr std::chrono::milliseconds kEvery{250};

  // While it lives, wc's .svn is looked at every kEvery; the first look that
  // finds no folder there calls lost once, on the watch's thread, and ends
  // the looks. Its end waits for a call of lost under way (unless lost itself
  // ends it), so nothing lost touches is used after it.
  class Watch {
   public:
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class metadataWatch;
    Watch(metadataWatch& owner, uint64_t id) : owner_(owner), id_(id) {}
    metadataWatch& owner_;
    uint64_t id_;
  };

  // The watch the daemon's pipelines share.
  static metadataWatch& Shared();

  metadataWatch() = default;
  metadataWatch(const metadataWatch&) = delete;
  metadataWatch& operator=(const metadataWatch&) = delete;
  ~metadataWatch();

  [[nodiscard]] std::unique_ptr<Watch> Start(const std::string& wc, std::function<void()> lost);

 private:
  struct entry {
    std::shared_ptr<const std::string> metadata;  // the working copy's .svn
    std::function<void()> lost;
  };
  void end(uint64_t id);
  void loop(uint64_t generation);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t calling_ = 0;  // the watch whose lost runs now (on thread_), or 0
  // A thread runs while its generation is the current one.
  uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::repoinstances::detail
