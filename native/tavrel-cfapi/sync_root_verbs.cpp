/*
 * Carries out the verbs that register, query, unregister and revert a sync root, answering each
 * with one JSON document and an exit code. FolderSyncRootInfo resolves a folder to its sync root
 * through open descriptors and file indexes, and RunInfo turns what it finds into the answer.
 * Register and unregister put the platform call between a "before" and an "after" evidence record,
 * so the order of those calls matters. Failures leave through Fail, which pairs the name of the
 * failed stage with its HRESULT.
 */
#include "native/tavrel-cfapi/sync_root_verbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/evidence.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/shell_registration.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr HRESULT kInvalidFunction = 0x80070001;
constexpr size_t kFinalPathUnits = 1024;
constexpr size_t kProviderNameUnits = 256;
constexpr size_t kProviderNameBytes = 255;
constexpr uint32_t kErrorInsufficientBuffer = 122;

// An errno of 0 is replaced by EIO, so a failure path with no recorded cause still reports an
// error.
HRESULT FromErrno(int err) { return cf::HresultFromErrno(err == 0 ? EIO : err); }

int Fail(std::string_view code, HRESULT hr) {
  WriteAnswer(FailureDocument(code, hr));
  return kExitFailed;
}

// Opens path for reading attributes (links followed, as the folder's own
// open does).
HRESULT OpenFolder(const std::string& path, base::UniqueFd* out) {
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  // O_PATH is enough for fstat and handle lookups and needs no read permission on the folder
  // itself.
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return FromErrno(errno);
  *out = std::move(fd);
  return cf::kS_OK;
}

HRESULT FinalPath(int fd, std::string* out) {
  if (HRESULT hr = cf::GetFinalPathName(fd, out); hr != cf::kS_OK) return hr;
  // An overlong path is refused, not cut, because the containment check in FolderSyncRootInfo
  // compares whole paths.
  if (!FitsUnits(*out, kFinalPathUnits)) return HresultFromWin32(cf::kErrorFilenameExcedRange);
  return cf::kS_OK;
}

// The provider name must be one the platform can hold: a terminator within
// 256 units, not empty, no control characters.
HRESULT CheckProviderName(std::string_view name) {
  if (!FitsUnits(name, kProviderNameUnits)) return kE_UNEXPECTED;
  if (name.empty()) return HresultFromWin32(cf::kErrorCloudFileSyncRootMetadataCorrupt);
  // Bytes from 0x80 up pass this loop, so names beyond ASCII are accepted; RunInfo checks later
  // that they are valid UTF-8.
  for (unsigned char c : name) {
    if ((c >= 1 && c <= 31) || c == 127 || c == 0) {
      return HresultFromWin32(cf::kErrorCloudFileSyncRootMetadataCorrupt);
    }
  }
  return cf::kS_OK;
}

// Results that RunUnregister accepts both from its ownership check and from the platform call.
// ERROR_NOT_A_CLOUD_SYNC_ROOT is left out on purpose of this set: it is accepted from the platform
// call alone, and from the ownership check it is a refusal.
bool NothingRegistered(HRESULT hr) {
  return hr == HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot) ||
         hr == HresultFromWin32(cf::kErrorFileNotFound) || hr == HresultFromWin32(cf::kErrorPathNotFound);
}

}  // namespace

