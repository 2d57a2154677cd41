#include "native/tavrel-cfapi/connected_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr HRESULT kOk = cf::kS_OK;
constexpr HRESULT kInvalid = cf::kE_INVALIDARG;
constexpr HRESULT kDenied = cf::kE_ACCESSDENIED;
constexpr HRESULT kChanged = kErrorRetryResult;
constexpr HRESULT kInUse = kSharingViolationResult;

constexpr size_t kIdentityTextBytes = 2047;  // an identity's UTF-8 text
constexpr size_t kBindingChars = 32;
constexpr size_t kDigestChars = 64;
constexpr size_t kBodyLineBytes = 4094;  // the line feed included
constexpr size_t kBodyNameUnits = 1023;
constexpr size_t kBodyIdentityUnits = 511;
constexpr size_t kRestoreUnits = 512;  // relative path and identity stay below

HRESULT FromErrno(int err) { return cf::HresultFromErrno(err == 0 ? EIO : err); }
HRESULT FromError(const base::Error& e) { return FromErrno(base::ErrnoOf(e)); }

bool NotFound(HRESULT hr) {
  return hr == HresultFromWin32(cf::kErrorFileNotFound) || hr == HresultFromWin32(cf::kErrorPathNotFound);
}

bool IdentityTextFits(std::string_view s) {
  return s.size() <= kIdentityTextBytes && s.find('\0') == std::string_view::npos && base::ValidUTF8(s);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Windows compares names by simple upper-case mapping of each character.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::DecodedRune ra = base::DecodeRune(a);
    base::DecodedRune rb = base::DecodeRune(b);
    if (base::ToUpperRune(ra.rune) != base::ToUpperRune(rb.rune)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

// Windows folders have one link; a Linux folder counts the ".." of each
// subfolder too, so the one-link rule that keeps hard-linked files out only
// applies to files.
bool SingleLink(const struct stat& st) { return S_ISDIR(st.st_mode) || st.st_nlink == 1; }

// The read-only attribute of a Linux file: no write permission for anyone.
bool ReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

HRESULT Stat(int fd, struct stat* st) { return ::fstat(fd, st) == 0 ? kOk : FromErrno(errno); }

// An open the service holds (a Windows handle with its share mode). It is
// closed through the service before the command answers, so the next open
// of the item does not meet a share mode that is going away.
class HeldOpen {
 public:
  HeldOpen() = default;
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { Close(); }

  std::unique_ptr<cf::ProtectedHandle>* out() { return &h_; }
  cf::ProtectedHandle* get() { return h_.get(); }
  int fd() const { return h_->fd(); }
  void Close() {
    if (!h_) return;
    // A failed close still ends the open: it goes with its connection.
    h_->Close();
    h_.reset();
  }

 private:
  std::unique_ptr<cf::ProtectedHandle> h_;
};

// A plain open by name through the service with access rights and a share
// mode, not following a final link. A link inside the root is a reparse
// point that is no placeholder, refused like one.
HRESULT OpenByName(cf::Platform& p, const std::string& path, uint32_t access, uint32_t share, HeldOpen* out) {
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  HRESULT hr = p.OpenFileShared(path, access, share, out->out());
  if (hr == cf::HresultFromErrno(ELOOP)) return kDenied;
  return hr;
}

// A protected open by name that shares nothing, referenced at once: a
// program's open that comes later waits until the handle goes, and one that
// came first (or breaks the handle before the reference) makes the item
// "in use for now".
HRESULT OpenProtectedByName(cf::Platform& p, const std::string& path, uint32_t flags, HeldOpen* out) {
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  HRESULT hr = p.OpenFileWithOplock(path, cf::kCfOpenFileFlagExclusive | flags, out->out());
  if (hr == cf::HresultFromErrno(ELOOP)) return kDenied;
  if (hr != kOk) return hr;
  return cf::ReferenceProtectedHandle(out->get()) ? kOk : kInUse;
}

// The volume serial number and file index of an open item, as the
// callbacks name it.
HRESULT Identify(int fd, uint32_t* serial, uint64_t* index) {
  struct stat st {};
  if (HRESULT hr = Stat(fd, &st); hr != kOk) return hr;
  auto vs = winlayer::VolumeSerialFd(fd, "item");
  if (!vs) return FromError(vs.error());
  *serial = *vs;
  *index = static_cast<uint64_t>(st.st_ino);
  return kOk;
}

HRESULT BindingOf(int fd, std::string* out) {
  auto b = cf::FileBinding(fd);
  if (!b) return FromError(b.error());
  *out = std::move(*b);
  return kOk;
}

// The held item is inside root, bound to the binding the caller read, and
// one file (a second hard link would let the change reach another path).
HRESULT CheckBoundItem(cf::Platform& p, int fd, const std::string& root, const std::string& expected,
                       struct stat* info_out) {
  if (HRESULT hr = ItemOwnership(p, fd, root); hr != kOk) return hr;
  std::string binding;
  if (HRESULT hr = BindingOf(fd, &binding); hr != kOk) return hr;
  struct stat info {};
  if (HRESULT hr = Stat(fd, &info); hr != kOk) return hr;
  if (binding != expected || !SingleLink(info)) return kDenied;
  if (info_out) *info_out = info;
  return kOk;
}

// full split at its last slash into the parent folder and the name.
bool SplitParent(const std::string& full, std::string* parent, std::string* name) {
  const size_t slash = full.rfind('/');
  if (slash == std::string::npos || slash + 1 >= full.size()) return false;
  *parent = slash == 0 ? std::string("/") : full.substr(0, slash);
  *name = full.substr(slash + 1);
  return true;
}

// One remote placeholder created in parent, marked in sync; the answer of
// the creation (the call's failure, the entry's result, else 0).
HRESULT CreateOne(cf::Platform& p, const std::string& root, const std::string& full, const std::string& identity,
                  int64_t size, bool directory, bool parent_must_be_folder) {
  std::string parent, name;
  if (!SplitParent(full, &parent, &name)) return kInvalid;
  base::UniqueFd pfd;
  if (HRESULT hr = OpenAttributes(parent, &pfd); hr != kOk) return hr;
  if (HRESULT hr = ItemOwnership(p, pfd.get(), root); hr != kOk) return hr;
  if (parent_must_be_folder) {
    struct stat st {};
    if (HRESULT hr = Stat(pfd.get(), &st); hr != kOk) return hr;
    if (!S_ISDIR(st.st_mode)) return kInvalid;
  }
  // Folders of this platform are always fully listed: there is nothing to
  // populate on demand, so no flag says so.
  std::vector<cf::PlaceholderCreateInfo> items(1);
  items[0].relative_name = name;
  items[0].identity = IdentityBytes(identity);
  items[0].size = directory ? 0 : size;
  items[0].directory = directory;
  items[0].mode = directory ? 0755 : 0644;
  items[0].mark_in_sync = true;
  HRESULT hr = p.CreatePlaceholders(parent, items);
  if (hr != kOk) return hr;
  if (items.size() != 1) return cf::kE_FAIL;
  return items[0].result;
}

// ---- state-set ----

HRESULT StateSetOnHandle(SessionState& s, const std::string& full, const StateSetCommand& c, HeldOpen& held,
                         bool protected_open) {
  cf::Platform& p = *s.platform;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (st.directory) return kInvalid;
  if (st.partial || st.usn != c.usn) return kChanged;
  const std::string marker = IdentityBytes(kLocalMarker);
  HRESULT hr = kOk;
  if (!st.placeholder) {
    hr = p.ConvertToPlaceholder(full, marker, cf::kCfConvertFlagAlwaysFull);
  } else if (!st.local) {
    cf::PlaceholderUpdate u;
    u.identity = marker;
    u.flags = cf::kCfUpdateFlagClearInSync | cf::kCfUpdateFlagAlwaysFull;
    u.usn = st.usn;
    hr = p.UpdatePlaceholder(full, u);
  }
  if (hr != kOk) return hr;
  // The protected open of this platform keeps nobody out: another open
  // breaks it. A writer must open the file before it writes, so a handle
  // still unbroken after the reading below, and the reading's change number
  // as the guard of the marking, prove that no byte changed since the
  // checks; the user's new bytes are never marked in sync.
  if (protected_open && held.get()->Broken()) return kChanged;
  PlaceholderState now;
  if (hr = ReadState(p, held.fd(), s.root, &now); hr != kOk) return hr;
  if (!now.placeholder || !now.local || now.partial) return kChanged;
  if (protected_open && held.get()->Broken()) return kChanged;
  return p.SetInSyncState(full, c.in_sync, now.usn);
}

// ---- directory-set ----

struct ListedItem {
  std::string name;
  int64_t usn = 0;
  std::string identity;
  base::UniqueFd fd;
  bool directory = false;
};

bool BodyNameValid(std::string_view name) {
  if (name.empty() || !FieldConverts(name, kBodyNameUnits)) return false;
  if (name.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  const std::string lower = base::AsciiLower(name);
  return lower != ".svn" && lower != ".tavrel";
}

// Checks one body line and opens its item (kept in item).
HRESULT CheckBodyLine(SessionState& s, const DirectorySetCommand& c, std::string_view raw,
                      const std::vector<ListedItem>& earlier, ListedItem* item) {
  if (raw.size() > kBodyLineBytes) return kInvalid;
  std::string_view line = StripLineEnd(raw);
  const size_t t1 = line.find('\t');
  const size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos || line.find('\t', t2 + 1) != std::string_view::npos) return kInvalid;
  const std::string_view name = line.substr(0, t1);
  const std::string_view usn_text = line.substr(t1 + 1, t2 - t1 - 1);
  const std::string_view identity = line.substr(t2 + 1);
  auto usn = SignedUsnField(usn_text);
  if (!usn || !BodyNameValid(name) || !FieldConverts(identity, kBodyIdentityUnits)) return kInvalid;
  for (const ListedItem& e : earlier) {
    if (SameIgnoringCase(e.name, name)) return kInvalid;
  }
  const std::string rel = c.path == "." ? std::string(name) : c.path + "/" + std::string(name);
  std::string full;
  if (HRESULT hr = Resolve(*s.platform, s.root, rel, &full); hr != kOk) return hr;
  item->name = std::string(name);
  item->usn = *usn;
  item->identity = std::string(identity);
  if (HRESULT hr = OpenAttributes(full, &item->fd); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(*s.platform, item->fd.get(), s.root, &st); hr != kOk) return hr;
  if (!st.placeholder || !st.in_sync || st.modified != 0 || st.usn != item->usn || st.identity != item->identity) {
    return kChanged;
  }
  item->directory = st.directory;
  return kOk;
}

// The children of folder; each must be listed as prefix + its name. A
// missing listed folder (missing_ok) is passed over.
HRESULT CheckChildren(const std::string& folder, const std::string& prefix, bool root_level, bool missing_ok,
                      const std::set<std::string>& listed, size_t* matched) {
  if (uint32_t e = CheckLongPath(folder); e != 0) return HresultFromWin32(e);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return kOk;
    return FromErrno(errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return FromErrno(err);
  }
  HRESULT result = kOk;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = FromErrno(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (root_level) {
      const std::string lower = base::AsciiLower(name);
      if (lower == ".svn" || lower == ".tavrel") continue;
    }
    if (!listed.contains(prefix + std::string(name))) {
      result = kChanged;
      break;
    }
    (*matched)++;
  }
  ::closedir(d);
  return result;
}

HRESULT ListingProof(SessionState& s, const DirectorySetCommand& c, const std::string& full, int dir_fd,
                     const std::vector<ListedItem>& items, int64_t expected_usn) {
  std::set<std::string> listed;
  for (const ListedItem& e : items) listed.insert(e.name);
  const bool root_level = c.path == ".";
  size_t matched = 0;
  if (HRESULT hr = CheckChildren(full, "", root_level, false, listed, &matched); hr != kOk) return hr;
  for (const ListedItem& e : items) {
    if (!e.directory) continue;
    if (HRESULT hr = CheckChildren(full + "/" + e.name, e.name + "/", false, true, listed, &matched); hr != kOk) {
      return hr;
    }
  }
  if (matched != items.size()) return kChanged;
  for (const ListedItem& e : items) {
    if (!e.directory) continue;
    PlaceholderState st;
    if (HRESULT hr = ReadState(*s.platform, e.fd.get(), s.root, &st); hr != kOk) return hr;
    if (st.usn != e.usn) return kChanged;
  }
  PlaceholderState own;
  if (HRESULT hr = ReadState(*s.platform, dir_fd, s.root, &own); hr != kOk) return hr;
  if (own.usn != expected_usn) return kChanged;
  return kOk;
}

HRESULT DirectorySetExamined(SessionState& s, const DirectorySetCommand& c, const std::string& full, int dir_fd) {
  cf::Platform& p = *s.platform;
  if (!c.in_sync) return p.SetInSyncState(full, false, 0);
  std::vector<ListedItem> items;
  items.reserve(c.body.size());
  for (const std::string& raw : c.body) {
    ListedItem item;
    if (HRESULT hr = CheckBodyLine(s, c, raw, items, &item); hr != kOk) return hr;
    items.push_back(std::move(item));
  }
  int64_t expected = c.usn;
  for (int run = 0; run < 2; run++) {
    if (HRESULT hr = ListingProof(s, c, full, dir_fd, items, expected); hr != kOk) return hr;
    if (run == 1) break;
    if (HRESULT hr = p.SetInSyncState(full, true, expected); hr != kOk) return hr;
    PlaceholderState now;
    if (HRESULT hr = ReadState(p, dir_fd, s.root, &now); hr != kOk) return hr;
    expected = now.usn;
  }
  return kOk;
}

// ---- tree commands ----

struct TreeEntry {
  std::string_view path, previous_identity, new_identity;
  int64_t size = 0;
  bool directory = false;
  bool remove = false;
  const std::string* binding = nullptr;
  int64_t usn = 0;
};

HRESULT WriteTreeEntry(SessionState& s, const TreeEntry& t) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, t.path, &full); hr != kOk) return hr;
  if (t.size < 0 || t.new_identity.empty() || !IdentityTextFits(t.new_identity) ||
      !IdentityTextFits(t.previous_identity)) {
    return kInvalid;
  }
  // The fetch-list lock is released after the held open closes.
  std::unique_lock<std::mutex> fetch_lock;
  HeldOpen held;
  // A protected open, not one that shares nothing: a program that opens the
  // item meanwhile waits for this change instead of failing. Removing goes
  // through the platform's delete by handle, an unlink through the mount,
  // which is an open for delete alone: it breaks the handle without waiting.
  HRESULT hr = OpenProtectedByName(p, full, t.remove ? cf::kCfOpenFileFlagDeleteAccess : 0, &held);
  if (NotFound(hr)) {
    if (t.remove) return kOk;
    return CreateOne(p, s.root, full, std::string(t.new_identity), t.size, t.directory, false);
  }
  if (hr != kOk) return hr;
  uint32_t serial = 0;
  uint64_t index = 0;
  if (hr = Identify(held.fd(), &serial, &index); hr != kOk) return hr;
  fetch_lock = s.fetch_list.TryLock();
  if (!fetch_lock.owns_lock() || s.fetch_list.ContainsLocked(index)) return kFetchInFlightResult;
  PlaceholderState st;
  if (hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (t.binding && (st.binding != *t.binding || st.usn != t.usn || st.size != t.size)) return kChanged;
  // A folder is out of sync while anything below it changed: that says
  // nothing of the folder's own identity, which is still ours to move on
  // (left as it was, the tree file would name an identity the folder never
  // got, and the folder could never be shown in sync again).
  if (!st.placeholder || st.local || (!st.in_sync && !st.directory) || st.modified != 0 ||
      st.directory != t.directory || (st.identity != t.previous_identity && st.identity != t.new_identity)) {
    return cf::kS_FALSE;
  }
  struct stat info {};
  if (hr = Stat(held.fd(), &info); hr != kOk) return hr;
  if (!SingleLink(info)) return cf::kS_FALSE;
  if (!t.remove && st.identity == t.new_identity && (st.directory || st.size == t.size)) return kOk;
  if (st.on_disk != 0) return cf::kS_FALSE;
  // Broken since the reference: another program opened the item before it
  // could be held, and may have written.
  if (held.get()->Broken()) return kInUse;
  if (t.remove) {
    s.self_delete.Set(serial, index);
    hr = cf::DeleteByHandle(held.fd(), full);
    s.self_delete.Clear();
    return hr;
  }
  cf::PlaceholderUpdate u;
  u.identity = IdentityBytes(t.new_identity);
  if (!st.directory) u.size = t.size;
  // A folder out of sync keeps that state: its contents decide it.
  u.flags = st.in_sync ? cf::kCfUpdateFlagVerifyInSync | cf::kCfUpdateFlagMarkInSync : cf::kCfUpdateFlagNone;
  u.usn = st.usn;  // the path must still name the version read through the handle
  return p.UpdatePlaceholder(full, u);
}

