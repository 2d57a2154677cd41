// package_identity.hpp: the package identity of a packaged installation.
//
// A packaged installation of the system runs with a package family name that
// moves its per-user cache into the package's own folder. Linux has no
// package identity, so every process answers as an unpackaged one.
#pragma once

#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// The package family name of this process, or an empty text when the process
// has no package identity (always the case on Linux). Never fails on Linux.
[[nodiscard]] base::Result<std::string> CurrentPackageFamilyName();

}  // namespace tavrel::winlayer
