// payload.cpp: this build carries no runtime archive.
#include "internal/nativeruntime/archive.hpp"

namespace tavrel::nativeruntime {

std::string_view Payload() { return {}; }

}  // namespace tavrel::nativeruntime
