// errcat.hpp: the closed error catalogue and the coded error value Fault.
//
// Every failure that reaches a user, a contract client or a working copy's
// structured error log carries one catalogue entry: a stable code, a message
// key, a severity, a hint, named parameters and an English diagnostic. The
// catalogue is fixed at build time (catalog.tsv) and read-only at run time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::errcat {

// A text of one kind (code, key, severity, ...). Kinds do not convert into
// each other; a string literal converts implicitly, other texts explicitly.
template <typename Tag>
class TypedText {
 public:
  TypedText() = default;
  TypedText(const char* s) : value_(s) {}
  explicit TypedText(std::string s) : value_(std::move(s)) {}
  explicit TypedText(std::string_view s) : value_(s) {}

  const std::string& str() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  friend bool operator==(const TypedText&, const TypedText&) = default;
  friend auto operator<=>(const TypedText&, const TypedText&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TypedText& t) { return os << t.value_; }

 private:
  std::string value_;
};

// AREA-NNNN, e.g. "LOCK-2001".
using Code = TypedText<struct CodeTag>;
// Dotted lower-case name, e.g. "lock.held_by_other".
using Key = TypedText<struct KeyTag>;
// ERROR, WARN or INFO.
using Severity = TypedText<struct SeverityTag>;
// NONE, RETRY, RETRY_LOCAL, RETRY_BACKOFF, REQUIRE_ACTION or ADMIN_ONLY.
using Hint = TypedText<struct HintTag>;
// The kind of a named parameter.
using ParamKind = TypedText<struct ParamKindTag>;

inline const Severity kSeverityError{"ERROR"};
inline const Severity kSeverityWarn{"WARN"};
inline const Severity kSeverityInfo{"INFO"};

inline const Hint kHintNone{"NONE"};
inline const Hint kHintRetry{"RETRY"};
inline const Hint kHintRetryLocal{"RETRY_LOCAL"};
inline const Hint kHintRetryBackoff{"RETRY_BACKOFF"};
inline const Hint kHintRequireAction{"REQUIRE_ACTION"};
inline const Hint kHintAdminOnly{"ADMIN_ONLY"};

inline const ParamKind kKindDiagnostic{"diagnostic"};
inline const ParamKind kKindIdentifier{"identifier"};
inline const ParamKind kKindPath{"path"};
inline const ParamKind kKindBytes{"bytes"};
inline const ParamKind kKindText{"text"};
inline const ParamKind kKindNumber{"number"};
inline const ParamKind kKindTimestamp{"timestamp"};

// One named parameter of an entry.
struct Field {
  std::string Name;
  ParamKind Kind;
  friend bool operator==(const Field&, const Field&) = default;
};

// One catalogue entry.
struct Spec {
  errcat::Code Code;
  errcat::Key Key;
  errcat::Severity Severity;
  errcat::Hint Hint;
  std::vector<Field> Fields;
  std::string Diagnostic;
  // True for the empty entry: neither a code nor a key.
  bool Zero() const noexcept { return Code.empty() && Key.empty(); }
  friend bool operator==(const Spec&, const Spec&) = default;
};

// Named details of a fault; by convention keyed by the entry's field names.
using Details = std::map<std::string, std::string>;

// What a user interface shows of a coded failure, whichever side coded it: a
// fault of this process, or an error record the daemon answered with.
struct Presentation {
  errcat::Code Code;
  errcat::Severity Severity;
  errcat::Hint Hint;
  errcat::Key Key;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// The coded error value. A plain value, copied freely. To use it as an error,
// call Err(); base::As<Fault>(err) finds it again anywhere in a chain, and
// base::Is sees through it to its cause.
struct Fault {
  errcat::Spec Spec;
  // Absent when there are no details.
  std::optional<errcat::Details> Details;
  std::optional<base::Error> Cause;

  // "[code] key: cause text", "[code] key" without a cause; when code and key
  // are both empty, the cause's text, or "tavrel fault" without a cause.
  std::string Text() const;
  // The cause, so a chain search passes through the fault.
  const std::optional<base::Error>& Unwrap() const noexcept { return Cause; }
  // The fault as an error value: message Text(), payload this fault, and the
  // cause (if any) as its wrapped error.
  base::Error Err() const;

  // The entry's code, severity, hint and key.
  Presentation PresentationError() const;
  // A copy of the details; none when there are none or the map is empty.
  std::optional<errcat::Details> PresentationDetails() const;
};

// A copy of the whole catalogue in catalogue order.
std::vector<Spec> All();

// The entry of key (the first in catalogue order for a key listed twice), or
// null when the key is not in the catalogue. The entry lives for the whole
// process.
const Spec* ByKey(const Key& key);

// The entry with exactly this code and key, or null.
const Spec* ByPair(const Code& code, const Key& key);

// A fault of the entry of key. An unknown key gets the fallback entry: code
// "SYNC-0000", the given key, ERROR, RETRY_LOCAL, no fields, diagnostic
// "Unexpected error". An empty details map gives no details; the map is
// copied. Never fails.
Fault New(const Key& key, const Details& details = {}, std::optional<base::Error> cause = std::nullopt);

// A fault of the entry with exactly this code and key; when the pair is not
// in the catalogue, exactly New(key, details, cause). Never fails.
Fault Of(const Code& code, const Key& key, const Details& details = {},
         std::optional<base::Error> cause = std::nullopt);

// The first fault in err's chain (outermost first), or null. Shorthand for
// base::As<Fault>(err).
inline const Fault* Find(const base::Error& err) { return base::As<Fault>(err); }

}  // namespace tavrel::errcat

template <typename Tag>
struct std::hash<tavrel::errcat::TypedText<Tag>> {
  size_t operator()(const tavrel::errcat::TypedText<Tag>& t) const noexcept {
    return std::hash<std::string>{}(t.str());
  }
};
