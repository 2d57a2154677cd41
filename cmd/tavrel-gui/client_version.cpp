// client_version.cpp: the program's version text, from the build's stamp.
#include "cmd/tavrel-gui/snapshot.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::gui {

std::string ClientVersion() { return std::string(base::TrimSpace(TAVREL_BUILD_VERSION)); }

}  // namespace tavrel::gui
