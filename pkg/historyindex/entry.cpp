// entry.cpp: the encoding of index lines and their streaming decoder.
#include "pkg/historyindex/entry.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/base/format.hpp"

namespace tavrel::historyindex::detail {
namespace {

void AppendNumber(std::string& out, auto v) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check. It writes no terminating zero, hence the append up to
  // end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  static_cast<void>(ec);
  out.append(buf, end);
}

// A question reads every line of the file, so lines are decoded through the
// parser's event interface: no document is built and no number becomes a
// double. Members the decoder does not know are skipped whatever they hold.
class EntryDecoder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The scalar events all go to Scalar with a kind, which tells it which of the other arguments to
  // read. Returning false from an event stops the parser. Non-negative integers arrive as unsigned
  // and negative ones as signed; fractions and integers too large for 64 bits arrive as floats and
  // are refused for known members.
  bool null() { return Scalar(Value::kNull, 0, 0, false); }
  bool boolean(bool v) { return Scalar(Value::kBool, 0, 0, v); }
  bool number_integer(number_integer_t v) { return Scalar(Value::kSigned, v, 0, false); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(Value::kUnsigned, 0, v, false); }
  bool number_float(number_float_t, const string_t&) { return Scalar(Value::kOther, 0, 0, false); }
  bool string(string_t&) { return Scalar(Value::kOther, 0, 0, false); }
  bool binary(binary_t&) { return Scalar(Value::kOther, 0, 0, false); }

