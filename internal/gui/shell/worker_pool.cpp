// worker_pool.cpp: the threads of the shell's page calls.
#include "internal/gui/shell/worker_pool.hpp"

namespace tavrel::shell {

WorkerPool::WorkerPool(size_t workers, size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  if (workers < 1) workers = 1;
  threads_.reserve(workers);
  // Threads start in the body, once mu_, wake_, jobs_ and stopping_ are constructed, so Work never
  // reads a member before its initialization.
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // With the list empty, a second Stop, such as the destructor's after an explicit one, has
  // nothing to join.
  threads_.clear();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with mu_ released, so other workers can take jobs and TryPost need not wait for
    // it.
    job();
  }
}

}  // namespace tavrel::shell
