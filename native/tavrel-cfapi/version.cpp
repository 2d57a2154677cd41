// version.cpp: the helper's version text, from the target's version.
#include "native/tavrel-cfapi/version.hpp"

namespace tavrel::cfapi {

std::string_view ProductVersion() { return TAVREL_PRODUCT_VERSION; }

}  // namespace tavrel::cfapi
