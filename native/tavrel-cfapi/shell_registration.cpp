/*
 * Publishes, withdraws and reads back one root's entry with the sync-root manager. The id is
 * computed afresh from the user's sid and the root on each call, and nothing is kept between
 * calls. Registering and removing follow one path: look the id up, refuse it when it belongs to
 * another folder, then change it between a "before" and an "after" evidence record. Registering
 * ends by handing over to ApplyShellVisibility, which needs the registration to exist already.
 */
#include "native/tavrel-cfapi/shell_registration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "native/tavrel-cfapi/evidence.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/shell_visibility.hpp"
#include "pkg/base/hex.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

// The manager's answer for an id it does not hold. Removal turns it into success; the evidence
// view reports it as it is.
constexpr HRESULT kElementNotFound = 0x80070490;  // ERROR_NOT_FOUND
constexpr size_t kViewRegistrationLimit = 512;
// Counted in bytes before encoding, so the longest context shown takes 8192 hex digits.
constexpr size_t kContextHexLimit = 4096;

HRESULT HresultOf(const base::Error& err) { return HresultFromWin32(winlayer::Win32ErrorOf(err)); }

// The 16 bytes of a braced GUID in memory order (the first three fields
// little-endian); zeros, the null GUID, for text that is not one.
std::string GuidBytes(std::string_view text) {
  std::string out(16, '\0');
  if (!winlayer::IsClsidText(text)) return out;
  std::string digits;
  // Without the braces 36 characters remain; dropping the four dashes leaves 32 digits, two for
  // each byte.
  for (char c : text.substr(1, 36)) {
    if (c != '-') digits.push_back(c);
  }
  auto byte = [&](size_t i) { return static_cast<char>(base::HexPairValue(digits[2 * i], digits[2 * i + 1])); };
  // Entry i is the place in the text of output byte i: "6F1E4C3A" comes out as 3a 4c 1e 6f and
  // "9B2D" as 2d 9b, while the last eight bytes keep their order.
  static constexpr size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; i++) out[i] = byte(kOrder[i]);
  return out;
}

std::string HrObject(HRESULT hr) { return "{\"hr\":" + std::to_string(hr) + "}"; }

// True when the registered folder is the root, both in normalised form. A
// registration that names no folder is not the root's.
bool SameFolder(const std::string& registered, const std::string& normalized_root) {
  if (registered.empty()) return false;
  std::string norm;
  // A registered path that cannot be normalised counts as another folder, so the callers refuse it
  // instead of replacing or removing it.
  if (NormalizeRootPath(registered, &norm) != cf::kS_OK) return false;
  return norm == normalized_root;
}

// The last component of a root, as the folder reports its name.
std::string FolderName(const std::string& root) {
  // "/srv/anchors/one" gives "one". A root that ends in a slash has an empty last component and is
  // returned whole, so "/" stays "/".
  size_t slash = root.find_last_of('/');
  std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
  return name.empty() ? root : name;
}

// The folder of a root as the platform hands it out: it must be there and
// be a folder.
HRESULT StorageFolder(const std::string& root, std::string* name) {
  if (uint32_t e = CheckLongPath(root); e != 0) return HresultFromWin32(e);
  struct stat st {};
  // stat follows links, so a link to a folder passes. EIO stands in for an errno of zero, so that
  // a failed stat still carries an error.
  if (::stat(root.c_str(), &st) != 0) return cf::HresultFromErrno(errno == 0 ? EIO : errno);
  if (!S_ISDIR(st.st_mode)) return cf::HresultFromErrno(ENOTDIR);
  *name = FolderName(root);
  return cf::kS_OK;
}

int Fail(std::string_view code, HRESULT hr) {
  WriteAnswer(FailureDocument(code, hr));
  return kExitFailed;
}

}  // namespace

// Every refusal comes before the first evidence record. The normalised path serves only the
// comparison; evidence and notice get the root as the caller wrote it.
HRESULT RemoveShellRegistration(cf::Platform& platform, const ShellEnvironment& shell, const std::string& root) {
  std::string id;
  if (HRESULT hr = BuildSyncRootIdFor(shell.user_sid, root, &id); hr != cf::kS_OK) return hr;
  std::string normalized;
  if (HRESULT hr = NormalizeRootPath(root, &normalized); hr != cf::kS_OK) return hr;
  std::optional<winlayer::SyncRootRegistration> found;
  if (HRESULT hr = FindSyncRootInfoById(shell, id, &found); hr != cf::kS_OK) return hr;
  // An id never names another folder's registration; one that does is not
  // this root's to remove.
  if (found && !SameFolder(found->Record.Path, normalized)) return cf::kE_ACCESSDENIED;
  WriteRegistrationEvidence(platform, shell, root, "shell_unregister", "before", cf::kS_OK, nullptr);
  auto removed = shell.Manager().Unregister(id);
  if (!removed) {
    // The "after" record keeps the manager's own code, even for a missing registration that the
    // caller sees as S_OK. This branch returns before the notice, since no folder changed.
    HRESULT hr = HresultOf(removed.error());
    WriteRegistrationEvidence(platform, shell, root, "shell_unregister", "after", hr, nullptr);
    return hr == kElementNotFound ? cf::kS_OK : hr;
  }
  WriteRegistrationEvidence(platform, shell, root, "shell_unregister", "after", cf::kS_OK, nullptr);
  base::IgnoreError(
      shell.notifier.Notify(winlayer::kShcneUpdateDir, winlayer::kShcnfPathW | winlayer::kShcnfFlush, root),
      "a shell that misses the notice refreshes the folder on its next visit");
  return cf::kS_OK;
}

