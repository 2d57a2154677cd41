// json.cpp: strict JSON decoding, byte-exact encoding, reformatting, base64.
//
// One scanner of our own checks the grammar, finds where the first value ends
// and records the source span of every token; nlohmann-json then builds the
// decoded value from the checked text. The encoder writes the byte form of a
// Go encoder, because other programs hash and compare what we write.
#include "pkg/base/json.hpp"
#include "pkg/base/json_events.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::base::json {
namespace {

// Nesting beyond this is refused, so that hostile input cannot exhaust the
// stack of the recursive scanner, encoder or value destructor.
constexpr int kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte does not begin one (overlong forms, surrogates and values above
// U+10FFFF are invalid). s must not be empty.
size_t ValidRuneLen(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The four hex digits after "\u" at s[i], or -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(int32_t r) { return r >= 0xD800 && r <= 0xDBFF; }
bool IsLowSurrogate(int32_t r) { return r >= 0xDC00 && r <= 0xDFFF; }
bool IsSurrogate(int32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// At s[i] == '\\' and s[i+1] == 'u' with a surrogate escape: true when it is a
// high surrogate followed by an escaped low surrogate (a valid pair).
bool IsSurrogatePair(std::string_view s, size_t i, int32_t first) {
  if (!IsHighSurrogate(first)) return false;
  if (i + 12 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
  return IsLowSurrogate(Hex4(s, i + 8));
}

// The end of the run of printable ASCII from s[i] on that holds no quote or
// backslash: the bytes inside a string that stand for themselves. Most of
// every text is such a run, so it is passed over in one tight loop.
size_t PlainRunEnd(std::string_view s, size_t i) {
  const char* p = s.data() + i;
  const char* const end = s.data() + s.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return static_cast<size_t>(p - s.data());
}

// A byte as the scanner's messages show it: 'x', or a quoted escape.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

// The source text of one value, split into its parts. Objects keep their
// member names as written (quotes included) in keys, beside children.
struct RawNode {
  enum class Kind : uint8_t { kLiteral, kString, kObject, kArray };
  Kind kind = Kind::kLiteral;
  std::string_view text;
  std::vector<std::string_view> keys;
  std::vector<RawNode> children;
};

// Checks the JSON grammar (RFC 8259, as a Go decoder reads it: no byte order
// mark, no comments) of one value and records its parts. Bytes that are not
// valid UTF-8 and unpaired surrogate escapes are accepted inside strings and
// noted in needs_repair, because the decoder turns them into U+FFFD.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Parses the value that starts after optional white space at the current
  // position; out may be null when only the check is wanted.
  bool Value(RawNode* out, int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    const size_t start = pos_;
    const char c = s_[pos_];
    bool ok;
    RawNode::Kind kind = RawNode::Kind::kLiteral;
    if (c == '{') {
      kind = RawNode::Kind::kObject;
      ok = Object(out, depth + 1);
    } else if (c == '[') {
      kind = RawNode::Kind::kArray;
      ok = Array(out, depth + 1);
    } else if (c == '"') {
      kind = RawNode::Kind::kString;
      ok = String();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = Number();
    } else if (c == 't') {
      ok = Literal("true");
    } else if (c == 'f') {
      ok = Literal("false");
    } else if (c == 'n') {
      ok = Literal("null");
    } else {
      return Invalid("looking for beginning of value");
    }
    if (!ok) return false;
    if (out != nullptr) {
      out->kind = kind;
      out->text = s_.substr(start, pos_ - start);
    }
    return true;
  }

  // Where one member of a top-level object lies: see TopValue.
  struct MemberSpans {
    bool object = false;                     // the value is an object
    bool escaped_key = false;                // one of its keys holds an escape
    int count = 0;                           // members written with the key
    bool array = true;                       // each such member's value is an array
    size_t begin = 0, end = 0;               // the last such array, brackets included
    std::vector<std::string_view> elements;  // its elements' texts
  };

  // Checks one value as Value does, without recording its parts; when it is
  // an object, notes where the array of its member written as key (quotes
  // included) lies and the text of each element of it.
  bool TopValue(std::string_view key, MemberSpans& out) {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') return Value(nullptr, 0);
    out.object = true;
    const MemberWatch watch{key, &out};
    return Object(nullptr, 1, &watch);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  size_t pos() const { return pos_; }
  bool needs_repair() const { return needs_repair_; }
  const std::string& error() const { return error_; }

 private:
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  bool Invalid(std::string_view context) {
    if (pos_ >= s_.size()) return Eof();
    error_ = Sprintf("invalid character %s %s", QuoteChar(static_cast<unsigned char>(s_[pos_])), context);
    return false;
  }
  bool DepthExceeded() {
    error_ = Sprintf("exceeded max depth of %d", kMaxDepth);
    return false;
  }

  // The member TopValue looks for, and where it notes what it finds.
  struct MemberWatch {
    std::string_view key;
    MemberSpans* spans = nullptr;
  };

  bool Object(RawNode* out, int depth, const MemberWatch* watch = nullptr) {
    if (depth > kMaxDepth) return DepthExceeded();
    ++pos_;  // '{'
    if (out != nullptr) {
      // Room for a record's few members at once rather than growing to them.
      out->keys.reserve(8);
      out->children.reserve(8);
    }
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
      const size_t key_start = pos_;
      if (!String()) return false;
      const std::string_view written = s_.substr(key_start, pos_ - key_start);
      if (out != nullptr) out->keys.push_back(written);
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      RawNode* child = nullptr;
      if (out != nullptr) child = &out->children.emplace_back();
      if (watch != nullptr ? !WatchedValue(written, depth, *watch) : !Value(child, depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Invalid("after object key:value pair");
    }
  }

  // A member's value inside the object TopValue scans.
  bool WatchedValue(std::string_view written, int depth, const MemberWatch& watch) {
    MemberSpans& spans = *watch.spans;
    if (written.find('\\') != std::string_view::npos) spans.escaped_key = true;
    if (written != watch.key) return Value(nullptr, depth);
    ++spans.count;
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '[') {
      spans.array = false;
      return Value(nullptr, depth);
    }
    spans.begin = pos_;
    spans.elements.clear();
    if (!Array(nullptr, depth + 1, &spans.elements)) return false;
    spans.end = pos_;
    return true;
  }

  // elements, when given, gains the text of each element.
  bool Array(RawNode* out, int depth, std::vector<std::string_view>* elements = nullptr) {
    if (depth > kMaxDepth) return DepthExceeded();
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      RawNode* child = nullptr;
      if (out != nullptr) child = &out->children.emplace_back();
      SkipSpace();
      const size_t start = pos_;
      if (!Value(child, depth)) return false;
      if (elements != nullptr) elements->push_back(s_.substr(start, pos_ - start));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Invalid("after array element");
    }
  }

  bool String() {
    ++pos_;  // opening quote
    for (;;) {
      pos_ = PlainRunEnd(s_, pos_);
      if (pos_ >= s_.size()) return Eof();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Eof();
        const char e = s_[pos_];
        if (e == 'u') {
          for (size_t k = 1; k <= 4; ++k) {
            if (pos_ + k >= s_.size()) {
              pos_ += k;
              return Eof();
            }
            if (HexDigitValue(s_[pos_ + k]) < 0) {
              pos_ += k;
              return Invalid("in \\u hexadecimal character escape");
            }
          }
          const size_t esc = pos_ - 1;
          const int32_t r = Hex4(s_, pos_ + 1);
          if (IsSurrogate(r)) {
            if (IsSurrogatePair(s_, esc, r)) {
              pos_ = esc + 12;
              continue;
            }
            needs_repair_ = true;
          }
          pos_ += 5;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return Invalid("in string escape code");
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const size_t n = ValidRuneLen(s_.substr(pos_));
      if (n == 0) {
        needs_repair_ = true;
        ++pos_;
      } else {
        pos_ += n;
      }
    }
  }

  bool Digits() {
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] < '0' || s_[pos_] > '9') return Invalid("in numeric literal");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return true;
  }

  bool Number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[k]) {
        return Invalid(Sprintf("in literal %s (expecting %s)", word, QuoteChar(static_cast<unsigned char>(word[k]))));
      }
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool needs_repair_ = false;
  std::string error_;
};

Error SyntaxError(const Scanner& sc) { return Error::New("json: " + sc.error()); }

bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Scans the first value of text by the decode options: size cap, grammar,
// nesting, trailing data. Returns the end of the value.
Result<size_t> ScanFirst(std::string_view text, const DecodeOptions& opts, RawNode* out, bool* needs_repair) {
  if (text.size() > opts.max_bytes) return Fail(Sprintf("json: input exceeds %d bytes", opts.max_bytes));
  Scanner sc(text);
  if (!sc.Value(out, 0)) return Fail(SyntaxError(sc));
  const size_t end = sc.pos();
  if (!opts.allow_trailing && !OnlySpace(text.substr(end))) return Fail("json: trailing data after value");
  if (needs_repair != nullptr) *needs_repair = sc.needs_repair();
  return end;
}

// Copies the unescaped character at s[i] (a byte, or a whole UTF-8 sequence)
// and moves i past it; an invalid byte becomes U+FFFD.
void CopyRuneOrReplacement(std::string& out, std::string_view s, size_t& i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    out += s[i++];
    return;
  }
  const size_t n = ValidRuneLen(s.substr(i));
  if (n == 0) {
    out.append(kReplacementUTF8);
    ++i;
  } else {
    out.append(s.substr(i, n));
    i += n;
  }
}

// Rewrites a scanned text so that nlohmann-json reads it as a Go decoder
// would: every byte that is not valid UTF-8 inside a string becomes U+FFFD,
// and every unpaired surrogate escape becomes \ufffd.
std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    out += s[i++];
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        out += s[i++];
        break;
      }
      if (c == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == 'u') {
          const int32_t r = Hex4(s, i + 2);
          if (IsSurrogate(r)) {
            if (IsSurrogatePair(s, i, r)) {
              out.append(s.substr(i, 12));
              i += 12;
            } else {
              out += "\\ufffd";
              i += 6;
            }
            continue;
          }
          out.append(s.substr(i, std::min<size_t>(6, s.size() - i)));
          i += 6;
          continue;
        }
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      CopyRuneOrReplacement(out, s, i);
    }
  }
  return out;
}

