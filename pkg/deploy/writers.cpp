#include "pkg/deploy/writers.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::deploy {
namespace {

constexpr std::string_view kTempPrefix = ".identity-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kRenameAttempts = 20;
constexpr std::chrono::milliseconds kRenamePause{5};

// The temporary ".identity-*.tmp" file of both writers, made owner-only
// before it takes the target's name when the mode is private.
base::AtomicWriteOptions PrivateWrite(mode_t mode) {
  base::AtomicWriteOptions opts = base::StateFileStyle(std::string(kTempPrefix), std::string(kTempSuffix));
  opts.mode = mode;
  opts.before_rename = [mode](const std::filesystem::path& temp) { return HardenIfPrivate(temp, mode); };
  return opts;
}

}  // namespace

base::Status HardenIfPrivate(const std::filesystem::path& path, mode_t mode) {
  if ((mode & 0077) != 0) return base::Ok();
  return privatefile::Harden(path);
}

base::Result<bool> WriteBytesExclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // A link never replaces: the target either appears complete, with its
  // final mode, or was already there and stays as it is.
  base::AtomicWriteOptions opts = PrivateWrite(mode);
  if (auto st = base::CreateFileExclusive(path, bytes, opts); !st) {
    if (base::IsExist(st.error())) return false;
    return base::Fail(st.error());
  }
  return true;
}

base::Status ReplaceAtomic(const std::filesystem::path& temp, const std::filesystem::path& target) {
  int err = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return base::Ok();
    err = errno;
    std::this_thread::sleep_for(kRenamePause);
  }
  return base::Fail(base::ErrnoError("rename", temp.native() + " " + target.native(), err));
}

base::Status WriteBytesAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  base::AtomicWriteOptions opts = PrivateWrite(mode);
  opts.replace = ReplaceAtomic;
  return base::WriteFileAtomic(path, bytes, opts);
}

std::string EncodeIndentedJSON(const base::json::Value& value) {
  base::json::EncodeOptions opts;
  opts.indent = 2;
  opts.trailing_newline = true;
  return base::json::Encode(value, opts);
}

base::Result<bool> WriteJSONExclusive(const std::filesystem::path& path, const base::json::Value& value, mode_t mode) {
  return WriteBytesExclusive(path, EncodeIndentedJSON(value), mode);
}

base::Status WriteJSONAtomic(const std::filesystem::path& path, const base::json::Value& value, mode_t mode) {
  return WriteBytesAtomic(path, EncodeIndentedJSON(value), mode);
}

}  // namespace tavrel::deploy