// Queries twice when folder lies below its root: first by the folder's handle to learn which root
// holds it, then by the root's own handle. out is written only on success.
HRESULT FolderSyncRootInfo(cf::Platform& platform, const std::string& folder, cf::SyncRootInfo* out) {
  base::UniqueFd fd;
  if (HRESULT hr = OpenFolder(folder, &fd); hr != cf::kS_OK) return hr;
  cf::SyncRootInfo basic;
  if (HRESULT hr = platform.GetSyncRootInfoByHandle(fd.get(), &basic); hr != cf::kS_OK) return hr;
  if (cf::SyncRootInfoSize(cf::SyncRootInfoClass::kBasic, basic) < cf::kSyncRootBasicInfoSize) return kE_UNEXPECTED;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
  cf::SyncRootInfo info;
  // Equal file indexes mean the folder is the root itself, so the first answer is kept and no
  // second query is made.
  if (static_cast<uint64_t>(st.st_ino) == basic.sync_root_file_index) {
    info = std::move(basic);
  } else {
    // The sync root by its file index on the folder's file system: the
    // folder the platform names for it, proven to be that file.
    auto folder_serial = winlayer::VolumeSerialFd(fd.get(), folder);
    if (!folder_serial) return FromErrno(base::ErrnoOf(folder_serial.error()));
    base::UniqueFd root_fd;
    if (HRESULT hr = OpenFolder(basic.root, &root_fd); hr != cf::kS_OK) return hr;
    struct stat rst {};
    if (::fstat(root_fd.get(), &rst) != 0) return FromErrno(errno);
    auto root_serial = winlayer::VolumeSerialFd(root_fd.get(), basic.root);
    if (!root_serial) return FromErrno(base::ErrnoOf(root_serial.error()));
    // Both values must match, since an inode number is unique only within one file system. A
    // different folder now standing at the named path fails here.
    if (static_cast<uint64_t>(rst.st_ino) != basic.sync_root_file_index || *root_serial != *folder_serial) {
      return HresultFromWin32(cf::kErrorFileNotFound);
    }
    std::string folder_path, root_path;
    if (HRESULT hr = FinalPath(fd.get(), &folder_path); hr != cf::kS_OK) return hr;
    if (HRESULT hr = FinalPath(root_fd.get(), &root_path); hr != cf::kS_OK) return hr;
    while (!root_path.empty() && root_path.back() == '/') root_path.pop_back();
    const std::string lower_folder = base::AsciiLower(folder_path);
    const std::string lower_root = base::AsciiLower(root_path);
    // The prefix must end at a path separator, ignoring ASCII case. With root "/home/u/Sync",
    // "/home/u/sync/a" is inside, while "/home/u/Sync2" has '2' where '/' is needed and is
    // refused. A root of "/" was stripped to an empty string, and then every absolute path
    // matches.
    if (lower_folder.compare(0, lower_root.size(), lower_root) != 0 ||
        (lower_folder.size() > lower_root.size() && lower_folder[lower_root.size()] != '/')) {
      return HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot);
    }
    if (HRESULT hr = platform.GetSyncRootInfoByHandle(root_fd.get(), &info); hr != cf::kS_OK) return hr;
  }
  // Both branches meet here, so a root queried directly passes the same size and name checks as
  // one found from a subfolder.
  if (cf::SyncRootInfoSize(cf::SyncRootInfoClass::kProvider, info) < cf::kSyncRootProviderInfoSize) {
    return kE_UNEXPECTED;
  }
  if (HRESULT hr = CheckProviderName(info.provider_name); hr != cf::kS_OK) return hr;
  *out = std::move(info);
  return cf::kS_OK;
}

int RunRegister(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  const std::string* identity = inv.Option("--identity");
  if (!identity) return Fail("register_sync_root", cf::kE_INVALIDARG);  // the invocation already refused it
  WriteRegistrationEvidence(platform, shell, inv.root, "native_register_update", "before", cf::kS_OK, identity);
  cf::SyncRootRegistration reg{IdentityBytes(*identity), std::string(kProviderName), "1"};
  HRESULT hr = platform.RegisterSyncRoot(inv.root, reg);
  // Written before hr is examined, so a failed registration also leaves its pair of records, the
  // second carrying the failure.
  WriteRegistrationEvidence(platform, shell, inv.root, "native_register_update", "after", hr, identity);
  if (hr != cf::kS_OK) return Fail("register_sync_root", hr);
  WriteAnswer(SuccessDocument("registered"));
  return kExitOk;
}

