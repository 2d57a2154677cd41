// scope_exit.hpp: the one scope guard: an action run when a scope ends.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace tavrel::base {

// Runs fn when the scope ends, on every way out (return, early return,
// exception), unless Release was called first. For a step that must follow
// a start whatever happens between (a slot given back, a signal fired, a
// secret wiped); a resource with more to it than one last step gets an
// owner type of its own.
//
//   auto slot = TAVREL_TRY(admit());
//   base::ScopeExit give_back([&] { slot(); });
template <std::invocable F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The action will not run: the scope ended the way that needs no undoing.
  void Release() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace tavrel::base
