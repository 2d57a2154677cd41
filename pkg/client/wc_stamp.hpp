// wc_stamp.hpp: a cheap proof that a working copy's metadata did not change.
//
// Subversion keeps a working copy's metadata in one SQLite database
// (.svn/wc.db). Every write transaction moves the database's change counter
// (bytes 24 to 27 of its header) and touches the file, and a transaction in
// flight leaves a rollback journal beside it. Two equal stamps, read before
// and after a question, show that no write happened in between, so an answer
// that depends only on the metadata can be kept until the stamp moves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "pkg/base/file_stamp.hpp"

namespace tavrel::client {

struct MetadataStamp {
  struct File : base::FileStamp {
    bool present = false;
    bool operator==(const File&) const = default;
  };
  File db, journal, wal;
  uint32_t counter = 0;
  bool operator==(const MetadataStamp&) const = default;
};

// The stamp of the working copy rooted at wc; none when its database cannot
// be read (no working copy, or a short header).
std::optional<MetadataStamp> ReadMetadataStamp(const std::string& wc);

// The same proof for one file (the path itself, not what a link names):
// every write moves its change time, a replacement its identity.
MetadataStamp::File ReadFileStamp(const std::string& path);

}  // namespace tavrel::client
