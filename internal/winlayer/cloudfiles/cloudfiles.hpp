// cloudfiles.hpp: the Cloud Files calls, served on Linux by tavrel-cloudfs.
//
// Each call is one request over the service's control socket and answers
// an HRESULT (Win32 errors folded as 0x80070000 plus the code, through the
// table of win32_errors.hpp). Paths are absolute Linux paths; a callback's
// normalized path is the item's absolute path and a requester's image the
// target of /proc/<pid>/exe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/cloudfiles/win32_errors.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {
struct Frame;
}  // namespace tavrel::cloudfs

namespace tavrel::winlayer::cloudfiles {

// Callback flags of the platform.
inline constexpr uint32_t kCallbackDeleteFlagIsDirectory = 0x1;
inline constexpr uint32_t kCallbackRenameFlagIsDirectory = 0x1;
inline constexpr uint32_t kCallbackRenameFlagSourceInScope = 0x2;
inline constexpr uint32_t kCallbackRenameFlagTargetInScope = 0x4;

using ConnectionKey = int64_t;

// CF_SYNC_PROVIDER_STATUS: what a connected provider says of itself
// (UpdateSyncProviderStatus); a root without a connected provider shows
// kCfProviderStatusDisconnected.
inline constexpr uint32_t kCfProviderStatusDisconnected = 0x0;
inline constexpr uint32_t kCfProviderStatusIdle = 0x1;

// CF_CONVERT_FLAGS of ConvertToPlaceholder.
// CF_CREATE_FLAGS: with stop-on-error the first item that cannot be made
// ends the call, and no item after it is tried.
inline constexpr uint32_t kCfCreateFlagNone = 0x0;
inline constexpr uint32_t kCfCreateFlagStopOnError = 0x1;

inline constexpr uint32_t kCfConvertFlagNone = 0x0;
inline constexpr uint32_t kCfConvertFlagMarkInSync = 0x1;
inline constexpr uint32_t kCfConvertFlagAlwaysFull = 0x8;  // never dehydrated afterwards

// CF_UPDATE_FLAGS of UpdatePlaceholder.
inline constexpr uint32_t kCfUpdateFlagNone = 0x0;
// Fails with ERROR_CLOUD_FILE_NOT_IN_SYNC unless the item is in sync when
// the update is made, so a change made since the caller looked is kept.
inline constexpr uint32_t kCfUpdateFlagVerifyInSync = 0x1;
inline constexpr uint32_t kCfUpdateFlagMarkInSync = 0x2;
inline constexpr uint32_t kCfUpdateFlagClearInSync = 0x40;
// The item stays full: a later dehydration fails with
// ERROR_CLOUD_FILE_DEHYDRATION_DISALLOWED.
inline constexpr uint32_t kCfUpdateFlagAlwaysFull = 0x200;

// CfGetPlaceholderStateFromFindData's bits.
inline constexpr uint32_t kCfPlaceholderStateNoStates = 0x0;
inline constexpr uint32_t kCfPlaceholderStatePlaceholder = 0x1;
inline constexpr uint32_t kCfPlaceholderStateSyncRoot = 0x2;
inline constexpr uint32_t kCfPlaceholderStatePartiallyOnDisk = 0x20;
inline constexpr uint32_t kCfPlaceholderStateInvalid = 0xFFFFFFFF;

// The byte counts the platform answers for the classes of sync-root
// information (CF_SYNC_ROOT_BASIC_INFO, CF_SYNC_ROOT_PROVIDER_INFO with a
// status and two names of 256 UTF-16 units, CF_SYNC_ROOT_STANDARD_INFO
// before its identity), for callers that check what a reading returned.
enum class SyncRootInfoClass { kBasic = 0, kStandard = 1, kProvider = 2 };
inline constexpr uint32_t kSyncRootBasicInfoSize = 8;
inline constexpr uint32_t kSyncRootProviderInfoSize = 1028;
inline constexpr uint32_t kSyncRootStandardInfoSize = 1056;  // plus the identity's bytes

// CF_PLATFORM_INFO of this layer. The numbers name the generation of the
// tavrel-cloudfs control protocol, not a Windows build: build 1 is the
// first protocol, revision 2 the one with placeholder update flags,
// provider status and sync-root information by handle; integration 0
// (no integration build).
struct PlatformInfo {
  uint32_t build_number = 0;
  uint32_t revision_number = 0;
  uint32_t integration_number = 0;
};
inline constexpr PlatformInfo kPlatformInfo{1, 2, 0};

struct SyncRootRegistration {
  std::string identity;  // bytes the platform hands back in every callback
  std::string provider_name;
  std::string provider_version;
};

struct SyncRootInfo {
  std::string root;
  std::string identity;
  std::string provider_name;
  std::string provider_version;
  uint32_t volume_serial = 0;
  uint64_t sync_root_file_index = 0;
  bool connected = false;
  uint32_t provider_status = kCfProviderStatusDisconnected;  // the connected provider's, else disconnected
};

// What a reading of one class of SyncRootInfo returns, in bytes.
uint32_t SyncRootInfoSize(SyncRootInfoClass info_class, const SyncRootInfo& info);

struct CallbackInfo {
  ConnectionKey connection_key = 0;
  uint32_t volume_serial = 0;
  uint64_t sync_root_file_index = 0;
  uint64_t file_index = 0;
  std::string identity;         // the placeholder's identity
  std::string normalized_path;  // the item's absolute path
  int64_t transfer_key = 0;     // fetches and cancels
  int64_t request_key = 0;      // deletes and renames
  uint32_t process_id = 0;
  std::string image_path;  // empty when unknown
  int64_t file_size = 0;
};

struct CallbackParameters {
  uint32_t flags = 0;
  int64_t required_offset = 0;  // fetches and cancels
  int64_t required_length = 0;
  std::string target_path;  // renames: the target; rename completions: the source
};

using Callback = std::function<void(const CallbackInfo&, const CallbackParameters&)>;

// The six callbacks a provider may register; an empty one is not called.
struct CallbackTable {
  Callback fetch_data;
  Callback cancel_fetch_data;
  Callback notify_delete;
  Callback notify_delete_completion;
  Callback notify_rename;
  Callback notify_rename_completion;
};

struct PlaceholderCreateInfo {
  std::string relative_name;  // one name inside the parent
  std::string identity;
  int64_t size = 0;
  mode_t mode = 0644;
  bool directory = false;
  bool mark_in_sync = false;
  int64_t mtime_sec = 0;
  HRESULT result = kS_OK;  // set per item
};

// CF_PIN_STATE: what the item asks of its data. The platform keeps it and
// shows pinned and unpinned in the attribute word; keeping data local or
// letting it go is the provider's work.
inline constexpr uint32_t kCfPinStateUnspecified = 0;
inline constexpr uint32_t kCfPinStatePinned = 1;    // keep the data local
inline constexpr uint32_t kCfPinStateUnpinned = 2;  // the data may go
inline constexpr uint32_t kCfPinStateExcluded = 3;
inline constexpr uint32_t kCfPinStateInherit = 4;
// CF_SET_PIN_FLAGS: only the item itself is set (no recursion).
inline constexpr uint32_t kCfSetPinFlagNone = 0x0;

// CF_PLACEHOLDER_RANGE_INFO_CLASS: the filter answers the on-disk class.
inline constexpr uint32_t kCfPlaceholderRangeInfoOnDisk = 1;
inline constexpr uint32_t kCfPlaceholderRangeInfoValidated = 2;
inline constexpr uint32_t kCfPlaceholderRangeInfoModified = 3;
// CF_EOF: a range length up to the end of the file.
inline constexpr int64_t kCfEof = -1;

// CF_FILE_RANGE.
struct FileRange {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const FileRange&) const = default;
};

