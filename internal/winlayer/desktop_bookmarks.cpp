/*
 * Adds or removes one line in a GTK bookmarks file. Both entry points first build the exact line
 * from root and name, then hand a callback to a shared edit routine. That routine resolves a link,
 * locks the folder, reads the file and replaces it only when the callback returns different bytes.
 * The callback works on bytes read under the lock, so the lock must be held from the read to the
 * write.
 */
#include "internal/winlayer/desktop_bookmarks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::winlayer {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// GTK keeps its bookmarks small; a larger file is not one we should rewrite.
constexpr size_t kMaxBookmarksBytes = 4u << 20;

// Works on ASCII ranges, so each byte of a UTF-8 letter fails and is escaped by itself, whatever
// the locale.
bool UriSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSafe = "!$&'()*+,-./:=@_~";
  return kSafe.find(static_cast<char>(c)) != std::string_view::npos;
}

// A space in the root becomes %20, so the first space of the line ends the URI. A line break in
// the root is escaped too (%0A); the name goes in raw and must be checked.
Result<std::string> LineOf(std::string_view root, std::string_view name) {
  if (root.empty() || root[0] != '/') return Fail(base::Errorf("bookmark root %q is not absolute", root));
  if (root.find('\0') != std::string_view::npos) return Fail("bookmark root holds a NUL byte");
  if (name.empty()) return Fail("bookmark name is empty");
  // The length 3 is needed: without it the view would end before the NUL.
  if (name.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(base::Errorf("bookmark name %q holds a line break", name));
  }
  return BookmarkUri(root) + " " + std::string(name);
}

struct Line {
  std::string_view text;   // without its line end
  std::string_view whole;  // with its line end
};

std::vector<Line> SplitLines(std::string_view bytes) {
  std::vector<Line> out;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    std::string_view whole = bytes.substr(0, end);
    std::string_view text = whole;
    // The order matters: \r can only be seen once \n is gone, so "a\r\n" gives the text "a" while
    // whole keeps all three bytes.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    out.push_back({text, whole});
    bytes.remove_prefix(end);
  }
  return out;
}

// The file to rewrite: a bookmarks file that is a link (a dotfile manager's,
// say) is rewritten where it leads, so that the link stays.
std::filesystem::path Target(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_symlink(file, ec)) {
    auto real = std::filesystem::canonical(file, ec);
    if (!ec) return real;
  }
  return file;
}

// Edits the bookmarks under an exclusive lock of their folder, so that two
// of our processes never lose each other's line (GTK itself takes no lock).
Result<bool> EditBookmarks(const std::filesystem::path& file,
                           const std::function<std::optional<std::string>(std::string_view)>& edit) {
  const auto target = Target(file);
  const auto dir = target.parent_path();
  TAVREL_TRY(base::MakeDirs(dir, 0700));
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(base::ErrnoError("open", dir.native(), errno));
  // The lock is on the folder because the atomic write puts a new file in place of the old one; a
  // lock on the file would stay with the replaced one. A signal only restarts the wait.
  while (::flock(dfd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(base::ErrnoError("flock", dir.native(), errno));
  }
  std::string bytes;
  mode_t mode = 0600;
  auto read = base::ReadFileLimited(target, kMaxBookmarksBytes);
  if (read) {
    bytes = std::move(*read);
    struct stat st {};
    // The replacement takes over the old permission bits: 0100644 & 07777 = 0644. A new file gets
    // 0600.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (!base::IsNotExist(read.error())) {
    // Stopping here matters: going on with empty bytes would replace the user's bookmarks with our
    // line alone.
    return Fail(base::Wrap(read.error(), "read bookmarks"));
  }
  auto next = edit(bytes);
  if (!next || *next == bytes) return false;
  TAVREL_TRY(base::WriteFileAtomic(target, *next, {.mode = mode}));
  return true;
}

}  // namespace

std::filesystem::path DefaultBookmarksFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path config;
  if (xdg && xdg[0] == '/') {
    config = base::CleanPath(xdg);
  } else {
    config = HomeDir() / ".config";
  }
  return config / "gtk-3.0" / "bookmarks";
}

std::string BookmarkUri(std::string_view root) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : root) {
    if (UriSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: 0xC5 gives 12 and 5, so %C5.
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

Result<bool> ShowBookmark(const std::filesystem::path& file, std::string_view root, std::string_view name) {
  const std::string line = TAVREL_TRY(LineOf(root, name));
  return EditBookmarks(file, [&](std::string_view bytes) -> std::optional<std::string> {
    for (const auto& l : SplitLines(bytes)) {
      if (l.text == line) return std::nullopt;
    }
    std::string out(bytes);
    // A last line without its line end gets one, so that ours is a line of
    // its own.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += line;
    out.push_back('\n');
    return out;
  });
}

Result<bool> HideBookmark(const std::filesystem::path& file, std::string_view root, std::string_view name) {
  // Built before the file is looked at, so a bad name fails even when there is no file.
  const std::string line = TAVREL_TRY(LineOf(root, name));
  std::error_code ec;
  // Without this check the edit would create the folder.
  if (!std::filesystem::exists(Target(file), ec)) return false;
  return EditBookmarks(file, [&](std::string_view bytes) -> std::optional<std::string> {
    std::string out;
    out.reserve(bytes.size());
    bool removed = false;
    for (const auto& l : SplitLines(bytes)) {
      if (l.text == line) {
        removed = true;
        continue;
      }
      // Kept lines go back with their own ends, \r\n or none at all.
      out.append(l.whole);
    }
    if (!removed) return std::nullopt;
    return out;
  });
}

}  // namespace tavrel::winlayer
