// op_support.hpp: small pieces shared by the operation families of the client (not for other packages).
//
// A scope guard, lexical path relations, member lookup that ignores letter
// case (as the receipts are read) or not, environment entry names, the
// folder test that does not follow links, and the run of a target list in
// helper batches.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/ascii.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::client::detail {

// s with the ASCII letters in lower case; other bytes unchanged.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The member of obj whose name equals key in any letter case; when several
// do, the last one in the document (as a decoder that assigns members in
// order keeps it). Null when none or when obj is not an object.
inline const base::json::Value* MemberFold(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const base::json::Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// The text member of obj named exactly key, or null when there is none, it
// is not a text or obj is not an object.
inline const std::string* StringAt(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Whether obj holds the text want as its member named exactly key.
inline bool StringIs(const base::json::Value& obj, std::string_view key, std::string_view want) {
  const std::string* s = StringAt(obj, key);
  return s != nullptr && *s == want;
}

// Whether the environment entry "NAME=value" (or a bare "NAME") has the
// name name in any ASCII letter case.
inline bool EnvNameIs(std::string_view entry, std::string_view name) {
  std::string_view n = entry.substr(0, entry.find('='));
  if (n.size() != name.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(n[i])) != std::toupper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Whether p itself is a folder; a link to one is not.
inline bool IsDirNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
