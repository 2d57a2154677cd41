// processoutput.cpp: UTF-8 detection, code-set conversion with iconv, and the
// U+FFFD fallback.
#include "internal/processoutput/processoutput.hpp"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>

#include "pkg/base/unicode.hpp"

namespace tavrel::processoutput {
namespace {

// Converts strictly (no transliteration, no skipping): any byte the code set
// does not define fails the whole conversion.
bool Convert(std::string_view bytes, const std::string& codeset, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  bool ok = true;
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t n = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (n == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      ok = false;  // EILSEQ or EINVAL: an invalid or incomplete sequence
      break;
    }
  }
  if (ok) {
    char* o = buf;
    size_t o_left = sizeof buf;
    if (::iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1)) ok = false;
    out.append(buf, static_cast<size_t>(o - buf));
  }
  ::iconv_close(cd);
  return ok && !out.empty() && base::ValidUTF8(out);
}

}  // namespace

std::string ReplaceInvalidRuns(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_run = false;
  while (!bytes.empty()) {
    base::DecodedRune r = base::DecodeRune(bytes);
    // A decoded U+FFFD of one byte is an invalid byte; a real U+FFFD takes three.
    bool invalid = r.rune == base::kReplacementChar && r.size == 1;
    if (invalid) {
      if (!in_run) base::AppendRune(out, base::kReplacementChar);
      in_run = true;
    } else {
      out.append(bytes.substr(0, r.size));
      in_run = false;
    }
    bytes.remove_prefix(r.size);
  }
  return out;
}

std::string TextFrom(std::string_view bytes, const std::string& codeset) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  std::string converted;
  if (!codeset.empty() && Convert(bytes, codeset, converted)) return converted;
  return ReplaceInvalidRuns(bytes);
}

std::string Text(std::string_view bytes) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  const char* cs = ::nl_langinfo(CODESET);
  return TextFrom(bytes, cs ? std::string(cs) : std::string());
}

}  // namespace tavrel::processoutput
