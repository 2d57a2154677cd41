// probe.hpp: what the meter reads of one path, without opening a file's
// content, following a link or making the cloud-files filter fetch: statx
// with no link followed, no automount and no sync with a remote server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::localallocation {

// The metadata of one path.
struct Metadata {
  int64_t Bytes = 0;  // allocated on the volume
  bool Directory = false;
  int64_t Stamp = 0;  // last write, nanoseconds since 1970 UTC
};

// An open folder whose names are read in batches.
class Directory {
 public:
  virtual ~Directory() = default;
  // Up to max names of the folder; none once it is read to its end.
  virtual base::Result<std::vector<std::string>> Next(size_t max) = 0;
  // The metadata of the entry name of this folder.
  virtual base::Result<Metadata> Probe(const std::string& name) const = 0;
};

// Refusals ("allocation: unsupported reparse point", "allocation: shared
// hardlink", "allocation: invalid size", "allocation: not a directory")
// stay inside the meter: they only make a measurement partial.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual base::Result<Metadata> Probe(const std::string& path) const = 0;
  virtual base::Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) const = 0;
};

// The file system's own metadata.
std::shared_ptr<const Prober> FileSystemProber();

}  // namespace tavrel::localallocation
