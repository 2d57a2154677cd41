// format.hpp: the one formatter for the system's quoted texts.
//
// Texts such as "load client profile %s: %w" keep their exact bytes; this
// formatter applies them. Verbs: %s %d %v %w %q %x %X %f %g %t %c %%, with the
// flags "-", "+", "0", " ", "#", a width and a precision. %w inserts an
// error's message and, through Errorf, keeps that error reachable. %q quotes a
// text with double quotes and backslash escapes (invalid UTF-8 as \x escapes,
// non-printable characters as \u or \U escapes).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.hpp"

namespace tavrel::base {

// One formatting argument; built implicitly from the supported types. It
// refers to the caller's value, so it must not outlive the call.
class FmtArg {
 public:
  enum class Kind { kString, kSigned, kUnsigned, kFloat, kBool, kError, kDuration };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? std::string_view(s) : std::string_view("<nil>")) {}
  FmtArg(const std::filesystem::path& p) : kind_(Kind::kString), str_(p.native()) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind_(Kind::kSigned), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUnsigned), u_(static_cast<uint64_t>(v)) {}
  FmtArg(char c) : kind_(Kind::kSigned), i_(static_cast<unsigned char>(c)) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::string_view str_{};
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
};

namespace detail {
std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args);
Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);
}  // namespace detail

// Sprintf("config[%d]: missing %q", 3, "id") -> config[3]: missing "id"
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return detail::FormatList(format, {FmtArg(args)...});
}

// An error whose message is the formatted text; every %w argument becomes a
// wrapped cause, reachable through Is and As.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return detail::ErrorfList(format, {FmtArg(args)...});
}

// The %q form of a text: double quotes, backslash escapes.
std::string Quote(std::string_view s);

}  // namespace tavrel::base