int RunInfo(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  cf::SyncRootInfo info;
  HRESULT hr = FolderSyncRootInfo(platform, inv.root, &info);
  // On failure info is still empty, so hr is tested first. A healthy answer from our own root is
  // worth a record only in sample mode.
  if (hr != cf::kS_OK || info.provider_name != kProviderName || RegistrationTraceMode() == "sample") {
    WriteRegistrationEvidence(platform, shell, inv.root, "info", "observation", hr, nullptr);
  }
  if (hr != cf::kS_OK) {
    // These three results mean that no sync root holds the folder. Others, such as a missing
    // folder or a root that fails the identity check, are reported as a boundary failure.
    const bool none = hr == kInvalidFunction || hr == HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot) ||
                      hr == HresultFromWin32(cf::kErrorNotACloudSyncRoot);
    return Fail(none ? "sync_root_info" : "sync_root_boundary", hr);
  }
  if (!base::ValidUTF8(info.provider_name)) {
    return Fail("provider_name_unreadable", HresultFromWin32(kErrorNoUnicodeTranslation));
  }
  // This limit counts UTF-8 bytes, while CheckProviderName counts units. A name of 100 three-byte
  // characters fits there as 100 units but is refused here at 300 bytes.
  if (info.provider_name.size() > kProviderNameBytes) {
    return Fail("provider_name_unreadable", HresultFromWin32(kErrorInsufficientBuffer));
  }
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"provider\":";
  AppendJsonString(out, info.provider_name);
  out += ",\"status\":" + std::to_string(info.provider_status);
  out += ",\"ours\":";
  out += info.provider_name == kProviderName ? "true" : "false";
  out += "}\n";
  WriteAnswer(out);
  return kExitOk;
}

int RunUnregister(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  const std::string& root = inv.root;
  // Ownership comes before any evidence or change, so a refused root leaves no record. A result
  // meaning nothing is registered goes on, because a shell registration may still remain.
  if (HRESULT hr = SyncRootInfoByPath(platform, root); hr != cf::kS_OK && !NothingRegistered(hr)) {
    return Fail("unregister_root_not_owned", hr);
  }
  WriteRegistrationEvidence(platform, shell, root, "native_unregister", "before", cf::kS_OK, nullptr);
  HRESULT hr = platform.UnregisterSyncRoot(root);
  WriteRegistrationEvidence(platform, shell, root, "native_unregister", "after", hr, nullptr);
  // The platform answers ERROR_NOT_A_CLOUD_SYNC_ROOT for a folder it does
  // not hold: already not registered, which is what the verb wants.
  if (hr != cf::kS_OK && !NothingRegistered(hr) && hr != HresultFromWin32(cf::kErrorNotACloudSyncRoot)) {
    return Fail("unregister_sync_root", hr);
  }
  // Reached even when the platform held nothing. If this step fails, the platform registration is
  // already gone, and running the verb again comes back to this point.
  if (HRESULT shell_hr = RemoveShellRegistration(platform, shell, root); shell_hr != cf::kS_OK) {
    return Fail("unregister_shell_root", shell_hr);
  }
  WriteAnswer(SuccessDocument("unregistered"));
  return kExitOk;
}

int RunRevert(const Invocation& inv, cf::Platform& platform) {
  std::unique_ptr<cf::ProtectedHandle> handle;
  // The handle stays open across the revert and is closed only if the open succeeded.
  HRESULT hr = platform.OpenFileWithOplock(inv.root, cf::kCfOpenFileFlagWriteAccess, &handle);
  if (hr == cf::kS_OK) {
    hr = platform.RevertPlaceholder(inv.root);
    handle->Close();  // the revert's result is the answer
  }
  if (hr != cf::kS_OK) return Fail("revert_placeholder", hr);
  WriteAnswer(SuccessDocument("reverted"));
  return kExitOk;
}

int RunRegistrationSnapshot(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  const std::string* phase = inv.Option("--phase");
  // A missing phase is recorded as an empty string, and the verb answers success whether or not a
  // record was written.
  WriteRegistrationEvidence(platform, shell, inv.root, "lifecycle", phase ? *phase : std::string(), cf::kS_OK, nullptr);
  WriteAnswer(SuccessDocument("diagnostic_snapshot"));
  return kExitOk;
}

}  // namespace tavrel::cfapi
