// decoration.cpp: desktop.ini, the attributes and the notifications of a
// decorated folder, and their removal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/win32_errors.hpp"
#include "internal/winlayer/folder_custom_icon.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/win32_codes.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::folderdecor {

namespace {

namespace fs = std::filesystem;
namespace cf = winlayer::cloudfiles;

// Set on desktop.ini itself, and taken off again before the file is replaced or removed. The
// folder gets the read-only bit instead.
constexpr uint32_t kHiddenSystem = cf::kFileAttributeHidden | cf::kFileAttributeSystem;
// A desktop.ini of ours is a few kilobytes; a longer one is nobody's icon
// setting of ours and is never read whole.
constexpr size_t kMaxDesktopIni = 1 << 20;

// The ownership mark as it stands inside the file: UTF-16 little-endian,
// without the byte-order mark.
std::string ownershipMark() {
  // The line end belongs to the mark, so a longer line that merely begins with the same text does
  // not count as ours.
  std::string line = detail::encodeUTF16LE(std::string(kInfoTipLine) + "\r\n");
  return line.substr(2);
}

// What stands at <folder>/desktop.ini.
struct iniFile {
  bool present = false;
  bool placeholder = false;  // never read, so that nothing is fetched
  // Set when the file has more than kMaxDesktopIni bytes; ours() then turns it down even if the
  // mark is in the part that was read.
  bool oversized = false;
  std::string bytes;
};

// The invalid state is compared as a whole value before the flag is tested, so a failed query is
// not read as a set of flags. Without a socket path the answer is false and the file is read
// normally.
bool isPlaceholder(const std::string& path) {
  const fs::path socket = cf::DefaultSocketPath();
  if (socket.empty()) return false;
  cf::Platform platform(socket);
  const uint32_t state = platform.GetPlaceholderState(path);
  return state != cf::kCfPlaceholderStateInvalid && (state & cf::kCfPlaceholderStatePlaceholder) != 0;
}

// A missing file is a normal result with present left false; other lstat errors fail. Because
// lstat does not follow links, a symlink is refused as not regular, whatever it points to.
base::Result<iniFile> readIni(const std::string& path) {
  iniFile ini;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ini;
    return base::Fail(base::ErrnoError("inspect folder decoration", path, errno));
  }
  ini.present = true;
  if (!S_ISREG(st.st_mode)) return base::Fail("folder decoration is not a regular file");
  // This has to come before the read below, which could otherwise make the filter fetch the
  // content.
  if (isPlaceholder(path)) {
    ini.placeholder = true;
    return ini;
  }
  // One byte beyond the limit is asked for, so a file of exactly 1048576 bytes is accepted and one
  // of 1048577 shows up as oversized.
  ini.bytes = TAVREL_TRY(base::ReadFilePrefix(path, kMaxDesktopIni + 1, base::FileLinks::kRefuse));
  ini.oversized = ini.bytes.size() > kMaxDesktopIni;
  return ini;
}

// The mark may stand anywhere in the bytes, so a file of ours with lines added to it still counts.
bool ours(const iniFile& ini) {
  return !ini.placeholder && !ini.oversized && ini.bytes.find(ownershipMark()) != std::string::npos;
}

base::Status setAttributeBits(const std::string& path, uint32_t bits) {
  return detail::setFileAttributes(path, [bits](uint32_t word) { return word | bits; });
}
base::Status clearAttributeBits(const std::string& path, uint32_t bits) {
  return detail::setFileAttributes(path, [bits](uint32_t word) { return word & ~bits; });
}

// Low byte first: 0x20AC is written as AC 20.
void appendUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xff));
  out.push_back(static_cast<char>((unit >> 8) & 0xff));
}

}  // namespace

namespace detail {

// Decodes one UTF-8 sequence per round and writes it as one or two code units after the byte-order
// mark. Empty text gives just the mark, FF FE.
std::string encodeUTF16LE(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      // A sequence cut off by the end of the text gives U+FFFD for its lead byte alone; the bytes
      // after it are decoded afresh.
      if (i + len > text.size()) {
        len = 1;
      } else {
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        cp = b & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
          const auto c = static_cast<unsigned char>(text[i + k]);
          if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            // Only the bytes before the offending one are consumed, so that one starts the next
            // round: E2 82 41 becomes U+FFFD followed by "A".
            len = k;
            break;
          }
          cp = (cp << 6) | (c & 0x3F);
        }
      }
    }
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper part 0x3D and lower part 0x200 give the pair D83D DE00.
      cp -= 0x10000;
      appendUnit(out, 0xD800 + (cp >> 10));
      appendUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendUnit(out, cp);
    }
    i += len;
  }
  return out;
}

bool isVolumeRoot(const std::string& path) {
  const fs::path clean(base::CleanPath(path));
  // A root is its own parent. The path is cleaned first so that spellings such as "//." are
  // recognised too.
  return clean.parent_path() == clean;
}

