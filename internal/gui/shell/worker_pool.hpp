// worker_pool.hpp: a fixed set of threads taking jobs from a bounded queue.
//
// The page calls of the shell run here: a job that finds the queue full is
// refused at once rather than waited for, since the GTK thread that offers it
// must never block. Stop lets the queued jobs finish, then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::shell {

class WorkerPool {
 public:
  WorkerPool(size_t workers, size_t capacity);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues a job; false (and the job untouched) when the queue is full or
  // the pool is stopping.
  bool TryPost(std::function<void()>& job);
  // Takes no more jobs, runs those already queued and joins the threads.
  void Stop();

 private:
  void Work();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrel::shell
