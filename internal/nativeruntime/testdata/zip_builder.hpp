// zip_builder.hpp: ZIP archives and runtime folders built for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::nativeruntime::testdata {

struct ZipEntry {
  enum class Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string data;  // file content or link target
  Kind kind = Kind::kFile;
};

// A ZIP archive (deflated entries) of the entries, in order.
std::string BuildZip(const std::vector<ZipEntry>& entries);

// The entries of a good Linux runtime: the helper (a shell script that waits
// for its standard input to close), one library, the inventory and the three
// notices. extra is added to the top level and the inventory.
std::vector<ZipEntry> LinuxRuntimeEntries(const std::string& helper_script = "#!/bin/sh\nread x\nexit 0\n");

// The inventory document listing the given top-level files.
std::string Inventory(const std::vector<ZipEntry>& top_level, const std::string& platform = "linux-amd64");

}  // namespace tavrel::nativeruntime::testdata
