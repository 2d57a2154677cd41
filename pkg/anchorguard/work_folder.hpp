// work_folder.hpp: where the daemon's private work folders go.
//
// The system's temporary folder of staged fetches, seeding plans, tree
// listings and batches is $XDG_CACHE_HOME/tavrel/tmp (else
// ~/.cache/tavrel/tmp), owner-only: never under a served root and never in
// the small runtime tmpfs, since staged files can be large.
#pragma once

#include <filesystem>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::anchorguard {

// The root of the work folders, created owner-only when missing. Fails
// with "work folder root needs an absolute cache folder" without one.
[[nodiscard]] base::Result<std::filesystem::path> WorkFolderRoot();

// A new, empty, owner-only folder "<prefix><random>" under the root
// ("tavrel-remote-tree-" gives "tavrel-remote-tree-Xy12ab").
[[nodiscard]] base::Result<std::filesystem::path> MakeWorkFolder(std::string_view prefix);

}  // namespace tavrel::anchorguard