HRESULT RetainCheck(SessionState& s, const RecoveryCommand& c, bool local) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  if (c.size < 0 || c.binding.empty() || c.binding.size() > kBindingChars || c.usn < 1) return kInvalid;
  if (local ? c.identity != kLocalMarker : !StartsWith(c.identity, kRemotePrefix)) return kInvalid;
  if (!IdentityTextFits(c.identity)) return kInvalid;
  HeldOpen held;
  if (HRESULT hr = OpenByName(p, full, cf::kAccessRead, 0, &held); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  bool same = st.placeholder && st.local == local && !st.directory && st.in_sync && st.modified == 0 &&
              c.size == st.size && c.size >= st.on_disk && st.usn == c.usn && st.binding == c.binding &&
              st.identity == c.identity;
  if (local) {
    same = same && !st.partial && st.on_disk == st.size;
  } else {
    same = same && st.on_disk > 0;
  }
  if (!same) return kChanged;
  struct stat info {};
  if (HRESULT hr = Stat(held.fd(), &info); hr != kOk) return hr;
  return info.st_nlink == 1 ? kOk : kDenied;
}

// ---- release ----

bool ReleasePrecheck(const PlaceholderState& st, const PrepareReleaseCommand& c) {
  const bool verified = c.kind == CommandKind::kPrepareReleaseVerified;
  constexpr uint32_t kOffline = 0x1000;
  if (!st.placeholder || !st.local || st.partial || !st.in_sync || (st.attributes & kOffline) != 0) return false;
  if (verified ? st.usn < c.usn : st.usn != c.usn) return false;
  return !verified || st.size == *c.size;
}

}  // namespace

