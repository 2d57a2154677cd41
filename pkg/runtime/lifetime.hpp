// lifetime.hpp: the daemon's task lifetime and its memory-stop state.
//
// One Lifetime per process travels in the work context. Every long-lived task
// is started through Go, so that a stop can Wait for all of them, and carries
// a name, so that a stop that waits too long can say for what; the lifetime
// also remembers whether the memory-safety stop has begun and the first error
// reported while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/once.hpp"

namespace tavrel::runtime {

// Threads started for tasks, joined when they are waited for or when the
// group is destroyed; finished threads are joined as new ones start, so the
// group stays as small as the number of running tasks.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task and joins its thread.
  ~TaskGroup();

  void Start(std::string name, std::function<void()> fn);
  // Blocks until no task of the group is running.
  void Wait();
  // The names of the running tasks, sorted, each once, with the number of
  // tasks of that name after it when there is more than one.
  std::vector<std::string> Running() const;

 private:
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  uint64_t next_id_ = 0;
  size_t running_ = 0;
  std::map<uint64_t, std::thread> threads_;
  // The running tasks' names; an entry goes when its task has returned.
  std::map<uint64_t, std::string> names_;
  std::vector<uint64_t> finished_;
};

// Calls each(i) for every i below count on at most at_once tasks, the
// caller's own thread one of them, and returns once every call has
// returned. For work that mostly waits (answers of another process), side by
// side; the calls take their indexes in ascending order.
void ForEachSideBySide(std::string_view name, size_t count, size_t at_once, const std::function<void(size_t)>& each);

class Lifetime {
 public:
  // admission is the operation admission (may be null, and set later).
  explicit Lifetime(Admission* admission = nullptr);
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  // Waits for every task started through Go with this lifetime.
  ~Lifetime();

  void SetAdmission(Admission* admission) { admission_.store(admission); }
  Admission* GetAdmission() const { return admission_.load(); }

  // Marks the memory-safety stop as begun; never undone.
  void BeginMemoryStop() { memory_stop_.store(true); }
  bool MemoryStopping() const { return memory_stop_.load(); }

  // Blocks until every task started through Go with this lifetime has
  // returned. Must not be called from one of those tasks.
  void Wait() { tasks_.Wait(); }
  // The names of the tasks still running (see TaskGroup::Running).
  std::vector<std::string> Running() const { return tasks_.Running(); }

  // The first finalization error recorded during the memory stop, or Ok.
  base::Status Err() const;

 private:
  friend void Go(const base::Context& ctx, std::string name, std::function<void()> task);
  friend void FinalizationError(const base::Context& ctx, const base::Error& err);

  std::atomic<Admission*> admission_;
  std::atomic<bool> memory_stop_{false};
  mutable std::mutex err_mu_;
  std::optional<base::Error> err_;
  TaskGroup tasks_;
};

// A child context that carries the lifetime (which must outlive it).
base::Context WithLifetime(const base::Context& ctx, Lifetime* lifetime);

// The lifetime carried by ctx, or null.
Lifetime* LifetimeOf(const base::Context& ctx);

// A child context whose tasks started through Go without a name of their own
// are named name ("the repository instance home/abc"), and so are the tasks
// those tasks start.
base::Context WithTaskName(const base::Context& ctx, std::string name);

// The name Go gives a task started with ctx on the calling thread: the one
// ctx carries, else the name of the task this thread runs, else
// "an unnamed task".
std::string TaskNameFor(const base::Context& ctx);

// Starts task on a new thread under name. With a lifetime in ctx the task is
// counted before the thread starts, so a Wait that begins after Go returned
// includes it. Without one the thread belongs to a process-wide group that is
// joined when the process exits normally; Wait of no lifetime includes it.
void Go(const base::Context& ctx, std::string name, std::function<void()> task);
// The same under TaskNameFor(ctx).
void Go(const base::Context& ctx, std::function<void()> task);

// EnterContext of the carried lifetime's operation admission. Without a
// lifetime (or without an admission): a handle that does nothing, or the
// context's error once it has ended.
[[nodiscard]] base::Result<Release> EnterOperation(const base::Context& ctx);

// True only when ctx carries a lifetime whose memory stop has begun.
bool MemoryStopping(const base::Context& ctx);

// Records err in the carried lifetime when a memory stop is in progress and
// no error was recorded before; otherwise does nothing, so ordinary shutdown
// errors never mark the memory stop as failed.
void FinalizationError(const base::Context& ctx, const base::Error& err);
// The same for a Status; success records nothing.
void FinalizationError(const base::Context& ctx, const base::Status& status);

}  // namespace tavrel::runtime
