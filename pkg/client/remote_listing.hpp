// remote_listing.hpp: browsing a repository's current tree and adopting paths into sparse working copies.
//
// The records of operations of Client (client.hpp) that a caller asks
// about (Offers) before it plans on them: listing a folder, copying a file by URL, changing a
// path's sparse depth, adopting paths fetched outside the working copy at a
// revision (one or a batch), and taking plain additions out of the schedule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// One child of a listed folder at the repository's current revision.
struct RemoteEntry {
  std::string Name;
  std::string Kind;      // "file" or "dir"
  int64_t Size = 0;      // a folder: -1 through the helper, 0 on the command line
  int64_t Revision = 0;  // the revision in which the child last changed
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

}  // namespace tavrel::client
