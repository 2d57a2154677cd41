#include "native/tavrel-cfapi/shell_visibility.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;
namespace win32 = winlayer::win32;
using winlayer::Hive;
using winlayer::RegistryView;

namespace {

constexpr uint32_t kErrorUnsupportedType = 1630;
// CLSIDFromString's answer to a text that is not a CLSID.
constexpr HRESULT kCoEClassString = 0x800401F3;

// The start of every display name this program registers: the provider
// name, a space, an em dash and a space (nine characters).
constexpr std::string_view kDisplayNamePrefix = "Tavrel \xE2\x80\x94 ";
constexpr size_t kClsidChars = 38;
constexpr size_t kMaxNamespaceEntries = 512;
// The enumeration's name buffer, and the buffer a namespace entry's default
// value is read into while looking for entries that name an id.
constexpr size_t kSubkeyNameUnits = 256;
constexpr size_t kNamespaceDefaultBytes = 512;
constexpr size_t kMinStringBytes = 2;
constexpr size_t kMaxStringBytes = 2048;

HRESULT FromError(const base::Error& err) { return HresultFromWin32(winlayer::Win32ErrorOf(err)); }

bool NotFound(uint32_t code) { return code == win32::kErrorFileNotFound || code == win32::kErrorPathNotFound; }

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('\\');
  out.append(b);
  return out;
}

std::string ManagerKey(std::string_view id) { return Join(winlayer::kSyncRootManagerKey, id); }
std::string ClassKey(std::string_view clsid) { return Join(winlayer::kClassesClsidKey, clsid); }
std::string NamespaceKey(std::string_view clsid) { return Join(winlayer::kDesktopNameSpaceKey, clsid); }

// The offset of the first two-byte terminator of UTF-16LE data, or npos.
size_t TerminatorOf(std::string_view data) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == '\0' && data[i + 1] == '\0') return i;
  }
  return std::string_view::npos;
}

// Runs fn over a hive as it is now; fn answers an HRESULT.
HRESULT ReadHive(const ShellEnvironment& shell, Hive hive, const std::function<HRESULT(const RegistryView&)>& fn) {
  HRESULT inner = cf::kS_OK;
  auto st = shell.registry.Read(hive, [&](const RegistryView& v) -> base::Status {
    inner = fn(v);
    return base::Ok();
  });
  if (!st) return FromError(st.error());
  return inner;
}

// Runs fn over HKCU under its lock. A failing fn leaves the hive as it was,
// whatever it changed before failing.
HRESULT EditCurrentUser(const ShellEnvironment& shell, const std::function<HRESULT(RegistryView&)>& fn) {
  HRESULT inner = cf::kS_OK;
  auto st = shell.registry.Edit(Hive::kCurrentUser, [&](RegistryView& v) -> base::Status {
    inner = fn(v);
    if (inner != cf::kS_OK) return base::Fail(winlayer::Win32Error(win32::kErrorGenFailure, "registry edit given up"));
    return base::Ok();
  });
  if (inner != cf::kS_OK) return inner;
  if (!st) return FromError(st.error());
  return cf::kS_OK;
}

// A string value under the rules every string of these entries is read
// with: REG_SZ of 2 to 2048 bytes, even, holding a non-empty text, a
// terminator inside the data and nothing but terminators after it.
HRESULT ReadRegistryString(const RegistryView& v, std::string_view key, std::string_view name, std::string* out) {
  auto value = v.GetValue(key, name);
  if (!value) return FromError(value.error());
  if (value->type != winlayer::kRegSz) return HresultFromWin32(kErrorUnsupportedType);
  std::string_view data = value->data;
  if (data.size() < kMinStringBytes || data.size() > kMaxStringBytes || data.size() % 2 != 0) {
    return cf::kE_INVALIDARG;
  }
  const size_t end = TerminatorOf(data);
  if (end == std::string_view::npos || end == 0) return cf::kE_ACCESSDENIED;
  if (data.substr(end).find_first_not_of('\0') != std::string_view::npos) return cf::kE_ACCESSDENIED;
  auto text = winlayer::Utf8FromUtf16Le(data.substr(0, end));
  if (!text) return FromError(text.error());
  *out = std::move(*text);
  return cf::kS_OK;
}

