/*
 * Stores sync-root registrations as registry keys and reads them back. Registering checks the
 * record first, then writes the manager key, the user's root and the class key in a single edit of
 * HKCU, and reads the result back before that edit ends. Unregistering follows the CLSID kept in
 * the manager key to the class and namespace keys, deletes them in one edit, and turns to the
 * bookmark file afterwards. Lookups by id filter the full listing, which merges both hives with
 * HKCU first. The user's SID selects which root path under a manager key applies.
 */
#include "internal/winlayer/syncroot_manager.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <utility>

#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::winlayer {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Neither part is checked, so a backslash inside b would address a deeper key. CheckRecord and
// IsClsidText keep such text out of the paths that Register writes.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('\\');
  out.append(b);
  return out;
}

std::string ManagerKey(std::string_view id) { return Join(kSyncRootManagerKey, id); }
std::string ClassKey(std::string_view clsid) { return Join(kClassesClsidKey, clsid); }
std::string NameSpaceKey(std::string_view clsid) { return Join(kDesktopNameSpaceKey, clsid); }

// Works byte by byte and serves GUID text, which is ASCII. The cast matters because toupper is
// undefined for negative char values. Key names are compared through base::ToUpper instead.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads of a registration take what is there: a property that is missing or
// of another type is empty, so a hand-made or older key still lists.
std::string TextOf(const RegistryView& v, std::string_view key, std::string_view name) {
  auto value = v.GetValue(key, name);
  return value ? RegSzText(*value) : std::string();
}

// A missing number and a stored 0 look the same to the caller. Where the difference matters, as
// for the pinned and attributes values in Register, GetValue is asked directly.
uint32_t NumberOf(const RegistryView& v, std::string_view key, std::string_view name) {
  auto value = v.GetValue(key, name);
  if (!value) return 0;
  auto n = DwordOf(*value);
  return n ? *n : 0;
}

// The id becomes Record.Id exactly as passed, so callers hand in the spelling under which the key
// is stored. Path is the root recorded for this sid and is empty when the key holds none for that
// user.
SyncRootRegistration ReadRegistration(const RegistryView& v, const std::string& id, const std::string& sid,
                                      Hive where) {
  const std::string key = ManagerKey(id);
  SyncRootRegistration reg;
  reg.Where = where;
  SyncRootRecord& r = reg.Record;
  r.Id = id;
  r.Path = TextOf(v, Join(key, kUserSyncRootsKey), sid);
  r.ProviderId = TextOf(v, key, "ProviderId");
  r.DisplayNameResource = TextOf(v, key, "DisplayNameResource");
  r.IconResource = TextOf(v, key, "IconResource");
  r.Version = TextOf(v, key, "Version");
  r.HydrationPolicy = NumberOf(v, key, "HydrationPolicy");
  r.HydrationPolicyModifier = NumberOf(v, key, "HydrationPolicyModifier");
  r.PopulationPolicy = NumberOf(v, key, "PopulationPolicy");
  r.InSyncPolicy = NumberOf(v, key, "InSyncPolicy");
  r.HardlinkPolicy = NumberOf(v, key, "HardlinkPolicy");
  r.AllowPinning = NumberOf(v, key, "AllowPinning") != 0;
  r.ShowSiblingsAsGroup = NumberOf(v, key, "ShowSiblingsAsGroup") != 0;
  // Context is taken as raw bytes, zeros included, and not through TextOf, which would stop at a
  // terminator. A value of another type leaves it empty.
  if (auto ctx = v.GetValue(key, "Context"); ctx && ctx->type == kRegBinary) r.Context = ctx->data;
  reg.NamespaceCLSID = TextOf(v, key, kNamespaceClsidValue);
  return reg;
}

