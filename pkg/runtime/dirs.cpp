// dirs.cpp: folder removal without exceptions.
#include "pkg/runtime/dirs.hpp"

namespace tavrel::runtime::detail {

void RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace tavrel::runtime::detail
