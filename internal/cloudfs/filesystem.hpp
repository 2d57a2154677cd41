// filesystem.hpp: the FUSE filter mounted over one sync-root folder.
//
// The folder underneath is the backing store, reached only through a
// descriptor taken before the mount; every operation works relative to
// descriptors and never through the mount. A read of bytes that are not
// local is answered once the connected provider has sent them, and so is a
// write or truncation that would change the size of a placeholder that is
// not whole yet, which first brings all of its bytes; deletes and renames
// of placeholders are asked of the provider first. Requests that
// wait are kept as deferred replies, so no FUSE thread waits for a provider.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloudfs/metadata.hpp"
#include "internal/cloudfs/usn.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {

// The platform's callback flags.
inline constexpr uint32_t kDeleteFlagIsDirectory = 0x1;
inline constexpr uint32_t kRenameFlagIsDirectory = 0x1;
inline constexpr uint32_t kRenameFlagSourceInScope = 0x2;
inline constexpr uint32_t kRenameFlagTargetInScope = 0x4;

// What an open may do with an item, and what it lets other opens do while
// it is held (the platform's access rights and share modes). An open
// through the mount reads or writes as its flags say and shares all three.
inline constexpr uint32_t kAccessRead = 0x1;
inline constexpr uint32_t kAccessWrite = 0x2;
inline constexpr uint32_t kAccessDelete = 0x4;
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;
inline constexpr uint32_t kShareDelete = 0x4;
inline constexpr uint32_t kShareAll = kShareRead | kShareWrite | kShareDelete;

// A descriptor of the backing item and the open the filter holds for it
// until CloseShared.
struct SharedOpen {
  base::UniqueFd fd;
  uint64_t handle = 0;  // unique in the process, never 0
};

// One callback for the connected provider.
struct ProviderEvent {
  enum class Kind {
    kFetchData,
    kCancelFetchData,
    kNotifyDelete,
    kNotifyDeleteCompletion,
    kNotifyRename,
    kNotifyRenameCompletion
  };
  Kind kind = Kind::kFetchData;
  uint64_t request = 0;  // the fetch's transfer key, or the delete or rename request key; 0 for completions
  std::string path;      // the item's absolute path (for renames: the source)
  std::string target;    // renames: the target path
  std::string identity;
  uint32_t flags = 0;
  int64_t offset = 0;  // fetches: required offset and length
  int64_t length = 0;
  int64_t file_size = 0;
  pid_t pid = 0;
  std::string image;  // /proc/<pid>/exe of the requester, or empty
  uint32_t volume_serial = 0;
  uint64_t root_file_index = 0;
  uint64_t file_index = 0;
};

// Where the filter sends callbacks. Send must not block for long.
class ProviderSink {
 public:
  virtual ~ProviderSink() = default;
  virtual void Send(const ProviderEvent& event) = 0;
};

struct FilesystemOptions {
  std::filesystem::path root;                      // absolute, cleaned; mounted over itself
  UsnCounter* usn = nullptr;                       // required; outlives the filesystem
  std::chrono::milliseconds fetch_timeout{60000};  // without data or progress
  std::chrono::milliseconds ask_timeout{60000};    // a delete or rename left unanswered
  // How long a fetch waits for a provider to connect (none yet, or the
  // last went away before it answered) before its reads fail.
  std::chrono::milliseconds provider_wait{60000};
  // How long an open through the mount is held back for the holder of a
  // referenced protected handle it broke; then it goes on regardless.
  std::chrono::milliseconds break_wait{5000};
  int threads = 4;
};

// What a placeholder reading tells (through the control socket).
struct PlaceholderInfo {
  bool placeholder = false;
  bool directory = false;
  State state = State::kFull;
  std::string identity;
  bool in_sync = false;
  int64_t size = 0;
  int64_t on_disk = 0;
  int64_t usn = 0;
  uint32_t volume_serial = 0;
  uint64_t file_index = 0;
  bool corrupt = false;
  uint32_t attributes = 0;  // the kept bits (kKeptAttributes)
  int pin = kPinUnspecified;
};

// The attribute bits the filter reports beside the kept ones.
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;  // none of the others
inline constexpr uint32_t kAttributeReparsePoint = 0x400;
inline constexpr uint32_t kAttributePinned = 0x80000;
inline constexpr uint32_t kAttributeUnpinned = 0x100000;
inline constexpr uint32_t kAttributeRecallOnDataAccess = 0x400000;

