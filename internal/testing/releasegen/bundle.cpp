// bundle.cpp: bundles packed with libarchive, hostile entries beside them.
#include "internal/testing/releasegen/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "internal/nativeruntime/files.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::releasegen {
namespace {

namespace fs = std::filesystem;

// Programs and native files are far below this.
constexpr size_t kMaxProgramBytes = size_t{1} << 30;

// archive_write_free also closes a writer that is still open, which can call AppendTo once more,
// so the string a writer fills must outlive the writer.
struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<struct archive, WriterFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// The write callback of both writers, with the output string as client data. Returning n in full
// tells libarchive that nothing of the block is left to write again.
la_ssize_t AppendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

base::Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return base::Error::New(base::Sprintf("%s: %s", what, text ? text : "unknown archive error"));
}

// An output whose every write reaches out at once, so that raw headers can
// go between libarchive's entries.
base::Result<Writer> OpenUnblocked(std::string* out) {
  Writer a(archive_write_new());
  if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), out, nullptr, AppendTo, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "open tar writer"));
  }
  return a;
}

// value in width - 1 octal digits with leading zeros, then NUL.
void Octal(char* field, size_t width, uint64_t value) {
  // Fills from the last digit backwards, three bits at a time: width 8 and value 0644 give
  // "0000644" and NUL. Bits beyond width - 1 digits are dropped.
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

// One ustar header and its padded data, for types libarchive will not write.
std::string RawEntry(const TarEntry& e) {
  char h[512] = {};
  // The name field holds 100 bytes; a longer name is cut there, with no prefix or extended header
  // to carry the rest.
  std::copy_n(e.name.data(), std::min<size_t>(e.name.size(), 100), h);
  Octal(h + 100, 8, static_cast<uint64_t>(e.mode));
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, e.data.size());
  Octal(h + 136, 12, 0);
  h[156] = e.type;
  // The literal is split because "\0" directly followed by "00" would be read as one octal escape.
  // The eight bytes copied are "ustar", its NUL and the version "00", without the literal's own
  // terminator.
  std::copy_n(
      "ustar\0"
      "00",
      8, h + 257);
  // The checksum is defined over the header with its own field read as eight spaces, so the fill
  // comes after every other field is set and before the sum.
  std::fill_n(h + 148, 8, ' ');
  unsigned sum = 0;
  // Bytes are summed unsigned, or a name with bytes above 127 would give another sum where char is
  // signed. The largest sum, 512 * 255 = 130560, is 377000 in octal and fits the six digits.
  for (unsigned char c : h) sum += c;
  Octal(h + 148, 7, sum);
  h[155] = ' ';
  std::string out(h, sizeof h);
  out += e.data;
  // Pads to the next 512-byte boundary: 7 bytes of data get 505 zeros, while 512 bytes or none get
  // 0 through the outer modulo.
  out.append((512 - e.data.size() % 512) % 512, '\0');
  return out;
}

// Writes one entry of a type LibarchiveType accepts. For links, data is the target and no body
// follows; any other type would fall into the default case and become a regular file.
base::Status WriteEntry(struct archive* a, const TarEntry& e) {
  Entry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), e.name.c_str());
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
  // A fixed time keeps the clock out of the tar headers.
  archive_entry_set_mtime(entry.get(), 1700000000, 0);
  switch (e.type) {
    case '5': archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
    case '2':
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), e.data.c_str());
      break;
    case '1':
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), e.data.c_str());
      break;
    default:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
  }
  // Anything but ARCHIVE_OK fails, warnings included, so an entry libarchive had to alter does not
  // pass unnoticed.
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a, "write tar header"));
  if (e.type == '0' && !e.data.empty() &&
      archive_write_data(a, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
    return base::Fail(ArchiveError(a, "write tar data"));
  }
  // Finishing pads the body to a full tar block now; a raw header appended next would otherwise
  // start in the middle of one.
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return base::Fail(ArchiveError(a, "finish tar entry"));
  return base::Ok();
}