base::Status setFileAttributes(const std::string& path, const std::function<uint32_t(uint32_t)>& change) {
  // The word lives in the cloud-files filter: without its service no root
  // is served, so the path lies outside every root.
  const fs::path socket = cf::DefaultSocketPath();
  if (socket.empty()) return base::Ok();
  cf::Platform platform(socket);
  cf::FileBasicInfo info;
  const cf::HRESULT hr = platform.GetFileBasicInfo(path, &info);
  // Both results mean that no attribute word can be reached for this path, which counts as
  // success: decoration also has to work in ordinary folders.
  if (hr == cf::HresultFromWin32(winlayer::win32::kErrorCloudFileNotUnderSyncRoot) ||
      hr == cf::HresultFromWin32(winlayer::win32::kErrorCloudFileProviderNotRunning)) {
    return base::Ok();
  }
  // The low 16 bits of the HRESULT carry the Win32 code that is turned into an errno.
  if (hr != cf::kS_OK) return base::Fail(base::ErrnoError("read attributes", path, cf::ErrnoFromWin32(hr & 0xFFFF)));
  uint32_t word = change(info.file_attributes);
  if (word == info.file_attributes) return base::Ok();
  // A word of 0 would leave every bit as it is: "normal" clears them.
  if (word == 0) word = cf::kFileAttributeNormal;
  if (const cf::HRESULT set = platform.SetFileBasicInfo(path, {.file_attributes = word}); set != cf::kS_OK) {
    return base::Fail(base::ErrnoError("write attributes", path, cf::ErrnoFromWin32(set & 0xFFFF)));
  }
  return base::Ok();
}

void notifyShellFolderChanged(const std::string& folder) {
  base::IgnoreError(winlayer::ShellNotifier().Notify(winlayer::kShcneUpdateDir, winlayer::kShcnfPathW, folder),
                    "a view that is not refreshed only shows the old icon");
}

}  // namespace detail

// The kInfoTipLine and its line end are what ownershipMark looks for. Without them
// MarkManagedFolder would refuse to replace its own file when the icon changes.
std::string DesktopIniContent(std::string_view icon) {
  return detail::encodeUTF16LE("[.ShellClassInfo]\r\nIconResource=" + std::string(icon) + ",0\r\n" +
                               std::string(kInfoTipLine) + "\r\n");
}

// The existing file is judged before anything is changed, so a refusal leaves the folder as it
// was. Repeating the call with the same icon skips the write and the notification but still
// restores attributes and the custom icon.
base::Status MarkManagedFolder(const std::string& folder, const std::string& icon) {
  if (!base::IsAbsPath(folder) || !base::IsAbsPath(icon)) return base::Fail("managed folder icon needs absolute paths");
  if (detail::isVolumeRoot(folder)) return base::Fail("refusing to customise a volume root");
  const std::string content = DesktopIniContent(icon);
  const std::string path = (fs::path(folder) / kDesktopIni).string();
  const iniFile ini = TAVREL_TRY(readIni(path));
  const bool unchanged = ini.present && !ini.placeholder && ini.bytes == content;
  if (!unchanged) {
    // Only a file of ours is ever replaced: any other may be the user's
    // own or a versioned file.
    if (ini.present && !ours(ini)) return base::Fail(std::string(kForeignDecoration));
    if (ini.present) TAVREL_TRY(clearAttributeBits(path, kHiddenSystem));
    // The temporary name ends in ".tmp", which no folder's scanner
    // publishes.
    base::AtomicWriteOptions opts;
    opts.mode = 0644;
    opts.temp_suffix = ".tmp";
    TAVREL_TRY(base::WriteFileAtomic(path, content, opts));
  }
  // Every call sets the attributes, so that a decoration interrupted after
  // the write is completed.
  TAVREL_TRY(setAttributeBits(path, kHiddenSystem));
  // The Windows shell looks at desktop.ini only in folders marked read-only or system; on a folder
  // the bit does not stop files from being written.
  TAVREL_TRY(setAttributeBits(folder, cf::kFileAttributeReadonly));
  winlayer::SetFolderCustomIcon(folder, icon);
  if (!unchanged) detail::notifyShellFolderChanged(folder);
  return base::Ok();
}

base::Status UnmarkManagedFolder(const std::string& folder) {
  if (!base::IsAbsPath(folder)) return base::Fail("managed folder icon needs an absolute path");
  if (detail::isVolumeRoot(folder)) return base::Fail("refusing to modify a volume root");
  const std::string path = (fs::path(folder) / kDesktopIni).string();
  const iniFile ini = TAVREL_TRY(readIni(path));
  if (ini.present) {
    // A foreign file ends the removal successfully and early: the folder's read-only bit and
    // custom icon may belong to that file's owner, so they stay.
    if (!ours(ini)) return base::Ok();
    TAVREL_TRY(clearAttributeBits(path, kHiddenSystem));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove folder decoration", path, errno));
    }
  }
  // This part runs even when desktop.ini is already gone, so a removal interrupted after the
  // unlink is finished by the next call. A folder that no longer exists is no error either.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    TAVREL_TRY(clearAttributeBits(folder, cf::kFileAttributeReadonly));
  } else if (errno != ENOENT) {
    return base::Fail(base::ErrnoError("inspect decorated folder", folder, errno));
  }
  winlayer::ClearFolderCustomIcon(folder);
  detail::notifyShellFolderChanged(folder);
  return base::Ok();
}

}  // namespace tavrel::folderdecor
