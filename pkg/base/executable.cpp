// executable.cpp: see executable.hpp.
#include "pkg/base/executable.hpp"

#include <string>
#include <string_view>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::base {

namespace fs = std::filesystem;

namespace {

Result<fs::path> ReadOwnExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ErrnoError("readlink", "/proc/self/exe", ec.value()));
  std::string text = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  if (text.empty() || text.front() != '/') return Fail(Errorf("executable path %q is not absolute", text));
  return fs::path(text);
}

}  // namespace

Result<fs::path> ExecutablePath() {
  static const Result<fs::path> captured = ReadOwnExecutable();
  return captured;
}

}  // namespace tavrel::base