// The raw format adds no container of its own around its single entry, so the tar is what gets
// compressed. The close in the condition flushes the compressor's last bytes; out is incomplete
// before it.
base::Result<std::string> Gzip(std::string_view bytes) {
  std::string out;
  Writer a(archive_write_new());
  Entry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), "bundle.tar");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  // Level 1: the bundles of a sanitized build are large, and their bytes
  // matter to the tests, not their size.
  if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1") != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, AppendTo, nullptr, nullptr) != ARCHIVE_OK ||
      archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()) ||
      archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "gzip bundle"));
  }
  return out;
}

bool LibarchiveType(char type) { return type == '0' || type == '5' || type == '2' || type == '1'; }

base::Result<std::string> ReadProgram(const fs::path& path) {
  return base::ReadFileLimited(path, kMaxProgramBytes, base::FileLinks::kFollow);
}

// Reduces the mode to two values, so the umask of the build does not reach the bundle: 0700
// becomes 0755, 0600 becomes 0644. A failed stat also gives 0644.
int ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0 ? 0755 : 0644;
}

}  // namespace

base::Result<std::string> PackTarGz(const std::vector<TarEntry>& entries) {
  // Declared before the writer, and so destroyed after it: the writer keeps a pointer to this
  // string.
  std::string tar;
  Writer a = TAVREL_TRY(OpenUnblocked(&tar));
  for (const TarEntry& e : entries) {
    if (LibarchiveType(e.type)) {
      TAVREL_TRY(WriteEntry(a.get(), e));
    } else {
      // Goes straight into the string libarchive writes to. The order of entries holds because the
      // writer buffers nothing and WriteEntry has finished the entry before.
      tar += RawEntry(e);
    }
  }
  // Closing appends the zero blocks that end a tar, so it must follow the last raw entry and
  // precede the compression.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), "close tar writer"));
  return Gzip(tar);
}

BundleSources BuildTreeSources(std::string version) {
  return BuildTreeSources(std::move(version), TAVREL_RELEASEGEN_BIN_DIR);
}

BundleSources BuildTreeSources(std::string version, const fs::path& bin) {
  BundleSources s;
  s.version = std::move(version);
  for (const char* name : {"tavrel", "tavrel-gui", "tavrel-cfapi"}) {
    // A program that was not built is left out without an error.
    if (fs::is_regular_file(bin / name)) s.programs.emplace_back(std::string("bin/") + name, bin / name);
  }
  std::error_code ec;
  // With ec, a missing folder yields an empty loop; native_folder then stays empty and
  // BundleEntries adds no native files.
  for (const fs::directory_entry& d : fs::directory_iterator(bin / "native-svn", ec)) {
    const std::string name = d.path().filename().string();
    // 64 is the length of a SHA-256 in hex, the form of folder name BundleEntries gives the native
    // files. If several folders match, the last one listed is kept.
    if (d.is_directory() && name.size() == 64 && !name.starts_with('.')) s.native_folder = d.path();
  }
  return s;
}

base::Result<std::string> NativeInventory(const fs::path& folder) {
  std::map<std::string, fs::path> files;  // byte order of names
  std::error_code ec;
  // An error while walking ends the loop and is reported after it, so a partial walk never becomes
  // a shorter inventory.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.emplace(fs::relative(it->path(), folder).generic_string(), it->path());
  }
  if (ec) return base::Fail(base::Sprintf("walk %s: %s", folder.string(), ec.message()));
  base::json::Value list = base::json::Value::array();
  for (const auto& [name, path] : files) {
    const std::string bytes = TAVREL_TRY(ReadProgram(path));
    list.push_back({{"name", name}, {"sha256", base::Sha256Hex(bytes)}, {"size", static_cast<int64_t>(bytes.size())}});
  }
  const std::string raw = base::json::Encode(base::json::Value{
      {"schema", nativeruntime::kFileManifestSchema}, {"platform", nativeruntime::kPlatform}, {"files", list}});
  // Parsed just to check it: a manifest the runtime's own parser refuses fails here instead of
  // going into a bundle.
  TAVREL_TRY(nativeruntime::ParseFileManifest(raw));
  return raw;
}