// Writes a REG_DWORD only when it differs from what is there (a missing
// value differs); *changed says whether it was written.
HRESULT SetDwordIfChanged(RegistryView& v, std::string_view key, std::string_view name, uint32_t value, bool* changed) {
  *changed = false;
  auto current = v.GetValue(key, name);
  if (current) {
    auto n = winlayer::DwordOf(*current);
    if (!n) return FromError(n.error());
    if (*n == value) return cf::kS_OK;
  } else if (uint32_t code = winlayer::Win32ErrorOf(current.error()); !NotFound(code)) {
    return HresultFromWin32(code);
  }
  if (auto st = v.SetValue(key, name, winlayer::RegDword(value)); !st) return FromError(st.error());
  *changed = true;
  return cf::kS_OK;
}

// A CLSID text as the shell stores it: 38 characters in braces, then a
// CLSID's digits and dashes.
HRESULT CheckClsidText(std::string_view text) {
  if (Utf16Units(text) != kClsidChars || text.front() != '{' || text.back() != '}') return cf::kE_INVALIDARG;
  if (!winlayer::IsClsidText(text)) return kCoEClassString;
  return cf::kS_OK;
}

bool HoldsClsid(const std::vector<std::string>& list, std::string_view clsid) {
  const std::string upper = base::ToUpper(clsid);
  for (const auto& c : list) {
    if (base::ToUpper(c) == upper) return true;
  }
  return false;
}

// Appends the CLSID of the manager key of id in one hive, when the key is
// there and records the root for the user sid.
HRESULT ReadManagerEntry(const RegistryView& v, const std::string& id, const std::string& sid, const std::string& root,
                         std::vector<std::string>* found) {
  const std::string key = ManagerKey(id);
  if (!v.KeyExists(key)) return cf::kS_OK;
  std::string registered;
  if (HRESULT r = ReadRegistryString(v, Join(key, winlayer::kUserSyncRootsKey), sid, &registered); r != cf::kS_OK) {
    return r;
  }
  std::string norm;
  if (HRESULT r = NormalizeRootPath(registered, &norm); r != cf::kS_OK) return r;
  if (norm != root) return cf::kE_ACCESSDENIED;
  std::string clsid;
  if (HRESULT r = ReadRegistryString(v, key, winlayer::kNamespaceClsidValue, &clsid); r != cf::kS_OK) return r;
  if (HRESULT r = CheckClsidText(clsid); r != cf::kS_OK) return r;
  found->push_back(std::move(clsid));
  return cf::kS_OK;
}

