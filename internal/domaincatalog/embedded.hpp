// embedded.hpp: the files of the catalogs folder as compiled into the program.
//
// The table is generated at build time from internal/domaincatalog/catalogs
// by embed_catalogs.cmake; only this package reads it.
#pragma once

#include <cstddef>
#include <span>

namespace tavrel::domaincatalog::detail {

// One embedded file: its path under the package folder ("catalogs/en.json")
// and its exact bytes.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, in ascending order of path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace tavrel::domaincatalog::detail