// The decoded text of a scanned string token (quotes included), with the same
// replacements as Repair.
std::string Unquote(std::string_view tok) {
  std::string out;
  std::string_view s = tok.substr(1, tok.size() - 2);
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Most of a name or a path is plain ASCII: copied a run at a time.
    const size_t run = PlainRunEnd(s, i);
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int32_t r = Hex4(s, i + 2);
          if (IsSurrogate(r)) {
            if (IsSurrogatePair(s, i, r)) {
              const int32_t lo = Hex4(s, i + 8);
              AppendUTF8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              i += 12;
              continue;
            }
            r = 0xFFFD;
          }
          AppendUTF8(out, static_cast<char32_t>(r));
          i += 6;
          continue;
        }
        default: out += e; break;  // " \ /
      }
      i += 2;
      continue;
    }
    CopyRuneOrReplacement(out, s, i);
  }
  return out;
}

// A library exception as "json: " and its text, without the library's
// "[json.exception.parse_error.101] " tag.
Error LibraryError(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (!what.empty() && what.front() == '[') {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return Error::New("json: " + std::string(what));
}

// Builds a Value from nlohmann-json's parse events. Members are appended to
// the ordered map directly, with a hash index per open object, because the
// ordered map's own insertion searches linearly.
class Builder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(bool reject_duplicate_keys, const StreamedMember* streamed = nullptr)
      : reject_duplicates_(reject_duplicate_keys), streamed_(streamed) {}

  bool null() { return Put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Value(v)) != nullptr; }
  bool number_integer(Value::number_integer_t v) { return Put(Value(v)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Value(v)) != nullptr; }
  bool number_float(Value::number_float_t v, const string_t&) { return Put(Value(v)) != nullptr; }
  bool string(string_t& v) { return Put(Value(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Put(Value::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    Value* v = Put(Value(Value::value_t::object));
    if (v == nullptr) return false;
    stack_.push_back(v);
    index_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Close();
    return true;
  }
  bool start_array(std::size_t) {
    Value* v = Put(Value(Value::value_t::array));
    if (v == nullptr) return false;
    stack_.push_back(v);
    index_.emplace_back();
    return true;
  }
  bool end_array() {
    Close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = LibraryError(ex);
    return false;
  }

  Value& root() { return root_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  // Ends the open object or array; a whole element of the streamed array
  // leaves it for the caller's handler.
  void Close() {
    const Value* closed = stack_.back();
    stack_.pop_back();
    index_.pop_back();
    if (streamed_array_ == nullptr) return;
    if (closed == streamed_array_) {
      streamed_array_ = nullptr;
      return;
    }
    if (stack_.empty() || stack_.back() != streamed_array_) return;
    auto& arr = streamed_array_->get_ref<Value::array_t&>();
    Value element = std::move(arr.back());
    arr.pop_back();
    streamed_->element(std::move(element));
  }

  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      if (top == streamed_array_ && !v.is_object() && !v.is_array()) {
        streamed_->element(std::move(v));
        return &handed_over_;
      }
      auto& arr = top->get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    const bool streamed_member = streamed_ != nullptr && stack_.size() == 1 && key_ == streamed_->name;
    Value* put = PutMember(std::move(v));
    if (put != nullptr && streamed_member) {
      streamed_->start();
      streamed_array_ = put->is_array() ? put : nullptr;
    }
    return put;
  }

  Value* PutMember(Value v) {
    Value* top = stack_.back();
    auto& obj = top->get_ref<Value::object_t&>();
    auto [it, inserted] = index_.back().try_emplace(key_, obj.size());
    if (!inserted) {
      if (reject_duplicates_) {
        error_ = Error::New(Sprintf("json: duplicate member %q", key_));
        return nullptr;
      }
      // The last value wins, at the place of the first.
      auto pos = obj.begin() + static_cast<std::ptrdiff_t>(it->second);
      pos->second = std::move(v);
      return &pos->second;
    }
    obj.emplace_back(std::move(key_), std::move(v));
    return &obj.back().second;
  }

  bool reject_duplicates_;
  const StreamedMember* streamed_;
  // The streamed member's array while it is open, and where a scalar
  // element handed over is "put".
  Value* streamed_array_ = nullptr;
  Value handed_over_;
  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::unordered_map<std::string, size_t>> index_;
  std::string key_;
  std::optional<Error> error_;
};

// Appends s as a quoted JSON string in a Go encoder's escapes.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters (\b and \f included) and the HTML
          // characters.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidRuneLen(s.substr(i));
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

// Writes values in the byte form of a Go encoder.
class Writer {
 public:
  explicit Writer(const EncodeOptions& opts) : o_(opts) {}

  void Value(const json::Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded: out_ += "null"; break;
      case Value::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Value::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); break;
      case Value::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); break;
      case Value::value_t::number_float: Float(v.get<double>()); break;
      case Value::value_t::string: String(v.get_ref<const std::string&>()); break;
      case Value::value_t::binary: {
        const auto& bin = v.get_binary();
        String(Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
        break;
      }
      case Value::value_t::array: {
        const auto& arr = v.get_ref<const Value::array_t&>();
        if (arr.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (size_t i = 0; i < arr.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          Value(arr[i], depth + 1);
        }
        Newline(depth);
        out_ += ']';
        break;
      }
      case Value::value_t::object: {
        const auto& obj = v.get_ref<const Value::object_t&>();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        std::vector<const std::pair<const std::string, json::Value>*> members;
        members.reserve(obj.size());
        for (const auto& m : obj) members.push_back(&m);
        if (o_.sort_keys) {
          std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        }
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          String(members[i]->first);
          Colon();
          Value(members[i]->second, depth + 1);
        }
        Newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  // A scanned value: numbers and literals exactly as written, strings as
  // written but with the HTML characters and line separators escaped, as a
  // Go encoder treats a raw message.
  void Raw(const RawNode& n, int depth) {
    switch (n.kind) {
      case RawNode::Kind::kLiteral: out_ += n.text; break;
      case RawNode::Kind::kString: RawString(n.text); break;
      case RawNode::Kind::kArray:
        if (n.children.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          Raw(n.children[i], depth + 1);
        }
        Newline(depth);
        out_ += ']';
        break;
      case RawNode::Kind::kObject: {
        if (n.children.empty()) {
          out_ += "{}";
          break;
        }
        std::vector<size_t> order(n.children.size());
        std::iota(order.begin(), order.end(), size_t{0});
        if (o_.sort_keys) {
          std::vector<std::string> names;
          names.reserve(n.keys.size());
          for (auto k : n.keys) names.push_back(Unquote(k));
          std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
        }
        out_ += '{';
        for (size_t i = 0; i < order.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          RawString(n.keys[order[i]]);
          Colon();
          Raw(n.children[order[i]], depth + 1);
        }
        Newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  void String(std::string_view s) { AppendQuoted(out_, s, o_.escape_html); }

  void RawString(std::string_view tok) {
    size_t start = 0;
    for (size_t i = 0; i < tok.size(); ++i) {
      const auto c = static_cast<unsigned char>(tok[i]);
      if (!o_.escape_html) continue;
      if (c == '<' || c == '>' || c == '&') {
        out_.append(tok.substr(start, i - start));
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
        start = i + 1;
      } else if (c == 0xE2 && i + 2 < tok.size() && tok[i + 1] == '\x80' &&
                 (tok[i + 2] == '\xA8' || tok[i + 2] == '\xA9')) {
        out_.append(tok.substr(start, i - start));
        out_ += tok[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        start = i + 1;
      }
    }
    out_.append(tok.substr(start));
  }

  void Float(double f) {
    if (!std::isfinite(f)) {
      out_ += "null";
      return;
    }
    // The shortest digits that read back to f, as d.ddde±XX.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const double a = std::fabs(f);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
      // Exponent form; "1e-07" becomes "1e-7", positive exponents keep two
      // digits ("1e+21").
      out_ += mantissa;
      out_ += 'e';
      out_ += exponent < 0 ? '-' : '+';
      const int mag = exponent < 0 ? -exponent : exponent;
      if (exponent >= 0 && mag < 10) out_ += '0';
      out_ += std::to_string(mag);
      return;
    }
    // Plain decimal form: the shortest digits, padded with zeros (so 2^64 is
    // 18446744073709552000, not its exact value).
    if (mantissa.front() == '-') {
      out_ += '-';
      mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
      if (c != '.') digits += c;
    }
    if (exponent < 0) {
      out_ += "0.";
      out_.append(static_cast<size_t>(-exponent - 1), '0');
      out_ += digits;
      return;
    }
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out_ += digits;
      out_.append(whole - digits.size(), '0');
    } else {
      out_.append(digits, 0, whole);
      out_ += '.';
      out_.append(digits, whole);
    }
  }

  void Finish() {
    if (o_.trailing_newline) out_ += '\n';
  }
  std::string Take() { return std::move(out_); }

 private:
  void Newline(int depth) {
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(o_.indent), ' ');
  }
  void Colon() {
    out_ += ':';
    if (o_.indent >= 0) out_ += ' ';
  }

  const EncodeOptions& o_;
  std::string out_;
};

}  // namespace

namespace {

// Decode's body; streamed, when given, takes its member's elements.
Result<Value> DecodeParsed(std::string_view bytes, const DecodeOptions& opts, const StreamedMember* streamed) {
  bool needs_repair = false;
  const size_t end = TAVREL_TRY(ScanFirst(bytes, opts, nullptr, &needs_repair));
  std::string repaired;
  std::string_view text = bytes.substr(0, end);
  if (needs_repair) {
    repaired = Repair(text);
    text = repaired;
  }
  Builder b(opts.reject_duplicate_keys, streamed);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &b, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Fail(LibraryError(e));
  }
  if (b.error()) return Fail(*b.error());
  if (!ok) return Fail("json: invalid input");
  return std::move(b.root());
}

// DecodeStreaming for a member with a raw reader: the document is checked
// whole once, its streamed array is cut out and the rest decoded, then each
// element is offered to the reader as written and decoded only when it
// declines. Nothing when the document is not plainly of that shape (not an
// object, the member named twice or through an escape, not an array, text
// to repair) or fails the check: the parser's road then decodes it, and
// words the error as ever. A duplicate member (when refused) is found by the
// decode of the rest or of its element, in the same words.
std::optional<Result<Value>> DecodeSplit(std::string_view bytes, const DecodeOptions& opts, const StreamedMember& m) {
  if (bytes.size() > opts.max_bytes) return std::nullopt;
  if (m.name.find_first_of("\"\\") != std::string_view::npos ||
      std::any_of(m.name.begin(), m.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return std::nullopt;
  }
  const std::string key = "\"" + std::string(m.name) + "\"";
  Scanner sc(bytes);
  Scanner::MemberSpans spans;
  if (!sc.TopValue(key, spans)) return std::nullopt;
  const size_t end = sc.pos();
  if (!opts.allow_trailing && !OnlySpace(bytes.substr(end))) return std::nullopt;
  if (sc.needs_repair() || !spans.object || spans.escaped_key || spans.count != 1 || !spans.array) {
    return std::nullopt;
  }
  std::string rest;
  rest.reserve(spans.begin + 2 + (end - spans.end));
  rest.append(bytes.substr(0, spans.begin)).append("[]").append(bytes.substr(spans.end, end - spans.end));
  Result<Value> doc = DecodeParsed(rest, opts, &m);
  if (!doc) return doc;
  DecodeOptions one = opts;
  one.allow_trailing = false;
  for (std::string_view e : spans.elements) {
    if (m.raw(e)) continue;
    Result<Value> v = DecodeParsed(e, one, nullptr);
    if (!v) return Result<Value>(Fail(v.error()));
    m.element(std::move(*v));
  }
  return doc;
}

Result<Value> DecodeInto(std::string_view bytes, const DecodeOptions& opts, const StreamedMember* streamed) {
  if (streamed != nullptr && streamed->raw) {
    if (std::optional<Result<Value>> split = DecodeSplit(bytes, opts, *streamed)) return std::move(*split);
  }
  return DecodeParsed(bytes, opts, streamed);
}

}  // namespace

Result<size_t> FirstValueEnd(std::string_view bytes, const DecodeOptions& opts) {
  DecodeOptions o = opts;
  o.allow_trailing = true;
  return ScanFirst(bytes, o, nullptr, nullptr);
}

Result<Value> Decode(std::string_view bytes, const DecodeOptions& opts) { return DecodeInto(bytes, opts, nullptr); }

Result<Value> DecodeStreaming(std::string_view bytes, const DecodeOptions& opts, const StreamedMember& member) {
  return DecodeInto(bytes, opts, &member);
}

namespace {

// Forwards the parse events to a caller's handler and keeps a syntax error
// in Decode's words.
class EventForwarder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit EventForwarder(EventHandler& h) : h_(h) {}

  bool null() { return h_.null(); }
  bool boolean(bool v) { return h_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return h_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return h_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const string_t& s) { return h_.number_float(v, s); }
  bool string(string_t& v) { return h_.string(v); }
  bool binary(binary_t& v) { return h_.binary(v); }
  bool start_object(std::size_t n) { return h_.start_object(n); }
  bool key(string_t& k) { return h_.key(k); }
  bool end_object() { return h_.end_object(); }
  bool start_array(std::size_t n) { return h_.start_array(n); }
  bool end_array() { return h_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = LibraryError(ex).Message();
    return false;
  }

  // The syntax error's text; empty when there was none.
  const std::string& error() const { return error_; }

 private:
  EventHandler& h_;
  std::string error_;
};

}  // namespace

Result<bool> DecodeEvents(std::string_view bytes, const DecodeOptions& opts, EventHandler& h) {
  bool needs_repair = false;
  const size_t end = TAVREL_TRY(ScanFirst(bytes, opts, nullptr, &needs_repair));
  std::string repaired;
  std::string_view text = bytes.substr(0, end);
  if (needs_repair) {
    repaired = Repair(text);
    text = repaired;
  }
  EventForwarder f(h);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &f, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Fail(LibraryError(e));
  }
  if (!f.error().empty()) return Fail(f.error());
  return ok;
}

std::string Encode(const Value& v, const EncodeOptions& opts) {
  Writer w(opts);
  w.Value(v, 0);
  w.Finish();
  return w.Take();
}

void TextWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
}

