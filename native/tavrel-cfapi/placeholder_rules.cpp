/*
 * Turns a root and a relative path into a full path, opens the item without following a final
 * link, and builds a PlaceholderState from the open descriptor and the platform's answers. Single
 * and batched readings share ReadStateWith, which first settles that the item belongs to the given
 * root and then matches the placeholder answer against the descriptor's inode. ReadState asks the
 * platform for one item, while ReadStates feeds the same code from one batched answer. Nothing is
 * kept between calls, so a state is only as fresh as its reading. ContentCheck stands apart and
 * needs a descriptor that is open for reading.
 */
#include "native/tavrel-cfapi/placeholder_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr size_t kIdentityTextLimit = 2047;  // bytes of UTF-8
// A stored identity above this limit fails the whole reading; one above kConvertibleIdentityLimit
// but within this limit only leaves the reading without identity text.
constexpr size_t kStoredIdentityLimit = 4096;
constexpr size_t kConvertibleIdentityLimit = 1024;
constexpr size_t kFullPathLimit = 1024;
constexpr size_t kContentPiece = 65536;

// An errno of 0 becomes EIO, so a failure path cannot hand back a success code.
HRESULT FromErrno(int err) { return cf::HresultFromErrno(err == 0 ? EIO : err); }

HRESULT FromError(const base::Error& e) { return FromErrno(base::ErrnoOf(e)); }

void PushUnit(std::string& out, uint32_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>((u >> 8) & 0xFF));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string IdentityBytes(std::string_view utf8) {
  std::string out;
  // Each UTF-8 byte yields at most two bytes of UTF-16, and the extra two hold the terminator, so
  // the string does not grow again for valid input.
  out.reserve(utf8.size() * 2 + 2);
  while (!utf8.empty()) {
    base::DecodedRune d = base::DecodeRune(utf8);
    char32_t r = d.rune;
    // A rune beyond 16 bits becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
    // bits give 0xD83D and lower ten bits 0xDE00, stored as the bytes 3D D8 00 DE.
    if (r >= 0x10000) {
      r -= 0x10000;
      PushUnit(out, 0xD800 + (static_cast<uint32_t>(r) >> 10));
      PushUnit(out, 0xDC00 + (static_cast<uint32_t>(r) & 0x3FF));
    } else {
      PushUnit(out, static_cast<uint32_t>(r));
    }
    utf8.remove_prefix(d.size);
  }
  PushUnit(out, 0);
  return out;
}