// Runs before the registry is opened for editing, so a refused record changes nothing.
Status CheckRecord(const SyncRootRecord& r) {
  auto invalid = [](std::string text) { return Fail(Win32Error(win32::kErrorInvalidParameter, std::move(text))); };
  // The order of the tests matters: the id is known to be valid UTF-8 before it is converted. Its
  // length is counted in UTF-16 units, so a character outside the basic plane, four bytes in
  // UTF-8, counts as two of the 255.
  if (r.Id.empty() || r.Id.find('\\') != std::string::npos || !base::ValidUTF8(r.Id) ||
      Utf16Le(r.Id).size() / 2 > 255) {
    return invalid(base::Sprintf("sync root id %q is not a key name", r.Id));
  }
  // Only the leading slash and the encoding are checked; whether the folder exists is not looked
  // at.
  if (r.Path.empty() || r.Path[0] != '/' || !base::ValidUTF8(r.Path)) {
    return invalid(base::Sprintf("sync root path %q is not absolute", r.Path));
  }
  if (!IsClsidText(r.ProviderId)) return invalid(base::Sprintf("provider id %q is not a GUID", r.ProviderId));
  return base::Ok();
}

}  // namespace

bool IsClsidText(std::string_view text) {
  // 38 is two braces, 32 digits and four dashes. The length is tested first, so front() and back()
  // are not reached on empty text.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits after the brace put the dashes at 1 + 8 = 9, then 14, 19
    // and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Result<std::string> NewClsid() {
  base::Uuid::Bytes b{};
  // RAND_bytes returns 1 on success. On any other result the buffer must not be used, since an
  // identifier made from it might not be unique.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Win32Error(win32::kErrorGenFailure, "secure random source failed"));
  }
  // The high half of byte 6 becomes the version: 0xAB turns into 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant 10: 0xFF turns into 0xBF, so the fourth group
  // starts with 8, 9, A or B.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return "{" + Upper(base::Uuid(b).String()) + "}";
}

std::string RegSzText(const RegistryValue& v) {
  if (v.type != kRegSz) return {};
  std::string_view data = v.data;
  // An odd last byte is half a UTF-16 unit and is dropped: the three bytes 61 00 62 give "a".
  if (data.size() % 2 != 0) data.remove_suffix(1);
  // The search goes by whole units. In 61 00 00 01, an "a" followed by U+0100, two zero bytes
  // stand side by side across a unit boundary but are no terminator.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == '\0' && data[i + 1] == '\0') {
      data = data.substr(0, i);
      break;
    }
  }
  auto text = Utf8FromUtf16Le(data);
  return text ? *text : std::string();
}

SyncRootManager::SyncRootManager(const Registry& registry) : SyncRootManager(registry, Options{}) {}