// An item's times (file times) and attribute word, as the platform's basic
// file information holds them. In a change, 0 leaves a field as it is.
struct BasicInfo {
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  uint32_t attributes = 0;
};

// One item to create as a placeholder.
struct PlaceholderItem {
  std::string name;
  std::string identity;
  int64_t size = 0;
  mode_t mode = 0644;
  bool directory = false;
  bool in_sync = false;
  int64_t mtime_sec = 0;
};

// A change of a placeholder's record through the control socket. An
// update is refused while the item does not meet its conditions, so a
// change made meanwhile through the mount is never overwritten.
struct PlaceholderUpdate {
  std::optional<std::string> identity;  // kept when absent
  // A file's new logical size: bytes past it go, bytes added are not local.
  // Ignored for folders; absent keeps size and times.
  std::optional<int64_t> size;
  bool verify_in_sync = false;  // refused (EL2NSYNC) unless the item is in sync now
  std::optional<bool> in_sync;  // marked or cleared with the change
  bool always_full = false;     // from now on a dehydration is refused
  int64_t expected_usn = 0;     // when set: refused (EAGAIN) unless it is the item's change number
};

class Filesystem {
 public:
  // Takes the backing descriptor of options.root, mounts the filter over it
  // and starts serving. Errors with errno EPERM when mounting is refused.
  [[nodiscard]] static base::Result<std::unique_ptr<Filesystem>> Mount(const FilesystemOptions& options);
  ~Filesystem();  // Stop()
  Filesystem(const Filesystem&) = delete;
  Filesystem& operator=(const Filesystem&) = delete;

  // Ends serving: waiting reads and asks fail, the loop threads end, and the
  // mount is detached. Safe to call twice.
  void Stop();

  const std::filesystem::path& root() const { return root_; }
  uint32_t volume_serial() const { return volume_serial_; }
  uint64_t root_file_index() const { return root_index_; }

  // The provider connection: one at a time (EISCONN for a second).
  [[nodiscard]] base::Status Connect(std::shared_ptr<ProviderSink> sink);
  // Disconnects sink if it is the connected one: waiting asks go on
  // without a provider, and the fetches it had not answered wait for the
  // next provider (at most provider_wait), which Connect asks for them.
  void Disconnect(const ProviderSink* sink);
  bool Connected() const;

  // Provider answers. Errors carry errno (ECANCELED for a request that is no
  // longer waiting).
  [[nodiscard]] base::Status TransferData(const ProviderSink* sink, uint64_t request, int64_t offset,
                                          std::string_view data);
  [[nodiscard]] base::Status TransferError(const ProviderSink* sink, uint64_t request, int error);
  [[nodiscard]] base::Status ReportProgress(const ProviderSink* sink, uint64_t request);
  [[nodiscard]] base::Status AckDelete(const ProviderSink* sink, uint64_t request, int error);
  [[nodiscard]] base::Status AckRename(const ProviderSink* sink, uint64_t request, int error);

