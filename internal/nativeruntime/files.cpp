// files.cpp: manifest rules, verification and publication of the installed set.
#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/fs_util.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "pkg/base/ascii.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::nativeruntime {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Checks a native-file manifest, proves that a folder holds exactly the files it lists, and
// installs such a folder under a name derived from the manifest's bytes. VerifyFiles and
// PublishFiles both take the raw bytes and parse them through ParseFileManifest, so a listed name
// is joined to a path only after it has passed ValidName. Publishing verifies the source, copies
// it into a staging folder, verifies the copy, renames it into place and verifies the result. No
// state is kept between calls; concurrent installers meet only in the file system, where the
// rename decides.
constexpr size_t kMaxManifestBytes = 1 << 20;
// Cap on the sum of the listed sizes, not on each file separately.
constexpr int64_t kMaxTotalBytes = 256LL << 20;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Capital digits are refused because digests are later compared as text with the lower-case output
// of ID.
bool LowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first character must be a letter or digit, which rules out ".hidden". The local static
// compiles the pattern once, on first use.
const RE2& SegmentPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  return re;
}

// "libsvn_client-1.so.1" splits into "lib", "svn_client-1", ".so" and ".1". Only numbers may
// follow the last ".so", so "libfoo.so.x" fails.
const RE2& LibraryPattern() {
  static const RE2 re("^lib[A-Za-z0-9_-]+(?:[.][A-Za-z0-9_-]+)*[.]so(?:[.][0-9]+)*$");
  return re;
}

// Expects a stem already in capitals and matches exactly one digit: COM1 is reserved, COM10 is
// not.
const RE2& DevicePattern() {
  static const RE2 re("^(COM|LPT)[0-9]$");
  return re;
}

bool PlainSegment(std::string_view seg) {
  return RE2::FullMatch(seg, SegmentPattern()) && seg.find("..") == std::string_view::npos;
}

// Tests the end of the whole entry name, so "notices/x.dll" counts too. ValidName accepts such
// names; ParseFileManifest refuses them with an error of their own.
bool WindowsFile(std::string_view name) {
  return name == "tavrel-svn.exe" || (name.size() >= 4 && name.substr(name.size() - 4) == ".dll");
}

}  // namespace

std::string ID(std::string_view bytes) { return base::Sha256Hex(bytes); }

namespace detail {

bool RuntimeID(std::string_view text) { return LowerHex64(text); }

bool LinuxLibraryName(std::string_view name) { return RE2::FullMatch(name, LibraryPattern()); }

bool ValidName(std::string_view name) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // Empty pieces are kept: "notices/" gives "notices" and "", and an empty name gives one empty
    // piece. So segs is never empty and back() is valid.
    segs.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view last = segs.back();
  if (last.empty() || last.back() == '.') return false;
  // The stem ends at the first full stop, so "con.dll" is tested as "CON" and refused whatever its
  // extension or case.
  const std::string stem = Upper(last.substr(0, last.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || RE2::FullMatch(stem, DevicePattern())) {
    return false;
  }
  if (segs.size() == 1) {
    if (!PlainSegment(last)) return false;
    return last == "tavrel-svn.exe" || last == "tavrel-svn" ||
           (last.size() >= 4 && last.substr(last.size() - 4) == ".dll") || LinuxLibraryName(last);
  }
  if (segs.size() == 2) return segs[0] == "notices" && PlainSegment(segs[1]);
  return false;
}

Status PlainPath(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // A trailing slash leaves an empty last component. It is dropped because lstat on "/a/link/"
  // would follow the link, while "/a/link" reports the link itself.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  while (true) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(base::ErrnoError("lstat", p.native(), errno));
    } else if (!S_ISDIR(st.st_mode)) {
      return Fail(Errorf("native runtime requires a plain directory: %s", p));
    }
    fs::path parent = p.parent_path();
    // The root directory is its own parent, and a relative path runs out of parents; either one
    // ends the climb.
    if (parent == p || parent.empty()) return base::Ok();
    p = parent;
  }
}

