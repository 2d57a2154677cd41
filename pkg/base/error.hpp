// error.hpp: error values with wrapped causes, sentinels and typed payloads.
//
// An Error is immutable and cheap to copy (one shared pointer). It carries a
// message (the full text, causes included, as the user of the error sees it),
// the errors it wraps, and optionally one typed payload. Identity of a
// sentinel is the identity of its node, so copies compare equal under Is.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tavrel::base {

class Error {
 public:
  // A plain error with the given text and no cause.
  static Error New(std::string message);

  // An error with a message that already embeds the causes' texts; the causes
  // stay reachable for Is and As.
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload (for example a catalogue fault). The
  // message is the text the error shows; cause may be empty.
  template <typename T>
  static Error WithPayload(T payload, std::string message, std::vector<Error> causes = {}) {
    auto holder = std::make_shared<const PayloadHolder<T>>(std::move(payload));
    return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(holder)}));
  }

  const std::string& Message() const noexcept { return node_->message; }
  // Errors wrapped directly by this one (none, one, or several for Join).
  const std::vector<Error>& Causes() const noexcept { return node_->causes; }

  // The payload of this node only (not of its causes), or null.
  template <typename T>
  const T* Payload() const noexcept {
    if (!node_->payload || node_->payload->type() != typeid(T)) return nullptr;
    return &static_cast<const PayloadHolder<T>*>(node_->payload.get())->value;
  }

  // Same node: the identity used for sentinels.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
    virtual const std::type_info& type() const noexcept = 0;
  };
  template <typename T>
  struct PayloadHolder final : PayloadBase {
    explicit PayloadHolder(T v) : value(std::move(v)) {}
    const std::type_info& type() const noexcept override { return typeid(T); }
    T value;
  };
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const PayloadBase> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation: a value (nothing for Status) or an Error. The
// type itself is [[nodiscard]], so every call whose result is dropped is a
// compile error; a failure that really does not matter is dropped with
// IgnoreError and its reason. Converts from and to std::expected<T, Error>
// and from std::unexpected, so Fail and TAVREL_TRY work as on std::expected.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;
  Result() = default;
  Result(const Expected& e) : Expected(e) {}
  Result(Expected&& e) : Expected(std::move(e)) {}

  // Monadic steps in the manner of C++23's std::expected (which this
  // standard library does not offer yet): and_then and or_else take a
  // function answering a Result, transform one answering a plain value.
  template <class F>
  auto and_then(F&& f) const& {
    return AndThen(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return AndThen(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  Result or_else(F&& f) const& {
    return OrElse(*this, std::forward<F>(f));
  }
  template <class F>
  Result or_else(F&& f) && {
    return OrElse(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return Transform(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return Transform(std::move(*this), std::forward<F>(f));
  }

 private:
  // f applied to the value of self (to nothing for Result<void>).
  template <class Self, class F>
  static decltype(auto) Apply(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      return std::invoke(std::forward<F>(f));
    } else {
      return std::invoke(std::forward<F>(f), std::forward<Self>(self).value());
    }
  }
  template <class Self, class F>
  static auto AndThen(Self&& self, F&& f) {
    using R = std::remove_cvref_t<decltype(Apply(std::forward<Self>(self), std::forward<F>(f)))>;
    if (!self.has_value()) return R(std::unexpected(std::forward<Self>(self).error()));
    return R(Apply(std::forward<Self>(self), std::forward<F>(f)));
  }
  template <class Self, class F>
  static Result OrElse(Self&& self, F&& f) {
    if (self.has_value()) return Result(std::forward<Self>(self));
    return Result(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }
  template <class Self, class F>
  static auto Transform(Self&& self, F&& f) {
    using U = std::remove_cv_t<decltype(Apply(std::forward<Self>(self), std::forward<F>(f)))>;
    if (!self.has_value()) return Result<U>(std::unexpected(std::forward<Self>(self).error()));
    if constexpr (std::is_void_v<U>) {
      Apply(std::forward<Self>(self), std::forward<F>(f));
      return Result<U>();
    } else {
      return Result<U>(Apply(std::forward<Self>(self), std::forward<F>(f)));
    }
  }
};
using Status = Result<void>;

// Why a dropped failure does not matter; must be a non-empty literal, so
// the reason is always there to read at the call.
class IgnoreReason {
 public:
  consteval IgnoreReason(const char* why) : why_(why) {
    if (why == nullptr || *why == '\0') throw "IgnoreError needs a reason";
  }
  const char* text() const { return why_; }

 private:
  const char* why_;
};

// Drops a result on purpose: the only way to discard a Result or Status.
// Logs nothing; the reason is for the reader of the call.
template <typename T>
inline void IgnoreError(const std::expected<T, Error>& result, IgnoreReason why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

// Success value of Status.
inline Status Ok() { return {}; }

// std::unexpected wrappers for returning failures from any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) { return Fail(std::string(message)); }

// "op: cause": the common way of adding context; the cause stays reachable.
Error Wrap(const Error& cause, std::string_view op);

// Several errors as one; the message is the messages joined by line feeds.
Error Join(std::vector<Error> errors);

// True when target is err or any error wrapped (transitively) by err.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain (depth first, outermost first).
template <typename T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Message of a Status/Result's error, or "" when it holds a value.
template <typename R>
std::string ErrorText(const R& r) {
  return r.has_value() ? std::string() : r.error().Message();
}

}  // namespace tavrel::base

// TAVREL_TRY(expr): evaluates a Result or Status; on failure returns its error
// from the enclosing function, otherwise yields the value.
#define TAVREL_TRY(expr)                                                            \
  ({                                                                                \
    auto&& tavrel_try_r_ = (expr);                                                  \
    if (!tavrel_try_r_) return ::std::unexpected(std::move(tavrel_try_r_).error()); \
    std::move(tavrel_try_r_).value();                                               \
  })

// TAVREL_TRY_WRAP(expr, op): as TAVREL_TRY, but wraps the error as "op: cause".
#define TAVREL_TRY_WRAP(expr, op)                                                                    \
  ({                                                                                                 \
    auto&& tavrel_try_r_ = (expr);                                                                   \
    if (!tavrel_try_r_) return ::std::unexpected(::tavrel::base::Wrap(tavrel_try_r_.error(), (op))); \
    std::move(tavrel_try_r_).value();                                                                \
  })