  // Operations of the control socket; rel is relative to the root ("" is the root).
  // Makes the items in the folder at parent_rel, each either whole or not
  // at all, and syncs once for all of them: the ones made are durable when
  // the call returns. Without results the first failure ends the batch;
  // with them every item is tried and results holds each one's errno (0
  // when made), unless stop_at_failure: then the first failure ends the
  // batch and results holds only the items tried. Batches made at the same
  // time share one sync. Answers the first failure.
  [[nodiscard]] base::Status CreatePlaceholders(const std::string& parent_rel,
                                                const std::vector<PlaceholderItem>& items,
                                                std::vector<int>* results = nullptr, bool stop_at_failure = false);
  [[nodiscard]] base::Result<PlaceholderInfo> Info(const std::string& rel);
  [[nodiscard]] base::Status Convert(const std::string& rel, const std::string& identity, bool in_sync,
                                     bool always_full = false);
  [[nodiscard]] base::Status SetInSync(const std::string& rel, bool in_sync, int64_t expected_usn);
  [[nodiscard]] base::Status UpdateIdentity(const std::string& rel, const std::string& identity, int64_t expected_usn);
  // Applies update to the placeholder at rel (ENODATA for an item that is
  // none) and answers its new change number.
  [[nodiscard]] base::Result<int64_t> Update(const std::string& rel, const PlaceholderUpdate& update);
  [[nodiscard]] base::Status Revert(const std::string& rel);
  // Removes the placeholder at rel whose content is still the server's: a
  // file whose bytes are not all here, or an empty folder. Refused with
  // ENODATA for an item that is none, ENOTEMPTY for a file with all its
  // bytes or a folder with items, EBUSY while its bytes are being fetched
  // and ETXTBSY while a handle does not share delete. Works whether or not
  // a provider is connected: it is the owner's own road, never the user's.
  [[nodiscard]] base::Status RemovePlaceholder(const std::string& rel);
  // Refused with EL2HLT for a placeholder that must stay full.
  [[nodiscard]] base::Status Dehydrate(const std::string& rel, int64_t expected_usn);
  // The item's basic information: its kept creation time (the backing
  // item's birth time, else its write time, while none was set), its
  // access, write and change times, and its attribute word.
  [[nodiscard]] base::Result<BasicInfo> GetBasicInfo(const std::string& rel);
  // Sets the fields of info that are not 0: the creation time and the kept
  // attribute bits (other bits are ignored) are kept by the filter, the
  // access and write times are the backing item's; a change time cannot be
  // set and is ignored. A change takes a new change number and takes the
  // item out of sync. A negative time is EINVAL; a link is EOPNOTSUPP.
  [[nodiscard]] base::Status SetBasicInfo(const std::string& rel, const BasicInfo& info);
  // Keeps the pin state (kPin*; another value is EINVAL); it changes no
  // bytes and takes a new change number.
  [[nodiscard]] base::Status SetPinState(const std::string& rel, int pin);
  // The byte ranges of [offset, offset + length) whose data is on disk, in
  // order, at most max of them; more is set when more would follow. A
  // directory or a link is EINVAL, an item that is no placeholder ENODATA.
  struct OnDiskRanges {
    std::vector<std::pair<int64_t, int64_t>> ranges;  // offset and length
    bool more = false;
  };
  [[nodiscard]] base::Result<OnDiskRanges> GetOnDiskRanges(const std::string& rel, int64_t offset, int64_t length,
                                                           size_t max);
  // Asks the provider for every byte that is not local and calls done with
  // 0 or an errno once the item is full. The fetch names requester, the
  // process that asked for the hydration, as a read through the mount names
  // its reader: the provider tells its own programs' downloads by it.
  void Hydrate(const std::string& rel, pid_t requester, std::function<void(int)> done);
  // A descriptor of the backing item itself (no recall): reading bytes that
  // are not local gives what the backing file holds, so callers check Info.
  // Unless raw (the filter detached, for repairs), an item whose placeholder
  // attributes are malformed fails with EUCLEAN.
  [[nodiscard]] base::Result<base::UniqueFd> OpenBacking(const std::string& rel, int flags, bool raw = false);
  // OpenBacking as a tracked open with access and share flags: an open
  // that a held share mode (or its own share mode against a held access)
  // forbids fails with ETXTBSY and changes nothing. While an open that does
  // not share delete lasts, neither its item nor any folder above it can
  // be renamed or removed (ETXTBSY). With oplock the open is
  // a protected handle: any later open of the item through the mount or
  // the socket breaks it (on_break is called once, without locks held, and
  // the handle stops counting against other opens) and then proceeds. An
  // open through the mount (not one for delete alone) that breaks a handle
  // while it is referenced is answered only once the holder lets go
  // (release, close, or its connection's end), at most break_wait later, as
  // an oplock break waits for its acknowledgement: a program never sees the
  // item in the middle of the holder's change. The request waits aside, so
  // the mount's threads go on serving everything else meanwhile.
  [[nodiscard]] base::Result<SharedOpen> OpenShared(const std::string& rel, bool directory, uint32_t access,
                                                    uint32_t share, bool oplock, bool raw,
                                                    std::function<void(uint64_t)> on_break);
  // Releases an open of OpenShared (unknown handles are ignored).
  void CloseShared(uint64_t handle);
  // Whether the protected handle was broken; ENOENT for an unknown handle.
  [[nodiscard]] base::Result<bool> Broken(uint64_t handle);
  // References the protected handle: false once it is broken, ENOENT for an
  // unknown handle. Each reference is let go by ReleaseReference.
  [[nodiscard]] base::Result<bool> Reference(uint64_t handle);
  void ReleaseReference(uint64_t handle);

  struct Impl;

 private:
  Filesystem() = default;
  std::filesystem::path root_;
  uint32_t volume_serial_ = 0;
  uint64_t root_index_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Checks a path relative to a root: no empty, "." or ".." component, no
// leading slash. Returns EINVAL otherwise.
[[nodiscard]] base::Status CheckRelative(const std::string& rel);

}  // namespace tavrel::cloudfs
