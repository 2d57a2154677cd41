// format.cpp: the printf-style formatter behind Sprintf and Errorf.
#include "pkg/base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pkg/base/duration.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::base {
namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kSigned: return "int";
    case FmtArg::Kind::kUnsigned: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kDuration: return "time.Duration";
  }
  return "?";
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Pads to the width with blanks (or zeros where allowed), counting runes.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool zero_ok) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag, base);
  (void)ec;
  std::string digits(buf, end);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  std::string s;
  if (neg) s.push_back('-');
  else if (sp.plus) s.push_back('+');
  else if (sp.space) s.push_back(' ');
  if (sp.sharp && base == 16) s.append(upper ? "0X" : "0x");
  s.append(digits);
  return s;
}

// The shortest decimal that reads back to the same double, in %v/%g style:
// an exponent only when it is below -4 or at least 21.
std::string ShortestFloat(double f, const Spec& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  std::string_view body(sci);
  if (neg) body.remove_prefix(1);
  size_t epos = body.find('e');
  std::string digits;
  for (char c : body.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(body.substr(epos + 1)));
  std::string out;
  if (neg) out.push_back('-');
  else if (sp.plus) out.push_back('+');
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out.append(eb);
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out.append(digits);
      out.append(intlen - digits.size(), '0');
    } else {
      out.append(digits.substr(0, intlen));
      out.push_back('.');
      out.append(digits.substr(intlen));
    }
  }
  return out;
}

std::string FloatText(double f, const Spec& sp) {
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.prec < 0)) return ShortestFloat(f, sp);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string fmt = "%";
  if (sp.plus) fmt.push_back('+');
  if (sp.space) fmt.push_back(' ');
  if (sp.sharp) fmt.push_back('#');
  fmt.push_back('.');
  fmt += std::to_string(sp.prec >= 0 ? sp.prec : 6);
  fmt.push_back(sp.verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt.c_str(), f);
  return buf;
}

void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    case '\\': out.append("\\\\"); return;
    default: break;
  }
  if (r == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  char buf[16];
  if (r < 0x20 || r == 0x7f) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  out.append(buf);
}

std::string Bad(const Spec& sp, const FmtArg& a, std::string_view value) {
  std::string s = "%!";
  s.push_back(sp.verb);
  s.push_back('(');
  s.append(KindName(a));
  s.push_back('=');
  s.append(value);
  s.push_back(')');
  return s;
}

std::string PlainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return std::string(a.str());
    case FmtArg::Kind::kSigned: return std::to_string(a.i());
    case FmtArg::Kind::kUnsigned: return std::to_string(a.u());
    case FmtArg::Kind::kFloat: return ShortestFloat(a.f(), Spec{});
    case FmtArg::Kind::kBool: return a.u() ? "true" : "false";
    case FmtArg::Kind::kError: return a.err()->Message();
    case FmtArg::Kind::kDuration: return FormatDuration(Duration(a.i()));
  }
  return {};
}

