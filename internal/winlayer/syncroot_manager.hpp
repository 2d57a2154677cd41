// syncroot_manager.hpp: the shell's storage-provider sync-root manager, kept
// in the registry stand-in.
//
// A registration fills the manager key named by its id, records the root for
// the current user, and gives the root a navigation-pane item: a CLSID
// chosen once and kept across registrations, with its class key. Nothing is
// shown by registering; the namespace entry (and with it the desktop
// bookmark) is the business of whoever shows the item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/registry.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// Key paths, relative to the hive.
inline constexpr std::string_view kSyncRootManagerKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
inline constexpr std::string_view kDesktopNameSpaceKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
inline constexpr std::string_view kClassesClsidKey = "Software\\Classes\\CLSID";

// Value and subkey names the manager writes.
inline constexpr std::string_view kNamespaceClsidValue = "NamespaceCLSID";
inline constexpr std::string_view kUserSyncRootsKey = "UserSyncRoots";
inline constexpr std::string_view kPinnedValue = "System.IsPinnedToNameSpaceTree";
inline constexpr std::string_view kInitPropertyBagKey = "Instance\\InitPropertyBag";
inline constexpr std::string_view kTargetFolderPathValue = "TargetFolderPath";
inline constexpr std::string_view kShellFolderKey = "ShellFolder";
inline constexpr std::string_view kAttributesValue = "Attributes";

// Shell-folder attributes of a new item (folder, browsable, storage, file
// system ancestor and their kin), and the bit that keeps it out of the
// navigation pane while it is hidden.
inline constexpr uint32_t kItemAttributes = 0xF080004D;
inline constexpr uint32_t kNotEnumeratedAttribute = 0x00100000;

// The registration record (the shell's sync-root information object).
struct SyncRootRecord {
  std::string Id;
  // The storage folder: an absolute path.
  std::string Path;
  // A GUID in its braced form (kept in upper case).
  std::string ProviderId;
  std::string DisplayNameResource;
  std::string IconResource;
  std::string Version;
  uint32_t HydrationPolicy = 0;
  uint32_t HydrationPolicyModifier = 0;
  uint32_t PopulationPolicy = 0;
  uint32_t InSyncPolicy = 0;
  uint32_t HardlinkPolicy = 0;
  bool AllowPinning = false;
  bool ShowSiblingsAsGroup = false;
  // Raw bytes; empty when the registration has none.
  std::string Context;
  friend bool operator==(const SyncRootRecord&, const SyncRootRecord&) = default;
};

// A registration as the manager reads it back.
struct SyncRootRegistration {
  SyncRootRecord Record;
  // The item's CLSID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string NamespaceCLSID;
  Hive Where = Hive::kCurrentUser;
};

// True for a 38-character braced CLSID text with hexadecimal digits in
// either case.
bool IsClsidText(std::string_view text);
// A new random CLSID (version 4 bits set) in upper-case braced form.
[[nodiscard]] base::Result<std::string> NewClsid();

// The text of a REG_SZ value up to its first terminator (all of it when it
// has none); empty for another type or text that is not UTF-16.
std::string RegSzText(const RegistryValue& v);

class SyncRootManager {
 public:
  struct Options {
    // The user whose roots these are (CurrentUserSid() when empty).
    std::string user_sid;
    // The desktop bookmarks that unregistration cleans up
    // (DefaultBookmarksFile() when empty).
    std::filesystem::path bookmarks_file;
  };

  // registry must outlive the manager.
  explicit SyncRootManager(const Registry& registry);
  SyncRootManager(const Registry& registry, Options options);

  // Registers or updates the record in HKCU in one locked edit: the manager
  // key with the record's properties and the item's CLSID (allocated on the
  // first registration, kept after), `UserSyncRoots` with the root for the
  // user, and the class key (display name, target folder, attributes). A new
  // item starts hidden; a registered item keeps its visibility. Invalid
  // records fail with ERROR_INVALID_PARAMETER.
  [[nodiscard]] base::Result<SyncRootRegistration> Register(const SyncRootRecord& record) const;

  // Removes the HKCU registration of the id: its namespace entry (only one
  // that names this id), its class key and its manager key, then the
  // desktop bookmark of its item. ERROR_NOT_FOUND when the id is not
  // registered; ERROR_ACCESS_DENIED when only the machine holds it.
  [[nodiscard]] base::Status Unregister(std::string_view id) const;

  // The registration whose Id equals id exactly, or none.
  [[nodiscard]] base::Result<std::optional<SyncRootRegistration>> FindById(std::string_view id) const;

  // Every registration of the user: HKCU's in enumeration order, then those
  // of HKLM that record a root for the user and are not in HKCU. Properties
  // that are missing or of another type read as empty or zero.
  [[nodiscard]] base::Result<std::vector<SyncRootRegistration>> CurrentSyncRoots() const;

 private:
  const Registry& registry_;
  Options options_;
};

}  // namespace tavrel::winlayer
