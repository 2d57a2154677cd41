// package_identity.cpp: Linux processes never carry a package identity.
#include "internal/winlayer/package_identity.hpp"

namespace tavrel::winlayer {

base::Result<std::string> CurrentPackageFamilyName() { return std::string(); }

}  // namespace tavrel::winlayer