// The CLSIDs that belong to id and the (normalised) root: those of its
// manager keys, HKCU first, then, when asked, those of namespace entries
// whose default value is the id.
HRESULT FindRegisteredSyncRoots(const ShellEnvironment& shell, const std::string& id, const std::string& root,
                                bool include_namespace, std::vector<std::string>* out) {
  const size_t prefix = kSyncRootIdPrefix.size();
  if (id.size() <= prefix) return cf::kE_INVALIDARG;
  const size_t bang = id.find('!', prefix);
  if (bang == std::string::npos) return cf::kE_INVALIDARG;
  const std::string sid = id.substr(prefix, bang - prefix);
  std::vector<std::string> found;
  for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    HRESULT inner = cf::kS_OK;
    auto st = shell.registry.Read(hive, [&](const RegistryView& v) -> base::Status {
      inner = ReadManagerEntry(v, id, sid, root, &found);
      return base::Ok();
    });
    if (!st) {
      // A hive whose file cannot be found holds no manager key.
      if (uint32_t code = winlayer::Win32ErrorOf(st.error()); !NotFound(code)) return HresultFromWin32(code);
      continue;
    }
    if (inner != cf::kS_OK) return inner;
  }
  if (include_namespace) {
    const std::string id_bytes = winlayer::Utf16Le(id);
    HRESULT hr = ReadHive(shell, Hive::kCurrentUser, [&](const RegistryView& v) -> HRESULT {
      if (!v.KeyExists(winlayer::kDesktopNameSpaceKey)) return cf::kS_OK;
      auto names = v.SubKeys(winlayer::kDesktopNameSpaceKey);
      if (!names) return FromError(names.error());
      if (names->size() > kMaxNamespaceEntries) return cf::kE_INVALIDARG;
      for (const auto& name : *names) {
        if (!FitsUnits(name, kSubkeyNameUnits)) return HresultFromWin32(win32::kErrorMoreData);
        auto value = v.GetValue(Join(winlayer::kDesktopNameSpaceKey, name), "", kNamespaceDefaultBytes);
        if (!value || value->type != winlayer::kRegSz) continue;
        const size_t end = TerminatorOf(value->data);
        if (end == std::string::npos) continue;
        if (std::string_view(value->data).substr(0, end) != id_bytes) continue;
        if (HRESULT r = CheckClsidText(name); r != cf::kS_OK) return r;
        if (!HoldsClsid(found, name)) found.push_back(name);
      }
      return cf::kS_OK;
    });
    if (hr != cf::kS_OK) return hr;
  }
  *out = std::move(found);
  return cf::kS_OK;
}

// Proves that the CLSID's class key is this program's item for the root:
// its target folder names the root and its display name begins with the
// program's prefix. *display_name is that name. read_both_first reads the
// display name before comparing the target, so that an unreadable name
// fails with its read's HRESULT even when the target differs.
HRESULT CheckBinding(const ShellEnvironment& shell, const std::string& clsid, const std::string& root,
                     bool read_both_first, std::string* display_name) {
  return ReadHive(shell, Hive::kCurrentUser, [&](const RegistryView& v) -> HRESULT {
    const std::string cls = ClassKey(clsid);
    if (!v.KeyExists(cls)) return HresultFromWin32(win32::kErrorFileNotFound);
    const std::string bag = Join(cls, winlayer::kInitPropertyBagKey);
    if (!v.KeyExists(bag)) return HresultFromWin32(win32::kErrorFileNotFound);
    std::string target;
    if (HRESULT r = ReadRegistryString(v, bag, winlayer::kTargetFolderPathValue, &target); r != cf::kS_OK) return r;
    std::string name;
    if (read_both_first) {
      if (HRESULT r = ReadRegistryString(v, cls, "", &name); r != cf::kS_OK) return r;
    }
    std::string norm;
    if (HRESULT r = NormalizeRootPath(target, &norm); r != cf::kS_OK) return r;
    if (norm != root) return cf::kE_ACCESSDENIED;
    if (!read_both_first) {
      if (HRESULT r = ReadRegistryString(v, cls, "", &name); r != cf::kS_OK) return r;
    }
    if (!name.starts_with(kDisplayNamePrefix)) return cf::kE_ACCESSDENIED;
    *display_name = std::move(name);
    return cf::kS_OK;
  });
}

// A namespace entry is ours only when it holds nothing but its default
// value, and that value is the id.
HRESULT CheckOwnEntry(const RegistryView& v, const std::string& key, const std::string& id) {
  auto subkeys = v.SubKeys(key);
  if (!subkeys) return FromError(subkeys.error());
  if (!subkeys->empty()) return cf::kE_ACCESSDENIED;
  auto values = v.Values(key);
  if (!values) return FromError(values.error());
  if (values->size() != 1 || !(*values)[0].name.empty()) return cf::kE_ACCESSDENIED;
  std::string text;
  if (ReadRegistryString(v, key, "", &text) != cf::kS_OK || text != id) return cf::kE_ACCESSDENIED;
  return cf::kS_OK;
}