base::Result<std::vector<TarEntry>> BundleEntries(const BundleSources& sources) {
  std::vector<TarEntry> out;
  out.push_back({.name = "VERSION", .data = sources.version + "\n"});
  for (const auto& [name, path] : sources.programs) {
    out.push_back({.name = name, .data = TAVREL_TRY(ReadProgram(path)), .mode = 0755});
  }
  if (!sources.native_folder.empty()) {
    const std::string inventory = TAVREL_TRY(NativeInventory(sources.native_folder));
    out.push_back({.name = "bin/native-svn.json", .data = inventory});
    // The folder is named by the digest of the very bytes stored as native-svn.json; encoding the
    // inventory anew for either use could break the match.
    const std::string root = "bin/native-svn/" + base::Sha256Hex(inventory) + "/";
    const base::json::Value list = TAVREL_TRY(base::json::Decode(inventory))["files"];
    for (const base::json::Value& f : list) {
      const std::string name = f["name"].get<std::string>();
      const fs::path path = sources.native_folder / name;
      out.push_back({.name = root + name, .data = TAVREL_TRY(ReadProgram(path)), .mode = ModeOf(path)});
    }
  }
  // Sums cover what is in out so far, sorted by name, so SHA256SUMS does not list itself and the
  // extra entries appended last go unlisted.
  std::map<std::string, std::string> sums;
  for (const TarEntry& e : out) sums.emplace(e.name, base::Sha256Hex(e.data));
  std::string text;
  for (const auto& [name, sum] : sums) text += sum + "  " + name + "\n";
  out.push_back({.name = "SHA256SUMS", .data = text});
  out.insert(out.end(), sources.extra.begin(), sources.extra.end());
  return out;
}

// Adds one faulty entry and leaves the others as they are. Applied to the result of BundleEntries,
// it comes after the sums were made, so SHA256SUMS does not cover the addition.
std::vector<TarEntry> WithHostile(std::vector<TarEntry> entries, HostileTar fault) {
  switch (fault) {
    case HostileTar::kSymlink:
      entries.push_back({.name = "bin/tavrel-link", .data = "/bin/sh", .type = '2', .mode = 0777});
      break;
    case HostileTar::kHardLink: entries.push_back({.name = "bin/tavrel-hard", .data = "VERSION", .type = '1'}); break;
    case HostileTar::kParentPath: entries.push_back({.name = "../escape", .data = "outside\n"}); break;
    case HostileTar::kAbsolutePath: entries.push_back({.name = "/etc/escape", .data = "outside\n"}); break;
    case HostileTar::kPaxGlobalHeader:
      // Placed first because a global header applies to the entries after it. The record's length
      // counts itself: "19 ", "comment=hostile" and the newline make 3 + 15 + 1 = 19 bytes.
      entries.insert(entries.begin(), {.name = "pax_global_header", .data = "19 comment=hostile\n", .type = 'g'});
      break;
    case HostileTar::kVendorType: entries.push_back({.name = "bin/vendor", .data = "vendor\n", .type = 'X'}); break;
    case HostileTar::kDuplicate: entries.push_back({.name = "VERSION", .data = "9.9.9\n"}); break;
    // Differs from "VERSION" as a string but names the same file once "./" is resolved, so
    // comparing raw names does not find it.
    case HostileTar::kDotSlashDuplicate: entries.push_back({.name = "./VERSION", .data = "9.9.9\n"}); break;
  }
  return entries;
}

// The zeros are held in memory in full, yet compress to a small part of their size.
TarEntry ZeroFile(std::string name, int64_t size) {
  return {.name = std::move(name), .data = std::string(static_cast<size_t>(size), '\0')};
}

}  // namespace tavrel::releasegen
