// detail.hpp: the steps of a release's preparation its tests take one by one.
#pragma once

#include <filesystem>
#include <string>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorrelease/journal.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::anchorrelease::detail {

// The copy just written at copy, under its read lease and proven by the hash
// taken while it was written (written: its metadata at the writer's close).
[[nodiscard]] base::Result<AnchorReleaseProvenFile> PinWrittenCopy(const base::Context& ctx,
                                                                   winlayer::cloudfiles::Platform& platform,
                                                                   const std::filesystem::path& copy,
                                                                   const winlayer::FileStat& written, int64_t size,
                                                                   const std::string& hex);

}  // namespace tavrel::anchorrelease::detail