// Shows or hides one item's namespace entry and its not-enumerated
// attribute; *changed says whether anything was written.
HRESULT WriteNamespaceRegistry(RegistryView& v, const std::string& clsid, const std::string& id, bool visible,
                               bool* changed) {
  *changed = false;
  const std::string folder = Join(ClassKey(clsid), winlayer::kShellFolderKey);
  if (!v.KeyExists(folder)) return HresultFromWin32(win32::kErrorFileNotFound);
  auto raw = v.GetValue(folder, winlayer::kAttributesValue);
  if (!raw) return FromError(raw.error());
  auto attributes = winlayer::DwordOf(*raw);
  if (!attributes) return FromError(attributes.error());
  const std::string key = NamespaceKey(clsid);
  const bool present = v.KeyExists(key);
  // A foreign entry is never rewritten or deleted.
  if (present) {
    if (HRESULT r = CheckOwnEntry(v, key, id); r != cf::kS_OK) return r;
  }
  bool entry_changed = false;
  if (visible && !present) {
    // A profile that never showed an item has no namespace key yet; it is
    // made along with the entry.
    auto created = v.CreateKey(key);
    if (!created) return FromError(created.error());
    if (*created) {
      if (auto st = v.SetValue(key, "", winlayer::RegSz(id)); !st) return FromError(st.error());
      entry_changed = true;
    } else if (HRESULT r = CheckOwnEntry(v, key, id); r != cf::kS_OK) {
      return r;
    }
  } else if (!visible && present) {
    if (auto st = v.DeleteTree(key); !st) return FromError(st.error());
    entry_changed = true;
  }
  const uint32_t next =
      visible ? *attributes & ~winlayer::kNotEnumeratedAttribute : *attributes | winlayer::kNotEnumeratedAttribute;
  if (next != *attributes) {
    if (auto st = v.SetValue(folder, winlayer::kAttributesValue, winlayer::RegDword(next)); !st) {
      return FromError(st.error());
    }
    entry_changed = true;
  }
  *changed = entry_changed;
  return cf::kS_OK;
}

// Brings one bound CLSID to the requested state and tells the shell when
// something changed. The namespace entry, the attribute and the pinned flag
// change in one locked edit of HKCU, so an item is never left half shown.
// The root's bookmark line, what a Linux desktop shows of the item, follows;
// it is brought in step on every call (a user may have removed it by hand
// while the item was shown), and adding or removing it counts as a change,
// since it is the item's visible form.
HRESULT ApplyToItem(const ShellEnvironment& shell, const std::string& clsid, const std::string& id,
                    const std::string& root, const std::string& display_name, bool visible) {
  // The shell's item for a CLSID: parsing "::{clsid}" finds only items of
  // the namespace, so there is one exactly while the namespace entry
  // exists; once parsed, it stays at hand after a hiding removed the entry.
  bool item = false;
  bool changed = false;
  HRESULT hr = EditCurrentUser(shell, [&](RegistryView& v) -> HRESULT {
    item = v.KeyExists(NamespaceKey(clsid));
    if (HRESULT r = WriteNamespaceRegistry(v, clsid, id, visible, &changed); r != cf::kS_OK) return r;
    bool pinned_changed = false;
    if (HRESULT r = SetDwordIfChanged(v, ClassKey(clsid), winlayer::kPinnedValue, visible ? 1 : 0, &pinned_changed);
        r != cf::kS_OK) {
      return r;
    }
    changed = changed || pinned_changed;
    if (!item && visible) item = v.KeyExists(NamespaceKey(clsid));
    return cf::kS_OK;
  });
  if (hr != cf::kS_OK) return hr;
  auto line = visible ? winlayer::ShowBookmark(shell.bookmarks, root, display_name)
                      : winlayer::HideBookmark(shell.bookmarks, root, display_name);
  if (!line) return FromError(line.error());
  changed = changed || *line;
  if (changed && item) {
    // The shell's notification cannot fail the caller; a log that cannot
    // be written loses the line, not the change.
    base::IgnoreError(shell.notifier.Notify(visible ? winlayer::kShcneMkdir : winlayer::kShcneRmdir,
                                            winlayer::kShcnfIdList | winlayer::kShcnfFlushNoWait, "::" + clsid),
                      "a notification is a hint to the shell, the registry holds the state");
  }
  return cf::kS_OK;
}

}  // namespace