void FormatOne(std::string& out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w': {
      if (sp.verb == 'w' && a.kind() != K::kError) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      if (sp.verb == 's' && a.kind() != K::kString && a.kind() != K::kError && a.kind() != K::kDuration &&
          a.kind() != K::kBool) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      if (sp.verb == 'v' && (a.kind() == K::kSigned || a.kind() == K::kUnsigned)) {
        bool neg = a.kind() == K::kSigned && a.i() < 0;
        uint64_t mag =
            a.kind() == K::kSigned ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i())) : a.u();
        Pad(out, IntText(neg, mag, 10, false, sp), sp, true);
        return;
      }
      if (sp.verb == 'v' && a.kind() == K::kFloat) {
        Pad(out, FloatText(a.f(), sp), sp, true);
        return;
      }
      std::string s = PlainText(a);
      if (sp.prec >= 0) {
        std::string_view rest(s);
        size_t bytes = 0;
        for (int i = 0; i < sp.prec && bytes < s.size(); ++i) bytes += DecodeRune(rest.substr(bytes)).size;
        s.resize(bytes);
      }
      Pad(out, s, sp, false);
      return;
    }
    case 'q': {
      if (a.kind() == K::kSigned || a.kind() == K::kUnsigned) {
        char32_t r = static_cast<char32_t>(a.kind() == K::kSigned ? a.i() : static_cast<int64_t>(a.u()));
        std::string s = "'";
        AppendQuotedRune(s, r, '\'');
        s.push_back('\'');
        Pad(out, s, sp, false);
        return;
      }
      if (a.kind() != K::kString && a.kind() != K::kError) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      Pad(out, Quote(PlainText(a)), sp, false);
      return;
    }
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      int base = sp.verb == 'd' ? 10 : sp.verb == 'o' ? 8 : sp.verb == 'b' ? 2 : 16;
      bool upper = sp.verb == 'X';
      if (a.kind() == K::kSigned || a.kind() == K::kDuration) {
        bool neg = a.i() < 0;
        uint64_t mag = neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i());
        Pad(out, IntText(neg, mag, base, upper, sp), sp, sp.prec < 0);
        return;
      }
      if (a.kind() == K::kUnsigned) {
        Pad(out, IntText(false, a.u(), base, upper, sp), sp, sp.prec < 0);
        return;
      }
      if (base == 16 && (a.kind() == K::kString || a.kind() == K::kError)) {
        std::string s = PlainText(a);
        std::string hex;
        static const char* lo = "0123456789abcdef";
        static const char* up = "0123456789ABCDEF";
        const char* digits = upper ? up : lo;
        for (unsigned char c : s) {
          hex.push_back(digits[c >> 4]);
          hex.push_back(digits[c & 15]);
        }
        Pad(out, hex, sp, false);
        return;
      }
      out.append(Bad(sp, a, PlainText(a)));
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (a.kind() != K::kFloat) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      Spec s2 = sp;
      if (s2.verb == 'F') s2.verb = 'f';
      Pad(out, FloatText(a.f(), s2), sp, true);
      return;
    }
    case 't': {
      if (a.kind() != K::kBool) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      Pad(out, a.u() ? "true" : "false", sp, false);
      return;
    }
    case 'c': {
      if (a.kind() != K::kSigned && a.kind() != K::kUnsigned) {
        out.append(Bad(sp, a, PlainText(a)));
        return;
      }
      std::string s;
      AppendRune(s, static_cast<char32_t>(a.kind() == K::kSigned ? a.i() : static_cast<int64_t>(a.u())));
      Pad(out, s, sp, false);
      return;
    }
    default: out.append(Bad(sp, a, PlainText(a))); return;
  }
}

// Shared by Sprintf and Errorf; collects the %w arguments for Errorf.
std::string Apply(std::string_view f, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto it = args.begin();
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (it != args.end() && it->kind() == FmtArg::Kind::kSigned) {
        sp.width = static_cast<int>(it->i());
        ++it;
      } else {
        out.append("%!(BADWIDTH)");
      }
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (it != args.end() && it->kind() == FmtArg::Kind::kSigned) {
          sp.prec = static_cast<int>(it->i());
          ++it;
        } else {
          out.append("%!(BADPREC)");
        }
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          sp.prec = sp.prec * 10 + (f[i] - '0');
          ++i;
        }
      }
    }
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out.append("%!");
      out.push_back(sp.verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& a = *it++;
    if (sp.verb == 'w' && wrapped && a.kind() == FmtArg::Kind::kError) wrapped->push_back(*a.err());
    FormatOne(out, sp, a);
  }
  if (it != args.end()) {
    out.append("%!(EXTRA ");
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out.append(", ");
      first = false;
      out.append(KindName(*it));
      out.push_back('=');
      out.append(PlainText(*it));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out.append(buf);
    } else {
      AppendQuotedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

namespace detail {

std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args) {
  return Apply(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = Apply(format, args, &wrapped);
  return Error::WithCauses(std::move(msg), std::move(wrapped));
}

}  // namespace detail
}  // namespace tavrel::base
