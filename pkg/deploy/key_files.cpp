#include "pkg/deploy/key_files.hpp"

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::deploy {

base::Result<std::string> ReadKeyFile(const std::filesystem::path& path) {
  std::string bytes = TAVREL_TRY(base::ReadFilePrefix(path, kMaxKeyFileBytes + 1, base::FileLinks::kRefuse));
  if (bytes.size() > kMaxKeyFileBytes) {
    sshconv::Wipe(bytes);
    return base::Fail(base::Sprintf("%s: file exceeds %d bytes", path.string(), kMaxKeyFileBytes));
  }
  return bytes;
}

}  // namespace tavrel::deploy
