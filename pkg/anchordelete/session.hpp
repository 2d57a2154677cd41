// session.hpp: the room's own parts shared by its files: the session of
// one delete request (its pins and the pending intent it writes), the
// state predicates and the steps of the advance.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchortree/tree_file.hpp"

namespace tavrel::anchordelete {

// A refusal of one fixed text.
inline base::Error Fixed(std::string_view text) { return base::Error::New(std::string(text)); }

using Inspect = std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context&)>;

// One delete request from its preparation to the system's completion.
struct session {
  session(localrepo::Record rec, uint32_t pid, winlayer::cloudfiles::Platform& p)
      : record(std::move(rec)), providerPID(pid), platform(p) {}
  ~session() { Close(); }

  [[nodiscard]] base::Status Prepare(const base::Context& ctx, const Callback& cb,
                                     const client::RemoteFileDelete& request,
                                     const watcher::FileDeleteSnapshot& snapshot, anchorevidence::PinnedState pins,
                                     const Inspect& inspect);
  [[nodiscard]] base::Status Complete(const base::Context& ctx, const Callback& cb);
  void Close();

  std::mutex mu;
  const localrepo::Record record;
  const uint32_t providerPID;
  winlayer::cloudfiles::Platform& platform;
  std::string id;
  std::string treeSHA256, manifestIdentity, contentSHA1, contentUSN;
  int64_t localBaseRevision = 0;
  // The request a resident refusal built, for the proof it starts.
  std::optional<client::RemoteFileDelete> waitRequest;

  std::optional<Intent> in;
  anchorevidence::PinnedState pins;
  std::vector<anchorguard::AnchorReleaseGuards> parents;
  std::optional<anchorevidence::PinnedObject> object;
  base::UniqueFd evidence;
  bool closed = false;
  bool completed = false;
};

bool RemoteState(const anchorbridge::cfapiAnswer& s, const std::string& identity);
bool ResidentState(const anchorbridge::cfapiAnswer& s, const std::string& identity, const std::string& sha1);
bool VerifiedState(const anchorbridge::cfapiAnswer& s, const std::string& identity, const std::string& sha1);
// The one row of the helper's file states of rel.
[[nodiscard]] base::Result<anchorbridge::cfapiAnswer> InspectRow(const Deps& deps, const base::Context& ctx,
                                                                 const std::string& rel);

// SHA-256 of the tree's compact record; "file deletion tree exceeds limit".
[[nodiscard]] base::Result<std::string> TreeDigest(const anchortree::AnchorRemoteTree& tree);
// Reads the tree evidence strictly.
[[nodiscard]] base::Result<anchortree::AnchorRemoteTree> ReadTree(const base::Context& ctx,
                                                                  const std::filesystem::path& dir);
// Retires the tree evidence when its digest is digest, else refusal.
[[nodiscard]] base::Status RetireTree(const base::Context& ctx, const std::filesystem::path& dir,
                                      const std::string& digest, std::string_view refusal);
// Retires the completion record when it is the intent's (digest and object).
[[nodiscard]] base::Status RetireCompletion(const base::Context& ctx, const std::filesystem::path& dir,
                                            const Intent& in, const std::string& digest);
// Fails with "file deletion has unretired evidence" while a pending
// intent, request mark, receipt or finished record is there.
[[nodiscard]] base::Status NoUnretiredEvidence(const std::filesystem::path& dir);
// Retires the completion and the tree a withdrawal left once its intent
// was gone (NoUnretiredEvidence first).
[[nodiscard]] base::Status RetireWithdrawn(const base::Context& ctx, const std::filesystem::path& dir);
// Retires what a finished earlier delete left.
[[nodiscard]] base::Status CleanupFinished(const base::Context& ctx, const Deps& deps,
                                           const anchorevidence::ObjectID& root);
// The parents of a source pinned down from "/", each proven a folder.
[[nodiscard]] base::Result<std::vector<MoveObject>> PinParents(winlayer::cloudfiles::Platform& platform,
                                                               const std::string& wc, const std::string& source,
                                                               std::vector<anchorguard::AnchorReleaseGuards>& held);

}  // namespace tavrel::anchordelete
