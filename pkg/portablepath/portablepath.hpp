// portablepath.hpp: the rules a name must meet to be stored in a Windows working copy.
//
// portablepath says which characters are forbidden, which names are reserved
// for devices, which endings Windows drops silently, and when two names
// collide because Windows compares names without regard to letter case.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::portablepath {

// The kind of problem a name has. Values outside the list are possible (for
// example read from a record) and are shown as unknown.
enum class Kind : int {
  kReservedDevice = 1,
  kReservedRune = 2,
  kControlRune = 3,
  kSeparator = 4,
  kTrailingDotOrSpace = 5,
  kEmpty = 6,
  kCaseCollision = 7,
};

// The machine-readable token of a kind, as used in contract records:
// "reserved_device", "reserved_rune", "control_rune", "separator",
// "trailing_dot_or_space", "empty", "case_collision"; "unknown" otherwise.
std::string_view Token(Kind k);

// One problem of a name. Detail is the offending character for kinds 2, 4 and
// 5, the colliding sibling's name for kind 7, and empty otherwise.
struct Problem {
  portablepath::Kind Kind;
  std::string Detail;

  // The user-visible (Polish) text of the problem.
  std::string String() const;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// The problem of one path segment (a single name without separators), or
// nothing when the name is portable. Gives kinds 1 to 6 only: the first
// separator, control or forbidden character wins, then a trailing dot or
// blank, then a reserved device name. Invalid UTF-8 is not a problem.
std::optional<Problem> SegmentProblem(std::string_view segment);

// True when the part of name before its first dot, upper-cased, is one of
// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (aux.txt and Com1 are;
// console, COM10 and "CON " are not).
bool IsReservedDeviceName(std::string_view name);

// The first sibling, in the order given, that differs from name but equals it
// when both are upper-cased; empty when there is none.
std::string Collides(std::string_view name, std::span<const std::string> siblings);

// The key under which names collide: the name with the full Unicode
// upper-case mapping applied.
std::string CollisionKey(std::string_view name);

// Code points below 32 and 127.
bool IsControlRune(char32_t r);
// The characters Windows forbids in names: : * ? " < > |. Separators (slash,
// backslash) are in neither set.
bool IsReservedRune(char32_t r);

}  // namespace tavrel::portablepath
