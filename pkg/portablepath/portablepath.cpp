// portablepath.cpp: segment checks, device names and case collisions.
#include "pkg/portablepath/portablepath.hpp"

#include <array>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::portablepath {

namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

std::string RuneText(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  return s;
}

}  // namespace

std::string_view Token(Kind k) {
  switch (k) {
    case Kind::kReservedDevice: return "reserved_device";
    case Kind::kReservedRune: return "reserved_rune";
    case Kind::kControlRune: return "control_rune";
    case Kind::kSeparator: return "separator";
    case Kind::kTrailingDotOrSpace: return "trailing_dot_or_space";
    case Kind::kEmpty: return "empty";
    case Kind::kCaseCollision: return "case_collision";
  }
  return "unknown";
}

std::string Problem::String() const {
  switch (Kind) {
    case Kind::kReservedDevice: return "nazwa jest zarezerwowana przez system dla urządzenia";
    case Kind::kReservedRune: return base::Sprintf("znak %q jest niedozwolony w nazwie", Detail);
    case Kind::kControlRune: return "nazwa zawiera znak sterujący";
    case Kind::kSeparator: return base::Sprintf("znak %q rozdziela ścieżkę i nie może być częścią nazwy", Detail);
    case Kind::kTrailingDotOrSpace:
      return base::Sprintf("nazwa kończy się znakiem %q, który zostaje po cichu usunięty", Detail);
    case Kind::kEmpty: return "nazwa jest pusta";
    case Kind::kCaseCollision:
      return base::Sprintf(
          "istnieje już plik %q, którego nazwa spowoduje nierozwiązywalny konflikt w kopiach roboczych Windows",
          Detail);
  }
  return "nazwa jest nieprzedstawialna";
}

std::optional<Problem> SegmentProblem(std::string_view segment) {
  if (segment.empty()) return Problem{Kind::kEmpty, ""};
  for (std::string_view rest = segment; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (d.rune == U'/' || d.rune == U'\\') return Problem{Kind::kSeparator, RuneText(d.rune)};
    if (IsControlRune(d.rune)) return Problem{Kind::kControlRune, ""};
    if (IsReservedRune(d.rune)) return Problem{Kind::kReservedRune, RuneText(d.rune)};
  }
  const char last = segment.back();
  if (last == '.' || last == ' ') return Problem{Kind::kTrailingDotOrSpace, std::string(1, last)};
  if (IsReservedDeviceName(segment)) return Problem{Kind::kReservedDevice, ""};
  return std::nullopt;
}

bool IsReservedDeviceName(std::string_view name) {
  const std::string stem = CollisionKey(name.substr(0, name.find('.')));
  for (std::string_view reserved : kReservedDeviceNames) {
    if (stem == reserved) return true;
  }
  return false;
}

std::string Collides(std::string_view name, std::span<const std::string> siblings) {
  const std::string key = CollisionKey(name);
  for (const std::string& sibling : siblings) {
    if (sibling != name && CollisionKey(sibling) == key) return sibling;
  }
  return {};
}

std::string CollisionKey(std::string_view name) { return base::ToUpper(name); }

bool IsControlRune(char32_t r) { return r < 32 || r == 127; }

bool IsReservedRune(char32_t r) {
  switch (r) {
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|': return true;
    default: return false;
  }
}

}  // namespace tavrel::portablepath
