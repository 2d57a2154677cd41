// xattr_dir.cpp: probing folders for user extended attributes.
#include "internal/svntest/xattr_dir.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace tavrel::svntest {

bool SupportsUserXattrs(const std::filesystem::path& folder) {
  std::string probe = (folder / ".tavrel-xattr-probe-XXXXXX").string();
  // mkstemp writes the name it chose over the X's in probe, which is why the unlink below finds
  // the file. A missing or unwritable folder already fails here.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  static constexpr char kName[] = "user.tavrel.probe";
  static constexpr char kValue[] = "1";
  bool ok = ::fsetxattr(fd, kName, kValue, 1, 0) == 0;
  if (ok) {
    // The buffer is larger than the one byte written, so a value of another length cannot pass as
    // a match.
    char back[4] = {};
    ok = ::fgetxattr(fd, kName, back, sizeof back) == 1 && back[0] == '1';
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

base::Result<std::filesystem::path> XattrTempParent() {
  std::vector<std::filesystem::path> candidates;
  // An empty TMPDIR is skipped like an unset one; as a path it would mean the current folder.
  if (const char* t = std::getenv("TMPDIR"); t && *t) candidates.emplace_back(t);
  candidates.emplace_back("/var/tmp");
  candidates.emplace_back("/tmp");
  std::string tried;
  for (const auto& c : candidates) {
    if (SupportsUserXattrs(c)) return c;
    tried += (tried.empty() ? "" : ", ") + c.string();
  }
  return base::Fail("no temporary folder with user extended attributes (tried " + tried + ")");
}

}  // namespace tavrel::svntest