std::optional<std::string> IdentityText(std::string_view stored, bool* ok) {
  *ok = true;
  const size_t n = stored.size();
  // A stored form that is not text at all is no error: ok stays true, and ReadStateWith goes on
  // with an empty identity.
  if (n < 2 || n > kConvertibleIdentityLimit || n % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(stored[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(stored[2 * i + 1])) << 8);
  };
  const size_t units = n / 2;
  if (unit(units - 1) != 0) return std::nullopt;
  // The loops stop before the last unit, which is the terminator; an earlier zero would make the
  // text end in two different places depending on the reader.
  for (size_t i = 0; i + 1 < units; i++) {
    if (unit(i) == 0) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i + 1 < units; i++) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last text unit has only the terminator after it, so it gets 0 as
      // its partner and fails the range test below.
      uint32_t lo = i + 2 < units ? unit(i + 1) : 0;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        *ok = false;
        return std::nullopt;
      }
      base::AppendRune(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
      i++;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      *ok = false;
      return std::nullopt;
    } else {
      base::AppendRune(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

HRESULT CheckRelativePath(std::string_view rel) {
  if (rel.empty()) return cf::kE_INVALIDARG;
  const char first = rel[0];
  if (first == '\t' || first == '/' || first == ':' || first == '\\') return cf::kE_INVALIDARG;
  if (rel.find_first_of(":\t\r\n") != std::string_view::npos) return cf::kE_INVALIDARG;
  size_t at = 0;
  // The bound includes rel.size() so that a trailing separator is seen: for "docs/" the second
  // round starts at 5, finds an empty part and refuses it. For "docs" the next start is 5, past
  // the size of 4, and the loop ends.
  while (at <= rel.size()) {
    size_t end = at;
    while (end < rel.size() && !IsSeparator(rel[end])) end++;
    std::string_view part = rel.substr(at, end - at);
    // An empty part is two separators in a row or one at the end; a part
    // ending in a dot or a blank takes in "." and "..".
    if (part.empty() || part.back() == '.' || part.back() == ' ') return cf::kE_INVALIDARG;
    // Whole components are compared after lowering ASCII letters, so ".SVN" is refused in any
    // position while ".svnx" passes.
    if (std::string lower = base::AsciiLower(part); lower == ".svn" || lower == ".tavrel") return cf::kE_INVALIDARG;
    at = end + 1;
  }
  return cf::kS_OK;
}

HRESULT Resolve(cf::Platform& platform, const std::string& root, std::string_view rel, std::string* full) {
  // The root is checked before rel, so a root that fails decides the result even when the path is
  // malformed too.
  if (HRESULT hr = SyncRootInfoByPath(platform, root); hr != cf::kS_OK) return hr;
  return ResolveBelowCheckedRoot(root, rel, full);
}

HRESULT ResolveBelowCheckedRoot(const std::string& root, std::string_view rel, std::string* full) {
  if (HRESULT hr = CheckRelativePath(rel); hr != cf::kS_OK) return hr;
  std::string joined = root;
  // The root "/" already ends in its separator; adding another would give "//name".
  if (joined != "/") joined += '/';
  joined += rel;
  if (!FitsUnits(joined, kFullPathLimit)) return cf::kE_INVALIDARG;
  *full = std::move(joined);
  return cf::kS_OK;
}

HRESULT OpenAttributes(const std::string& path, base::UniqueFd* out) {
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  // With O_PATH, O_NOFOLLOW does not fail on a final link but opens the link itself, which is why
  // ReadStateWith still has to look for links. The descriptor serves fstat but cannot be read
  // from.
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FromErrno(errno);
  *out = std::move(fd);
  return cf::kS_OK;
}

namespace {

// What the ownership check compares of the root folder: its volume's
// serial and its index, or the failure of reading them.
struct RootFacts {
  HRESULT result = cf::kS_OK;
  uint32_t serial = 0;
  uint64_t index = 0;
  dev_t device = 0;
};

RootFacts FactsOfRoot(const std::string& root) {
  RootFacts out;
  base::UniqueFd root_fd;
  // The failure is kept in the result instead of being reported at once, because OwnershipOf ranks
  // it behind failures of the item itself.
  if (out.result = OpenAttributes(root, &root_fd); out.result != cf::kS_OK) return out;
  auto root_serial = winlayer::VolumeSerialFd(root_fd.get(), root);
  if (!root_serial) {
    out.result = FromError(root_serial.error());
    return out;
  }
  struct stat st {};
  if (::fstat(root_fd.get(), &st) != 0) {
    out.result = FromErrno(errno);
    return out;
  }
  out.serial = *root_serial;
  out.index = static_cast<uint64_t>(st.st_ino);
  out.device = st.st_dev;
  return out;
}

// ItemOwnership once the platform has answered for the item's root; the
// item's volume serial is kept in item_serial.
HRESULT OwnershipOf(int fd, const RootFacts& root, HRESULT answered, const cf::SyncRootInfo& info,
                    uint32_t* item_serial) {
  if (answered != cf::kS_OK) return answered;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  // One file system has one serial: only an item on another one (a mount
  // inside the root) asks its own, each asking a round trip of the filter.
  uint32_t serial = root.serial;
  // When the root's facts are missing there is no device to compare with, so the item's serial is
  // asked for then too.
  if (root.result != cf::kS_OK || st.st_dev != root.device) {
    auto own = winlayer::VolumeSerialFd(fd, "item");
    if (!own) return FromError(own.error());
    // The item's own failure was returned just above, so the root's failure is reported only when
    // the item could be read.
    if (root.result != cf::kS_OK) return root.result;
    serial = *own;
  }
  // Both halves must match: the volume serial, and the inode of the folder given as root against
  // the index of the root the platform names for this item. A folder inside the root therefore
  // does not pass as the root.
  if (serial != root.serial || root.index != info.sync_root_file_index) return cf::kE_ACCESSDENIED;
  *item_serial = serial;
  return cf::kS_OK;
}

// ReadState with the platform's two answers for the item given by
// root_of (its root) and info_at (its placeholder at its current path).
template <typename RootOf, typename InfoAt>
HRESULT ReadStateWith(int fd, const RootFacts& root, PlaceholderState* out, RootOf root_of, InfoAt info_at) {
  uint32_t serial = 0;
  {
    cf::SyncRootInfo info;
    const HRESULT answered = root_of(&info);
    if (HRESULT hr = OwnershipOf(fd, root, answered, info, &serial); hr != cf::kS_OK) return hr;
  }
  PlaceholderState s;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  const bool link = S_ISLNK(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  // A directory reports 0 instead of its st_size, which on Linux describes the directory's own
  // storage.
  s.size = s.directory ? 0 : static_cast<int64_t>(st.st_size);
  s.attributes = s.directory ? kFileAttributeDirectory : kFileAttributeNormal;
  if (link) {
    s.attributes |= kFileAttributeReparsePoint;
    s.reparse_tag = kReparseTagSymlink;
  }
  // The file binding: the volume's serial read above and the index.
  s.binding = std::to_string(serial) + ":" + std::to_string(st.st_ino);

  std::string path;
  // The path is taken from the descriptor and not from the caller, so an item renamed since its
  // open is looked up under its current name.
  if (HRESULT hr = cf::GetFinalPathName(fd, &path); hr != cf::kS_OK) return hr;
  cf::PlaceholderInfo info;
  HRESULT hr = info_at(path, &info);
  // Not being a cloud file is a valid answer here; the index, kept bits, pin state and usn of info
  // are still used for such an item.
  const bool plain = hr == HresultFromWin32(cf::kErrorNotACloudFile);
  if (hr != cf::kS_OK && !plain) return hr;
  // The platform looked the path up again: it must still name this item.
  if (info.file_index != static_cast<uint64_t>(st.st_ino)) return HresultFromWin32(cf::kErrorGenFailure);
  // The bits the filter keeps for the item, as the item's word shows them.
  s.attributes |= info.kept_attributes & cf::kFileAttributesKept;
  if (info.pin_state == cf::kCfPinStatePinned) s.attributes |= cf::kFileAttributePinned;
  if (info.pin_state == cf::kCfPinStateUnpinned) s.attributes |= cf::kFileAttributeUnpinned;
  // The normal attribute stands only alone: 0x80 with a pinned bit added loses the 0x80, while a
  // bare 0x80 stays.
  if (s.attributes != kFileAttributeNormal) s.attributes &= ~kFileAttributeNormal;
  if (plain) {
    if (link) return cf::kE_ACCESSDENIED;
  } else {
    s.placeholder = true;
    s.attributes |= kFileAttributeReparsePoint;
    s.reparse_tag = kReparseTagCloud;
    s.on_disk = info.on_disk_data_size;
    s.in_sync = info.in_sync;
    // This bit also makes the file partial further down, so a file not in the "full" state counts
    // as partial even when its size is 0 and the on-disk comparison cannot tell.
    if (!s.directory && info.state != "full") s.attributes |= kFileAttributeRecallOnDataAccess;
    if (!s.directory && s.on_disk < s.size) s.partial = true;
    const std::string& stored = info.identity;
    if (stored.size() > kStoredIdentityLimit) return cf::kE_FAIL;
    // The marker is compared in its stored form, terminator included, so an identity that merely
    // begins with it is not taken as local.
    if (stored == IdentityBytes(kLocalMarker)) {
      s.local = true;
      s.identity = std::string(kLocalMarker);
    } else {
      bool ok = true;
      auto text = IdentityText(stored, &ok);
      // A broken surrogate fails the reading, whereas a form without text leaves the identity
      // empty.
      if (!ok) return cf::kE_FAIL;
      if (text && text->size() <= kIdentityTextLimit) s.identity = std::move(*text);
    }
  }
  if (!s.directory && (s.attributes & (kFileAttributeRecallOnOpen | kFileAttributeRecallOnDataAccess)) != 0) {
    s.partial = true;
  }
  // Callers use the usn to notice later changes to the item, so a reading without one is refused.
  if (info.usn == 0) return cf::kE_FAIL;
  s.usn = info.usn;
  *out = std::move(s);
  return cf::kS_OK;
}

}  // namespace

HRESULT ItemOwnership(cf::Platform& platform, int fd, const std::string& root) {
  cf::SyncRootInfo info;
  const HRESULT answered = platform.GetSyncRootInfoByHandle(fd, &info);
  // Returning here spares the reads of the root folder when the platform has already failed for
  // the item.
  if (answered != cf::kS_OK) return answered;
  uint32_t serial = 0;
  return OwnershipOf(fd, FactsOfRoot(root), answered, info, &serial);
}

HRESULT ReadState(cf::Platform& platform, int fd, const std::string& root, PlaceholderState* out) {
  return ReadStateWith(
      fd, FactsOfRoot(root), out, [&](cf::SyncRootInfo* info) { return platform.GetSyncRootInfoByHandle(fd, info); },
      [&](const std::string& path, cf::PlaceholderInfo* info) { return platform.GetPlaceholderInfo(path, info); });
}

void ReadStates(cf::Platform& platform, const std::vector<int>& fds, const std::string& root,
                std::vector<HRESULT>* results, std::vector<PlaceholderState>* out) {
  std::vector<cf::ItemReading> readings;
  const HRESULT asked = platform.GetItemReadings(fds, &readings);
  // A failed request gives every item the same failure with a default state; after a successful
  // one, each slot is overwritten by its own result.
  results->assign(fds.size(), asked);
  out->assign(fds.size(), PlaceholderState{});
  if (asked != cf::kS_OK) return;
  // The root is the same folder for every item: its facts are read once.
  const RootFacts facts = FactsOfRoot(root);
  for (size_t i = 0; i < fds.size(); i++) {
    // Readings are matched to descriptors by position, so the platform's answer has to be in the
    // order of fds.
    const cf::ItemReading& r = readings[i];
    (*results)[i] = ReadStateWith(
        fds[i], facts, &(*out)[i],
        [&](cf::SyncRootInfo* info) {
          *info = r.root;
          return r.root_result;
        },
        [&](const std::string&, cf::PlaceholderInfo* info) {
          *info = r.info;
          return r.info_result;
        });
  }
}

HRESULT StateAtRelative(cf::Platform& platform, const std::string& root, std::string_view rel, PlaceholderState* out) {
  std::string full;
  if (HRESULT hr = Resolve(platform, root, rel, &full); hr != cf::kS_OK) return hr;
  base::UniqueFd fd;
  if (HRESULT hr = OpenAttributes(full, &fd); hr != cf::kS_OK) return hr;
  // The state is read into a local first, so a directory or a failure leaves the caller's out
  // untouched.
  PlaceholderState s;
  if (HRESULT hr = ReadState(platform, fd.get(), root, &s); hr != cf::kS_OK) return hr;
  if (s.directory) return cf::kE_INVALIDARG;
  *out = std::move(s);
  return cf::kS_OK;
}

HRESULT ContentCheck(int fd, int64_t size, std::string_view expected) {
  if (size < 0 || expected.size() != 64) return cf::kE_INVALIDARG;
  for (char c : expected) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return cf::kE_INVALIDARG;
  }
  // Hashing starts at 0 wherever the offset stands, so one descriptor can be checked repeatedly.
  // The call leaves the offset moved.
  if (::lseek(fd, 0, SEEK_SET) < 0) return FromErrno(errno);
  base::Sha256Stream hash;
  std::string buf(kContentPiece, '\0');
  int64_t left = size;
  while (left > 0) {
    // The piece is capped by what is left, so the hash never takes in bytes beyond size: 200000
    // bytes take three full pieces of 65536 and one of 3392 when no read comes up short.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kContentPiece)));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // The file ended before size bytes were read.
    if (n == 0) return cf::kE_FAIL;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  // One more byte is asked for, because a longer file whose first size bytes match would otherwise
  // pass.
  char extra;
  for (;;) {
    ssize_t n = ::read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n > 0) return cf::kE_FAIL;
    break;
  }
  return hash.HexDigest() == expected ? cf::kS_OK : cf::kE_FAIL;
}

}  // namespace tavrel::cfapi