// The attribute word's bits (FILE_ATTRIBUTE_*).
inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeSystem = 0x4;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kFileAttributePinned = 0x80000;
inline constexpr uint32_t kFileAttributeUnpinned = 0x100000;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
// The bits an item keeps as set: read-only, hidden, system, archive.
// Read-only is the word's bit only: the item's mode keeps its write bits.
inline constexpr uint32_t kFileAttributesKept = 0x27;

// FILE_BASIC_INFO: file times (100-ns units since 1601) and the attribute
// word. Set, a field of 0 is left unchanged; the change time cannot be set
// and is ignored, and only the kept attribute bits are taken.
struct FileBasicInfo {
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  uint32_t file_attributes = 0;
};

struct PlaceholderInfo {
  bool directory = false;
  std::string state;  // "full", "partial" or "empty"
  std::string identity;
  bool in_sync = false;
  int64_t size = 0;
  int64_t on_disk_data_size = 0;
  int64_t usn = 0;
  uint32_t volume_serial = 0;
  uint64_t file_index = 0;
  uint32_t pin_state = kCfPinStateUnspecified;
  uint32_t kept_attributes = 0;  // the item's kFileAttributesKept bits
};

// One open item's reading by GetItemReadings.
struct ItemReading {
  HRESULT root_result = kE_FAIL;  // GetSyncRootInfoByHandle's
  SyncRootInfo root;
  HRESULT info_result = kE_FAIL;  // GetPlaceholderInfo's at the item's current path
  PlaceholderInfo info;
};

