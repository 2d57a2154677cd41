// lexical_path.hpp: "/"-separated paths handled as text only.
//
// Cleaning, the absolute test and joining never touch the file system, so a
// path's clean form does not depend on what exists, on links or on the
// current folder. Rules built on them (containment, safe relative paths)
// belong to the packages that need them.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

// The shortest path naming the same place by purely lexical processing: one
// separator between elements, no "." elements, each ".." removed together
// with the element before it, ".." above the root of an absolute path
// dropped, no trailing separator except for "/" itself. The empty path
// cleans to ".". "a/../.." is "..", "/a//b/./c/" is "/a/b/c".
std::string CleanPath(std::string_view path);

// True when path is absolute on this system: it begins with "/".
bool IsAbsPath(std::string_view path);

// "a/b", cleaned; an empty argument is left out, and two empty arguments
// give the empty path. JoinPath("/a", "../b") is "/b".
std::string JoinPath(std::string_view a, std::string_view b);

// Whether two paths overlap: after cleaning, one equals the other or lies
// inside it. Elements are compared without regard to letter case (the rule
// Windows peers apply to the same records), an absolute path never overlaps
// a relative one, and a blank path overlaps nothing.
bool PathsOverlap(std::string_view a, std::string_view b);

}  // namespace tavrel::base