  bool start_object(std::size_t) { return Open(); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return NotObject();
    if (depth_ == 1 && field_ == Field::kPaths) {
      // Clearing first means that a repeated "p" replaces the earlier list instead of adding to
      // it.
      entry_.Paths.clear();
      in_paths_ = true;
      ++depth_;
      return true;
    }
    return Open();
  }
  bool end_array() {
    --depth_;
    // Depth 1 means the array just closed was a direct member of the entry. Arrays closing inside
    // unknown members get here too, where the flag is already false.
    if (depth_ == 1) in_paths_ = false;
    return true;
  }
  bool key(string_t& k) {
    // Keys inside a nested value leave field_ alone, so {"z":{"r":5},"r":1} still yields revision
    // 1.
    if (depth_ != 1) return true;
    if (k == "r") {
      field_ = Field::kRevision;
    } else if (k == "t") {
      field_ = Field::kUnix;
    } else if (k == "c") {
      field_ = Field::kChanged;
    } else if (k == "s") {
      field_ = Field::kShout;
    } else if (k == "p") {
      field_ = Field::kPaths;
    } else if (k == "x") {
      field_ = Field::kCapped;
    } else {
      field_ = Field::kUnknown;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = base::Errorf("json: syntax error at byte %d", position);
    return false;
  }

  // Consumes the decoder, so it is called once, after parsing. A recorded error comes first, since
  // a parse that stopped early would also leave members missing.
  base::Result<Entry> Take() && {
    if (error_) return base::Fail(*error_);
    for (auto [seen, name] : {std::pair{have_r_, "r"}, {have_t_, "t"}, {have_c_, "c"}}) {
      if (!seen) return base::Fail(base::Errorf("entry: member %q is required", name));
    }
    return std::move(entry_);
  }

 private:
  enum class Field { kUnknown, kRevision, kUnix, kChanged, kShout, kPaths, kCapped };
  enum class Value { kNull, kBool, kSigned, kUnsigned, kOther };

  bool Fail(std::string_view member, std::string_view want) {
    error_ = base::Errorf("entry: member %q must be %s", member, want);
    return false;
  }

  bool NotObject() {
    error_ = base::Error::New("entry: value is not an object");
    return false;
  }

  // An object or array is accepted as the entry itself or within an unknown member, where just the
  // depth is tracked. As the value of a known member, or as an element of "p", it is an error. The
  // valid "p" array never gets here because start_array handles it.
  bool Open() {
    if (depth_ == 1 && field_ != Field::kUnknown) return Mistyped();
    if (in_paths_) return Fail("p", "an array of unsigned integers");
    ++depth_;
    return true;
  }

  bool Mistyped() {
    switch (field_) {
      case Field::kRevision: return Fail("r", "an integer");
      case Field::kUnix: return Fail("t", "an integer");
      case Field::kChanged: return Fail("c", "a non-negative integer");
      case Field::kShout: return Fail("s", "a boolean");
      case Field::kPaths: return Fail("p", "an array of unsigned integers");
      case Field::kCapped: return Fail("x", "a boolean");
      case Field::kUnknown: break;
    }
    return true;
  }

  // The value as a signed 64-bit integer, when it is one.
  static std::optional<int64_t> Signed(Value kind, int64_t i, uint64_t u) {
    if (kind == Value::kSigned) return i;
    // Larger values would turn negative in the cast. 9223372036854775807 passes, while
    // 9223372036854775808 yields nothing and is reported as mistyped.
    if (kind == Value::kUnsigned && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    return std::nullopt;
  }

  bool Scalar(Value kind, int64_t i, uint64_t u, bool b) {
    if (depth_ == 0) return NotObject();
    // Must come before the depth check below, which would silently skip the elements of "p"
    // because they sit at depth 2.
    if (in_paths_) {
      if (depth_ != 2 || kind != Value::kUnsigned) return Fail("p", "an array of unsigned integers");
      entry_.Paths.push_back(u);
      return true;
    }
    if (depth_ != 1 || field_ == Field::kUnknown) return true;
    if (kind == Value::kNull) {
      // Absent, as a missing member would be.
      switch (field_) {
        // A null also undoes an earlier value: {"r":1,"r":null} fails with "r" required.
        case Field::kRevision: have_r_ = false; break;
        case Field::kUnix: have_t_ = false; break;
        case Field::kChanged: have_c_ = false; break;
        case Field::kShout: entry_.Shout = false; break;
        case Field::kPaths: entry_.Paths.clear(); break;
        case Field::kCapped: entry_.Capped = false; break;
        case Field::kUnknown: break;
      }
      return true;
    }
    switch (field_) {
      case Field::kRevision:
      case Field::kUnix:
      case Field::kChanged: {
        const std::optional<int64_t> v = Signed(kind, i, u);
        // A negative number is refused just for "c"; times before 1970 are valid, so "t" may be
        // negative.
        if (!v || (field_ == Field::kChanged && *v < 0)) return Mistyped();
        if (field_ == Field::kRevision) {
          entry_.Revision = *v;
          have_r_ = true;
        } else if (field_ == Field::kUnix) {
          entry_.Unix = *v;
          have_t_ = true;
        } else {
          entry_.Changed = *v;
          have_c_ = true;
        }
        return true;
      }
      case Field::kShout:
      case Field::kCapped:
        if (kind != Value::kBool) return Mistyped();
        (field_ == Field::kShout ? entry_.Shout : entry_.Capped) = b;
        return true;
      case Field::kPaths: return Mistyped();
      case Field::kUnknown: break;
    }
    return true;
  }

  Entry entry_;
  // 0 outside the entry, 1 among its members, 2 or more inside a member's value.
  int depth_ = 0;
  bool in_paths_ = false;
  // The last key seen at depth 1, which the next value at that depth belongs to.
  Field field_ = Field::kUnknown;
  bool have_r_ = false, have_t_ = false, have_c_ = false;
  // Once set, the entry may be half filled and Take must not return it.
  std::optional<base::Error> error_;
};

}  // namespace

// 64-bit FNV-1a: XOR with the byte, then multiply, wrapping modulo 2^64. Reading bytes as unsigned
// char matters, because a negative char would be sign-extended and change the hash of non-ASCII
// paths.
uint64_t hashPath(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Adds no newline; the caller ends the line. The three members that Take requires are written
// unconditionally, the others when set. Revision 1 at time 10 with two changes and paths 1 and 2
// becomes {"r":1,"t":10,"c":2,"p":[1,2]}.
void AppendEntry(std::string& out, const Entry& e) {
  out += "{\"r\":";
  AppendNumber(out, e.Revision);
  out += ",\"t\":";
  AppendNumber(out, e.Unix);
  out += ",\"c\":";
  AppendNumber(out, e.Changed);
  if (e.Shout) out += ",\"s\":true";
  if (!e.Paths.empty()) {
    out += ",\"p\":[";
    for (size_t i = 0; i < e.Paths.size(); ++i) {
      if (i > 0) out += ',';
      AppendNumber(out, e.Paths[i]);
    }
    out += ']';
  }
  if (e.Capped) out += ",\"x\":true";
  out += '}';
}

base::Result<Entry> DecodeEntry(std::string_view line) {
  EntryDecoder decoder;
  try {
    // The returned flag can be ignored because a failed parse leaves its reason in the decoder,
    // where Take finds it. Strict parsing makes text after the closing brace a syntax error.
    nlohmann::json::sax_parse(line.begin(), line.end(), &decoder, nlohmann::json::input_format_t::json,
                              /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: %s", e.what()));
  }
  return std::move(decoder).Take();
}

}  // namespace tavrel::historyindex::detail