// The most items the service reads in one request.
inline constexpr size_t kItemReadingsPerRequest = 256;

// What UpdatePlaceholder changes. Without a size the update carries no
// metadata and keeps size and times.
struct PlaceholderUpdate {
  std::optional<std::string> identity;  // kept when absent
  // A file's new logical size: bytes past it go, a larger size adds bytes
  // that are not local. Folders ignore it.
  std::optional<int64_t> size;
  uint32_t flags = kCfUpdateFlagNone;  // kCfUpdateFlag*
  int64_t usn = 0;                     // when set: ERROR_RETRY unless it is the item's change number
};

class Provider;

// CF_OPEN_FILE_FLAGS of a protected open.
inline constexpr uint32_t kCfOpenFileFlagNone = 0x0;
inline constexpr uint32_t kCfOpenFileFlagExclusive = 0x1;  // share nothing
inline constexpr uint32_t kCfOpenFileFlagWriteAccess = 0x2;
inline constexpr uint32_t kCfOpenFileFlagDeleteAccess = 0x4;

// Access rights and share modes of an open through the service (the
// FILE_SHARE_* values).
inline constexpr uint32_t kAccessRead = 0x1;
inline constexpr uint32_t kAccessWrite = 0x2;
inline constexpr uint32_t kAccessDelete = 0x4;
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;

// An open the service holds for its caller on a connection of its own:
// while it lives, opens that its share mode excludes fail with
// ERROR_SHARING_VIOLATION. A protected one (with an oplock) is broken by
// any other open of the item instead: the service says so on the
// connection, Reference fails from then on, and the other open proceeds.
// The descriptor stays usable after a break, so callers reference the
// handle before they act on the item. A program's open that breaks a
// referenced handle waits (bounded) until it is released or closed, so the
// holder's change is seen whole or not at all. A handle broken before its
// open answered is born broken. Destroying it closes it.
class ProtectedHandle {
 public:
  ~ProtectedHandle();
  ProtectedHandle(const ProtectedHandle&) = delete;
  ProtectedHandle& operator=(const ProtectedHandle&) = delete;

  // CfGetWin32HandleFromProtectedHandle.
  int fd() const { return fd_.get(); }
  // CfReferenceProtectedHandle (also ReferenceProtectedHandle below):
  // false once the handle is broken (or the service is gone).
  bool Reference();
  // CfReleaseProtectedHandle.
  void Release();
  // Whether the break notice came (reads what waits, without blocking).
  bool Broken();
  // CfCloseHandle: releases the open and waits for the service's answer.
  HRESULT Close();

 private:
  friend class Platform;
  ProtectedHandle() = default;
  // One request on the connection; notices that come first are noted.
  base::Result<int> Call(const char* op);
  void Drain();
  base::UniqueFd conn_;
  base::UniqueFd fd_;
  uint64_t handle_ = 0;
  uint64_t next_id_ = 0;
  int references_ = 0;
  bool broken_ = false;
  std::mutex mu_;
};

// The calls, against the service listening at one socket.
class Platform {
 public:
  explicit Platform(std::filesystem::path socket);
  ~Platform();  // disconnects every connection it made
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  HRESULT RegisterSyncRoot(const std::string& root, const SyncRootRegistration& reg);
  HRESULT UnregisterSyncRoot(const std::string& root);
  // Takes every attribute the platform kept off the items of a folder that
  // is no sync root any more (after UnregisterSyncRoot), so that it is the
  // user's own folder again; a placeholder without all its bytes keeps its
  // record. A folder in or around a registered root is refused
  // (ERROR_BUSY), as is another user's (ERROR_ACCESS_DENIED).
  HRESULT ForgetFolder(const std::string& folder);
  // FilterDetach and FilterAttach of the cloud-files filter, for one
  // registered root (the filter is mounted per root): detached, the
  // backing folder shows at the root's path until the filter is attached
  // again or the service starts again. Only for users on the service's
  // admin list (E_ACCESSDENIED otherwise); attaching an attached root and
  // detaching a detached one succeed.
  HRESULT FilterDetach(const std::string& root);
  HRESULT FilterAttach(const std::string& root);
  HRESULT GetSyncRootInfoByPath(const std::string& path, SyncRootInfo* out);
  // The information of the sync root that holds the open item fd (every
  // class at once), found by the item's current path; ERROR_CLOUD_FILE_
  // NOT_UNDER_SYNC_ROOT for an item outside every root, ERROR_GEN_FAILURE
  // when that path names another item by the time the service looks.
  HRESULT GetSyncRootInfoByHandle(int fd, SyncRootInfo* out);

