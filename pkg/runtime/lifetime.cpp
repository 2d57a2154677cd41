// lifetime.cpp: task counting and the memory-stop state.
#include "pkg/runtime/lifetime.hpp"

#include <algorithm>

#include "pkg/base/format.hpp"

namespace tavrel::runtime {
namespace {
// The name of the task the calling thread runs; null outside tasks.
thread_local const std::string* current_task = nullptr;
}  // namespace

TaskGroup::~TaskGroup() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
  std::map<uint64_t, std::thread> threads = std::move(threads_);
  threads_.clear();
  finished_.clear();
  lock.unlock();
  for (auto& [id, t] : threads) t.join();
}

void TaskGroup::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  // These threads have returned from their task and only have to exit.
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskGroup::Start(std::string name, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  JoinFinished(lock);
  uint64_t id = ++next_id_;
  ++running_;
  names_.emplace(id, name);
  // The thread takes mu_ only after its task, so it cannot finish before it
  // is in the table: we hold mu_ until it has been inserted.
  threads_.emplace(id, std::thread([this, id, name = std::move(name), fn = std::move(fn)] {
                     current_task = &name;
                     fn();
                     current_task = nullptr;
                     std::lock_guard l(mu_);
                     names_.erase(id);
                     finished_.push_back(id);
                     if (--running_ == 0) idle_.notify_all();
                   }));
}

std::vector<std::string> TaskGroup::Running() const {
  std::map<std::string, int> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, name] : names_) ++counts[name];
  }
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (const auto& [name, n] : counts) out.push_back(n == 1 ? name : base::Sprintf("%s (%d)", name, n));
  return out;
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
  JoinFinished(lock);
}

void ForEachSideBySide(std::string_view name, size_t count, size_t at_once, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i = next++; i < count; i = next++) each(i);
  };
  TaskGroup helpers;
  for (size_t t = 1; t < std::min(at_once, count); t++) helpers.Start(std::string(name), take);
  take();
  helpers.Wait();
}

namespace detail {

// Threads started without a lifetime. Joined at normal exit by the static's
// destructor; a task that never ends keeps the exiting process waiting, which
// is the price of never detaching a thread.
TaskGroup& Orphans() {
  static TaskGroup group;
  return group;
}

}  // namespace detail

namespace {
// Addresses used as the context keys of the lifetime and the task name.
const char lifetime_key = 0;
const char task_name_key = 0;
}  // namespace

Lifetime::Lifetime(Admission* admission) : admission_(admission) {}

Lifetime::~Lifetime() = default;

base::Status Lifetime::Err() const {
  std::lock_guard lock(err_mu_);
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

base::Context WithLifetime(const base::Context& ctx, Lifetime* lifetime) {
  return base::Context::WithValue(ctx, &lifetime_key, lifetime);
}

Lifetime* LifetimeOf(const base::Context& ctx) {
  Lifetime* const* l = ctx.Value<Lifetime*>(&lifetime_key);
  return l ? *l : nullptr;
}

base::Context WithTaskName(const base::Context& ctx, std::string name) {
  return base::Context::WithValue(ctx, &task_name_key, std::move(name));
}

std::string TaskNameFor(const base::Context& ctx) {
  if (const std::string* named = ctx.Value<std::string>(&task_name_key)) return *named;
  if (current_task != nullptr) return *current_task;
  return "an unnamed task";
}

void Go(const base::Context& ctx, std::string name, std::function<void()> task) {
  if (Lifetime* l = LifetimeOf(ctx)) {
    l->tasks_.Start(std::move(name), std::move(task));
  } else {
    detail::Orphans().Start(std::move(name), std::move(task));
  }
}

void Go(const base::Context& ctx, std::function<void()> task) { Go(ctx, TaskNameFor(ctx), std::move(task)); }

base::Result<Release> EnterOperation(const base::Context& ctx) {
  Lifetime* l = LifetimeOf(ctx);
  return EnterContext(l ? l->GetAdmission() : nullptr, ctx);
}

bool MemoryStopping(const base::Context& ctx) {
  Lifetime* l = LifetimeOf(ctx);
  return l && l->MemoryStopping();
}

void FinalizationError(const base::Context& ctx, const base::Error& err) {
  Lifetime* l = LifetimeOf(ctx);
  if (!l || !l->MemoryStopping()) return;
  std::lock_guard lock(l->err_mu_);
  if (!l->err_) l->err_ = err;
}

void FinalizationError(const base::Context& ctx, const base::Status& status) {
  if (!status) FinalizationError(ctx, status.error());
}

}  // namespace tavrel::runtime