HRESULT ConnectedCommands::StateSet(SessionState& s, const StateSetCommand& c) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  if (c.usn < 1) return kInvalid;
  bool read_only = false;
  {
    base::UniqueFd fd;
    if (HRESULT hr = OpenAttributes(full, &fd); hr != kOk) return hr;
    PlaceholderState st;
    if (HRESULT hr = ReadState(p, fd.get(), s.root, &st); hr != kOk) return hr;
    if (st.directory) return kInvalid;
    if (st.partial || st.usn != c.usn) return kChanged;
    struct stat info {};
    if (HRESULT hr = Stat(fd.get(), &info); hr != kOk) return hr;
    read_only = ReadOnly(info);
  }
  HeldOpen held;
  bool protected_open = true;
  HRESULT hr = p.OpenFileWithOplock(full, cf::kCfOpenFileFlagExclusive | cf::kCfOpenFileFlagWriteAccess, held.out());
  if (hr == kOk) {
    if (!cf::ReferenceProtectedHandle(held.get())) return kChanged;
  } else if (hr == kDenied && read_only) {
    // A read-only file refuses the write open: it is held without sharing
    // instead, which keeps every other open out.
    protected_open = false;
    if (hr = OpenByName(p, full, cf::kAccessRead, 0, &held); hr != kOk) return hr;
  } else {
    return hr;
  }
  hr = StateSetOnHandle(s, full, c, held, protected_open);
  if (protected_open) held.get()->Release();
  return hr;
}

