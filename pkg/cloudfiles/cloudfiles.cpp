#include "pkg/cloudfiles/cloudfiles.hpp"

#include "internal/winlayer/win32_codes.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::cloudfiles {

namespace wcf = winlayer::cloudfiles;

// The process's binding, made on the first query. Without a runtime folder
// the socket is empty and every call fails, so every answer is false.
wcf::Platform& DefaultPlatform() {
  static wcf::Platform platform(wcf::DefaultSocketPath());
  return platform;
}

namespace {

// The state bits of path, or nothing when they cannot be read. The layer
// reads them from the item's record and never recalls bytes, so no
// per-thread compatibility setting is needed around the call.
std::optional<uint32_t> State(wcf::Platform& platform, const std::string& path) {
  uint32_t s = platform.GetPlaceholderState(path);
  if (s == wcf::kCfPlaceholderStateInvalid) return std::nullopt;
  return s;
}

}  // namespace

bool IsPlaceholder(wcf::Platform& platform, const std::string& path) {
  auto s = State(platform, path);
  return s && (*s & wcf::kCfPlaceholderStatePlaceholder) && !(*s & wcf::kCfPlaceholderStateSyncRoot);
}

bool IsSyncRoot(wcf::Platform& platform, const std::string& path) {
  auto s = State(platform, path);
  return s && (*s & wcf::kCfPlaceholderStateSyncRoot);
}

bool NotOnDisk(wcf::Platform& platform, const std::string& path) {
  auto s = State(platform, path);
  return s && (*s & wcf::kCfPlaceholderStatePlaceholder) && (*s & wcf::kCfPlaceholderStatePartiallyOnDisk);
}

LocalFileState LocalState(wcf::Platform& platform, const std::string& path) {
  if (!IsPlaceholder(platform, path) || NotOnDisk(platform, path)) return {};
  wcf::PlaceholderInfo info;
  if (platform.GetPlaceholderInfo(path, &info) != wcf::kS_OK) return {};
  // Byte for byte, terminator included: an identity that only starts
  // with the marker is a remote placeholder's.
  if (info.identity != kLocalIdentity) return {};
  return {true, info.in_sync};
}

bool IsPlaceholder(const std::string& path) { return IsPlaceholder(DefaultPlatform(), path); }
bool IsSyncRoot(const std::string& path) { return IsSyncRoot(DefaultPlatform(), path); }
bool NotOnDisk(const std::string& path) { return NotOnDisk(DefaultPlatform(), path); }
LocalFileState LocalState(const std::string& path) { return LocalState(DefaultPlatform(), path); }

bool RecallsOnRead(const EntryInformation* info) {
  return info && info->windows_attributes && (*info->windows_attributes & kRecallAttributes) != 0;
}

base::Status HideFolder(wcf::Platform& platform, const std::string& path) {
  wcf::FileBasicInfo info;
  const wcf::HRESULT read = platform.GetFileBasicInfo(path, &info);
  if (read == wcf::HresultFromWin32(winlayer::win32::kErrorCloudFileNotUnderSyncRoot) ||
      read == wcf::HresultFromWin32(winlayer::win32::kErrorCloudFileProviderNotRunning)) {
    return base::Ok();
  }
  if (read != wcf::kS_OK) return base::Fail(base::Errorf("read attributes of %s: 0x%08x", path, read));
  if ((info.file_attributes & wcf::kFileAttributeHidden) != 0) return base::Ok();
  // Only the attribute word changes: times of 0 are left as they are.
  wcf::FileBasicInfo hidden;
  hidden.file_attributes = (info.file_attributes & wcf::kFileAttributesKept) | wcf::kFileAttributeHidden;
  if (const wcf::HRESULT wrote = platform.SetFileBasicInfo(path, hidden); wrote != wcf::kS_OK) {
    return base::Fail(base::Errorf("set attributes of %s: 0x%08x", path, wrote));
  }
  return base::Ok();
}

}  // namespace tavrel::cloudfiles