namespace {

template <class T>
void AppendDecimal(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void TextWriter::Int(int64_t v) {
  separate();
  AppendDecimal(out_, v);
}

void TextWriter::Uint(uint64_t v) {
  separate();
  AppendDecimal(out_, v);
}

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s, true); }

void TextWriter::String(std::string_view s) {
  separate();
  AppendQuoted(out_, s, true);
}

void TextWriter::Tree(const Value& v) {
  separate();
  static const EncodeOptions kCompact;
  Writer w(kCompact);
  w.Value(v, 0);
  out_ += w.Take();
}

void TextWriter::BeginObject() {
  separate();
  out_ += '{';
  open_.push_back(false);
}

void TextWriter::Key(std::string_view name) {
  if (open_.back()) out_ += ',';
  open_.back() = true;
  AppendQuoted(out_, name, true);
  out_ += ':';
  after_key_ = true;
}

void TextWriter::BeginArray() {
  separate();
  out_ += '[';
  open_.push_back(false);
}

Result<std::string> Reformat(std::string_view text, const EncodeOptions& opts) {
  DecodeOptions d;
  d.max_bytes = text.size();
  RawNode root;
  TAVREL_TRY(ScanFirst(text, d, &root, nullptr));
  Writer w(opts);
  w.Raw(root, 0);
  w.Finish();
  return w.Take();
}

Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view bytes, const DecodeOptions& opts) {
  RawNode root;
  TAVREL_TRY(ScanFirst(bytes, opts, &root, nullptr));
  if (root.kind != RawNode::Kind::kObject) return Fail("json: value is not an object");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(root.children.size());
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < root.children.size(); ++i) {
    std::string name = Unquote(root.keys[i]);
    if (opts.reject_duplicate_keys && !seen.emplace(name, i).second) {
      return Fail(Sprintf("json: duplicate member %q", name));
    }
    out.emplace_back(std::move(name), std::string(root.children[i].text));
  }
  return out;
}

