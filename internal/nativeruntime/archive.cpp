// archive.cpp: checking, unpacking and proving the embedded runtime archive.
#include "internal/nativeruntime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/fs_util.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/atomic_file.hpp"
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

// Turns a ZIP archive held in memory into a proven folder on disk. Ensure has Unpack read the
// whole archive into a name-to-content map and CheckInventory hold that map against the archive's
// own inventory, so nothing is written until those checks pass. The same map is then the reference
// for Verify, which compares the folder with it whether the folder was found or has just been
// published. A new folder is filled under a staging name and then renamed, so a half-written
// runtime does not appear under the final name. The map carries the state between the steps.
constexpr size_t kMaxArchiveBytes = 256u << 20;
// Signed, because it is used with libarchive's signed entry sizes: a negative size must stay
// negative to be refused.
constexpr int64_t kMaxContentBytes = 256LL << 20;
constexpr size_t kMaxEntries = 128;
constexpr std::string_view kInventoryName = "notices/DEPENDENCIES.json";

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

base::Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(text ? text : "unknown archive error");
}

// Opens the bytes as a ZIP archive read through its central directory, the
// one list of entries a ZIP reader trusts.
Result<ArchivePtr> OpenZip(std::string_view bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("native runtime archive: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  // libarchive reads from this buffer without copying it, so bytes must outlive the returned
  // reader.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(Errorf("native runtime archive: %w", ArchiveError(a.get())));
  }
  return a;
}

struct InventoryFile {
  std::string name;
  std::string sha256;
};

// A missing list counts as an empty one. For "files" that is refused later, by the count in
// CheckInventory.
Result<std::vector<InventoryFile>> ReadInventoryFiles(const base::json::Value* list) {
  std::vector<InventoryFile> out;
  if (!list) return out;
  for (const auto& item : *list) {
    base::json::ObjectReader r(item, "json");
    InventoryFile f;
    f.name = TAVREL_TRY(r.OptionalString("name")).value_or("");
    f.sha256 = TAVREL_TRY(r.OptionalString("sha256")).value_or("");
    TAVREL_TRY(r.Finish(true));
    out.push_back(std::move(f));
  }
  return out;
}

struct Inventory {
  std::string schema;
  std::string platform;
  std::vector<InventoryFile> files;
};

Result<Inventory> DecodeInventory(std::string_view bytes) {
  base::json::DecodeOptions lenient;
  // Data after the first JSON value passes here, so that CheckInventory can report it with a
  // message of its own.
  lenient.allow_trailing = true;
  lenient.max_bytes = kMaxArchiveBytes;
  auto value = TAVREL_TRY(base::json::Decode(bytes, lenient));
  base::json::ObjectReader r(value, "json");
  Inventory inv;
  inv.schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  inv.platform = TAVREL_TRY(r.OptionalString("platform")).value_or("");
  inv.files = TAVREL_TRY(ReadInventoryFiles(TAVREL_TRY(r.OptionalArray("files"))));
  // Accepted for the record's sake; their content is not examined.
  TAVREL_TRY(ReadInventoryFiles(TAVREL_TRY(r.OptionalArray("sources"))));
  if (const base::json::Value* imports = TAVREL_TRY(r.OptionalArray("system_imports"))) {
    for (const auto& i : *imports) {
      if (!i.is_string()) return Fail("native runtime inventory: member \"system_imports\" must hold strings");
    }
  }
  // Comes after the last member has been asked for, since a member outside the known set is an
  // error here.
  TAVREL_TRY(r.Finish(true));
  return inv;
}

}  // namespace

