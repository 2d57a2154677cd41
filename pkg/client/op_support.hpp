// op_support.hpp: small pieces shared by the operation families of the client (not for other packages).
//
// A scope guard, lexical path relations, member lookup that ignores letter
// case (as the receipts are read), and the run of a target list in helper
// batches.
#pragma once

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::client::detail {

// Runs a function when the scope ends, on every path.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { f_(); }

 private:
  F f_;
};

// s with the ASCII letters in lower case; other bytes unchanged.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// a and b are equal when ASCII letter case is ignored.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of obj whose name equals key in any letter case; when several
// do, the last one in the document (as a decoder that assigns members in
// order keeps it). Null when none or when obj is not an object.
inline const base::json::Value* MemberFold(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const base::json::Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// The lexical path of target relative to base (both absolute, cleaned
// first), or none when target is not base or below it. "." for base itself.
inline std::optional<std::string> RelativeBelow(std::string_view base, std::string_view target) {
  const std::string b = base::CleanPath(base);
  const std::string t = base::CleanPath(target);
  if (t == b) return std::string(".");
  const std::string prefix = b == "/" ? b : b + "/";
  if (!t.starts_with(prefix)) return std::nullopt;
  return t.substr(prefix.size());
}

// The lexical relative path from base to target, which may climb ("..").
inline std::string RelativePath(std::string_view base, std::string_view target) {
  std::string r = std::filesystem::path(base::CleanPath(target))
                      .lexically_relative(std::filesystem::path(base::CleanPath(base)))
                      .string();
  return r.empty() ? "." : r;
}

// The folder part of a canonical relative path ("" at the top).
inline std::string_view RelDir(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace tavrel::client::detail
