// zip_builder.cpp: libarchive's writer into a string.
#include "internal/nativeruntime/testdata/zip_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <stdexcept>

#include "internal/nativeruntime/files.hpp"

namespace tavrel::nativeruntime::testdata {

namespace {
// Builds runtime archives in memory for the tests. BuildZip drives libarchive's writer, whose
// output arrives through Append in the string given as client data; returning n reports the whole
// block as taken. LinuxRuntimeEntries puts together the entries of a small runtime, with Inventory
// supplying the JSON that lists the top-level files and their digests, and its result is what
// BuildZip packs.
la_ssize_t Append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Keeps the last block from being padded, so the string ends where the zip ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::Kind::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        // The size belongs to the header, which goes out before the data, so it has to be set
        // first.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Kind::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        archive_entry_set_size(ae, 0);
        break;
      case ZipEntry::Kind::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        // For a link, data holds the target and not file contents; the entry's size is 0 and no
        // data follows the header.
        archive_entry_set_symlink(ae, e.data.c_str());
        archive_entry_set_size(ae, 0);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == ZipEntry::Kind::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the zip's central directory through Append, so out is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Inventory(const std::vector<ZipEntry>& top_level, const std::string& platform) {
  std::string files;
  for (const auto& e : top_level) {
    if (!files.empty()) files += ",";
    // Names go in as they stand, so they must need no JSON escaping. Two entries a and b give two
    // objects with one comma between them.
    files += "{\"name\":\"" + e.name + "\",\"sha256\":\"" + ID(e.data) + "\"}";
  }
  return "{\"schema\":\"tavrel.native-runtime/v1\",\"platform\":\"" + platform + "\",\"files\":[" + files +
         "],\"sources\":[],\"system_imports\":[\"libc.so.6\"]}";
}

std::vector<ZipEntry> LinuxRuntimeEntries(const std::string& helper_script) {
  std::vector<ZipEntry> top = {{"tavrel-svn", helper_script}, {"libsvn_client-1.so.1", "library bytes"}};
  std::vector<ZipEntry> all = top;
  all.push_back({"notices/Tavrel-LICENSE.txt", "licence"});
  all.push_back({"notices/RUNTIME-NOTICE.txt", "runtime notice"});
  all.push_back({"notices/LIBRARY-LICENSES.txt", "library licences"});
  // Given top, not all, so the notices are not listed. A changed helper_script changes its digest
  // here as well, and the inventory keeps matching the files.
  all.push_back({"notices/DEPENDENCIES.json", Inventory(top)});
  return all;
}

}  // namespace tavrel::nativeruntime::testdata