HRESULT ConnectedCommands::StreamSet(SessionState& s, const StreamSetCommand& c) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  if (c.size < 0 || c.usn < 1 || c.identity.empty() || !IdentityTextFits(c.identity)) return kInvalid;
  HeldOpen held;
  if (HRESULT hr = OpenByName(p, full, cf::kAccessRead, 0, &held); hr != kOk) return hr;
  if (HRESULT hr = CheckBoundItem(p, held.fd(), s.root, c.binding, nullptr); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (!st.placeholder || st.directory || st.local || st.on_disk != 0 || st.modified != 0 || st.size != c.size ||
      st.identity != c.identity || st.usn != c.usn) {
    return kChanged;
  }
  // Nothing can change the item while it is held without sharing; the
  // change number still guards the marking, which goes by path.
  return p.SetInSyncState(full, true, st.usn);
}

HRESULT ConnectedCommands::DirectorySet(SessionState& s, const DirectorySetCommand& c) {
  cf::Platform& p = *s.platform;
  if (c.usn < 1 || c.body.size() > kDirectorySetMaxBody || (!c.in_sync && !c.body.empty())) return kInvalid;
  std::string full;
  if (c.path == ".") {
    if (HRESULT hr = SyncRootInfoByPath(p, s.root); hr != kOk) return hr;
    full = s.root;
  } else if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) {
    return hr;
  }
  HeldOpen held;
  if (HRESULT hr = OpenByName(p, full, cf::kAccessRead, cf::kFileShareRead, &held); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (!st.directory || st.usn != c.usn || st.identity != c.identity) return kChanged;
  // Examined from here on: a failure leaves the folder not in sync.
  HRESULT hr = DirectorySetExamined(s, c, full, held.fd());
  // The failure is the answer, whatever the unmarking answers.
  if (hr != kOk) p.SetInSyncState(full, false, 0);
  return hr;
}