std::string CollectShellRegistration(const ShellEnvironment& shell, const std::string& root) {
  std::string id;
  if (HRESULT hr = BuildSyncRootIdFor(shell.user_sid, root, &id); hr != cf::kS_OK) return HrObject(hr);
  auto all = shell.Manager().CurrentSyncRoots();
  if (!all) return HrObject(HresultOf(all.error()));
  const winlayer::SyncRootRegistration* found = nullptr;
  size_t taken = 0;
  for (const auto& reg : *all) {
    // The count goes up before the id is compared: the 512th registration is still examined, and
    // the 513th ends the search even if the id is nowhere in the list.
    if (++taken > kViewRegistrationLimit) return HrObject(HresultFromWin32(cf::kErrorMoreData));
    if (reg.Record.Id == id) {
      // Points into the list held by "all", which must outlive every use of it below.
      found = &reg;
      break;
    }
  }
  if (!found) return HrObject(kElementNotFound);
  const winlayer::SyncRootRecord& r = found->Record;
  // The JSON is put together by hand in a fixed field order. Its values are only numbers and hex
  // digits, so nothing needs escaping.
  std::string out = "{\"hr\":0,\"provider_id_hex\":\"";
  base::AppendLowerHex(out, GuidBytes(r.ProviderId));
  out += "\",\"context_length\":" + std::to_string(r.Context.size()) + ",\"context_hex\":\"";
  // A longer context leaves the hex empty but keeps its true length, which tells it apart from an
  // empty context.
  if (r.Context.size() <= kContextHexLimit) base::AppendLowerHex(out, r.Context);
  out += "\",\"path_utf16_hex\":\"";
  base::AppendLowerHex(out, winlayer::Utf16Le(r.Path));
  out += "\",\"hydration\":" + std::to_string(r.HydrationPolicy);
  out += ",\"population\":" + std::to_string(r.PopulationPolicy);
  out += ",\"insync\":" + std::to_string(r.InSyncPolicy) + "}";
  return out;
}

int RunShellRegister(const Invocation& inv, cf::Platform& platform, const ShellEnvironment& shell) {
  constexpr std::string_view kCode = "register_shell_root";
  const std::string& root = inv.root;
  const std::string* identity = inv.Option("--identity");
  const std::string* icon = inv.Option("--icon");
  const std::string* visible = inv.Option("--visible");
  if (!identity || !icon) return Fail(kCode, cf::kE_INVALIDARG);  // the invocation already refused these

  // The platform must already know this very folder as a root; a folder outside any sync root ends
  // here with nothing written.
  if (HRESULT hr = SyncRootInfoByPath(platform, root); hr != cf::kS_OK) return Fail(kCode, hr);
  std::string name;
  if (HRESULT hr = StorageFolder(root, &name); hr != cf::kS_OK) return Fail(kCode, hr);
  std::string id;
  if (HRESULT hr = BuildSyncRootIdFor(shell.user_sid, root, &id); hr != cf::kS_OK) return Fail(kCode, hr);
  std::string normalized;
  if (HRESULT hr = NormalizeRootPath(root, &normalized); hr != cf::kS_OK) return Fail(kCode, hr);
  std::optional<winlayer::SyncRootRegistration> existing;
  if (HRESULT hr = FindSyncRootInfoById(shell, id, &existing); hr != cf::kS_OK) return Fail(kCode, hr);
  if (existing && !SameFolder(existing->Record.Path, normalized)) return Fail(kCode, cf::kE_ACCESSDENIED);

  winlayer::SyncRootRecord record;
  record.Id = id;
  record.Path = root;
  record.ProviderId = std::string(kProviderId);
  // ApplyShellVisibility refuses an item whose name lacks this prefix. The root "/srv/anchors/one"
  // is named "Tavrel — one".
  record.DisplayNameResource = std::string(kDisplayNamePrefix) + name;
  record.IconResource = *icon + ",0";
  record.Version = "1";
  record.HydrationPolicy = kShellHydrationProgressive;
  record.HydrationPolicyModifier = 0;
  record.PopulationPolicy = kShellPopulationAlwaysFull;
  record.InSyncPolicy = kInSyncTrackAll;
  record.HardlinkPolicy = 0;
  record.AllowPinning = false;
  record.ShowSiblingsAsGroup = false;
  // The identity as UTF-16LE with its terminating NUL.
  record.Context = winlayer::Utf16Le(*identity) + std::string(2, '\0');

  WriteRegistrationEvidence(platform, shell, root, "shell_register", "before", cf::kS_OK, identity);
  auto registered = shell.Manager().Register(record);
  if (!registered) {
    HRESULT hr = HresultOf(registered.error());
    WriteRegistrationEvidence(platform, shell, root, "shell_register", "after", hr, identity);
    return Fail(kCode, hr);
  }
  WriteRegistrationEvidence(platform, shell, root, "shell_register", "after", cf::kS_OK, identity);

  // Only the exact text "1" shows the item; a missing option or any other text hides it.
  const bool show = visible && *visible == "1";
  // A failure from here on is reported under the visibility code, and the registration made above
  // stays in place.
  if (HRESULT hr = ApplyShellVisibility(platform, shell, root, show); hr != cf::kS_OK) {
    return Fail("shell_visibility", hr);
  }
  WriteAnswer(SuccessDocument("shell_visibility"));
  return kExitOk;
}

}  // namespace tavrel::cfapi