Result<std::string> ReadWhole(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(base::ErrnoError("open", path.native(), errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return Fail(base::ErrnoError("stat", path.native(), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("%s: not a regular file", path));
  }
  out.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(max_bytes) + 1)));
  char buf[1 << 16];
  // Reading goes on while the size is at or below the limit, so a file of exactly max_bytes needs
  // one more read to see its end, and a longer one is caught below without being read whole.
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(base::ErrnoError("read", path.native(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > max_bytes) return Fail(Errorf("%s: file exceeds %d bytes", path, max_bytes));
  return out;
}

void RemoveTree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace detail

Result<FileManifest> ParseFileManifest(std::string_view raw) {
  if (raw.size() > kMaxManifestBytes) return Fail("native file manifest too large");
  base::json::DecodeOptions lenient;
  lenient.max_bytes = kMaxManifestBytes;
  // Trailing data is let through here, so that an error inside the record is reported before
  // "trailing native file manifest". The strict decode further down then refuses it.
  lenient.allow_trailing = true;
  auto value = TAVREL_TRY(base::json::Decode(raw, lenient));

  FileManifest m;
  base::json::ObjectReader r(value, "native file manifest");
  m.schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  m.platform = TAVREL_TRY(r.OptionalString("platform")).value_or("");
  const base::json::Value* files = TAVREL_TRY(r.OptionalArray("files"));
  if (files) {
    for (const auto& f : *files) {
      base::json::ObjectReader fr(f, "native file manifest file");
      FileDigest d;
      d.name = TAVREL_TRY(fr.OptionalString("name")).value_or("");
      d.sha256 = TAVREL_TRY(fr.OptionalString("sha256")).value_or("");
      d.size = TAVREL_TRY(fr.OptionalInt("size")).value_or(0);
      TAVREL_TRY(fr.Finish(true));
      m.files.push_back(std::move(d));
    }
  }
  TAVREL_TRY(r.Finish(true));

  base::json::DecodeOptions strict;
  strict.max_bytes = kMaxManifestBytes;
  if (!base::json::Decode(raw, strict)) return Fail("trailing native file manifest");

  if (m.schema != kFileManifestSchema || m.platform != kPlatform || m.files.size() < 2 || m.files.size() > 128) {
    return Fail("invalid native file manifest identity");
  }
  std::set<std::string> seen;
  int64_t total = 0;
  const std::string* prev = nullptr;
  for (const auto& f : m.files) {
    // Exact duplicates already fail the ascending test. The lower-case set also catches names that
    // differ only in case, such as "libA.so" and "liba.so". The size is compared with what remains
    // of the cap, so total can neither overflow nor pass kMaxTotalBytes.
    const bool ok = detail::ValidName(f.name) && (!prev || f.name > *prev) &&
                    !seen.contains(base::AsciiLower(f.name)) && LowerHex64(f.sha256) && f.size > 0 &&
                    f.size <= kMaxTotalBytes - total;
    if (!ok) return Fail(Errorf("invalid native file %q", f.name));
    if (WindowsFile(f.name)) return Fail("Windows file in Linux runtime");
    seen.insert(base::AsciiLower(f.name));
    total += f.size;
    prev = &f.name;
  }
  std::vector<std::string> required = {std::string(kExecutable), "notices/DEPENDENCIES.json"};
  for (auto n : detail::kLinuxRequiredNotices) required.push_back("notices/" + std::string(n));
  for (const auto& name : required) {
    if (!seen.contains(base::AsciiLower(name))) return Fail(Errorf("missing native file %s", name));
  }
  return m;
}

fs::path FilesRoot(const fs::path& base, std::string_view raw_manifest) {
  return base / "native-svn" / ID(raw_manifest);
}

Result<fs::path> VerifyFiles(const fs::path& root, std::string_view raw_manifest) {
  const FileManifest m = TAVREL_TRY(ParseFileManifest(raw_manifest));
  if (!root.is_absolute()) return Fail("native directory must be absolute");
  TAVREL_TRY(detail::PlainPath(root));
  // Points into m.files, which outlives the walk. Each verified file is erased, so whatever is
  // left at the end was listed but not found.
  std::map<std::string, const FileDigest*> expected;
  for (const auto& f : m.files) expected.emplace(f.name, &f);

  // Depth first, in lexical order; only "notices" directly under the root
  // is entered.
  auto visit = [&](auto& self, const fs::path& dir, const std::string& prefix) -> Status {
    const auto names = TAVREL_TRY(detail::ListSorted(dir));
    for (const auto& n : names) {
      const fs::path p = dir / n;
      const std::string rel = prefix + n;
      struct stat st;
      TAVREL_TRY(detail::Lstat(p, st));
      // The mode comes from lstat, so a symbolic link called "notices" is not entered; it falls
      // through to the lookup and is refused as unexpected.
      if (prefix.empty() && n == "notices" && S_ISDIR(st.st_mode)) {
        TAVREL_TRY(detail::PlainPath(p));
        TAVREL_TRY(self(self, p, rel + "/"));
        continue;
      }
      auto it = expected.find(rel);
      if (it == expected.end() || !S_ISREG(st.st_mode)) return Fail(Errorf("unexpected native file %s", rel));
      TAVREL_TRY(detail::PlainPath(dir));
      if (st.st_size != it->second->size) return Fail(Errorf("native size mismatch: %s", rel));
      // The listed size is the read limit, so a file that grows after the size check is refused
      // instead of being read to its new end.
      const std::string bytes = TAVREL_TRY(detail::ReadWhole(p, static_cast<size_t>(it->second->size)));
      if (ID(bytes) != it->second->sha256) return Fail(Errorf("native hash mismatch: %s", rel));
      expected.erase(it);
    }
    return base::Ok();
  };
  TAVREL_TRY(visit(visit, root, ""));
  if (!expected.empty()) return Fail("native runtime files are missing");
  return root / kExecutable;
}

Status PublishFiles(const fs::path& source, const fs::path& base, std::string_view raw_manifest) {
  // Comes before anything is created, so a bad source leaves base untouched.
  TAVREL_TRY(VerifyFiles(source, raw_manifest));
  const fs::path target = FilesRoot(base, raw_manifest);
  TAVREL_TRY(detail::PlainPath(target));
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    TAVREL_TRY(VerifyFiles(target, raw_manifest));
    return base::Ok();
  } else if (errno != ENOENT) {
    return Fail(base::ErrnoError("lstat", target.native(), errno));
  }

  constexpr mode_t kDirMode = 0755;
  TAVREL_TRY(base::MakeDirs(target.parent_path(), kDirMode));
  // Staging sits beside the target, so the rename stays within one directory and the set appears
  // under its final name in one step.
  const fs::path staging = target.parent_path() / (".install-" + TAVREL_TRY(base::RandomHex()));
  if (::mkdir(staging.c_str(), 0755) != 0) return Fail(base::ErrnoError("mkdir", staging.native(), errno));
  // Declared only after mkdir has succeeded, so it never removes a folder this call did not
  // create. After a successful rename the staging path no longer exists and there is nothing to
  // remove.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { detail::RemoveTree(p); }
  } cleanup{staging};

  const FileManifest m = TAVREL_TRY(ParseFileManifest(raw_manifest));
  for (const auto& f : m.files) {
    // The source may have changed since it was verified, so size and digest are checked again on
    // the very bytes that get written.
    const std::string bytes = TAVREL_TRY(detail::ReadWhole(source / f.name, static_cast<size_t>(kMaxTotalBytes)));
    if (static_cast<int64_t>(bytes.size()) != f.size || ID(bytes) != f.sha256) {
      return Fail("native source changed during install");
    }
    const fs::path dst = staging / f.name;
    TAVREL_TRY(base::MakeDirs(dst.parent_path(), kDirMode));
    // The helper must stay executable; everything else is plain data.
    TAVREL_TRY(detail::WriteNewFile(dst, bytes, f.name == kExecutable ? 0755 : 0644));
  }
  TAVREL_TRY(VerifyFiles(staging, raw_manifest));
  // Rename fails when the target has become a non-empty folder, as when another installer finished
  // first. That folder is accepted if it verifies; otherwise both errors are reported.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Built before VerifyFiles runs, since its system calls may change errno.
    const base::Error rename_err = base::ErrnoError("rename", staging.native() + " " + target.native(), errno);
    auto check = VerifyFiles(target, raw_manifest);
    if (!check) return Fail(Errorf("publish native files: %w (%v)", rename_err, check.error()));
  }
  TAVREL_TRY(VerifyFiles(target, raw_manifest));
  return base::Ok();
}

}  // namespace tavrel::nativeruntime