namespace detail {

Status CheckInventory(const ArchiveEntries& entries) {
  // at() throws on a missing key, so the inventory must be known to be present before this call;
  // Unpack looks for it first.
  const std::string& raw = entries.at(std::string(kInventoryName));
  auto decoded = DecodeInventory(raw);
  if (!decoded) return Fail(Errorf("native runtime inventory: %w", decoded.error()));
  base::json::DecodeOptions strict;
  strict.max_bytes = kMaxArchiveBytes;
  // The lenient pass has already succeeded with the same size limit, so a failure now comes from
  // what follows the first value.
  if (!base::json::Decode(raw, strict)) return Fail("trailing native runtime inventory data");
  const Inventory& inv = *decoded;
  const bool linux_runtime = inv.platform == "linux-amd64";
  // At least two files must be listed: the executable alone is not a runtime. Listing it twice
  // passes this count but fails as a repeat in the loop below.
  if (inv.schema != "tavrel.native-runtime/v1" || !(linux_runtime || inv.platform == "windows-amd64") ||
      inv.files.size() <= 1) {
    return Fail("invalid native runtime inventory identity");
  }
  const std::string exe = linux_runtime ? "tavrel-svn" : "tavrel-svn.exe";
  if (!entries.contains(exe)) return Fail(Errorf("native runtime missing %s", exe));
  std::set<std::string> listed;
  for (const auto& f : inv.files) {
    // The length test must come before substr: for a three-letter name, size() - 4 would wrap
    // round and substr would throw.
    const bool platform_ok =
        f.name == exe ||
        (linux_runtime ? LinuxLibraryName(f.name) : f.name.size() >= 4 && f.name.substr(f.name.size() - 4) == ".dll");
    if (!platform_ok) return Fail(Errorf("native runtime platform mismatch: %s", f.name));
    auto it = entries.find(f.name);
    // The order matters: the iterator is tested against end() before its content is hashed. A name
    // already in listed is refused even if its digest matches.
    if (it == entries.end() || f.name.find('/') != std::string::npos || listed.contains(f.name) ||
        ID(it->second) != f.sha256) {
      return Fail(Errorf("native runtime inventory mismatch: %s", f.name));
    }
    listed.insert(f.name);
  }
  // The loop above proves that what is listed exists; this one proves the reverse. Names with a
  // slash, such as the notices, are exempt because the inventory lists top-level files only.
  for (const auto& [name, content] : entries) {
    if (name.find('/') == std::string::npos && !listed.contains(name)) {
      return Fail(Errorf("native runtime inventory missing %s", name));
    }
  }
  return base::Ok();
}

Result<ArchiveEntries> Unpack(std::string_view archive) {
  if (archive.size() > kMaxArchiveBytes) return Fail("native runtime archive too large");
  // First pass: the entry count alone, so that an oversized archive is
  // refused before any entry is judged or read.
  {
    ArchivePtr a = TAVREL_TRY(OpenZip(archive));
    size_t count = 0;
    struct archive_entry* e;
    int rc;
    // An entry that comes with a warning still counts. At the 129th entry the loop breaks with rc
    // still OK or WARN, so the error test below lets it through and the count refuses the archive.
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      if (++count > kMaxEntries) break;
    }
    if (rc < ARCHIVE_WARN) return Fail(Errorf("native runtime archive: %w", ArchiveError(a.get())));
    if (count == 0 || count > kMaxEntries) return Fail("invalid native runtime entry count");
  }

  ArchivePtr a = TAVREL_TRY(OpenZip(archive));
  ArchiveEntries entries;
  std::set<std::string> seen;
  int64_t total = 0;
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* raw_name = archive_entry_pathname(e);
    const std::string name = raw_name ? raw_name : "";
    // Names are compared in lower case because two that differ only in case would be one file on a
    // case-insensitive file system. Type and links are tested before the size, so a directory is
    // reported as an invalid entry and not as an empty one.
    if (!ValidName(name) || seen.contains(base::AsciiLower(name)) || archive_entry_filetype(e) != AE_IFREG ||
        archive_entry_symlink(e) != nullptr || archive_entry_hardlink(e) != nullptr) {
      return Fail(Errorf("invalid or duplicate native runtime entry %q", name));
    }
    seen.insert(base::AsciiLower(name));
    const int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    const int64_t remaining = kMaxContentBytes - total;
    // An entry with no declared size counts as 0 and is refused. Comparing with what remains,
    // instead of adding to total, keeps a huge declared size from overflowing.
    if (declared <= 0 || declared > remaining) return Fail(Errorf("invalid native runtime size: %s", name));
    // Read through a limit of the remaining budget plus one byte, so that an
    // entry longer than it claims cannot run past the budget.
    std::string data;
    data.reserve(static_cast<size_t>(declared));
    char buf[1 << 16];
    while (static_cast<int64_t>(data.size()) <= remaining) {
      // With 100 bytes remaining, at most 101 are read: the extra byte takes total over the limit
      // and so shows that the entry is too long. The loop then ends, as 101 is more than
      // remaining.
      const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, remaining + 1 - data.size()));
      la_ssize_t n = archive_read_data(a.get(), buf, want);
      if (n < 0) return Fail(Errorf("read native runtime entry %s: %w", name, ArchiveError(a.get())));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    total += static_cast<int64_t>(data.size());
    if (total > kMaxContentBytes) return Fail("native runtime exceeds size limit");
    // Catches an entry that is shorter or longer than declared yet still within the budget.
    if (static_cast<int64_t>(data.size()) != declared) {
      return Fail(Errorf("read native runtime entry %s: size mismatch", name));
    }
    entries.emplace(name, std::move(data));
  }
  // The loop also ends on a read error, so the normal end of the archive has to be told apart from
  // a failure before the entries are used.
  if (rc < ARCHIVE_WARN) return Fail(Errorf("native runtime archive: %w", ArchiveError(a.get())));

  for (std::string_view required : {std::string_view("notices/Tavrel-LICENSE.txt"), kInventoryName}) {
    if (!entries.contains(std::string(required))) return Fail(Errorf("native runtime missing %s", required));
  }
  TAVREL_TRY(CheckInventory(entries));
  std::vector<std::string_view> notices;
  // After CheckInventory this name stands for the platform: a Linux inventory requires it, and a
  // Windows one can neither list it nor leave it unlisted.
  if (entries.contains("tavrel-svn")) {
    notices.assign(kLinuxRequiredNotices.begin(), kLinuxRequiredNotices.end());
  } else {
    notices.assign(kRequiredNotices.begin(), kRequiredNotices.end());
  }
  for (auto n : notices) {
    auto it = entries.find("notices/" + std::string(n));
    if (it == entries.end() || it->second.empty()) return Fail(Errorf("native runtime missing notice %s", n));
  }
  return entries;
}