HRESULT ConnectedCommands::TreeSet(SessionState& s, const TreeSetCommand& c) {
  TreeEntry t;
  t.path = c.path;
  t.previous_identity = c.previous_identity;
  t.new_identity = c.new_identity;
  t.size = c.size;
  t.directory = c.directory;
  t.remove = c.remove;
  return WriteTreeEntry(s, t);
}

HRESULT ConnectedCommands::Recovery(SessionState& s, const RecoveryCommand& c) {
  if (c.kind == CommandKind::kRecoveryRetain) return RetainCheck(s, c, false);
  if (c.kind == CommandKind::kRecoveryRetainLocal) return RetainCheck(s, c, true);
  if (c.binding.empty() || c.binding.size() > kBindingChars || c.usn < 1) return kInvalid;
  TreeEntry t;
  t.path = c.path;
  t.previous_identity = c.identity;
  t.new_identity = c.identity;
  t.size = c.size;
  t.remove = true;
  t.binding = &c.binding;
  t.usn = c.usn;
  return WriteTreeEntry(s, t);
}

HRESULT ConnectedCommands::TreeMove(SessionState& s, const TreeMoveCommand& c) {
  cf::Platform& p = *s.platform;
  std::string source, destination;
  if (HRESULT hr = Resolve(p, s.root, c.source, &source); hr != kOk) return hr;
  if (HRESULT hr = Resolve(p, s.root, c.destination, &destination); hr != kOk) return hr;
  if (SameIgnoringCase(source, destination)) return kInvalid;
  HeldOpen held;
  if (HRESULT hr =
          OpenByName(p, source, cf::kAccessRead | cf::kAccessDelete, cf::kFileShareRead | cf::kFileShareDelete, &held);
      hr != kOk) {
    return hr;
  }
  struct stat info {};
  if (HRESULT hr = CheckBoundItem(p, held.fd(), s.root, c.binding, &info); hr != kOk) return hr;
  if (!S_ISDIR(info.st_mode)) return kDenied;
  uint32_t serial = 0;
  uint64_t index = 0;
  if (HRESULT hr = Identify(held.fd(), &serial, &index); hr != kOk) return hr;
  s.self_move.Set(serial, index);
  HRESULT hr = cf::RenameByHandle(held.fd(), source, destination);
  s.self_move.Clear();
  return hr;
}

