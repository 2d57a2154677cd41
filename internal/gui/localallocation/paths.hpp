// paths.hpp: the meter's rules for the folders it measures and for the
// relative paths of its records ("." for the top, deeper folders joined
// with "\", the cache's form on every system).
#pragma once

#include <string>
#include <string_view>

namespace tavrel::localallocation {

// The cleaned path in lower case.
std::string Normalized(std::string_view path);
// Absolute and not a volume root: neither "/" nor the root of a mount,
// except a FUSE mount, which every virtual folder is.
bool ValidRoot(std::string_view path);
// Equal, or one inside the other, after Normalized: a refusal, so letters
// are compared without regard to case.
bool Overlaps(std::string_view a, std::string_view b);
// "." or a relative path in its clean form: no empty, "." or ".." element,
// no "/", no reserved device name.
bool SafeRel(std::string_view rel);
// The folder rel (a SafeRel path) below root.
std::string JoinRel(std::string_view root, std::string_view rel);
// The relative path of name in the folder rel.
std::string ChildRel(std::string_view rel, std::string_view name);

}  // namespace tavrel::localallocation