Status Verify(const fs::path& runtime, const ArchiveEntries& entries) {
  TAVREL_TRY(PlainPath(runtime));
  size_t files = 0;
  // The lambda receives itself as a parameter because it cannot name itself. prefix turns a file
  // name into an entry name, so a.txt in the subfolder is looked up as notices/a.txt.
  auto visit = [&](auto& self, const fs::path& dir, const std::string& prefix) -> Status {
    const auto names = TAVREL_TRY(ListSorted(dir));
    for (const auto& n : names) {
      const fs::path p = dir / n;
      struct stat st;
      TAVREL_TRY(Lstat(p, st));
      // Only a real directory called notices at the top level is entered. Other directories, and
      // symbolic links, fail the regular-file test below.
      if (prefix.empty() && n == "notices" && S_ISDIR(st.st_mode)) {
        TAVREL_TRY(self(self, p, "notices/"));
        continue;
      }
      auto it = entries.find(prefix + n);
      if (it == entries.end() || !S_ISREG(st.st_mode)) return Fail(Errorf("unexpected native runtime entry %s", p));
      // Comparing sizes first avoids reading a file whose length already rules it out.
      if (static_cast<size_t>(st.st_size) != it->second.size()) {
        return Fail(Errorf("native runtime size mismatch: %s", p));
      }
      auto content = ReadWhole(p, it->second.size());
      if (!content) return Fail(content.error());
      if (*content != it->second) return Fail(Errorf("native runtime content mismatch: %s", p));
      ++files;
    }
    return base::Ok();
  };
  TAVREL_TRY(visit(visit, runtime, ""));
  // Each file counted matched a different entry, so equal counts mean that none is missing: 5
  // files against 6 entries is incomplete.
  if (files != entries.size()) return Fail("native runtime is incomplete");
  return base::Ok();
}

}  // namespace detail

Result<fs::path> Ensure(const fs::path& folder, std::string_view archive) {
  // Runs even when the folder already exists, since Verify needs the contents to compare with.
  const detail::ArchiveEntries entries = TAVREL_TRY(detail::Unpack(archive));
  if (!folder.is_absolute()) return Fail("native runtime cache must be absolute");
  TAVREL_TRY(detail::PlainPath(folder));
  const std::string exe = entries.contains("tavrel-svn") ? "tavrel-svn" : "tavrel-svn.exe";
  const fs::path runtime = folder / ID(archive);

  struct stat st;
  // lstat does not follow links, so a dangling link at this path counts as existing and goes to
  // Verify instead of being taken for a free name.
  if (::lstat(runtime.c_str(), &st) == 0) {
    TAVREL_TRY(detail::Verify(runtime, entries));
    return runtime / exe;
  }
  if (errno != ENOENT) return Fail(base::ErrnoError("lstat", runtime.native(), errno));

  TAVREL_TRY(base::MakeDirs(folder, 0700));
  // Checked again because the folder may not have existed at the first check.
  TAVREL_TRY(detail::PlainPath(folder));
  // Staging lies beside the target so that the rename stays within one file system, where it is a
  // single step.
  const fs::path staging = folder / (".staging-" + TAVREL_TRY(base::RandomHex()));
  if (::mkdir(staging.c_str(), 0700) != 0) return Fail(base::ErrnoError("mkdir", staging.native(), errno));
  struct Cleanup {
    fs::path p;
    // Declared only after mkdir succeeded, so it removes nothing but the folder made here. After a
    // successful rename the staging path no longer exists.
    ~Cleanup() { detail::RemoveTree(p); }
  } cleanup{staging};
  for (const auto& [name, content] : entries) {
    const fs::path dst = staging / name;
    TAVREL_TRY(base::MakeDirs(dst.parent_path(), 0700));
    // The mode has the execute bit for the sake of the helper; the other files get the same one.
    TAVREL_TRY(detail::WriteNewFile(dst, content, 0700));
  }
  if (::rename(staging.c_str(), runtime.c_str()) != 0) {
    // errno is saved before Verify makes calls that can overwrite it. A rename onto a folder with
    // content fails, but if that folder holds exactly these entries, the result is as good as our
    // own and is accepted.
    const base::Error rename_err = base::ErrnoError("rename", staging.native() + " " + runtime.native(), errno);
    auto check = detail::Verify(runtime, entries);
    if (!check) return Fail(Errorf("publish native runtime: %w (%v)", rename_err, check.error()));
  }
  TAVREL_TRY(detail::Verify(runtime, entries));
  return runtime / exe;
}

}  // namespace tavrel::nativeruntime