HRESULT ConnectedCommands::TreeIdentity(SessionState& s, const TreeIdentityCommand& c) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  for (std::string_view id : {std::string_view(c.old_identity), std::string_view(c.new_identity)}) {
    if (!StartsWith(id, kRemotePrefix) || !IdentityTextFits(id)) return kInvalid;
  }
  HeldOpen held;
  if (HRESULT hr = OpenByName(p, full, cf::kAccessRead, 0, &held); hr != kOk) return hr;
  if (HRESULT hr = CheckBoundItem(p, held.fd(), s.root, c.binding, nullptr); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (!st.placeholder || st.local || (st.identity != c.old_identity && st.identity != c.new_identity)) return kDenied;
  if (!st.directory && (st.on_disk != 0 || st.modified != 0 || !st.in_sync)) return kDenied;
  if (st.identity == c.new_identity) return kOk;
  cf::PlaceholderUpdate u;
  u.identity = IdentityBytes(c.new_identity);
  u.flags = st.directory ? cf::kCfUpdateFlagNone : cf::kCfUpdateFlagVerifyInSync | cf::kCfUpdateFlagMarkInSync;
  u.usn = st.usn;  // the path must still name the version read through the handle
  return p.UpdatePlaceholder(full, u);
}

HRESULT ConnectedCommands::PrepareRelease(SessionState& s, const PrepareReleaseCommand& c) {
  cf::Platform& p = *s.platform;
  const bool verified = c.kind == CommandKind::kPrepareReleaseVerified;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  if (c.usn < 1) return kInvalid;
  if (c.kind != CommandKind::kPrepareRelease &&
      (!c.binding || c.binding->empty() || c.binding->size() > kBindingChars)) {
    return kInvalid;
  }
  if (verified && (!c.size || *c.size < 0 || !c.sha256 || c.sha256->size() != kDigestChars)) return kInvalid;
  {
    PlaceholderState st;
    if (HRESULT hr = StateAtRelative(p, s.root, c.path, &st); hr != kOk) return hr;
    if (!ReleasePrecheck(st, c)) return kChanged;
  }
  HeldOpen held;
  if (HRESULT hr = OpenByName(p, full, cf::kAccessRead, 0, &held); hr != kOk) return hr;
  PlaceholderState st;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &st); hr != kOk) return hr;
  if (st.directory) return kInvalid;
  if (!ReleasePrecheck(st, c)) return kChanged;
  struct stat before {};
  if (HRESULT hr = Stat(held.fd(), &before); hr != kOk) return hr;
  if (before.st_nlink != 1) return kDenied;
  if (c.binding && st.binding != *c.binding) return kChanged;
  uint32_t serial_before = 0;
  uint64_t index_before = 0;
  if (HRESULT hr = Identify(held.fd(), &serial_before, &index_before); hr != kOk) return hr;
  if (verified) {
    if (HRESULT hr = ContentCheck(held.fd(), *c.size, *c.sha256); hr != kOk) return hr;
    PlaceholderState third;
    if (HRESULT hr = ReadState(p, held.fd(), s.root, &third); hr != kOk) return hr;
    if (third.directory) return kInvalid;
    if (!ReleasePrecheck(third, c)) return kChanged;
  }
  if (HRESULT hr = p.RevertPlaceholder(full); hr != kOk) return hr;
  PlaceholderState after;
  if (HRESULT hr = ReadState(p, held.fd(), s.root, &after); hr != kOk) return hr;
  struct stat now {};
  if (HRESULT hr = Stat(held.fd(), &now); hr != kOk) return hr;
  uint32_t serial_now = 0;
  uint64_t index_now = 0;
  if (HRESULT hr = Identify(held.fd(), &serial_now, &index_now); hr != kOk) return hr;
  if ((after.attributes & kFileAttributeReparsePoint) != 0 || serial_now != serial_before ||
      index_now != index_before || now.st_size != before.st_size || ReadOnly(now) != ReadOnly(before)) {
    return cf::kE_FAIL;
  }
  return kOk;
}

