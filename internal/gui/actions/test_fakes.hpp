// test_fakes.hpp: the windows and services the controller's tests hand it:
// each records what it was asked, and the windows stay open until the test
// closes them (or the action's context ends), as real dialogs do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/actions/controller.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::actions::testing {

// Bounds a wait that only a fault makes long.
inline constexpr auto kFailureBound = std::chrono::seconds(60);

// What one kind of call was asked, in order.
template <typename T>
class Calls {
 public:
  void Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until n calls have come; false when the bound passed first.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFailureBound, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// A window that returns when closed (Close) or when its context ends.
class Window {
 public:
  void Close() { closed_.Fire(); }
  // The context's error when it ended first; the failure when one is set.
  base::Status Wait(const base::Context& ctx) {
    if (!base::Wait(ctx, {&closed_})) return ctx.Err();
    if (failure_) return base::Fail(*failure_);
    return base::Ok();
  }
  void FailWith(base::Error err) { failure_ = std::move(err); }

 private:
  base::Signal closed_;
  std::optional<base::Error> failure_;
};

class FakeSettings : public platform::SettingsBrowser {
 public:
  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context& ctx,
                                                            const platform::SettingsDialogRequest& request) override {
    requests.Add(request);
    TAVREL_TRY(window.Wait(ctx));
    return answer;
  }
  Calls<platform::SettingsDialogRequest> requests;
  Window window;
  platform::SettingsDialogResult answer;
};

class FakeJournal : public platform::JournalBrowser {
 public:
  base::Status ShowJournal(const base::Context& ctx, const platform::JournalDialogRequest& request) override {
    requests.Add(request);
    base::Status st = window.Wait(ctx);
    returned.Add(true);
    return st;
  }
  Calls<platform::JournalDialogRequest> requests;
  Calls<bool> returned;
  Window window;
};

class FakeHistory : public platform::HistoryBrowser {
 public:
  base::Status OpenHistory(const base::Context&, const platform::HistoryOpenRequest& request) override {
    requests.Add(request);
    if (failure) return base::Fail(*failure);
    return base::Ok();
  }
  Calls<platform::HistoryOpenRequest> requests;
  std::optional<base::Error> failure;
};

class FakeNotifier : public platform::Notifier {
 public:
  base::Status Notify(const base::Context&, const platform::Notification& n) override {
    told.Add(n);
    return base::Ok();
  }
  Calls<platform::Notification> told;
};

class FakePrompter : public platform::Prompter {
 public:
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest&) override { return false; }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& request) override {
    infos.Add(request);
    return base::Ok();
  }
  Calls<platform::InfoRequest> infos;
};

}  // namespace tavrel::actions::testing