namespace {

std::string_view TypeName(const RawNode& n) {
  switch (n.kind) {
    case RawNode::Kind::kObject: return "object";
    case RawNode::Kind::kArray: return "array";
    case RawNode::Kind::kString: return "string";
    case RawNode::Kind::kLiteral: break;
  }
  if (n.text == "null") return "null";
  if (n.text == "true" || n.text == "false") return "boolean";
  return "number";
}

// The refusal nlohmann-json gives a number the grammar allows: it reads a
// number that is no integer it can hold as a double, and refuses one past
// the double's range. Integers of up to 18 digits always fit.
std::optional<std::string> NumberOverflow(const RawNode& n) {
  if (n.kind != RawNode::Kind::kLiteral) return std::nullopt;
  const std::string_view t = n.text;
  if (t.empty() || (t.front() != '-' && (t.front() < '0' || t.front() > '9'))) return std::nullopt;
  if (t.find_first_of(".eE") == std::string_view::npos && t.size() < 19) return std::nullopt;
  const std::string z(t);
  if (std::isfinite(std::strtod(z.c_str(), nullptr))) return std::nullopt;
  return Sprintf("json: number overflow parsing '%s'", t);
}

// The first refusal of Decode in n or below it that the scan alone does not
// give: a number past the double's range, or (with duplicates) a member
// named twice. They come in the order Decode meets them: a number when it is
// read, a name when its value begins, after everything inside the values
// before it. names, when given, receives the decoded names of n's own
// members.
std::optional<std::string> FirstRefusal(const RawNode& n, bool duplicates, std::vector<std::string>* names) {
  if (n.kind == RawNode::Kind::kLiteral) return NumberOverflow(n);
  if (n.kind == RawNode::Kind::kArray) {
    for (const RawNode& c : n.children) {
      if (auto d = FirstRefusal(c, duplicates, nullptr)) return d;
    }
    return std::nullopt;
  }
  if (n.kind != RawNode::Kind::kObject) return std::nullopt;
  std::vector<std::string> local;
  std::vector<std::string>& seen = names != nullptr ? *names : local;
  seen.reserve(n.keys.size());
  // Most objects are small: a look along the names is cheaper than a set.
  constexpr size_t kLinear = 16;
  std::unordered_set<std::string_view> index;
  for (size_t i = 0; i < n.keys.size(); ++i) {
    std::string name = Unquote(n.keys[i]);
    const RawNode& child = n.children[i];
    // A scalar is read before its member is placed; an object or array is
    // placed when it begins.
    if (auto d = NumberOverflow(child)) return d;
    if (duplicates) {
      bool twice;
      if (n.keys.size() <= kLinear) {
        twice = std::find(seen.begin(), seen.end(), name) != seen.end();
      } else {
        twice = index.contains(name);
      }
      if (twice) return Sprintf("json: duplicate member %q", name);
    }
    seen.push_back(std::move(name));
    if (duplicates && n.keys.size() > kLinear) index.insert(seen.back());
    if (child.kind != RawNode::Kind::kLiteral) {
      if (auto d = FirstRefusal(child, duplicates, nullptr)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ScannedMember::String() const { return Unquote(text); }

Result<ScannedValue> ScanMembers(std::string_view bytes, const DecodeOptions& opts) {
  RawNode root;
  TAVREL_TRY(ScanFirst(bytes, opts, &root, nullptr));
  ScannedValue out;
  out.type = TypeName(root);
  std::vector<std::string> names;
  if (auto d = FirstRefusal(root, opts.reject_duplicate_keys, &names)) return Fail(*d);
  out.members.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out.members.push_back(ScannedMember{.name = std::move(names[i]),
                                        .text = root.children[i].text,
                                        .is_string = root.children[i].kind == RawNode::Kind::kString});
  }
  return out;
}

// ---- base64 ----

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = b(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Only the canonical form is accepted: whole quads, "=" only as the fill
  // of the last quad, and zero bits in the fill, so that each byte string has
  // exactly one text.
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        v <<= 6;
        continue;
      }
      const int d = B64Value(text[i + k]);
      if (d < 0) return Fail(Sprintf("illegal base64 data at input byte %d", i + k));
      v = v << 6 | static_cast<uint32_t>(d);
    }
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      return Fail(Sprintf("illegal base64 data at input byte %d", i + 3 - static_cast<size_t>(pad)));
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Translated to the standard alphabet and padded, so the one strict
  // decoder judges it; characters of the standard alphabet and padding are
  // refused first, as they have no place in the URL-safe raw form.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' || c == '/' || c == '=') return Fail(Sprintf("illegal base64 data at input byte %d", i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    standard += c;
  }
  if (standard.size() % 4 == 1) return Fail(Sprintf("illegal base64 data at input byte %d", text.size() - 1));
  while (standard.size() % 4 != 0) standard += '=';
  return Base64Decode(standard);
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Value& value, std::string what) : value_(value), what_(std::move(what)) {}

const Value* ObjectReader::Find(std::string_view key) {
  Accept(key);
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
Error NotObject(const std::string& what) { return Error::New(Sprintf("%s: value is not an object", what)); }
Error Required(const std::string& what, std::string_view key) {
  return Error::New(Sprintf("%s: member %q is required", what, key));
}
Error MustBe(const std::string& what, std::string_view key, std::string_view type) {
  return Error::New(Sprintf("%s: member %q must be %s", what, key, type));
}
}  // namespace

#define TAVREL_JSON_READER_PAIR(Name, Type, check, get, article)                   \
  Result<std::optional<Type>> ObjectReader::Optional##Name(std::string_view key) { \
    const Value* v = Find(key);                                                    \
    if (!value_.is_object()) return Fail(NotObject(what_));                        \
    if (v == nullptr) return std::optional<Type>();                                \
    if (!(check)) return Fail(MustBe(what_, key, article));                        \
    return std::optional<Type>(get);                                               \
  }                                                                                \
  Result<Type> ObjectReader::Name(std::string_view key) {                          \
    auto r = TAVREL_TRY(Optional##Name(key));                                      \
    if (!r) return Fail(Required(what_, key));                                     \
    return std::move(*r);                                                          \
  }

TAVREL_JSON_READER_PAIR(String, std::string, v->is_string(), v->get<std::string>(), "a string")
TAVREL_JSON_READER_PAIR(Int, int64_t,
                        v->is_number_integer() &&
                            (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t{INT64_MAX} : true),
                        v->get<int64_t>(), "an integer")
TAVREL_JSON_READER_PAIR(Number, double, v->is_number(), v->get<double>(), "a number")
TAVREL_JSON_READER_PAIR(Bool, bool, v->is_boolean(), v->get<bool>(), "a boolean")

#undef TAVREL_JSON_READER_PAIR

Result<const Value*> ObjectReader::OptionalObject(std::string_view key) {
  const Value* v = Find(key);
  if (!value_.is_object()) return Fail(NotObject(what_));
  if (v != nullptr && !v->is_object()) return Fail(MustBe(what_, key, "an object"));
  return v;
}

Result<const Value*> ObjectReader::OptionalArray(std::string_view key) {
  const Value* v = Find(key);
  if (!value_.is_object()) return Fail(NotObject(what_));
  if (v != nullptr && !v->is_array()) return Fail(MustBe(what_, key, "an array"));
  return v;
}

void ObjectReader::Accept(std::string_view key) {
  if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) seen_.emplace_back(key);
}

Status ObjectReader::Finish(bool strict) {
  if (!value_.is_object()) return Fail(NotObject(what_));
  if (!strict) return Ok();
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end()) {
      return Fail(Sprintf("%s: unknown member %q", what_, it.key()));
    }
  }
  return Ok();
}

}  // namespace tavrel::base::json