  HRESULT ConnectSyncRoot(const std::string& root, const CallbackTable& callbacks, ConnectionKey* key);
  HRESULT DisconnectSyncRoot(ConnectionKey key);
  // A descriptor (the caller's own) that turns readable once the
  // connection of key has ended: the service went away or dropped it, so
  // no callback comes any more and every call on it fails.
  HRESULT ConnectionLostEvent(ConnectionKey key, base::UniqueFd* out);
  // CfUpdateSyncProviderStatus: kept for the connection while it stays
  // connected and shown as the root's provider_status.
  HRESULT UpdateSyncProviderStatus(ConnectionKey key, uint32_t status);

  // CF_OPERATION_TYPE_TRANSFER_DATA: completion_status 0 with data, or a
  // failure status for the range.
  HRESULT ExecuteTransferData(ConnectionKey key, int64_t transfer_key, uint32_t completion_status, int64_t offset,
                              std::string_view data);
  HRESULT ReportProviderProgress(ConnectionKey key, int64_t transfer_key);
  HRESULT ExecuteAckDelete(ConnectionKey key, int64_t request_key, uint32_t completion_status);
  HRESULT ExecuteAckRename(ConnectionKey key, int64_t request_key, uint32_t completion_status);

  // Creates the items inside parent, in order; each tried item's result is
  // set, and the call answers the first failure. flags are kCfCreateFlag*:
  // with kCfCreateFlagStopOnError the items after the first failure are not
  // tried and keep their result as it was. tried, when given, receives how
  // many items were tried (the failed one included); 0 when the service
  // never answered.
  HRESULT CreatePlaceholders(const std::string& parent, std::vector<PlaceholderCreateInfo>& items,
                             uint32_t flags = kCfCreateFlagNone, size_t* tried = nullptr);
  // flags are kCfConvertFlag* (true is kCfConvertFlagMarkInSync).
  HRESULT ConvertToPlaceholder(const std::string& path, const std::string& identity, uint32_t flags);
  // A new identity under the change-number guard (usn 0: none).
  HRESULT UpdatePlaceholder(const std::string& path, const std::string& identity, int64_t usn);
  // new_usn, when given, receives the item's change number after the update.
  HRESULT UpdatePlaceholder(const std::string& path, const PlaceholderUpdate& update, int64_t* new_usn = nullptr);
  HRESULT RevertPlaceholder(const std::string& path);
  // Removes a placeholder whose content is still the server's (a file
  // without all its bytes, an empty folder), whether or not a provider is
  // connected; ERROR_NOT_A_CLOUD_FILE for an ordinary item,
  // ERROR_DIR_NOT_EMPTY for a file with all its bytes or a folder with items.
  // Linux only: the owner's removal of what it made, where the mount refuses
  // a program's delete while no provider answers.
  HRESULT RemovePlaceholder(const std::string& path);
  // Waits (at most timeout) until every byte is local.
  HRESULT HydratePlaceholder(const std::string& path, std::chrono::milliseconds timeout = std::chrono::minutes(20));
  HRESULT DehydratePlaceholder(const std::string& path, int64_t usn);
  HRESULT SetInSyncState(const std::string& path, bool in_sync, int64_t usn);
  // ERROR_NOT_A_CLOUD_FILE for an item that is not a placeholder (info
  // still filled with its size, change number and binding).
  HRESULT GetPlaceholderInfo(const std::string& path, PlaceholderInfo* out);
  // CfSetPinState for the item at path itself (flags: kCfSetPinFlagNone;
  // any other is E_INVALIDARG). Kept for any item under a root, placeholder
  // or not; it takes a new change number.
  HRESULT SetPinState(const std::string& path, uint32_t pin_state, uint32_t flags = kCfSetPinFlagNone);
  // CfGetPlaceholderRangeInfo: the ranges of [offset, offset + length)
  // (length kCfEof: to the end) whose data is on disk, in order, at most
  // capacity of them (the buffer's room); ERROR_MORE_DATA with the first
  // capacity when more follow. Only kCfPlaceholderRangeInfoOnDisk is
  // answered (E_INVALIDARG otherwise); ERROR_NOT_A_CLOUD_FILE for an item
  // that is not a placeholder, E_INVALIDARG for a folder.
  HRESULT GetPlaceholderRangeInfo(const std::string& path, uint32_t info_class, int64_t offset, int64_t length,
                                  size_t capacity, std::vector<FileRange>* out);
  // GetFileInformationByHandleEx and SetFileInformationByHandle with
  // FileBasicInfo, for any item under a root. The creation time and the
  // kept attribute bits live in the filter (a rename carries them, a
  // restart keeps them); the word read also shows directory, reparse
  // point (placeholders), recall on data access (bytes not all local),
  // pinned and unpinned, or normal alone. A change takes a new change
  // number and takes a placeholder out of sync.
  HRESULT GetFileBasicInfo(const std::string& path, FileBasicInfo* out);
  HRESULT SetFileBasicInfo(const std::string& path, const FileBasicInfo& info);
  // CfGetPlaceholderStateFromFindData for the item at path itself (a final
  // link is not followed): kCfPlaceholderState* bits read from the item's
  // record, never recalling its bytes; kCfPlaceholderStateNoStates for an
  // item outside every root, kCfPlaceholderStateInvalid when the item
  // cannot be read (or the service does not answer).
  uint32_t GetPlaceholderState(const std::string& path);
  // A protected open: the item's own bytes without any recall;
  // ERROR_CLOUD_FILE_METADATA_CORRUPT for a placeholder whose metadata is
  // damaged.
  // flags are kCfOpenFileFlag*; without kCfOpenFileFlagExclusive the
  // handle shares read, write and delete.
  HRESULT OpenFileWithOplock(const std::string& path, uint32_t flags, std::unique_ptr<ProtectedHandle>* out);
  // A plain open with access rights and a share mode (CreateFile's), held
  // until the handle goes; never broken.
  HRESULT OpenFileShared(const std::string& path, uint32_t access, uint32_t share,
                         std::unique_ptr<ProtectedHandle>* out);
  // The same with the filter detached (for repairs of damaged metadata):
  // only for users on the service's admin list (E_ACCESSDENIED otherwise).
  HRESULT OpenFileRaw(const std::string& path, bool write, base::UniqueFd* out);

