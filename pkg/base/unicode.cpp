// unicode.cpp: UTF-8 decoding by hand, case mappings and categories from ICU.
#include "pkg/base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace tavrel::base {

namespace {

// Walks UTF-8 text one character at a time through DecodeRune, whose reported size moves each loop
// forward even over malformed input. Case mapping converts to UTF-16, calls ICU and converts back,
// while validation, repair and trimming work on the bytes directly. An invalid byte and a genuine
// U+FFFD decode to the same rune and differ only in size, 1 against 3, so code that must tell them
// apart tests both fields. The trimming and splitting functions return views into their argument,
// which must outlive them.
constexpr char32_t kMaxRune = 0x10FFFF;

bool IsSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// The bounds are parameters because some lead bytes allow only part of the usual range for the
// second byte.
bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// The text as UTF-16 for ICU; every invalid byte becomes U+FFFD.
std::vector<UChar> ToUTF16(std::string_view s) {
  std::vector<UChar> out;
  // Enough for any input: no UTF-8 sequence yields more UTF-16 units than it has bytes (four bytes
  // give two units).
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Characters above U+FFFF take two units: U+1F41E becomes D83D DC1E.
    if (d.rune >= 0x10000) {
      out.push_back(static_cast<UChar>(U16_LEAD(d.rune)));
      out.push_back(static_cast<UChar>(U16_TRAIL(d.rune)));
    } else {
      out.push_back(static_cast<UChar>(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string FromUTF16(const std::vector<UChar>& u, int32_t len) {
  std::string out;
  out.reserve(static_cast<size_t>(len));
  // U16_NEXT advances i itself, by one unit or by two for a pair, so the loop has no increment.
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(u.data(), i, len, c);
    AppendRune(out, static_cast<char32_t>(c));  // a lone surrogate becomes U+FFFD
  }
  return out;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string MapCase(std::string_view s, CaseMapper mapper) {
  if (s.empty()) return {};
  std::vector<UChar> src = ToUTF16(s);
  const auto srcLen = static_cast<int32_t>(src.size());
  // Full mappings can grow a text (ß -> SS, ΐ -> three characters); one retry
  // with the size ICU asks for covers every case.
  std::vector<UChar> dst(src.size() + src.size() / 2 + 8);
  UErrorCode status = U_ZERO_ERROR;
  // n is the full length needed even when dst is too small, and the empty locale name selects the
  // root locale. For 100 "ß", dst has 158 units, ICU reports 200 and the retry below runs with
  // exactly that.
  int32_t n = mapper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), srcLen, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<size_t>(n));
    // ICU functions return at once when status already holds a failure, so it has to be cleared
    // before the second call.
    status = U_ZERO_ERROR;
    n = mapper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), srcLen, "", &status);
  }
  // An exactly filled buffer gives only a warning about the missing terminator, which U_FAILURE
  // does not count; n marks the end instead. On a real failure the text comes back with its case
  // unchanged.
  if (U_FAILURE(status)) return FromUTF16(src, srcLen);  // not expected with the root locale
  return FromUTF16(dst, n);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Reports one byte although there is none to consume, so loops must test for empty input before
  // they call and advance.
  if (s.empty()) return {kReplacementChar, 1};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Starts at C2 because C0 and C1 could only begin overlong forms. C3 9F gives (3 << 6) | 1F,
  // which is DF, "ß".
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(at(1))) return bad;
    return {(char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 would be overlong below A0; ED above 9F would be a surrogate.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length is tested before any byte is read. A failure consumes only the lead byte, so C3
    // 41 gives one replacement and then a normal "A".
    if (s.size() < 3 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2))) return bad;
    return {(char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2)) || !IsContinuation(at(3))) return bad;
    return {
        (char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F),
        4};
  }
  // Reached by stray continuation bytes, by C0 and C1, and by F5 to FF.
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the length is chosen, so that whatever value comes in, the bytes appended are
  // well-formed UTF-8.
  if (r > kMaxRune || IsSurrogate(r)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00DF, r >> 6 is 3 and the low six bits are 1F, giving C3 9F.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Runs of ASCII, most of any text, need no decoding.
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    // The ASCII run may have reached the end, and DecodeRune needs at least one byte.
    if (s.empty()) break;
    DecodedRune d = DecodeRune(s);
    // A genuine U+FFFD takes three bytes; a one-byte replacement marks an error.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) {
      // One bad byte becomes three, so out can outgrow the space reserved above.
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string ToUpper(std::string_view s) { return MapCase(s, &u_strToUpper); }

std::string ToLower(std::string_view s) { return MapCase(s, &u_strToLower); }

char32_t ToUpperRune(char32_t r) {
  // Values that are no code point come back unchanged and never reach ICU.
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t ToLowerRune(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r > kMaxRune) return false;
  // Separators are left out of the mask, so U+00A0 and U+3000 are not printable; the ASCII blank
  // passes only through the test above. Control, format, surrogate, private-use and unassigned
  // characters fail as well.
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & mask) != 0;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The run from EN QUAD to HAIR SPACE; U+200B, just past it, is not white space.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since first has found a byte outside set. "/a/b/" with "/"
  // gives first 1 and last 3, so "a/b".
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

std::vector<std::string_view> SplitAt(std::string_view s, std::string_view set) {
  std::vector<std::string_view> out;
  size_t i = s.find_first_not_of(set);
  while (i != std::string_view::npos) {
    const size_t end = s.find_first_of(set, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    // Skipping the whole run of separators is what drops empty pieces. At the end of s, i becomes
    // npos and the loop stops.
    i = end == std::string_view::npos ? end : s.find_first_not_of(set, end);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (!IsSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence: up to three continuation bytes and
    // their lead; a sequence that does not decode whole is an invalid byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const DecodedRune r = DecodeRune(s.substr(start));
    // The size must cover everything stepped over. For "x" followed by a stray 80, start lands on
    // "x", which decodes to one byte out of two, so trimming stops and the bad byte stays.
    if (r.size != s.size() - start || !IsSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace tavrel::base