SyncRootManager::SyncRootManager(const Registry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {
  // Empty options are resolved once, here, and stay fixed for the life of the manager.
  if (options_.user_sid.empty()) options_.user_sid = CurrentUserSid();
  if (options_.bookmarks_file.empty()) options_.bookmarks_file = DefaultBookmarksFile();
}

Result<SyncRootRegistration> SyncRootManager::Register(const SyncRootRecord& record) const {
  TAVREL_TRY(CheckRecord(record));
  SyncRootRegistration out;
  TAVREL_TRY(registry_.Edit(Hive::kCurrentUser, [&](RegistryView& v) -> Status {
    const std::string key = ManagerKey(record.Id);
    TAVREL_TRY(v.CreateKey(key));
    // The item's CLSID is chosen once: the shell keeps naming the same item
    // however often the root is registered again.
    std::string clsid = TextOf(v, key, kNamespaceClsidValue);
    // Missing or malformed text is replaced by a new CLSID. The test also matters because clsid
    // becomes part of the class key's path below.
    if (!IsClsidText(clsid)) clsid = TAVREL_TRY(NewClsid());
    // The provider id is stored in upper case, so the returned record can differ from the one
    // passed in.
    TAVREL_TRY(v.SetValue(key, "ProviderId", RegSz(Upper(record.ProviderId))));
    TAVREL_TRY(v.SetValue(key, "DisplayNameResource", RegSz(record.DisplayNameResource)));
    TAVREL_TRY(v.SetValue(key, "IconResource", RegSz(record.IconResource)));
    TAVREL_TRY(v.SetValue(key, "Version", RegSz(record.Version)));
    TAVREL_TRY(v.SetValue(key, "HydrationPolicy", RegDword(record.HydrationPolicy)));
    TAVREL_TRY(v.SetValue(key, "HydrationPolicyModifier", RegDword(record.HydrationPolicyModifier)));
    TAVREL_TRY(v.SetValue(key, "PopulationPolicy", RegDword(record.PopulationPolicy)));
    TAVREL_TRY(v.SetValue(key, "InSyncPolicy", RegDword(record.InSyncPolicy)));
    TAVREL_TRY(v.SetValue(key, "HardlinkPolicy", RegDword(record.HardlinkPolicy)));
    TAVREL_TRY(v.SetValue(key, "AllowPinning", RegDword(record.AllowPinning ? 1 : 0)));
    TAVREL_TRY(v.SetValue(key, "ShowSiblingsAsGroup", RegDword(record.ShowSiblingsAsGroup ? 1 : 0)));
    // An update without a Context has to remove the value, or the one from an earlier registration
    // would live on.
    if (record.Context.empty()) {
      if (v.GetValue(key, "Context")) TAVREL_TRY(v.DeleteValue(key, "Context"));
    } else {
      TAVREL_TRY(v.SetValue(key, "Context", RegBinary(record.Context)));
    }
    TAVREL_TRY(v.SetValue(key, kNamespaceClsidValue, RegSz(clsid)));
    const std::string roots = Join(key, kUserSyncRootsKey);
    TAVREL_TRY(v.CreateKey(roots));
    // The value is named by the user's SID, so roots recorded for other users under the same key
    // stay untouched.
    TAVREL_TRY(v.SetValue(roots, options_.user_sid, RegSz(record.Path)));

    const std::string cls = ClassKey(clsid);
    TAVREL_TRY(v.CreateKey(cls));
    // The empty name is the key's default value. Unregister reads it back as the label of the
    // bookmark to remove.
    TAVREL_TRY(v.SetValue(cls, "", RegSz(record.DisplayNameResource)));
    // Visibility belongs to whoever shows or hides the item: a new item
    // starts hidden, a registered one keeps what it has.
    if (!v.GetValue(cls, kPinnedValue)) TAVREL_TRY(v.SetValue(cls, kPinnedValue, RegDword(0)));
    const std::string bag = Join(cls, kInitPropertyBagKey);
    TAVREL_TRY(v.CreateKey(bag));
    TAVREL_TRY(v.SetValue(bag, kTargetFolderPathValue, RegSz(record.Path)));
    const std::string folder = Join(cls, kShellFolderKey);
    TAVREL_TRY(v.CreateKey(folder));
    // A new item gets 0xF080004D | 0x00100000 = 0xF090004D. A value already there is left alone,
    // or registering again would hide an item that is being shown.
    if (!v.GetValue(folder, kAttributesValue)) {
      TAVREL_TRY(v.SetValue(folder, kAttributesValue, RegDword(kItemAttributes | kNotEnumeratedAttribute)));
    }
    // The key keeps the letter case it was first created with.
    std::string stored = record.Id;
    // Registered first as "Root!A" and now as "root!a", the root still has one key named "Root!A".
    // The result reports that spelling, which is the one FindById matches.
    for (const auto& name : TAVREL_TRY(v.SubKeys(kSyncRootManagerKey))) {
      if (base::ToUpper(name) == base::ToUpper(record.Id)) stored = name;
    }
    out = ReadRegistration(v, stored, options_.user_sid, Hive::kCurrentUser);
    return base::Ok();
  }));
  return out;
}

Status SyncRootManager::Unregister(std::string_view id) const {
  // Root and label are copied out before the keys that hold them are deleted, because the bookmark
  // step needs both.
  std::string root;
  std::string name;
  bool found = false;
  TAVREL_TRY(registry_.Edit(Hive::kCurrentUser, [&](RegistryView& v) -> Status {
    const std::string key = ManagerKey(id);
    // An unknown id ends the edit without a change; found stays false and the kind of error is
    // settled below.
    if (!v.KeyExists(key)) return base::Ok();
    found = true;
    root = TextOf(v, Join(key, kUserSyncRootsKey), options_.user_sid);
    const std::string clsid = TextOf(v, key, kNamespaceClsidValue);
    // Without a usable CLSID, only the manager key is removed. The label then stays empty and the
    // bookmark step is skipped.
    if (IsClsidText(clsid)) {
      const std::string cls = ClassKey(clsid);
      name = TextOf(v, cls, "");
      // Only an entry that names this id is ours to remove; another
      // program's entry under the same CLSID stays.
      const std::string ns = NameSpaceKey(clsid);
      if (v.KeyExists(ns) && TextOf(v, ns, "") == id) TAVREL_TRY(v.DeleteTree(ns));
      if (v.KeyExists(cls)) TAVREL_TRY(v.DeleteTree(cls));
    }
    return v.DeleteTree(key);
  }));
  if (!found) {
    bool machine = false;
    // Here a machine entry counts whichever users it records. If the hive cannot be read, the
    // answer is the not-found error.
    auto st = registry_.Read(Hive::kLocalMachine, [&](const RegistryView& v) {
      machine = v.KeyExists(ManagerKey(id));
      return base::Ok();
    });
    if (st && machine) {
      return Fail(
          Win32Error(win32::kErrorAccessDenied, base::Sprintf("sync root %q is registered for the machine", id)));
    }
    return Fail(Win32Error(win32::kErrorNotFound, base::Sprintf("sync root %q is not registered", id)));
  }
  // The registry edit is complete at this point, so an error from here concerns the bookmark file
  // alone.
  if (!root.empty() && !name.empty()) {
    auto hidden = HideBookmark(options_.bookmarks_file, root, name);
    if (!hidden) return Fail(base::Errorf("unregister sync root %q: %w", id, hidden.error()));
  }
  return base::Ok();
}

Result<std::optional<SyncRootRegistration>> SyncRootManager::FindById(std::string_view id) const {
  auto all = TAVREL_TRY(CurrentSyncRoots());
  for (auto& reg : all) {
    // The comparison is exact, unlike the case-blind one in CurrentSyncRoots. When both hives hold
    // the id, the HKCU entry is met first.
    if (reg.Record.Id == id) return std::optional<SyncRootRegistration>(std::move(reg));
  }
  return std::optional<SyncRootRegistration>();
}

Result<std::vector<SyncRootRegistration>> SyncRootManager::CurrentSyncRoots() const {
  std::vector<SyncRootRegistration> out;
  // HKCU has to come first: the check for shadowed machine entries looks through what it has
  // already put into out.
  for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    TAVREL_TRY(registry_.Read(hive, [&](const RegistryView& v) -> Status {
      // A hive without the manager key simply has no registrations, which is not an error.
      if (!v.KeyExists(kSyncRootManagerKey)) return base::Ok();
      auto ids = TAVREL_TRY(v.SubKeys(kSyncRootManagerKey));
      for (const auto& id : ids) {
        if (hive == Hive::kLocalMachine) {
          // A machine entry is listed when it holds a value for this user's SID. HKCU entries are
          // listed even without one, with an empty Path.
          if (!v.GetValue(Join(ManagerKey(id), kUserSyncRootsKey), options_.user_sid)) continue;
          bool shadowed = false;
          for (const auto& seen : out) {
            // Key names ignore case, so "root!a" in HKLM is hidden by "Root!A" in HKCU.
            if (seen.Where == Hive::kCurrentUser && base::ToUpper(seen.Record.Id) == base::ToUpper(id)) shadowed = true;
          }
          if (shadowed) continue;
        }
        out.push_back(ReadRegistration(v, id, options_.user_sid, hive));
      }
      return base::Ok();
    }));
  }
  return out;
}

}  // namespace tavrel::winlayer