  // ---- readings of many open items at once ----
  // For each open item of fds, in their order, what GetSyncRootInfoByHandle
  // and GetPlaceholderInfo at the item's current path answer for it, asked
  // in as few requests as the service takes (one per kItemReadingsPerRequest
  // items). A request the service refuses whole is asked item by item, so
  // every reading is what the two calls give. E_INVALIDARG without out.
  HRESULT GetItemReadings(const std::vector<int>& fds, std::vector<ItemReading>* out);

 private:
  std::filesystem::path socket_;
  std::mutex mu_;
  ConnectionKey next_key_ = 0;
  std::map<ConnectionKey, std::shared_ptr<Provider>> providers_;
  std::shared_ptr<Provider> ProviderOf(ConnectionKey key);
  // The calls that are not a provider's share one kept connection (opens
  // the service holds for their connection's life excepted).
  std::shared_ptr<Provider> control_;  // guarded by mu_
  base::Result<cloudfs::Frame> Call(cloudfs::Frame req, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  HRESULT Simple(cloudfs::Frame req, std::chrono::milliseconds timeout = std::chrono::seconds(30));
};

// CfReferenceProtectedHandle.
bool ReferenceProtectedHandle(ProtectedHandle* handle);

// CfGetPlatformInfo: kPlatformInfo, always S_OK (E_INVALIDARG without out).
HRESULT GetPlatformInfo(PlatformInfo* out);

// The socket the service listens on: $XDG_RUNTIME_DIR/tavrel/cloudfs.sock
// (empty without a runtime folder).
std::filesystem::path DefaultSocketPath();

// Starts program (tavrel-cloudfs, with args) when nothing answers at socket,
// and waits at most timeout for the socket to answer. The service outlives
// the caller: it is started in a session of its own and not waited for.
[[nodiscard]] base::Status EnsureService(const base::Context& ctx, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, const std::filesystem::path& socket,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The file binding "%lu:%llu" (volume serial, file index) of an open item.
[[nodiscard]] base::Result<std::string> FileBinding(int fd);
// The item's current path (GetFinalPathNameByHandle).
HRESULT GetFinalPathName(int fd, std::string* out);
// Deletes or renames path only while it is still the item held by fd.
HRESULT DeleteByHandle(int fd, const std::string& path);
HRESULT RenameByHandle(int fd, const std::string& path, const std::string& new_path);
// Opens (O_PATH) the item of file_index below root, searching the tree.
HRESULT OpenFileById(const std::string& root, uint64_t file_index, base::UniqueFd* out);

}  // namespace tavrel::winlayer::cloudfiles
