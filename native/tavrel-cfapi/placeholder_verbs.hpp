// placeholder_verbs.hpp: the one-shot verbs on placeholders of a registered
// root, without a connect session: placeholders (seed a folder from a
// listing), file-state, file-states, tree-states, hydrate, verify-download.
// Each writes its answer document and returns the exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/invocation.hpp"

namespace tavrel::cfapi {

inline constexpr size_t kListingEntryLimit = 4096;
inline constexpr size_t kListingLineLimit = 4094;  // bytes, without the line end
inline constexpr size_t kFileStatesLimit = 64;
inline constexpr size_t kTreeStatesLimit = 4097;

// One entry of a placeholders listing.
struct ListingEntry {
  bool directory = false;
  int64_t size = 0;
  std::string identity;
  std::string name;
};

// Reads a whole listing; on a refusal code is set to its error code.
bool ParseListing(std::string_view text, std::vector<ListingEntry>* out, std::string* code);

// The path lines of file-states (limit 64) or tree-states (4097); false
// for an input that is refused.
bool ParsePathLines(std::string_view text, size_t limit, std::vector<std::string>* out);

int RunFileState(const Invocation& inv, winlayer::cloudfiles::Platform& platform);
int RunFileStates(const Invocation& inv, winlayer::cloudfiles::Platform& platform, int in_fd, bool tree);
// One file (--rel), or up to 64 paths on standard input hydrated side by
// side with one answer element each.
int RunHydrate(const Invocation& inv, winlayer::cloudfiles::Platform& platform, int in_fd);
int RunVerifyDownload(const Invocation& inv, winlayer::cloudfiles::Platform& platform);
int RunPlaceholders(const Invocation& inv, winlayer::cloudfiles::Platform& platform, int in_fd);

}  // namespace tavrel::cfapi