HRESULT ConnectedCommands::RestoreRelease(SessionState& s, const RestoreReleaseCommand& c) {
  cf::Platform& p = *s.platform;
  std::string full;
  if (HRESULT hr = Resolve(p, s.root, c.path, &full); hr != kOk) return hr;
  if (c.size < 0 || !FitsUnits(c.path, kRestoreUnits)) return kInvalid;
  if (c.identity && (c.identity->empty() || !FitsUnits(*c.identity, kRestoreUnits))) return kInvalid;
  std::string identity = c.identity ? *c.identity : c.path;
  for (char& ch : identity) {
    if (ch == '\\') ch = '/';
  }
  return CreateOne(p, s.root, full, identity, c.size, false, true);
}

HRESULT ConnectedCommands::Revert(SessionState& s, const RevertCommand& c) {
  cf::Platform& p = *s.platform;
  HRESULT hr = kOk;
  if (!FieldConverts(c.path, kFieldPathUnits)) {
    hr = kInvalid;
  } else if (uint32_t e = CheckLongPath(c.path); e != 0) {
    hr = HresultFromWin32(e);
  } else {
    std::unique_ptr<cf::ProtectedHandle> h;
    hr = p.OpenFileWithOplock(c.path, cf::kCfOpenFileFlagWriteAccess, &h);
    if (hr == kOk) {
      hr = p.RevertPlaceholder(c.path);
      h->Close();  // the revert's result is the answer
    }
  }
  if (s.trace) {
    const std::string line = TraceLine("revert", hr);
    base::IgnoreError(base::WriteAll(2, line, "standard error"), "a trace line that cannot be written is lost");
  }
  return hr;
}

}  // namespace tavrel::cfapi
