// version.hpp: the product release this helper answers.
#pragma once

#include <string_view>

namespace tavrel::cfapi {

// The version of this build, as the version answer and the registration
// evidence name it.
std::string_view ProductVersion();

}  // namespace tavrel::cfapi
