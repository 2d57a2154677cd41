// test_support.hpp: a log source for the index tests that answers from a
// rule, records every request, and can fail or hold a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/historyindex/index.hpp"

namespace tavrel::historyindex::testsupport {

struct LogCall {
  int64_t newest, oldest, limit;
  friend bool operator==(const LogCall&, const LogCall&) = default;
};

// r1 at 2023-11-14T22:13:20Z and one more each hour; each changes one of
// three paths; every tenth is an announcement.
inline Commit DefaultCommit(int64_t rev) {
  Commit c;
  c.Revision = rev;
  c.Date = base::FormatRFC3339(base::WallTime(std::chrono::seconds(1'700'000'000 + (rev - 1) * 3600)));
  c.Shout = rev % 10 == 0;
  c.Paths = {"trunk/file-" + std::to_string(rev % 3) + ".txt"};
  return c;
}

class FakeSource final : public Source {
 public:
  using LogFn = std::function<base::Result<std::vector<Commit>>(int64_t newest, int64_t oldest, int64_t limit)>;

  explicit FakeSource(int64_t head = 0) : head_(head) {}

  void SetHead(int64_t head) {
    std::lock_guard l(mu_);
    head_ = head;
  }
  void FailHead(base::Error e) {
    std::lock_guard l(mu_);
    head_error_ = std::move(e);
  }
  // Answers every log request from fn instead of the default commits.
  void OnLog(LogFn fn) {
    std::lock_guard l(mu_);
    log_ = std::move(fn);
  }
  void SetCommit(std::function<Commit(int64_t)> fn) {
    std::lock_guard l(mu_);
    commit_ = std::move(fn);
  }
  std::vector<LogCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int HeadCalls() {
    std::lock_guard l(mu_);
    return head_calls_;
  }

  base::Result<int64_t> Head(const base::Context&) override {
    std::lock_guard l(mu_);
    ++head_calls_;
    if (head_error_) return base::Fail(*head_error_);
    return head_;
  }

  base::Result<std::vector<Commit>> Log(const base::Context&, int64_t newest, int64_t oldest, int64_t limit) override {
    LogFn fn;
    std::function<Commit(int64_t)> commit;
    {
      std::lock_guard l(mu_);
      calls_.push_back({newest, oldest, limit});
      fn = log_;
      commit = commit_;
    }
    if (fn) return fn(newest, oldest, limit);
    std::vector<Commit> out;
    for (int64_t r = newest; r >= oldest && static_cast<int64_t>(out.size()) < limit; --r) out.push_back(commit(r));
    return out;
  }

 private:
  std::mutex mu_;
  int64_t head_;
  std::optional<base::Error> head_error_;
  LogFn log_;
  std::function<Commit(int64_t)> commit_ = DefaultCommit;
  std::vector<LogCall> calls_;
  int head_calls_ = 0;
};

// A UUID key as the daemon uses them.
inline constexpr const char* kKey = "5f0c2d9e-1b7a-4c3e-9d11-0a2b3c4d5e6f";

}  // namespace tavrel::historyindex::testsupport
