// head_service.hpp: the daemon's reads of a repository's current tree on
// its server, behind the contract's HEAD browsing commands.
//
// Every call opens a Subversion client of its own from the server's client
// profile. A file preview is a read-only file alone in a fresh owner-only
// folder "tavrel-head-<random>" under the user's private preview folder,
// left for the client that asked and removed by a later prune once it is
// 12 hours old.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::reads {

// How long a preview is kept after its folder last changed.
inline constexpr std::chrono::hours kHeadPreviewLifetime{12};
// The name every preview folder starts with.
inline constexpr std::string_view kHeadPreviewPrefix = "tavrel-head-";

// The user's private folder of previews: "tavrel/head-previews" in the
// session's runtime folder while that is a real folder of this user, else
// in the user's cache folder; empty when neither is known. Previews never
// go to the shared temporary folder, where other users could plant links
// or read them.
std::filesystem::path HeadPreviewRoot();

// A Subversion client for one server from its client profile under root:
// the helper when helper is an absolute path (else the svn command line),
// the profile's session time-out (30 minutes when none), its SSH identity,
// known hosts, port and address, and the log scope prefix + server id.
// Errors: "head: invalid server id" (empty, ".", "..", or holding a slash or
// a backslash, refused before any file is read), then those of the folder
// name and of loading the profile.
[[nodiscard]] base::Result<std::shared_ptr<client::Client>> ProfileSVN(const std::filesystem::path& root,
                                                                       const std::string& helper,
                                                                       const std::string& server_id,
                                                                       const std::string& log_scope_prefix);

// url without one trailing slash, then "/" and each segment of rel escaped
// as a URL path segment; url alone for an empty rel.
std::string HeadJoin(std::string_view url, std::string_view rel);

// Removes every preview folder in folder whose last change is at least
// lifetime before now, with everything in it. Only real folders of this
// user are entered or removed; no link is followed and no mode is changed
// through one; every failure is ignored (a missing or foreign folder means
// nothing to do).
void PrunePreviews(const std::filesystem::path& folder, base::Duration lifetime, base::WallTime now);

class HeadService final : public ipcserver::HeadService {
 public:
  // The client-profile root: one folder per server.
  std::filesystem::path root;
  // The native helper's path, asked anew on every call; empty or relative:
  // the svn command line serves.
  std::function<std::string()> helper;
  // Where previews go (HeadPreviewRoot for the daemon); created owner-only
  // when missing.
  std::filesystem::path previews;

  // The children of the folder at path below url, in the server's order.
  [[nodiscard]] base::Result<std::vector<contract::v1::RepoHeadEntry>> HeadList(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& url,
                                                                                const std::string& path) override;
  // The absolute path of a fresh read-only copy of the file at path below
  // url, named by its last segment. A failure after the preview folder was
  // made leaves the folder to a later prune.
  [[nodiscard]] base::Result<std::string> HeadCat(const base::Context& ctx, const std::string& server_id,
                                                  const std::string& url, const std::string& path) override;

 private:
  struct reader;
  [[nodiscard]] base::Result<reader> svn(const std::string& server_id) const;
};

}  // namespace tavrel::reads