HRESULT ApplyShellVisibility(cf::Platform& platform, const ShellEnvironment& shell, const std::string& root,
                             bool visible) {
  if (HRESULT hr = SyncRootInfoByPath(platform, root); hr != cf::kS_OK) return hr;
  std::string norm;
  if (HRESULT hr = NormalizeRootPath(root, &norm); hr != cf::kS_OK) return hr;
  std::string id;
  if (HRESULT hr = BuildSyncRootIdFor(shell.user_sid, norm, &id); hr != cf::kS_OK) return hr;
  std::vector<std::string> clsids;
  if (HRESULT hr = FindRegisteredSyncRoots(shell, id, norm, !visible, &clsids); hr != cf::kS_OK) return hr;
  // A sync root without a shell registration has no item to show or hide.
  if (clsids.empty()) return cf::kE_ACCESSDENIED;
  for (const auto& clsid : clsids) {
    std::string display_name;
    if (HRESULT hr = CheckBinding(shell, clsid, norm, false, &display_name); hr != cf::kS_OK) return hr;
    if (HRESULT hr = SyncRootInfoByPath(platform, root); hr != cf::kS_OK) return hr;
    if (HRESULT hr = ApplyToItem(shell, clsid, id, norm, display_name, visible); hr != cf::kS_OK) return hr;
  }
  return cf::kS_OK;
}

int RunShellVisibility(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  const std::string* visible = inv.Option("--visible");
  if (HRESULT hr = ApplyShellVisibility(platform, shell, inv.root, visible != nullptr && *visible == "1");
      hr != cf::kS_OK) {
    WriteAnswer(FailureDocument("shell_visibility", hr));
    return kExitFailed;
  }
  WriteAnswer(SuccessDocument("shell_visibility"));
  return kExitOk;
}

int RunShellHideObsolete(const Invocation& inv, cf::Platform&, const ShellEnvironment& shell) {
  // The code reported is the one of the step in force; it only moves on.
  std::string_view code = "obsolete_shell_id";
  auto fail = [&](HRESULT hr) {
    WriteAnswer(FailureDocument(code, hr));
    return kExitFailed;
  };
  std::string norm;
  if (HRESULT hr = NormalizeRootPath(inv.root, &norm); hr != cf::kS_OK) return fail(hr);
  std::string id;
  if (HRESULT hr = BuildSyncRootIdFor(shell.user_sid, norm, &id); hr != cf::kS_OK) return fail(hr);
  // An id the daemon found in the registry is proven to be this root's and
  // this user's only by being equal to the one computed here.
  const std::string* given = inv.Option("--registration-id");
  if (given == nullptr || *given != id) return fail(cf::kE_ACCESSDENIED);

  code = "obsolete_shell_missing";
  if (HRESULT hr = ConfirmRootMissing(norm); hr != cf::kS_OK) return fail(hr);

  code = "obsolete_shell_binding";
  std::vector<std::string> clsids;
  if (HRESULT hr = FindRegisteredSyncRoots(shell, id, norm, true, &clsids); hr != cf::kS_OK) return fail(hr);
  for (const auto& clsid : clsids) {
    std::string display_name;
    if (HRESULT hr = CheckBinding(shell, clsid, norm, true, &display_name); hr != cf::kS_OK) return fail(hr);
    if (HRESULT hr = ConfirmRootMissing(norm); hr != cf::kS_OK) return fail(hr);
    code = "obsolete_shell_visibility";
    if (HRESULT hr = ApplyToItem(shell, clsid, id, norm, display_name, false); hr != cf::kS_OK) return fail(hr);
  }
  WriteAnswer(SuccessDocument("obsolete_shell_hidden"));
  return kExitOk;
}

}  // namespace tavrel::cfapi
